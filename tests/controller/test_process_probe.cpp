// Whether a process has ended, told from outside the process as the client
// must for the root-owned OpenVPN: real child processes, running, ended but
// not reaped, reaped, and seen from another user.
#include "controller/process_probe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "support/test_support.h"

namespace ksv {
namespace {

// A child that waits until it is killed.
pid_t start_sleeper() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (;;)
            ::pause();
    }
    return pid;
}

char proc_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

TEST(ProcessProbe, RunningZombieAndReapedProcesses) {
    const pid_t pid = start_sleeper();
    ASSERT_GT(pid, 0);
    const auto started = process_start_time(pid);
    ASSERT_TRUE(started.has_value());
    EXPECT_FALSE(process_has_ended(pid));
    EXPECT_FALSE(process_has_ended(pid, started));
    // Another process that was given the same pid: another start time.
    EXPECT_TRUE(process_has_ended(pid, *started + 1));

    ::kill(pid, SIGKILL);
    ASSERT_TRUE(test::wait_until([&] { return proc_state(pid) == 'Z'; }));
    EXPECT_TRUE(process_has_ended(pid, started));  // ended, not yet reaped
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(process_has_ended(pid));
    EXPECT_TRUE(process_has_ended(pid, started));
    EXPECT_FALSE(process_start_time(pid).has_value());
    EXPECT_TRUE(process_has_ended(0));
    EXPECT_TRUE(process_has_ended(-1));
}

TEST(ProcessProbeAsRoot, AUserSeesRootsRunningProcessAndTheEndOfAnother) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a check as another user";
    }
    // The client runs as a user, OpenVPN as root.
    const pid_t root_process = start_sleeper();
    const pid_t gone = start_sleeper();
    ::kill(gone, SIGKILL);
    ::waitpid(gone, nullptr, 0);
    const pid_t checker = ::fork();
    if (checker == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(10);
        if (::kill(root_process, 0) == 0 || errno != EPERM)
            ::_exit(11);  // really another user's
        const bool running_seen = !process_has_ended(root_process);
        const bool end_seen = process_has_ended(gone);
        ::_exit(running_seen && end_seen ? 0 : 12);
    }
    int status = 0;
    ::waitpid(checker, &status, 0);
    ::kill(root_process, SIGKILL);
    ::waitpid(root_process, nullptr, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessProbe, AReplacementCheckIsUsedAndTheDefaultComesBack) {
    set_process_end_probe([](int pid, std::optional<std::uint64_t>) { return pid == 7; });
    EXPECT_TRUE(process_has_ended(7));
    EXPECT_FALSE(process_has_ended(8));
    set_process_end_probe(nullptr);
    EXPECT_FALSE(process_has_ended(::getpid()));
}

}  // namespace
}  // namespace ksv
