#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <vector>

#include "app/exitapp.h"
#include "app/kestrova_application.h"
#include "app/quit_signals.h"
#include "app/startup.h"
#include "controller/servervpn.h"
#include "log/log.h"
#include "platform/platform.h"
#include "service/service_fixture.h"
#include "support/test_support.h"
#include "ui/main_window.h"

extern char** environ;
namespace fs = std::filesystem;

namespace ksv {
namespace {

// Qt makes a runtime folder under /tmp when XDG_RUNTIME_DIR is unset and
// leaves it behind: each in-process application gets one inside the test's
// own folder instead.
void use_runtime_folder_in(const std::string& parent) {
    // Must run before the application object is made, since Qt looks the variable up in the
    // environment.
    const std::string runtime = parent + "/runtime";
    ::mkdir(runtime.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

// ---- the application object -------------------------------------------------------

class ApplicationEvents : public ::testing::Test {
  protected:
    // Qt allows one application object per process, so the suite shares it. QApplication keeps
    // references to argc and argv, which is why they are static. The static folder lasts until the
    // process ends, as the application does.
    static void SetUpTestSuite() {
        static test::TempDir runtime_parent;
        use_runtime_folder_in(runtime_parent.path());
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char arg0[] = "test";
        static char* argv[] = {arg0, nullptr};
        app = new KestrovaApplication(argc, argv);
    }
    // The application outlives each fixture object, so the window and the handler left by the
    // previous test are replaced. The old handler captured a fixture that no longer exists.
    void SetUp() override {
        seen.clear();
        app->set_main_win(nullptr);
        app->set_state_change_handler([this](QEvent::Type t) { seen.push_back(t); });
    }
    void send(QEvent::Type type) {
        // Calls event() directly, without the event queue, so a test can look at seen right after
        // sending.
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
    // Fifteen events were sent, five for each system name, and the handler got none of them.
    EXPECT_TRUE(seen.empty());
}

TEST_F(ApplicationEvents, OnMacOsActivationChangesReachTheHandler) {
    platform::ScopedSystemName p("Darwin");
    send(QEvent::ApplicationDeactivate);
    send(QEvent::ApplicationActivate);
    send(QEvent::ApplicationStateChange);
    send(QEvent::Quit);  // no main window yet: only passed on
    send(QEvent::Close);
    // Compares the order too: the three activation events arrive as sent, while Quit and Close are
    // missing.
    EXPECT_EQ(seen,
              (std::vector<QEvent::Type>{QEvent::ApplicationDeactivate, QEvent::ApplicationActivate,
                                         QEvent::ApplicationStateChange}));
}

TEST_F(ApplicationEvents, WithoutHandlerNothingIsIntercepted) {
    platform::ScopedSystemName p("Darwin");
    // Takes away the handler that SetUp installed, so the macOS branch runs with none.
    app->set_state_change_handler(nullptr);
    send(QEvent::ApplicationActivate);
    EXPECT_TRUE(seen.empty());
}

// A folder that the death-test child, which runs the test again from its
// start, finds as well.
std::string shared_dir(const std::string& name) {
    // Only the process that finds the variable unset owns the folder and removes it. The child
    // inherits the variable, uses the parent's folder and leaves it in place, so the parent can
    // read the results after the child has ended.
    static std::unique_ptr<test::TempDir> owned;
    const char* d = std::getenv("KSV_CLIENT_START_TEST_DIR");
    if (d == nullptr) {
        owned = std::make_unique<test::TempDir>();
        ::setenv("KSV_CLIENT_START_TEST_DIR", owned->path().c_str(), 1);
        d = std::getenv("KSV_CLIENT_START_TEST_DIR");
    }
    const std::string dir = std::string(d) + "/" + name;
    fs::create_directories(dir);
    return dir;
}

// Runs in the death-test child: a macOS Quit with a main window set goes through
// the window's quit and the exit routine.
// The exit routine ends the process at once: the home folder is the parent's
// (removed with the parent's folder), not one of the child's own.
void send_macos_quit_with_main_window(const std::string& home) {
    use_runtime_folder_in(home);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    test::ScopedEnv h("HOME", home);
    int argc = 1;
    char arg0[] = "test";
    char* argv[] = {arg0, nullptr};
    KestrovaApplication app(argc, argv);
    MainWindow window;
    app.set_main_win(&window);
    // An empty handler would switch interception off, so one that does nothing is set.
    app.set_state_change_handler([](QEvent::Type) {});
    // Set only now, so the application and the window are still built under the real system name.
    platform::set_system_name("Darwin");
    QEvent quit(static_cast<QEvent::Type>(KestrovaApplication::MACOS_QUIT_EVENT));
    app.event(&quit);
    // Should event() return, status 3 makes the parent's check for 0 fail. _Exit runs no
    // destructors.
    std::_Exit(3);  // not reached
}

TEST(ApplicationQuit, MacOsQuitWithAMainWindowEndsTheProcessWithStatusZero) {
    const std::string home = shared_dir("macos-quit-home");
    // The folder is made before the child starts, so both processes mean the same one. The empty
    // pattern accepts any text on standard error.
    EXPECT_EXIT(send_macos_quit_with_main_window(home), ::testing::ExitedWithCode(0), "");
}

// ---- the whole client as a process ---------------------------------------------------

class ClientProcess {
  public:
    // extra_env: "NAME=value" sets a variable, a bare "NAME" removes it.
    explicit ClientProcess(const std::vector<std::string>& extra_env) {
        std::vector<std::string> env;
        const auto replaced = [&](const std::string& kv) {
            for (const std::string& extra : extra_env) {
                const std::string name = extra.substr(0, extra.find('='));
                if (kv.rfind(name + "=", 0) == 0)
                    return true;
            }
            return false;
        };
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string kv(*e);
            // A desktop session's variables come from extra_env alone.
            if (kv.rfind("HOME=", 0) != 0 && kv.rfind("QT_QPA_PLATFORM=", 0) != 0 &&
                kv.rfind("PROCESS_INFO=", 0) != 0 && kv.rfind("SESSION_MANAGER=", 0) != 0 &&
                !replaced(kv)) {
                env.push_back(kv);
            }
        }
        if (!replaced("QT_QPA_PLATFORM="))
            env.push_back("QT_QPA_PLATFORM=offscreen");
        for (const std::string& extra : extra_env) {
            if (extra.find('=') != std::string::npos)
                env.push_back(extra);
        }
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
    pid_t pid() const { return pid_; }
    // The check matters: kill() with -1 would signal every process this user may signal.
    void signal(int sig) const {
        if (pid_ > 0)
            ::kill(pid_, sig);
    }
    // Waits for the process to end by itself; returns its exit status or -1.
    int wait_exit(std::chrono::milliseconds timeout) {
        int status = 0;
        // With WNOHANG waitpid returns 0 while the client runs, so the condition is polled without
        // blocking.
        const bool ended = test::wait_until(
            [&] { return pid_ <= 0 || waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
        // pid_ is kept after a timeout, so the destructor can still kill and reap the client.
        if (!ended)
            return -1;
        pid_ = -1;
        // A client killed by a signal gives -1, so a signal's default action is not mistaken for a
        // clean exit with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void stop() {
        // SIGKILL cannot be caught, so the blocking waitpid returns soon and leaves no zombie.
        // Clearing pid_ makes a second call harmless and keeps a reused process number from being
        // signalled.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    std::string stderr_text() const { return test::read_file(err_.path()); }

  private:
    // Members are destroyed after the destructor's body, so the folder goes only once stop() has
    // ended the client writing to it.
    struct ErrFile {
        test::TempDir dir;
        std::string path() const { return dir.file("stderr.txt"); }
    } err_;
    pid_t pid_ = -1;
};

// A client with the test installation (its certificates: a service installed
// on this machine neither trusts it nor is trusted by it), its own HOME and
// TMPDIR, and no runtime folder (so it makes its private folder under TMPDIR).
// The ports it uses are fixed; the suite holds their locks.
struct ClientHome {
    // Tests declare the ClientHome before the ClientProcess. It is then destroyed later, and the
    // folders stay until the client has ended.
    test::TempDir home;
    test::TempDir tmp;
    // The variables for the client; `more` adds to them or replaces them.
    std::vector<std::string> env(const std::vector<std::string>& more = {}) const {
        std::vector<std::string> e;
        // The bare XDG_RUNTIME_DIR at the end removes the variable from the client's environment.
        for (const std::string& kv : {"HOME=" + home.path(), "TMPDIR=" + tmp.path(),
                                      "KESTROVA_INSTALL_CONF=" + test::test_install_conf(),
                                      std::string("XDG_RUNTIME_DIR")}) {
            const std::string name = kv.substr(0, kv.find('='));
            // Leaves out a default that `more` names, so the list never has two entries for one
            // variable. With "TMPDIR=/x" in `more`, only that TMPDIR remains.
            const bool replaced = std::any_of(more.begin(), more.end(), [&](const std::string& m) {
                return m.substr(0, m.find('=')) == name;
            });
            if (!replaced)
                e.push_back(kv);
        }
        e.insert(e.end(), more.begin(), more.end());
        return e;
    }
    std::string log_file() const { return home.file(".KestrovaZEDU/commandlog.log"); }
    // Polls for up to 60 seconds and returns as soon as the text is there. Lines written before
    // the call count too, so a test cannot use it to wait for a second occurrence.
    bool logged(const std::string& text) const {
        return test::wait_until(
            [&] { return test::read_file(log_file()).find(text) != std::string::npos; },
            std::chrono::seconds(60));
    }
};

TEST(ClientStart, FreshHomeGetsDefaultSettingsAndAFormattedLog) {
    ClientHome h;
    const test::TempDir& home = h.home;
    ClientProcess client(h.env());
    ASSERT_TRUE(client.started());
    const std::string log = h.log_file();
    ASSERT_TRUE(test::wait_until(
        [&] { return test::read_file(log).find("Created a main window") != std::string::npos; },
        std::chrono::seconds(30)))
        << test::read_file(log) << client.stderr_text();
    // SIGKILL gives the client no chance to run its exit routine, so the files checked below were
    // written during the start.
    client.stop();

    // Compares the file byte for byte, so the order of the keys and the blanks count as well.
    EXPECT_EQ(test::read_file(home.file(".KesProf.conf")),
              R"({"reconnect": true, "profile": {}, "disconnect": 0, "override_manual_dns": true, )"
              R"("show_notification": true, "show_connection_window": true, )"
              R"("profiles_reverse_sort_flag": false, "allow_legacy_https": true, )"
              R"("hide_sys_use_notif": false, "check_reachability": true})");

    const std::string text = test::read_file(log);
    // Date and time with milliseconds, two numbers, the level, two words, a number and the
    // message. The blank before the line's end is part of the format.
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
    // Without a minimum, a log with no line that begins with a digit would pass the loop
    // unchecked.
    EXPECT_GE(lines, 4);
    EXPECT_NE(text.find(" INFO startup run_client "), std::string::npos);
    EXPECT_NE(text.find("Starting KSVC OS:Linux Version:3.0.2 \n"), std::string::npos);
    // is_symlink looks at the link itself, so the target need not exist.
    EXPECT_TRUE(fs::is_symlink(home.file(".KestrovaZEDU/server")));
}

TEST(ClientStart, LinkPlantedAtTheLogFolderIsReplacedByARealFolder) {
    ClientHome h;
    const test::TempDir& home = h.home;
    test::TempDir elsewhere;
    // The link leads to an empty folder. Had the client written through it, the log would lie in
    // elsewhere, which the last check would show.
    fs::create_symlink(elsewhere.path(), home.file(".KestrovaZEDU"));
    ClientProcess client(h.env());
    // exists() follows links, so this wait would also end if the log were written through the
    // link. The checks after the stop tell the two cases apart.
    ASSERT_TRUE(
        test::wait_until([&] { return fs::exists(home.file(".KestrovaZEDU/commandlog.log")); },
                         std::chrono::seconds(30)));
    client.stop();
    EXPECT_FALSE(fs::is_symlink(home.file(".KestrovaZEDU")));
    EXPECT_TRUE(fs::is_directory(home.file(".KestrovaZEDU")));
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(ClientStart, UnpreparableLogFolderEndsWithAMessageOnStandardError) {
    ClientHome h;
    // The parent folder "missing" does not exist. The log folder cannot be prepared, so the
    // message is looked for on standard error instead of in the log.
    ClientProcess client(h.env({"HOME=" + h.home.file("missing/home")}));
    EXPECT_EQ(client.wait_exit(std::chrono::seconds(30)), 1);
    EXPECT_NE(client.stderr_text().find("cannot prepare the log folder"), std::string::npos)
        << client.stderr_text();
}

// ---- quitting by signal, start-up failures, file modes ----------------------------------

std::vector<std::string> names_in(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0)
            out.push_back(name);
    }
    return out;
}

unsigned mode_of(const std::string& path) {
    // Zeroed first, so a path that does not exist gives mode 0 and fails the comparison. lstat
    // reports on a link itself, not on its target.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

const char* signal_word(int sig) {
    // Knows just the three signals these tests send; any other value would also come out as
    // "SIGHUP".
    return sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP";
}

TEST(ClientQuitSignals, EachRunsTheExitRoutineOfARunningClient) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal_word(sig));
        test::TempDir service_dir;
        // Started before the client, which otherwise logs "Backend not running" and shows its
        // closing error window, as in the next test.
        test::ServiceProcess service(service_dir.path());
        ClientHome h;
        ClientProcess client(h.env());
        ASSERT_TRUE(client.started());
        ASSERT_TRUE(h.logged("Running Main window")) << test::read_file(h.log_file());
        // Both must exist before the signal, or finding them gone afterwards would prove nothing.
        EXPECT_EQ(names_in(h.tmp.path(), "mvLOKecsEpki").size(), 1u);
        EXPECT_EQ(names_in(h.tmp.path(), "kestrova-").size(), 1u);
        client.signal(sig);
        // Status 0 shows that the signal was caught; death by the signal itself would give -1.
        EXPECT_EQ(client.wait_exit(std::chrono::seconds(60)), 0) << client.stderr_text();
        const std::string log = test::read_file(h.log_file());
        EXPECT_NE(log.find(std::string("Received ") + signal_word(sig) + ": quitting"),
                  std::string::npos);
        EXPECT_NE(log.find("ExitApp:Going to Disconnect"), std::string::npos);
        // The key file and the private folder go (removed in the background).
        EXPECT_TRUE(test::wait_until([&] {
            return names_in(h.tmp.path(), "mvLOKecsEpki").empty() &&
                   names_in(h.tmp.path(), "kestrova-").empty();
        }));
    }
}

TEST(ClientQuitSignals, AClientWhoseStartFailedEndsByItsClosingErrorWindowsRoutine) {
    // No command service: the closing error window is up; a signal ends it
    // like its OK button.
    ClientHome h;
    ClientProcess client(h.env());
    // The signal is sent only once the failure is in the log, so it meets a client whose start has
    // already failed.
    ASSERT_TRUE(h.logged("Backend not running"));
    client.signal(SIGTERM);
    EXPECT_EQ(client.wait_exit(std::chrono::seconds(60)), 0);
    EXPECT_NE(test::read_file(h.log_file()).find("Received SIGTERM: quitting"), std::string::npos);
}

// Needs root (label root): the squatted folder belongs to another user.
TEST(ClientStartAsRoot, ASquattedPrivateFolderNameDoesNotStopTheClient) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a folder of another owner needs root to make";
    test::TempDir service_dir;
    test::ServiceProcess service(service_dir.path());
    ClientHome h;
    // Another user took the name the client used to use.
    const std::string squat = h.tmp.file("kestrova-" + std::to_string(::geteuid()));
    fs::create_directory(squat);
    // Changing the owner is the step that needs root. With mode 0777 the permissions would not
    // keep the client from writing there, so an empty folder at the end means it chose not to.
    ASSERT_EQ(::chown(squat.c_str(), 65534, 65534), 0);
    ::chmod(squat.c_str(), 0777);
    ClientProcess client(h.env());
    ASSERT_TRUE(h.logged("Running Main window")) << test::read_file(h.log_file());
    std::vector<std::string> own;
    for (const std::string& name : names_in(h.tmp.path(), "kestrova-")) {
        // The squatted name has the same prefix and would otherwise be counted as the client's own
        // folder.
        if (h.tmp.file(name) != squat)
            own.push_back(name);
    }
    ASSERT_EQ(own.size(), 1u);
    // lstat makes sure that the owner and mode are those of the entry itself and not of a link's
    // target.
    struct stat st {};
    ASSERT_EQ(::lstat(h.tmp.file(own[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_empty(squat));
    client.signal(SIGTERM);
    EXPECT_EQ(client.wait_exit(std::chrono::seconds(60)), 0);
}

TEST(ClientStart, AFailedStartShowsTheClosingErrorWindowInsteadOfEndingSilently) {
    // The private folder cannot be made anywhere.
    ClientHome h;
    // TMPDIR lies below a folder that does not exist, while HOME stays usable, so the failure can
    // still be logged.
    ClientProcess client(h.env({"TMPDIR=" + h.tmp.file("missing/folder")}));
    ASSERT_TRUE(h.logged("Kestrova VPN Client could not start: ")) << test::read_file(h.log_file());
    const std::string log = test::read_file(h.log_file());
    EXPECT_NE(log.find(" WARNING startup run_client "), std::string::npos);
    // The event loop runs with the closing window: a signal is taken there.
    client.signal(SIGTERM);
    EXPECT_EQ(client.wait_exit(std::chrono::seconds(60)), 0) << client.stderr_text();
    EXPECT_NE(test::read_file(h.log_file()).find("Received SIGTERM: quitting"), std::string::npos);
}

TEST(ClientStart, LogAndSettingsAreTheUsersAloneWhateverTheUmask) {
    struct Case {
        bool loose_files_first;
    };
    // The first turn checks the modes of files the client creates, the second that it tightens
    // wider modes it finds.
    for (const Case c : {Case{false}, Case{true}}) {
        SCOPED_TRACE(c.loose_files_first ? "loose files there" : "fresh home");
        ClientHome h;
        if (c.loose_files_first) {
            fs::create_directory(h.home.file(".KestrovaZEDU"));
            ::chmod(h.home.file(".KestrovaZEDU").c_str(), 0755);
            // The mode is set after writing, because the mode of a new file depends on this
            // process's umask.
            test::write_file(h.log_file(), "old line\n");
            ::chmod(h.log_file().c_str(), 0644);
            test::write_file(h.home.file(".KesProf.conf"), "{}");
            ::chmod(h.home.file(".KesProf.conf").c_str(), 0666);
        }
        // The client inherits the umask at the spawn. With 0 nothing is masked out, so the modes
        // found are those the client set itself. The old mask comes back at once, so files made
        // later by the test are not affected.
        const mode_t old_mask = ::umask(0);
        ClientProcess client(h.env());
        ::umask(old_mask);
        // There is no service in this test, so this line marks the end of the start-up attempt;
        // the log and the settings file are checked after it.
        ASSERT_TRUE(h.logged("Backend not running"));
        EXPECT_EQ(mode_of(h.home.file(".KestrovaZEDU")), 0700u);
        EXPECT_EQ(mode_of(h.log_file()), 0600u);
        EXPECT_EQ(mode_of(h.home.file(".KesProf.conf")), 0600u);
        client.signal(SIGTERM);
        EXPECT_EQ(client.wait_exit(std::chrono::seconds(60)), 0);
    }
}

// Runs in the death-test child: a connected client gets a signal.
void connect_then_signal(const std::string& dir, int sig) {
    // The environment and the log are set up before the application and the connection exist, so
    // both find them in place.
    use_runtime_folder_in(dir);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::setenv("HOME", dir.c_str(), 1);
    init_logging(dir + "/client.log");
    int argc = 1;
    char arg0[] = "test";
    char* argv[] = {arg0, nullptr};
    KestrovaApplication app(argc, argv);
    Connection connection;
    catch_quit_signals();
    // The lambda holds a reference to the local connection. That is sound because the process ends
    // inside exec(), before the connection goes out of scope.
    run_on_quit_signal(&app, [&connection](int) { exit_application(true, &connection); });
    // Takes the place of the command service: each call is appended to sent.txt as a line with the
    // operation and its arguments. The temporary stream closes at the end of the statement, so the
    // line is in the file even though the process later ends without cleaning up.
    connection.set_service_sender([dir](const ServiceCall& call) {
        std::ofstream(dir + "/sent.txt", std::ios::app)
            << call.operation << " " << call.args.dump() << "\n";
        return std::optional<int>(call.operation == "connect_openvpn" ? 4242 : 1);
    });
    test::write_file(dir + "/p.ovpn", "client\n");
    connection.connect_clicked(QString::fromStdString(dir + "/p.ovpn"), "P");
    // Runs the event loop until the connection reports a number other than 0. A signal raised
    // earlier would not test quitting while connected.
    while (connection.GetUnipid() == 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    ::raise(sig);  // caught: runs once the event loop does
    app.exec();
    std::_Exit(3);  // not reached
}

TEST(ClientQuitSignals, WhileConnectedOpenVpnIsStoppedThroughTheServiceFirst) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal_word(sig));
        // Each signal gets a folder of its own. sent.txt is opened for appending, so in a shared
        // one the calls of the earlier signals would add up.
        const std::string dir = shared_dir(std::string("connected-") + signal_word(sig));
        EXPECT_EXIT(connect_then_signal(dir, sig), ::testing::ExitedWithCode(0), "");
        // The order of the lines matters: the connect call with the profile's text, then one
        // disconnect call made while quitting. A missing or repeated call fails too.
        EXPECT_EQ(test::read_file(dir + "/sent.txt"),
                  "connect_openvpn [\"client\\n\",null,true]\ndisconnect_openvpn [0]\n");
    }
}

// ---- the desktop session's end ---------------------------------------------------------

// A program of the test's own with its standard input a pipe and its
// output in a file; ended (SIGTERM, then SIGKILL) when the object goes.
class Helper {
  public:
    Helper(const std::vector<std::string>& argv, int extra_fd = -1) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0)
            return;
        std::vector<char*> args;
        std::vector<std::string> copy = argv;
        for (auto& a : copy)
            args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.file("out.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (extra_fd >= 0)
            posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        input_ = in[1];
    }
    ~Helper() { finish(); }
    // Closes its standard input and waits for its end (SIGTERM after 5 s,
    // SIGKILL after 5 more); its exit status, -1 for a signal.
    int finish() {
        if (input_ >= 0) {
            ::close(input_);
            input_ = -1;
        }
        if (pid_ <= 0)
            return status_;
        int status = 0;
        const auto ended = [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; };
        if (!test::wait_until(ended, std::chrono::seconds(5))) {
            ::kill(pid_, SIGTERM);
            if (!test::wait_until(ended, std::chrono::seconds(5))) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }
    bool started() const { return pid_ > 0; }
    void terminate() const {
        if (pid_ > 0)
            ::kill(pid_, SIGTERM);
    }
    void send(const std::string& line) const {
        const std::string l = line + "\n";
        EXPECT_EQ(::write(input_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    std::string output() const { return test::read_file(out_.file("out.txt")); }
    // Waits until the output holds `text` `times` times.
    bool said(const std::string& text, int times = 1) const {
        return test::wait_until(
            [&] {
                const std::string out = output();
                int n = 0;
                for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
                    ++n;
                return n >= times;
            },
            std::chrono::seconds(60));
    }

  private:
    test::TempDir out_;
    pid_t pid_ = -1;
    int input_ = -1;
    int status_ = -1;
};

bool on_path(const std::string& program) {
    return test::run_program({"/bin/sh", "-c", "command -v " + program + " >/dev/null"}).first == 0;
}

// An X server of the test's own (Xvfb picks a free display) and a session
// manager speaking the X Session Management Protocol, as a desktop session
// gives its programs.
class XSession {
  public:
    XSession() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        xvfb_ = std::make_unique<Helper>(
            std::vector<std::string>{"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0",
                                     "800x600x24"},
            fds[1]);
        ::close(fds[1]);
        // The display number, then a line break: Xvfb writes them apart, and
        // ends when the line break finds the pipe closed.
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (number.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buf[32];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0)
                break;
            number.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        if (const auto nl = number.find('\n'); nl != std::string::npos && nl > 0)
            display_ = ":" + number.substr(0, nl);
        manager_ = std::make_unique<Helper>(
            std::vector<std::string>{test::binary_dir() + "/tests/app/ksv_test_session_manager"});
        if (manager_->said("listening ")) {
            const std::string out = manager_->output();
            const auto at = out.find("listening ") + 10;
            ids_ = out.substr(at, out.find('\n', at) - at);
        }
    }
    ~XSession() {
        // The session manager ends when its input closes; a sanitizer's
        // report in it fails the test.
        if (manager_ && manager_->started()) {
            EXPECT_EQ(manager_->finish(), 0) << manager_->output();
        }
        if (xvfb_)
            xvfb_->terminate();
    }
    bool ready() const { return !display_.empty() && !ids_.empty(); }
    std::string display() const { return display_; }
    std::string network_ids() const { return ids_; }
    Helper& manager() { return *manager_; }
    // What the X server and the session manager printed, for a failure's message.
    std::string output() const {
        return "X server:\n" + (xvfb_ ? xvfb_->output() : std::string()) + "\nsession manager:\n" +
               (manager_ ? manager_->output() : std::string());
    }

  private:
    std::unique_ptr<Helper> xvfb_;
    std::unique_ptr<Helper> manager_;
    std::string display_;
    std::string ids_;
};

TEST(DesktopSession, OnlyTheSessionsEndRunsTheExitRoutineNotACheckpointOrACalledOffLogout) {
    if (!on_path("Xvfb"))
        GTEST_SKIP() << "needs Xvfb (package xvfb) for an X session";
    XSession x;
    ASSERT_TRUE(x.ready()) << x.manager().output();
    Helper& manager = x.manager();
    test::TempDir service_dir;
    test::ServiceProcess service(service_dir.path());
    ClientHome h;
    ClientProcess client(h.env(
        {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + x.display(), "SESSION_MANAGER=" + x.network_ids()}));
    ASSERT_TRUE(h.logged("Running Main window"))
        << test::read_file(h.log_file()) << client.stderr_text() << x.output();
    // The client registered and answered the session manager's first save.
    ASSERT_TRUE(manager.said("save-yourself-done 1")) << manager.output();
    const auto still_running = [&] {
        return ::kill(client.pid(), 0) == 0 &&
               test::read_file(h.log_file()).find("ExitApp:") == std::string::npos;
    };

    // A checkpoint: the session goes on, and so does the tunnel.
    manager.send("checkpoint");
    ASSERT_TRUE(manager.said("save-yourself-done 1", 2)) << manager.output();
    EXPECT_TRUE(still_running()) << test::read_file(h.log_file());

    // A logout that is called off. The checkpoint after it shows that the
    // client has read the cancel.
    manager.send("shutdown");
    ASSERT_TRUE(manager.said("save-yourself-done 1", 3)) << manager.output();
    manager.send("cancel");
    manager.send("checkpoint");
    ASSERT_TRUE(manager.said("save-yourself-done 1", 4)) << manager.output();
    EXPECT_TRUE(still_running()) << test::read_file(h.log_file());
    EXPECT_EQ(names_in(h.tmp.path(), "mvLOKecsEpki").size(), 1u);

    // The logout goes through: the session manager's "die".
    manager.send("shutdown");
    ASSERT_TRUE(manager.said("save-yourself-done 1", 5)) << manager.output();
    manager.send("die");
    EXPECT_EQ(client.wait_exit(std::chrono::seconds(60)), 0) << client.stderr_text();
    const std::string log = test::read_file(h.log_file());
    const auto ends = log.find("The desktop session ends: quitting");
    const auto routine = log.find("ExitApp:Going to Disconnect");
    ASSERT_NE(ends, std::string::npos) << log;
    ASSERT_NE(routine, std::string::npos) << log;
    EXPECT_LT(ends, routine);
    EXPECT_TRUE(test::wait_until([&] {
        return names_in(h.tmp.path(), "mvLOKecsEpki").empty() &&
               names_in(h.tmp.path(), "kestrova-").empty();
    }));
    EXPECT_TRUE(manager.said("closed"));
}

}  // namespace
}  // namespace ksv
