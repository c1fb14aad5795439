#include "exec/proc.h"

#include "log/log.h"
#include "service/base_tasks.h"
#include "settings/constants.h"
#include "support/callback_listener.h"
#include "support/captured_log.h"
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using ksv::CommandDesc;
using ksv::Popen;
using ksv::test::captured_log;
using ksv::test::read_file;
using ksv::test::TempDir;
using ksv::test::wait_until;

namespace {

// The process is gone from the process table: it ended and was reaped.
bool reaped(int pid) {
    return !fs::exists("/proc/" + std::to_string(pid));
}

// This process has no child at all, running or ended (nothing is reaped).
bool has_no_children() {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

CommandDesc argv_cmd(std::vector<std::string> argv) {
    CommandDesc d;
    d.cmd = std::move(argv);
    d.shell = false;
    return d;
}

CommandDesc shell_cmd(std::string text) {
    CommandDesc d;
    d.cmd = std::move(text);
    return d;
}

class ProcTest : public ::testing::Test {
  protected:
    void SetUp() override {
        captured_log().clear();
        ksv::set_service_log_folder_override(tmp.path());
    }
    void TearDown() override {
        ksv::set_service_log_folder_override(std::nullopt);
        ksv::proc_testing::set_exit_hook(nullptr);
        ksv::proc_testing::set_exit_delay(std::nullopt);
        ksv::proc_testing::set_callback_timeout(std::nullopt);
    }
    TempDir tmp;
};

TEST_F(ProcTest, MissingOrEmptyCommandAnswersMinusOneAndStartsNothing) {
    ASSERT_TRUE(has_no_children());
    EXPECT_EQ(Popen(CommandDesc{}), -1);
    EXPECT_EQ(Popen(argv_cmd({})), -1);
    CommandDesc sync = shell_cmd("");
    sync.threaded = false;
    EXPECT_EQ(Popen(sync), -1);
    EXPECT_EQ(captured_log().text(), "");
    // No child left behind (a runner that waits for one logs "Received ...
    // cmd" first, and the log is empty).
    EXPECT_TRUE(has_no_children());
}

TEST_F(ProcTest, SyncShellKillOfMissingProcessWaitsAndAnswersOne) {
    CommandDesc d = shell_cmd("kill -TERM 2147483646");
    d.threaded = false;
    d.request_no = 7;
    d.log = false;
    EXPECT_EQ(Popen(d), 1);
    // The failure is logged although "log" is off.
    EXPECT_TRUE(captured_log().contains("Received sync cmd 7 kill -TERM 2147483646"));
    EXPECT_TRUE(captured_log().contains("RN7, R:  E: "));
    EXPECT_TRUE(captured_log().contains("C: 1"));
}

// A process of this test that waits for SIGTERM, writes the sender's
// process number to `report` and ends by that signal.
pid_t start_sleeper(int report) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t old;
    ::pthread_sigmask(SIG_BLOCK, &term, &old);
    const pid_t pid = ::fork();
    if (pid == 0) {
        siginfo_t info{};
        while (::sigwaitinfo(&term, &info) < 0) {
        }
        const pid_t sender = info.si_pid;
        (void)!::write(report, &sender, sizeof sender);
        ::signal(SIGTERM, SIG_DFL);
        ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
        ::raise(SIGTERM);
        ::_exit(127);
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return pid;
}

// How a sleeper of this test ended: the signal that ended it, 0 for anything else.
int ending_signal(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) {
        return 0;
    }
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// The "RN..." result line of the captured log, or "" without one.
std::string result_line() {
    const std::string text = captured_log().text();
    const auto at = text.find("RN1, ");
    if (at == std::string::npos) {
        return "";
    }
    return text.substr(at, text.find('\n', at) - at);
}

// The stop signal of a disconnect goes to its one process without a shell
// child, and leaves exactly the line the shell's own "kill" gives: each case
// is compared with the same command in a form only the shell runs (a
// trailing blank).
TEST_F(ProcTest, SyncKillOfOneProcessSignalsItAndLogsAsTheShellDoes) {
    struct Case {
        std::string name;
        std::string word;  // "kill -TERM " or "kill "
        bool live;         // a running process, or a number no process has
        bool log;
    };
    const std::vector<Case> cases = {
        {"TERM to a live process, logged", "kill -TERM ", true, true},
        {"TERM to a live process, quiet", "kill -TERM ", true, false},
        {"plain kill to a live process, logged", "kill ", true, true},
        {"TERM to no process", "kill -TERM ", false, false},
        {"plain kill to no process", "kill ", false, true},
    };
    for (const auto& c : cases) {
        std::string lines[2];
        for (const bool through_shell : {false, true}) {
            int report[2];
            ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
            const pid_t target = c.live ? start_sleeper(report[1]) : 2147483646;
            ::close(report[1]);
            ASSERT_GT(target, 0);
            CommandDesc d = shell_cmd(c.word + std::to_string(target) + (through_shell ? " " : ""));
            d.threaded = false;
            d.request_no = 1;
            d.log = c.log;
            captured_log().clear();
            EXPECT_EQ(Popen(d), 1) << c.name;
            lines[through_shell ? 1 : 0] = result_line();
            if (c.live) {
                pid_t sender = 0;
                EXPECT_EQ(::read(report[0], &sender, sizeof sender),
                          static_cast<ssize_t>(sizeof sender))
                    << c.name;
                // Without a shell the signal comes from this process itself.
                EXPECT_EQ(sender == ::getpid(), !through_shell) << c.name;
                EXPECT_EQ(ending_signal(target), SIGTERM) << c.name;
            }
            ::close(report[0]);
        }
        EXPECT_EQ(lines[0], lines[1]) << c.name;
        EXPECT_EQ(lines[0].empty(), c.live && !c.log) << c.name << ": " << lines[0];
    }
}

TEST_F(ProcTest, SyncRunLogsOnlyWhenAskedOrWhenItFailed) {
    struct Case {
        const char* text;
        bool log;
        bool logged;
    };
    for (const Case c : {Case{"printf quiet", false, false}, Case{"printf loud", true, true},
                         Case{"printf oops >&2", false, true}, Case{"exit 4", false, true}}) {
        captured_log().clear();
        CommandDesc d = shell_cmd(c.text);
        d.threaded = false;
        d.log = c.log;
        EXPECT_EQ(Popen(d), 1) << c.text;
        EXPECT_EQ(captured_log().contains("RNnull, R: "), c.logged) << c.text;
    }
}

TEST_F(ProcTest, IgnoredWindowsKillerErrorIsNotLogged) {
    CommandDesc d =
        shell_cmd(std::string("printf '%s' '") + ksv::IGNORED_ERRORS + "' >&2; exit 128");
    d.threaded = false;
    d.log = false;
    EXPECT_EQ(Popen(d), 1);
    EXPECT_FALSE(captured_log().contains("RNnull, R: "));
}

TEST_F(ProcTest, SyncProgramThatCannotStartIsLoggedAndAnswersOne) {
    CommandDesc d = argv_cmd({tmp.file("no-such-program")});
    d.threaded = false;
    EXPECT_EQ(Popen(d), 1);
    EXPECT_TRUE(captured_log().contains("No such file or directory"));
}

TEST_F(ProcTest, AsyncStartAnswersPidAndTheChildIsWaitedAndReaped) {
    const std::string out = tmp.file("pid");
    CommandDesc d = argv_cmd({"/bin/sh", "-c", "echo $$ > \"$0\"; echo hello", out});
    d.request_no = 11;
    const int pid = Popen(d);
    ASSERT_GT(pid, 1);
    ASSERT_TRUE(wait_until([&] { return captured_log().contains("RN11, R: hello\\n E:  C: 0"); }));
    EXPECT_EQ(read_file(out), std::to_string(pid) + "\n");
    EXPECT_TRUE(wait_until([&] { return reaped(pid); }));
    EXPECT_TRUE(captured_log().contains("Waiting on RN11"));
}

TEST_F(ProcTest, AsyncWithInheritedStreamsIsReaped) {
    CommandDesc d = argv_cmd({"/bin/true"});
    d.pipe = ksv::StreamSetting::inherited;
    const int pid = Popen(d);
    ASSERT_GT(pid, 1);
    EXPECT_TRUE(wait_until([&] { return reaped(pid); }));
}

TEST_F(ProcTest, AsyncProgramThatCannotStartAnswersMinusOneAndLogsTheCommand) {
    const std::string missing = tmp.file("no-such-openvpn");
    CommandDesc d = argv_cmd({missing, "--version"});
    EXPECT_EQ(Popen(d), -1);
    const std::string log = captured_log().text();
    const auto command = log.find("error Command\n");
    const auto text = log.find("debug " + missing + " --version\n");
    const auto oserror = log.find("error Failed with OSError\n");
    ASSERT_NE(command, std::string::npos) << log;
    ASSERT_NE(text, std::string::npos) << log;
    ASSERT_NE(oserror, std::string::npos) << log;
    EXPECT_LT(command, text);
    EXPECT_LT(text, oserror);
}

TEST_F(ProcTest, FailedStartWithExitEndsTheProcessAfterTheDelay) {
    std::atomic<int> exits{0};
    ksv::proc_testing::set_exit_delay(std::chrono::milliseconds(1));
    ksv::proc_testing::set_exit_hook([&] { ++exits; });
    CommandDesc d = argv_cmd({tmp.file("missing")});
    d.exit = true;
    EXPECT_EQ(Popen(d), -1);
    EXPECT_TRUE(wait_until([&] { return exits.load() == 1; }));

    d.exit = false;
    EXPECT_EQ(Popen(d), -1);
    CommandDesc ok = argv_cmd({"/bin/true"});
    ok.exit = true;
    const int pid = Popen(ok);
    ASSERT_GT(pid, 1);
    EXPECT_TRUE(wait_until([&] { return reaped(pid); }));
    EXPECT_EQ(exits.load(), 1);
}

TEST_F(ProcTest, ChildFloodingBothPipesDoesNotDeadlock) {
    // More than a pipe holds (64 KiB) on each stream, first all of standard
    // output, then all of standard error: a reader that drains one stream to
    // its end before it reads the other waits for ever, whichever it takes
    // first.
    constexpr std::size_t SIZE = 200 * 1024;
    const std::string text = "head -c " + std::to_string(SIZE) +
                             " /dev/zero | tr '\\0' o; head -c " + std::to_string(SIZE) +
                             " /dev/zero | tr '\\0' e >&2";
    const auto r = ksv::run_captured({"/bin/sh", "-c", text});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.size(), SIZE);
    EXPECT_EQ(r.err.size(), SIZE);
    EXPECT_EQ(r.out.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(r.err.find_first_not_of('e'), std::string::npos);

    // The runner's own reading, standard error first this time.
    CommandDesc d = shell_cmd("head -c " + std::to_string(SIZE) + " /dev/zero >&2; head -c " +
                              std::to_string(SIZE) + " /dev/zero");
    d.threaded = false;
    EXPECT_EQ(Popen(d), 1);
}

TEST_F(ProcTest, EnvExtraReachesTheChildOnly) {
    ksv::test::ScopedEnv parent("KSV_PROC_TEST_SHARED", "parent");
    ksv::test::ScopedEnv absent("KSV_PROC_TEST_NEW", std::nullopt);
    const std::map<std::string, std::string> extra{{"KSV_PROC_TEST_SHARED", "child"},
                                                   {"KSV_PROC_TEST_NEW", "/etc/ssl/x.cnf"}};
    const auto r =
        ksv::run_captured({"/bin/sh", "-c",
                           "printf '%s|%s|%s' \"$KSV_PROC_TEST_SHARED\" \"$KSV_PROC_TEST_NEW\" "
                           "\"${HOME:-nohome}\""},
                          extra);
    const char* home = std::getenv("HOME");
    EXPECT_EQ(r.out, std::string("child|/etc/ssl/x.cnf|") + (home ? home : "nohome"));
    EXPECT_STREQ(std::getenv("KSV_PROC_TEST_SHARED"), "parent");
    EXPECT_EQ(std::getenv("KSV_PROC_TEST_NEW"), nullptr);

    // The same through an asynchronous description.
    const std::string out = tmp.file("env");
    CommandDesc d = argv_cmd({"/bin/sh", "-c", "printf '%s' \"$KSV_PROC_TEST_NEW\" > \"$0\"", out});
    d.env_extra = extra;
    const int pid = Popen(d);
    ASSERT_GT(pid, 1);
    ASSERT_TRUE(wait_until([&] { return reaped(pid); }));
    EXPECT_EQ(read_file(out), "/etc/ssl/x.cnf");
    EXPECT_EQ(std::getenv("KSV_PROC_TEST_NEW"), nullptr);
}

TEST_F(ProcTest, ChildGetsNoDescriptorsBeyondItsStreams) {
    const auto r = ksv::run_captured({"/bin/sh", "-c", "ls /proc/self/fd | wc -l"});
    // 0, 1, 2 and the descriptor ls itself holds open on the folder.
    EXPECT_EQ(std::stoi(r.out), 4);
}

TEST_F(ProcTest, PermissionFixCreatesTheOpenVPNLogBeforeTheStart) {
    const std::string log_file = ksv::get_openvpn_log_name();
    ASSERT_EQ(fs::path(log_file).parent_path().string(), tmp.path());
    ASSERT_FALSE(fs::exists(log_file));
    const std::string seen = tmp.file("seen");
    CommandDesc d =
        argv_cmd({"/bin/sh", "-c", "test -f \"$0\" && test ! -s \"$0\" && echo yes > \"$1\"",
                  log_file, seen});
    d.permission_fix = true;
    int pid = Popen(d);
    ASSERT_GT(pid, 1);
    ASSERT_TRUE(wait_until([&] { return reaped(pid); }));
    EXPECT_EQ(read_file(seen), "yes\n");
    EXPECT_TRUE(captured_log().contains("openvpn log file created"));

    // The previous run's lines are gone before the next OpenVPN starts: the
    // client reads the file as soon as the connect is answered.
    fs::remove(seen);
    ksv::test::write_file(log_file, "AUTH: Received control message: AUTH_FAILED\n");
    pid = Popen(d);
    ASSERT_GT(pid, 1);
    ASSERT_TRUE(wait_until([&] { return reaped(pid); }));
    EXPECT_EQ(read_file(seen), "yes\n");
}

TEST_F(ProcTest, WinKillIsSynchronousAndStartsNothing) {
    // The text would leave a file behind if anything ran it as a command.
    const std::string marker = tmp.file("ran");
    CommandDesc d = shell_cmd("touch " + marker);
    d.threaded = false;
    d.win_kill = true;
    EXPECT_EQ(Popen(d), 1);
    EXPECT_TRUE(captured_log().contains("Ctrl C touch " + marker));
    EXPECT_TRUE(captured_log().contains("Stopped touch " + marker));
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(has_no_children());
}

TEST(CommandDescJson, RoundTripsEveryKey) {
    const nlohmann::json j = {{"cmd.", {"openvpn", "--config", "x"}},
                              {"request_no", 5},
                              {"threaded", false},
                              {"shell", false},
                              {"win_kill", true},
                              {"callback", true},
                              {"permission_fix", true},
                              {"env_extra", {{"A", "1"}}},
                              {"log", false},
                              {"pipe", "inherited"},
                              {"buf_size", 4096},
                              {"creation_flags", 16},
                              {"startup_info", true},
                              {"exit", true}};
    const CommandDesc d = ksv::command_desc_from_json(j);
    EXPECT_EQ(ksv::to_json(d), j);
    const CommandDesc defaults =
        ksv::command_desc_from_json({{"cmd.", "ls"}, {"buf_size", nullptr}});
    EXPECT_TRUE(defaults.threaded);
    EXPECT_TRUE(defaults.shell);
    EXPECT_TRUE(defaults.log);
    EXPECT_EQ(defaults.buf_size, 0);
    EXPECT_TRUE(ksv::command_desc_from_json(nlohmann::json::object()).empty_command());
    for (const auto& bad :
         {nlohmann::json{{"cmd.", 5}}, nlohmann::json{{"cmd.", {"a", 1}}},
          nlohmann::json{{"shell", "yes"}}, nlohmann::json{{"env_extra", {{"A", 1}}}},
          nlohmann::json{{"pipe", "file"}}, nlohmann::json::array()}) {
        EXPECT_THROW(ksv::command_desc_from_json(bad), std::invalid_argument) << bad.dump();
    }
}

// ---- the exit callback ------------------------------------------------------------
//
// The callback goes to the client's fixed port (15395): these cases run in
// a network namespace of their own (tests/service/CMakeLists.txt).

class ExitCallback : public ProcTest {};

TEST_F(ExitCallback, SendsOneGetWithThePid) {
    ksv::test::CallbackListener listener;
    ksv::DisconnectCallbackCE(31337);
    EXPECT_EQ(listener.propids(), std::vector<std::string>{"31337"});
    EXPECT_FALSE(captured_log().contains("Could not send Disconnect Callback to main"));
}

TEST_F(ExitCallback, WithNoListenerIsLoggedOnce) {
    ASSERT_FALSE(ksv::test::port_accepts(ksv::DEF_HTTP_PORT));
    ksv::DisconnectCallbackCE(42);
    EXPECT_EQ(captured_log().count("Could not send Disconnect Callback to main"), 1u);
}

TEST_F(ExitCallback, ToASilentListenerIsBounded) {
    // Accepts connections (through the backlog) and never answers.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ksv::DEF_HTTP_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
        << std::strerror(errno);
    ASSERT_EQ(::listen(fd, 4), 0);
    ksv::proc_testing::set_callback_timeout(std::chrono::milliseconds(200));
    ksv::proc_testing::set_callback_retry_limit(std::chrono::milliseconds(1500));
    // Returns: the read time limit ends each try, the retry limit the tries.
    ksv::DisconnectCallbackCE(43);
    ksv::proc_testing::set_callback_retry_limit(std::nullopt);
    ksv::proc_testing::set_callback_timeout(std::nullopt);
    EXPECT_EQ(captured_log().count("Could not send Disconnect Callback to main"), 1u);
    EXPECT_TRUE(captured_log().contains("Gave up the Disconnect Callback of 43 after "));
    ::close(fd);
}

// A listener that drops the first connections unanswered (as one does
// under a flood, or whose loop is slow) still hears of OpenVPN's end: the
// callback is sent again until it is answered, and only once answered.
TEST_F(ExitCallback, IsSentAgainUntilTheListenerAnswersIt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ksv::DEF_HTTP_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
        << std::strerror(errno);
    ASSERT_EQ(::listen(fd, 16), 0);
    std::vector<std::string> requests;
    std::thread listener([&] {
        for (int i = 0; i < 4; ++i) {
            const int c = ::accept(fd, nullptr, nullptr);
            if (c < 0)
                return;
            char buf[1024];
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            requests.emplace_back(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
            if (i == 3) {
                const std::string ok =
                    "HTTP/1.1 200 OK\r\nContent-Length: 15\r\nConnection: close\r\n\r\n"
                    "KestrovaZEDU-OK";
                (void)!::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
            }
            ::close(c);  // the first three unanswered
        }
    });
    ksv::DisconnectCallbackCE(44);
    listener.join();
    ::close(fd);
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& r : requests)
        EXPECT_EQ(r.rfind("GET /?propid=44 HTTP/1.1\r\n", 0), 0u) << r;
    EXPECT_EQ(captured_log().count("Could not send Disconnect Callback to main"), 1u);
    EXPECT_TRUE(captured_log().contains("Disconnect Callback to main sent after 4 tries"));
}

// The service knows when the client that should be told has gone (it holds
// the listener's ports): then the callback stops, however it failed.
TEST_F(ExitCallback, StopsWhenTheAudienceSaysTheClientIsGone) {
    ksv::test::CallbackListener listener;
    std::atomic<int> asked{0};
    ksv::set_exit_callback_audience(
        [&] { return std::function<bool()>([&] { return ++asked < 0; }); });
    ksv::DisconnectCallbackCE(45);
    ksv::set_exit_callback_audience(nullptr);
    EXPECT_TRUE(listener.propids().empty());
    EXPECT_EQ(asked.load(), 1);
    EXPECT_TRUE(captured_log().contains("No client holds the callback port any more"));
}

}  // namespace
