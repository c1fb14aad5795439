// One run of the real OpenVPN program, from the connect task through the
// process runner to the exit watcher's callback.
#include "exec/proc.h"
#include "service/base_tasks.h"
#include "service/openvpn_watch.h"
#include "service/vpn_cfg_mgr.h"

#include "platform/platform.h"
#include "support/callback_listener.h"
#include "support/captured_log.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;
using ksv::Tasks;
using ksv::VPNCfgMgr;
using ksv::test::captured_log;
using ksv::test::wait_until;

TEST(OpenVPNRun, RealOpenVPNEndsAndTheWatcherReportsIt) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the secure directory must be root-owned";
    }
    ksv::platform::ScopedSystemName sys("Linux");
    ksv::test::TempDir tmp;
    // The distribution's OpenVPN, whatever an installed product brings along.
    const std::string openvpn = "/usr/sbin/openvpn";
    ASSERT_TRUE(fs::is_regular_file(openvpn)) << openvpn << " is needed (label openvpn)";
    ksv::tasks_testing::set_linux_installed_openvpn(tmp.file("KSVC_bin/openvpn"));
    ksv::tasks_testing::set_linux_openvpn_fallback(openvpn);
    ASSERT_EQ(ksv::OPENVPN(), openvpn);
    // The service's steps around its OpenVPN, as it installs them at start-up.
    ksv::install_openvpn_watch();
    auto& mgr = VPNCfgMgr::instance();
    mgr.set_dir_override_for_tests(tmp.file("secure"), tmp.file("sweep"));
    ksv::set_service_log_folder_override(tmp.file("logs"));
    Tasks::openvpn_pid = 0;
    captured_log().clear();
    // OpenVPN refuses this command line while checking its options (the up
    // script is not there, and the profile names no device), before it
    // touches the network.
    ASSERT_NE(::chdir(tmp.path().c_str()), -1);
    {
        ksv::test::CallbackListener listener;
        Tasks tasks;
        const auto desc =
            tasks.task_dict.at("connect_openvpn")({"client\n", "alice\nsecret\n", true});
        ASSERT_TRUE(desc);
        const auto names = mgr.get_ovpn_cfg_file_names();
        ASSERT_TRUE(names.first && names.second);
        const int pid = ksv::Popen(*desc, ksv::ProcessThreadCE);
        ASSERT_GT(pid, 1);
        ASSERT_TRUE(
            wait_until([&] { return !listener.propids().empty(); }, std::chrono::seconds(20)));
        EXPECT_EQ(listener.propids(), std::vector<std::string>{std::to_string(pid)});
        EXPECT_EQ(Tasks::openvpn_pid.load(), 0);
        // This connection's files were emptied and removed when OpenVPN ended.
        EXPECT_FALSE(fs::exists(*names.first));
        EXPECT_FALSE(fs::exists(*names.second));
        EXPECT_FALSE(mgr.release_process(pid));  // its end has been taken already
        EXPECT_TRUE(fs::exists(ksv::get_openvpn_log_name()));
        EXPECT_TRUE(captured_log().contains("Options error")) << captured_log().text();
    }
    ASSERT_NE(::chdir("/"), -1);
    mgr.set_dir_override_for_tests(std::nullopt);
    ksv::set_service_log_folder_override(std::nullopt);
    ksv::tasks_testing::set_linux_installed_openvpn(std::nullopt);
    ksv::tasks_testing::set_linux_openvpn_fallback(std::nullopt);
}
