#include "exec/proc.h"
#include "service/base_tasks.h"
#include "service/openvpn_watch.h"
#include "service/vpn_cfg_mgr.h"

#include "support/callback_listener.h"
#include "support/captured_log.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using ksv::CommandDesc;
using ksv::Popen;
using ksv::Tasks;
using ksv::VPNCfgMgr;
using ksv::test::CallbackListener;
using ksv::test::captured_log;
using ksv::test::TempDir;
using ksv::test::wait_until;

namespace {

class ExitWatcher : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip here returns from SetUp and the test body does not run, but GoogleTest still
        // calls TearDown, which therefore has to work without the set-up below.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: the secure directory must be root-owned";
        }
        // The service's steps around the child, as it installs them at start-up.
        ksv::install_openvpn_watch();
        // Both overrides go in before initialize(), so that it works on the temporary directories
        // and not on the machine's own.
        mgr().set_dir_override_for_tests(tmp.file("secure"), tmp.file("sweep"));
        ksv::set_service_log_folder_override(tmp.file("logs"));
        mgr().initialize();
        ASSERT_TRUE(mgr().is_ready());
        mgr().set_ovpn_content("client\n", std::string("alice\nsecret\n"));
        // The names are kept here because a later set_ovpn_content() makes the manager hand out
        // the names of the newer connection.
        names = mgr().get_ovpn_cfg_file_names();
        ASSERT_TRUE(names.first && names.second);
        Tasks::openvpn_pid = 0;
        // Drops what the set-up itself logged, so a test finds only its own messages.
        captured_log().clear();
    }
    void TearDown() override {
        Tasks::openvpn_pid = 0;
        mgr().set_dir_override_for_tests(std::nullopt);
        ksv::set_service_log_folder_override(std::nullopt);
    }
    static VPNCfgMgr& mgr() { return VPNCfgMgr::instance(); }
    // The connection's files are emptied and removed once its OpenVPN ended.
    static bool gone(const std::pair<std::optional<std::string>, std::optional<std::string>>& n) {
        // symlink_status does not follow links, so a dangling link left at the path still counts
        // as a file that is there.
        return !fs::exists(fs::symlink_status(*n.first)) &&
               !fs::exists(fs::symlink_status(*n.second));
    }
    bool files_gone() const { return gone(names); }

    // A child that ends once the file named release exists.
    CommandDesc watched_child(const std::string& release, int code = 0) {
        CommandDesc d;
        // With sh -c, the argument after the script text becomes $0. The release path thus reaches
        // the loop as data and needs no quoting inside the script.
        d.cmd = std::vector<std::string>{
            "/bin/sh", "-c",
            "while [ ! -e \"$0\" ]; do sleep 0.01; done; echo bye; exit " + std::to_string(code),
            release};
        d.shell = false;
        d.callback = true;
        return d;
    }

    TempDir tmp;
    std::pair<std::optional<std::string>, std::optional<std::string>> names;
};

TEST_F(ExitWatcher, ChildEndClearsSlotEmptiesFilesThenCallsBackOnce) {
    // Both start values differ from the expected ones (true and 0), so a callback that recorded
    // nothing fails the checks below.
    std::atomic<bool> empty_at_callback{false};
    std::atomic<std::int64_t> slot_at_callback{-5};
    CallbackListener listener([&] {
        empty_at_callback = files_gone();
        slot_at_callback = Tasks::openvpn_pid.load();
    });
    CommandDesc d = watched_child(tmp.file("go"), 3);
    // The request number, the output and the exit code come back together in the log: 9, bye and 3
    // give "CBRN9 R: bye\n E:  C: 3".
    d.request_no = 9;
    d.log = false;
    const int pid = Popen(d, ksv::ProcessThreadCE);
    ASSERT_GT(pid, 1);
    EXPECT_EQ(Tasks::openvpn_pid.load(), pid);
    // The child still waits for its release file, so its files must be in place at this point.
    EXPECT_FALSE(files_gone());
    ksv::test::write_file(tmp.file("go"), "");
    ASSERT_TRUE(wait_until([&] { return !listener.propids().empty(); }));
    EXPECT_EQ(listener.propids(), std::vector<std::string>{std::to_string(pid)});
    // By the time the client hears of the end, the slot is free and the files are empty.
    EXPECT_TRUE(empty_at_callback.load());
    EXPECT_EQ(slot_at_callback.load(), 0);
    EXPECT_EQ(Tasks::openvpn_pid.load(), 0);
    EXPECT_TRUE(files_gone());
    const std::string log = captured_log().text();
    EXPECT_NE(log.find("in communicate thread\n"), std::string::npos);
    EXPECT_NE(log.find("Disconnected for profile"), std::string::npos);
    // Logged although "log" is off: the exit code is not 0.
    EXPECT_NE(log.find("CBRN9 R: bye\\n E:  C: 3"), std::string::npos) << log;
    // A child that ended but was not waited for keeps its /proc entry as a zombie. The entry going
    // away shows that the child was reaped.
    EXPECT_TRUE(wait_until([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
}

TEST_F(ExitWatcher, EarlierOpenVPNsEndLeavesTheLaterOneRecordedAndItsFilesAlone) {
    CallbackListener listener;
    const int first = Popen(watched_child(tmp.file("first")), ksv::ProcessThreadCE);
    // Replaces the manager's current files while the first child still runs. From here on, each
    // child's end must be matched to the files it was started with, not to the current ones.
    mgr().set_ovpn_content("second\n", std::string("bob\npw\n"));
    const auto second_names = mgr().get_ovpn_cfg_file_names();
    const int second = Popen(watched_child(tmp.file("second")), ksv::ProcessThreadCE);
    ASSERT_GT(first, 1);
    ASSERT_GT(second, 1);
    EXPECT_EQ(Tasks::openvpn_pid.load(), second);
    ksv::test::write_file(tmp.file("first"), "");
    ASSERT_TRUE(wait_until([&] { return listener.propids().size() == 1; }));
    EXPECT_EQ(listener.propids().at(0), std::to_string(first));
    // The slot holds the second pid, so the end of the first child must not clear it.
    EXPECT_EQ(Tasks::openvpn_pid.load(), second);
    // The first one's end took only its own files.
    EXPECT_TRUE(files_gone());
    EXPECT_EQ(ksv::test::read_file(*second_names.first), "second\n");
    EXPECT_EQ(ksv::test::read_file(*second_names.second), "bob\npw\n");
    ksv::test::write_file(tmp.file("second"), "");
    ASSERT_TRUE(wait_until([&] { return listener.propids().size() == 2; }));
    EXPECT_EQ(listener.propids().at(1), std::to_string(second));
    EXPECT_EQ(Tasks::openvpn_pid.load(), 0);
    EXPECT_TRUE(gone(second_names));
}

TEST_F(ExitWatcher, StoppingTheRecordedOpenVPNWaitsUntilItHasEnded) {
    CallbackListener listener;
    // Ignores SIGTERM: only SIGKILL, after the grace time, ends it.
    CommandDesc d;
    // The ready file is created after the trap is set. Waiting for it makes sure that SIGTERM is
    // already ignored when the stop begins.
    d.cmd = std::vector<std::string>{"/bin/sh", "-c",
                                     "trap '' TERM; : > \"$0\"; while :; do sleep 0.05; done",
                                     tmp.file("ready")};
    d.shell = false;
    d.callback = true;
    // Shortens the wait between the two signals to 300 ms for this test; nullopt below takes the
    // override away again.
    ksv::openvpn_watch_testing::set_stop_grace(std::chrono::milliseconds(300));
    const int pid = Popen(d, ksv::ProcessThreadCE);
    ASSERT_GT(pid, 1);
    ASSERT_TRUE(wait_until([&] { return fs::exists(tmp.file("ready")); }));
    EXPECT_TRUE(ksv::stop_recorded_openvpn());
    ksv::openvpn_watch_testing::set_stop_grace(std::nullopt);
    EXPECT_TRUE(captured_log().contains("did not end after SIGTERM; sending SIGKILL"));
    // Ended: nothing but a zombie (or nothing at all) is left of it.
    const std::string stat = ksv::test::read_file("/proc/" + std::to_string(pid) + "/stat");
    EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
    ASSERT_TRUE(wait_until([&] { return !listener.propids().empty(); }));
    EXPECT_TRUE(files_gone());
    // Nothing recorded any more: nothing to stop.
    EXPECT_TRUE(ksv::stop_recorded_openvpn());
}

TEST_F(ExitWatcher, WithoutAWatcherRoutineTheExitWatcherStillRuns) {
    CallbackListener listener;
    CommandDesc d = watched_child(tmp.file("go"));
    // The release file exists before the child starts, so the loop ends at its first check and the
    // child may be over almost at once.
    ksv::test::write_file(tmp.file("go"), "");
    const int pid = Popen(d);
    ASSERT_GT(pid, 1);
    ASSERT_TRUE(wait_until([&] { return !listener.propids().empty(); }));
    EXPECT_EQ(listener.propids().at(0), std::to_string(pid));
    EXPECT_TRUE(files_gone());
}

TEST_F(ExitWatcher, OpenVPNThatCannotStartLeavesNoSecretsOnDisk) {
    // A marker that belongs to no child here: a failed start must leave the slot as it found it,
    // neither cleared nor set to -1.
    Tasks::openvpn_pid = 777;
    CommandDesc d;
    d.cmd = std::vector<std::string>{tmp.file("no-openvpn")};
    d.shell = false;
    d.callback = true;
    EXPECT_EQ(Popen(d, ksv::ProcessThreadCE), -1);
    EXPECT_TRUE(files_gone());
    EXPECT_EQ(Tasks::openvpn_pid.load(), 777);
}

TEST_F(ExitWatcher, ClientNotListeningIsLoggedAndTheWatcherEnds) {
    // No CallbackListener is created in this test, so the callback finds nobody to take it.
    CommandDesc d = watched_child(tmp.file("go"));
    ksv::test::write_file(tmp.file("go"), "");
    const int pid = Popen(d, ksv::ProcessThreadCE);
    ASSERT_GT(pid, 1);
    // The slot and the files are checked right after this message without another wait, so both
    // must be dealt with before the callback is tried.
    ASSERT_TRUE(wait_until(
        [&] { return captured_log().contains("Could not send Disconnect Callback to main"); }));
    EXPECT_EQ(Tasks::openvpn_pid.load(), 0);
    EXPECT_TRUE(files_gone());
}

}  // namespace
