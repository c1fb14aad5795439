// The OpenVPN processes the service counts as its own are those it recorded
// (identifier and start time) when it started them, never a process that
// merely looks like one; and when one of them ends without its down script
// having run, the service runs the DNS restore. Real processes throughout.
#include "exec/proc.h"
#include "service/base_tasks.h"
#include "service/openvpn_record.h"
#include "service/openvpn_watch.h"
#include "service/proc_list.h"
#include "service/vpn_cfg_mgr.h"

#include "platform/platform.h"
#include "support/captured_log.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using ksv::CommandDesc;
using ksv::Tasks;
using ksv::VPNCfgMgr;
using ksv::platform::ScopedSystemName;
using ksv::test::captured_log;
using ksv::test::read_file;
using ksv::test::TempDir;
using ksv::test::wait_until;
using ksv::test::write_file;
using json = nlohmann::json;

namespace {

// A process that looks exactly like an OpenVPN of the service: program
// name, "--config" and a profile file in the service's folder. It is a shell
// waiting to be killed (argv[0] is whatever the starter chooses).
pid_t start_lookalike(const std::string& profile) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const char* argv[] = {
            "/usr/sbin/openvpn", "-c",   "while :; do sleep 0.1; done", "--config",
            profile.c_str(),     nullptr};
        ::execv("/bin/sh", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    return pid;
}

void end_process(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

std::string text_of(const std::optional<CommandDesc>& d) {
    return d ? d->command_text() : "<none>";
}

TEST(OwnOpenVPN, OnlyRecordedProcessesWithTheirStartTimeAreEnded) {
    TempDir tmp;
    const std::string secure = tmp.file("private dir");
    fs::create_directories(secure);
    VPNCfgMgr::instance().set_dir_override_for_tests(secure);
    const std::string profile = secure + "/" + ksv::OVPN_TEMPLATE + "ab12cd34";
    const pid_t recorded = start_lookalike(profile);
    const pid_t lookalike = start_lookalike(profile);
    ASSERT_GT(recorded, 0);
    ASSERT_GT(lookalike, 0);
    // Both run their program before they are looked at.
    ASSERT_TRUE(wait_until([&] {
        return read_file("/proc/" + std::to_string(lookalike) + "/cmdline").rfind("/usr/sbin", 0) ==
                   0 &&
               read_file("/proc/" + std::to_string(recorded) + "/cmdline").rfind("/usr/sbin", 0) ==
                   0;
    }));
    ASSERT_TRUE(ksv::record_openvpn_start(secure, recorded));
    const auto st = [&] {
        struct stat s {};
        ::stat((secure + "/" + ksv::OPENVPN_RECORD_FILE).c_str(), &s);
        return s;
    }();
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Tasks t;
    struct Case {
        const char* system;
        const char* task;
        std::string expected;
    };
    const std::string pid = std::to_string(recorded);
    for (const auto& c : std::vector<Case>{
             {"Linux", "init_openvpn", "kill -KILL " + pid},
             {"Linux", "killall_openvpn", "kill -TERM " + pid},
             {"Linux", "force_killall_openvpn", "kill -KILL " + pid},
             // Without start times: the record, checked against the process list.
             {"Darwin", "killall_openvpn", "kill -TERM " + pid},
             {"FreeBSD", "force_killall_openvpn", "kill -KILL " + pid},
         }) {
        ScopedSystemName sys(c.system);
        const auto d = t.task_dict.at(c.task)(json::array());
        EXPECT_EQ(text_of(d), c.expected) << c.system << " " << c.task;
        ASSERT_TRUE(d);
        EXPECT_FALSE(d->shell);
    }

    // The lookalike's identifier written into the record with another start
    // time (a process that took over an old identifier) still counts for nothing.
    {
        const std::string record = secure + "/" + ksv::OPENVPN_RECORD_FILE;
        const std::string text = read_file(record);
        write_file(record, text + std::to_string(lookalike) + " 1\n");
        ScopedSystemName sys("Linux");
        EXPECT_EQ(ksv::own_openvpn_pids(secure), std::vector<std::int64_t>{recorded});
    }
    // A record that is a link is not read.
    {
        TempDir other;
        const std::string linked = other.file("linked");
        fs::create_directories(linked);
        fs::create_symlink(secure + "/" + ksv::OPENVPN_RECORD_FILE,
                           linked + "/" + ksv::OPENVPN_RECORD_FILE);
        EXPECT_TRUE(ksv::recorded_openvpn_pids(linked).empty());
    }

    // Once the recorded one has ended, nothing of the service's runs.
    end_process(recorded);
    {
        ScopedSystemName sys("Linux");
        EXPECT_FALSE(t.task_dict.at("init_openvpn")(json::array()));
    }
    ksv::record_openvpn_end(secure, recorded);
    EXPECT_EQ(("\n" + read_file(secure + "/" + ksv::OPENVPN_RECORD_FILE)).find("\n" + pid + " "),
              std::string::npos);
    // With its last entry gone, the record goes too.
    ksv::record_openvpn_end(secure, lookalike);
    EXPECT_FALSE(fs::exists(secure + "/" + ksv::OPENVPN_RECORD_FILE));
    end_process(lookalike);
    VPNCfgMgr::instance().set_dir_override_for_tests(std::nullopt);
}

TEST(OwnOpenVPN, StartTimesComeFromTheLiveProcessOnly) {
    EXPECT_TRUE(ksv::live_process_start(::getpid()).has_value());
    EXPECT_FALSE(ksv::live_process_start(0).has_value());
    EXPECT_FALSE(ksv::live_process_start(-1).has_value());
    // A zombie has ended, whatever /proc still shows of it.
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ASSERT_TRUE(wait_until([&] {
        const std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
        return stat.find(") Z ") != std::string::npos;
    }));
    EXPECT_FALSE(ksv::live_process_start(child).has_value());
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(ksv::live_process_start(child).has_value());
    // A command name with blanks and parentheses does not shift the fields.
    TempDir tmp;
    fs::create_directories(tmp.file("4242"));
    write_file(tmp.file("4242/stat"),
               "4242 (a) b (c) S 1 1 1 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 987654 1000 1\n");
    EXPECT_EQ(ksv::live_process_start(4242, tmp.path()), std::optional<std::uint64_t>(987654));
}

// ---- the runner: the record and the DNS restore of the exit watcher -------------------

class ExitWatcherExtras : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: the secure directory must be root-owned";
        }
        // The service's steps around the child, as it installs them at start-up.
        ksv::install_openvpn_watch();
        mgr().set_dir_override_for_tests(tmp.file("secure"), tmp.file("sweep"));
        ksv::set_service_log_folder_override(tmp.file("logs"));
        mgr().initialize();
        ASSERT_TRUE(mgr().is_ready());
        Tasks::openvpn_pid = 0;
        marker = tmp.file("restored");
        pending = tmp.file("dns.pending");
        ksv::openvpn_watch_testing::set_dns_restore(ksv::DnsRestore{
            pending, {"/bin/sh", "-c", "echo restored \"$1\" >> \"$0\"", marker, "restore"}});
        captured_log().clear();
    }
    void TearDown() override {
        ksv::openvpn_watch_testing::set_dns_restore(std::nullopt);
        Tasks::openvpn_pid = 0;
        mgr().set_dir_override_for_tests(std::nullopt);
        ksv::set_service_log_folder_override(std::nullopt);
    }
    static VPNCfgMgr& mgr() { return VPNCfgMgr::instance(); }

    // An exit-watched child that runs until it is killed.
    int start_watched() {
        CommandDesc d;
        d.cmd = std::vector<std::string>{"/bin/sh", "-c", "while :; do sleep 0.05; done"};
        d.shell = false;
        d.callback = true;
        return ksv::Popen(d, nullptr);
    }
    // The watcher's last step: the callback, to a port where nothing listens.
    bool watcher_done() {
        return captured_log().contains("Could not send Disconnect Callback to main");
    }
    std::string secure() const { return tmp.file("secure"); }

    TempDir tmp;
    std::string marker;
    std::string pending;
};

TEST_F(ExitWatcherExtras, TheRunnerRecordsItsOpenVPNUntilItEnds) {
    const int pid = start_watched();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ksv::recorded_openvpn_pids(secure()), std::vector<std::int64_t>{pid});
    ::kill(pid, SIGKILL);
    // Once it has ended, it no longer counts; the watcher then removes its
    // entry, and with the last entry the record itself.
    EXPECT_TRUE(wait_until([&] { return ksv::recorded_openvpn_pids(secure()).empty(); }));
    EXPECT_TRUE(wait_until([&] {
        return !fs::exists(fs::symlink_status(secure() + "/" + ksv::OPENVPN_RECORD_FILE));
    }));
}

struct RestoreCase {
    const char* name;
    bool pending_file;   // the up script left its note
    bool pending_link;   // the note is a link
    bool newer_openvpn;  // another OpenVPN was started meanwhile
    bool restored;
};

TEST_F(ExitWatcherExtras, AKilledOpenVPNsDnsIsRestoredOnlyWhenItsNoteIsLeft) {
    const std::vector<RestoreCase> cases = {
        {"note left", true, false, false, true},
        {"down script ran", false, false, false, false},
        {"note is a link", false, true, false, false},
        {"a newer OpenVPN runs", true, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(marker);
        fs::remove(pending);
        captured_log().clear();
        const int pid = start_watched();
        ASSERT_GT(pid, 0);
        if (c.pending_file) {
            write_file(pending, "tun0\n");
        }
        if (c.pending_link) {
            write_file(tmp.file("elsewhere"), "tun0\n");
            fs::create_symlink(tmp.file("elsewhere"), pending);
        }
        if (c.newer_openvpn) {
            Tasks::openvpn_pid = 999999;
        }
        ::kill(pid, SIGKILL);
        ASSERT_TRUE(wait_until([&] { return watcher_done(); }));
        // The restore ran before the client was called back.
        EXPECT_EQ(fs::exists(marker), c.restored);
        if (c.restored) {
            EXPECT_EQ(read_file(marker), "restored restore\n");
            EXPECT_TRUE(captured_log().contains("OpenVPN " + std::to_string(pid) +
                                                " ended without running its down script; "
                                                "restoring DNS"));
        }
        Tasks::openvpn_pid = 0;
    }
}

}  // namespace
