#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <cctype>
#include <filesystem>
#include <regex>
#include <vector>

#include "app/kestrova_application.h"
#include "app/startup.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "ui/main_window.h"

extern char** environ;
namespace fs = std::filesystem;

namespace ksv {
namespace {

// ---- the application object -------------------------------------------------------

class ApplicationEvents : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char arg0[] = "test";
        static char* argv[] = {arg0, nullptr};
        app = new KestrovaApplication(argc, argv);
    }
    void SetUp() override {
        seen.clear();
        app->set_main_win(nullptr);
        app->set_state_change_handler([this](QEvent::Type t) { seen.push_back(t); });
    }
    void send(QEvent::Type type) {
        QEvent e(type);
        app->event(&e);
    }
    static inline KestrovaApplication* app = nullptr;
    std::vector<QEvent::Type> seen;
};

TEST_F(ApplicationEvents, DoesNotQuitWhenTheLastWindowCloses) {
    EXPECT_FALSE(app->quitOnLastWindowClosed());
}

TEST_F(ApplicationEvents, OffMacOsEveryEventGoesStraightToQt) {
    for (const char* name : {"Linux", "Windows", "FreeBSD"}) {
        platform::ScopedSystemName p(name);
        send(QEvent::ApplicationActivate);
        send(QEvent::ApplicationDeactivate);
        send(QEvent::ApplicationStateChange);
        send(QEvent::Quit);
        send(QEvent::Close);
    }
    EXPECT_TRUE(seen.empty());
}

TEST_F(ApplicationEvents, OnMacOsActivationChangesReachTheHandler) {
    platform::ScopedSystemName p("Darwin");
    send(QEvent::ApplicationDeactivate);
    send(QEvent::ApplicationActivate);
    send(QEvent::ApplicationStateChange);
    send(QEvent::Quit);  // no main window yet: only passed on
    send(QEvent::Close);
    EXPECT_EQ(seen,
              (std::vector<QEvent::Type>{QEvent::ApplicationDeactivate, QEvent::ApplicationActivate,
                                         QEvent::ApplicationStateChange}));
}

TEST_F(ApplicationEvents, WithoutHandlerNothingIsIntercepted) {
    platform::ScopedSystemName p("Darwin");
    app->set_state_change_handler(nullptr);
    send(QEvent::ApplicationActivate);
    EXPECT_TRUE(seen.empty());
}

// Runs in the death-test child: a macOS Quit with a main window set goes through
// the window's quit and the exit routine.
void send_macos_quit_with_main_window() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    test::TempDir home;
    test::ScopedEnv h("HOME", home.path());
    int argc = 1;
    char arg0[] = "test";
    char* argv[] = {arg0, nullptr};
    KestrovaApplication app(argc, argv);
    MainWindow window;
    app.set_main_win(&window);
    app.set_state_change_handler([](QEvent::Type) {});
    platform::set_system_name("Darwin");
    QEvent quit(static_cast<QEvent::Type>(KestrovaApplication::MACOS_QUIT_EVENT));
    app.event(&quit);
    std::_Exit(3);  // not reached
}

TEST(ApplicationQuit, MacOsQuitWithAMainWindowEndsTheProcessWithStatusZero) {
    EXPECT_EXIT(send_macos_quit_with_main_window(), ::testing::ExitedWithCode(0), "");
}

// ---- the whole client as a process ---------------------------------------------------

class ClientProcess {
  public:
    explicit ClientProcess(const std::vector<std::string>& extra_env) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string kv(*e);
            if (kv.rfind("HOME=", 0) != 0 && kv.rfind("QT_QPA_PLATFORM=", 0) != 0 &&
                kv.rfind("PROCESS_INFO=", 0) != 0) {
                env.push_back(kv);
            }
        }
        env.push_back("QT_QPA_PLATFORM=offscreen");
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp;
        for (auto& s : env)
            envp.push_back(s.data());
        envp.push_back(nullptr);

        std::string program = test::binary_dir() + "/app/kestrova-vpn-client";
        char* argv[] = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, err_.path().c_str(), O_WRONLY | O_CREAT,
                                         0600);
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            pid_ = -1;
    }
    ~ClientProcess() { stop(); }

    bool started() const { return pid_ > 0; }
    // Waits for the process to end by itself; returns its exit status or -1.
    int wait_exit(std::chrono::milliseconds timeout) {
        int status = 0;
        const bool ended = test::wait_until(
            [&] { return pid_ <= 0 || waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
        if (!ended)
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    std::string stderr_text() const { return test::read_file(err_.path()); }

  private:
    struct ErrFile {
        test::TempDir dir;
        std::string path() const { return dir.file("stderr.txt"); }
    } err_;
    pid_t pid_ = -1;
};

TEST(ClientStart, FreshHomeGetsDefaultSettingsAndAFormattedLog) {
    test::TempDir home;
    ClientProcess client({"HOME=" + home.path()});
    ASSERT_TRUE(client.started());
    const std::string log = home.file(".KestrovaZEDU/commandlog.log");
    ASSERT_TRUE(test::wait_until(
        [&] { return test::read_file(log).find("Created a main window") != std::string::npos; },
        std::chrono::seconds(30)))
        << test::read_file(log) << client.stderr_text();
    client.stop();

    EXPECT_EQ(test::read_file(home.file(".KesProf.conf")),
              R"({"reconnect": true, "profile": {}, "disconnect": 0, "override_manual_dns": true, )"
              R"("show_notification": true, "show_connection_window": true, )"
              R"("profiles_reverse_sort_flag": false, "allow_legacy_https": true, )"
              R"("hide_sys_use_notif": false, "check_reachability": true})");

    const std::string text = test::read_file(log);
    const std::regex line(
        R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} \d+ \d+ (DEBUG|INFO|WARNING|ERROR|CRITICAL) \w+ \w+ \d+ .* $)");
    std::size_t start = 0;
    int lines = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        const std::string l = text.substr(start, nl - start);
        start = nl + 1;
        if (l.empty() || l[0] == ' ' || std::isdigit(static_cast<unsigned char>(l[0])) == 0)
            continue;  // continuation of a multi-line message (or of a failure's description)
        EXPECT_TRUE(std::regex_match(l, line)) << l;
        ++lines;
    }
    EXPECT_GE(lines, 4);
    EXPECT_NE(text.find(" INFO startup run_client "), std::string::npos);
    EXPECT_NE(text.find("Starting KSVC OS:Linux Version:3.0.2 \n"), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(home.file(".KestrovaZEDU/server")));
}

TEST(ClientStart, LinkPlantedAtTheLogFolderIsReplacedByARealFolder) {
    test::TempDir home;
    test::TempDir elsewhere;
    fs::create_symlink(elsewhere.path(), home.file(".KestrovaZEDU"));
    ClientProcess client({"HOME=" + home.path()});
    ASSERT_TRUE(
        test::wait_until([&] { return fs::exists(home.file(".KestrovaZEDU/commandlog.log")); },
                         std::chrono::seconds(30)));
    client.stop();
    EXPECT_FALSE(fs::is_symlink(home.file(".KestrovaZEDU")));
    EXPECT_TRUE(fs::is_directory(home.file(".KestrovaZEDU")));
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(ClientStart, UnpreparableLogFolderEndsWithAMessageOnStandardError) {
    test::TempDir dir;
    ClientProcess client({"HOME=" + dir.file("missing/home")});
    EXPECT_EQ(client.wait_exit(std::chrono::seconds(30)), 1);
    EXPECT_NE(client.stderr_text().find("cannot prepare the log folder"), std::string::npos)
        << client.stderr_text();
}

}  // namespace
}  // namespace ksv
