// The Windows preparations of a connection, on this machine through the
// platform value and a scripted host system: the scan for running OpenVPN
// processes, the question before connecting, ending them, the adapter
// listing, the metric change and the connect task's use of them.
#include "exec/host_system.h"
#include "exec/win_network_settings.h"
#include "log/log.h"
#include "platform/platform.h"
#include "service/base_tasks.h"
#include "support/captured_log.h"
#include "support/fake_host_system.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using ksv::ProcMap;
using ksv::platform::ScopedSystemName;
using ksv::test::captured_log;
using ksv::test::FakeHostSystem;
using Words = std::vector<std::string>;
using ExeState = FakeHostSystem::ExeState;

const std::string kOursExe = R"(C:\Program Files\Kestrova\bin\win\openvpn.exe)";
const std::string kOursMain = R"(C:\Program Files\Kestrova\KSVC.exe)";
const std::string kOtherExe = R"(C:\OpenVPN\bin\openvpn.exe)";

class WinTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host->set_version("10.0.19045");
        ksv::win_network_testing::set_win_version_text_source(nullptr);
        ksv::set_service_log_folder_override(logs.path());
        captured_log().clear();
    }
    void TearDown() override {
        ksv::win_network_testing::set_win_version_text_source(nullptr);
        ksv::set_service_log_folder_override(std::nullopt);
    }
    // One OpenVPN of this product and one of another vendor.
    void two_openvpns() {
        host->add_process({4242, "openvpn.exe", kOursExe, ExeState::readable});
        host->add_file(kOursMain);
        host->add_process({5151, "openvpn.exe", kOtherExe, ExeState::readable});
    }
    std::string log() { return captured_log().text(); }

    std::shared_ptr<FakeHostSystem> host = std::make_shared<FakeHostSystem>();
    ksv::ScopedHostSystem scoped_host{host};
    ScopedSystemName windows{"Windows"};
    ksv::test::TempDir logs;
};

TEST_F(WinTest, EveryOperationIsEmptyAndTouchesNothingOutsideWindows) {
    two_openvpns();
    for (const char* system : {"Linux", "Darwin", "FreeBSD", "SunOS"}) {
        SCOPED_TRACE(system);
        ScopedSystemName sys(system);
        captured_log().clear();
        const auto [ours, others] = ksv::get_win_openvpn_proc();
        EXPECT_TRUE(ours.empty());
        EXPECT_TRUE(others.empty());
        EXPECT_EQ(ksv::get_win_openvpn_prompt("Office"), "");
        ksv::kill_win_openvpn();
        EXPECT_EQ(ksv::get_exe_root_path(), "");
        EXPECT_TRUE(ksv::get_network_dapters().empty());
        EXPECT_FALSE(ksv::set_network_metric_per_adapter("TAP", "15"));
        ksv::prioritize_vpn_adapter();
        EXPECT_EQ(host->calls(), 0);
        EXPECT_EQ(log(), "");
    }
}

TEST_F(WinTest, ScanSortsOpenVPNProcessesByTheirInstallation) {
    const std::string dev_exe = R"(C:\src\ksvc\bin\win\openvpn.exe)";
    const std::string guarded_exe = R"(D:\Guarded\bin\win\openvpn.exe)";
    host->add_process({4, "System", "", ExeState::unreadable});
    host->add_process({4242, "openvpn.exe", kOursExe, ExeState::readable});
    host->add_file(kOursMain);
    host->add_process({77, "notepad.exe", R"(C:\Windows\notepad.exe)", ExeState::readable});
    host->add_process({5151, "OpenVPN.EXE", kOtherExe, ExeState::readable});
    host->add_process({88, "openvpn.exe", "", ExeState::gone});
    host->add_process({99, "openvpn.exe", "Access is denied", ExeState::unreadable});
    host->add_process({1010, "openvpn", dev_exe, ExeState::readable});
    host->add_file(R"(C:\src\ksvc\KSVC_DEV_TREE)");
    host->add_process({1111, "openvpn.exe", guarded_exe, ExeState::readable});
    host->add_untestable(R"(D:\Guarded\KSVC_DEV_TREE)");
    host->add_untestable(R"(D:\Guarded\KSVC.exe)");

    const auto [ours, others] = ksv::get_win_openvpn_proc();
    EXPECT_EQ(ours, (ProcMap{{"4242", kOursExe}, {"1010", dev_exe}}));
    EXPECT_EQ(others, (ProcMap{{"5151", kOtherExe}, {"99", "openvpn.exe"}, {"1111", guarded_exe}}));

    const std::string text = log();
    EXPECT_NE(text.find("info Ignore: 88 ended during the scan"), std::string::npos) << text;
    EXPECT_NE(text.find("warning Ignore: Failed to detect ksv openvpn.exe Access is denied"),
              std::string::npos);
    EXPECT_NE(text.find("warning Ignore: Failed to detect ksv openvpn.exe for debug mode: "),
              std::string::npos);
    EXPECT_NE(text.find(R"(warning Ignore: Failed to detect ksv openvpn.exe D:\Guarded)"),
              std::string::npos);
    EXPECT_NE(
        text.find(
            R"(info Ksv openvpn.exe: {'4242': 'C:\\Program Files\\Kestrova\\bin\\win\\openvpn.exe', '1010': 'C:\\src\\ksvc\\bin\\win\\openvpn.exe'} )"
            "\n"
            R"(Other vendors' openvpn.exe: {'5151': 'C:\\OpenVPN\\bin\\openvpn.exe', '99': 'openvpn.exe', '1111': 'D:\\Guarded\\bin\\win\\openvpn.exe'})"),
        std::string::npos)
        << text;
}

TEST_F(WinTest, ScanWithoutOpenVPNLogsNothingAndAFailedListIsLogged) {
    host->add_process({77, "notepad.exe", R"(C:\Windows\notepad.exe)", ExeState::readable});
    const auto [ours, others] = ksv::get_win_openvpn_proc();
    EXPECT_TRUE(ours.empty() && others.empty());
    EXPECT_EQ(log(), "");

    host->fail_process_list("snapshot refused");
    const auto [ours2, others2] = ksv::get_win_openvpn_proc();
    EXPECT_TRUE(ours2.empty() && others2.empty());
    EXPECT_TRUE(
        captured_log().contains("error Cannot list the running processes: snapshot refused"));
}

TEST_F(WinTest, ProcessMapsDoubleEveryBackslash) {
    EXPECT_EQ(ksv::format_proc_map({}), "{}");
    EXPECT_EQ(ksv::format_proc_map({{"4242", kOtherExe}}),
              R"({'4242': 'C:\\OpenVPN\\bin\\openvpn.exe'})");
    EXPECT_EQ(ksv::format_proc_map({{"1", "a"}, {"2", R"(\\srv\b)"}}),
              R"({'1': 'a', '2': '\\\\srv\\b'})");
}

TEST_F(WinTest, PromptListsBothKindsAndEscapesTheProfileName) {
    two_openvpns();
    const std::string expected =
        "Kestrova Client has detected existing VPN connection(s):<br><br>"
        "Owned by Kestrova:<br>"
        R"({'4242': 'C:\\Program Files\\Kestrova\\bin\\win\\openvpn.exe'})"
        "<br><br>"
        "Owned by other vendor(s):<br>"
        R"({'5151': 'C:\\OpenVPN\\bin\\openvpn.exe'})"
        "<br><br>"
        "Click \"Yes\" to disconnect the VPN connection(s) above, then create a new connection "
        "for R&amp;D &lt;EU&gt;.<br><br>If you still cannot connect to the VPN, please reboot "
        "your computer or contact IT for support.<br>For advanced VPN client usage without "
        "rebooting computer, please click the link below:<br> <a href=\"" +
        std::string(ksv::win_service_faq_url()) +
        "\">How to restart Kestrova Windows client background service?</a>";
    EXPECT_EQ(ksv::get_win_openvpn_prompt("R&D <EU>"), expected);
}

TEST_F(WinTest, PromptShowsOnlyTheBlocksThatHaveProcesses) {
    host->add_process({5151, "openvpn.exe", R"(C:\R&D <x>\openvpn.exe)", ExeState::readable});
    const std::string prompt = ksv::get_win_openvpn_prompt("Office");
    EXPECT_EQ(prompt.find("Owned by Kestrova"), std::string::npos);
    EXPECT_NE(
        prompt.find(
            R"(Owned by other vendor(s):<br>{'5151': 'C:\\R&amp;D &lt;x&gt;\\openvpn.exe'}<br><br>Click)"),
        std::string::npos)
        << prompt;
    EXPECT_NE(prompt.find("new connection for Office.<br><br>"), std::string::npos);
}

TEST_F(WinTest, NoPromptWithoutOpenVPNNorBeforeWindows10) {
    EXPECT_EQ(ksv::get_win_openvpn_prompt("Office"), "");

    // Windows 8.1 and 7 do not end the processes when connecting, so nothing is asked.
    two_openvpns();
    for (const char* version : {"6.3.9600", "6.1.7601"}) {
        SCOPED_TRACE(version);
        host->set_version(version);
        ksv::win_network_testing::set_win_version_text_source(nullptr);
        captured_log().clear();
        EXPECT_EQ(ksv::get_win_openvpn_prompt("Office"), "");
        EXPECT_TRUE(
            captured_log().contains("No check for running OpenVPN processes before Windows 10"));
    }
}

TEST_F(WinTest, KillEndsOursFirstThenOtherVendorsAndGoesOnAfterAFailure) {
    two_openvpns();
    host->add_process({6161, "openvpn.exe", R"(C:\Other\openvpn.exe)", ExeState::readable});
    host->on_program("taskkill", [](const Words& argv) -> ksv::ChildProcess::Result {
        if (argv.back() == "5151") {
            throw std::system_error(EACCES, std::generic_category(), "taskkill");
        }
        return {"SUCCESS: The process with PID " + argv.back() + " has been terminated.\r\n", "",
                0};
    });
    ksv::kill_win_openvpn();
    EXPECT_EQ(host->runs(), (std::vector<Words>{{"taskkill", "/F", "/T", "/PID", "4242"},
                                                {"taskkill", "/F", "/T", "/PID", "5151"},
                                                {"taskkill", "/F", "/T", "/PID", "6161"}}));
    const std::string text = log();
    const auto ours = text.find(R"(info Going to kill {'4242': )");
    const auto ours_result = text.find(
        "info result=SUCCESS: The process with PID 4242 has been terminated.\\r\\n error= for "
        "taskkill /F /T /PID 4242");
    const auto others = text.find(R"(info Going to kill {'5151': )");
    const auto failed = text.find("error Cannot run taskkill /F /T /PID 5151: taskkill: ");
    const auto last = text.find("for taskkill /F /T /PID 6161");
    ASSERT_NE(ours, std::string::npos) << text;
    ASSERT_NE(ours_result, std::string::npos) << text;
    ASSERT_NE(others, std::string::npos) << text;
    ASSERT_NE(failed, std::string::npos) << text;
    ASSERT_NE(last, std::string::npos) << text;
    EXPECT_LT(ours, ours_result);
    EXPECT_LT(ours_result, others);
    EXPECT_LT(others, failed);
    EXPECT_LT(failed, last);
}

TEST_F(WinTest, ExeRootPathFollowsTheMarkerAboveTheWorkingDirectory) {
    EXPECT_EQ(ksv::get_exe_root_path(), "");
    const std::string marker = std::filesystem::current_path().string() + "\\..\\KSVC_RP.exe";
    EXPECT_EQ(host->file_tests(), Words{marker});
    host->add_file(marker);
    EXPECT_EQ(ksv::get_exe_root_path(), "..\\");
}

TEST_F(WinTest, AdapterListingTakesTheQuotedNames) {
    struct Case {
        std::string output;
        Words names;
    };
    const std::string head = "Available TAP-WIN32 adapters [name, GUID]:\n";
    for (const auto& c : std::vector<Case>{
             {head + "'Local Area Connection 2' {A1B2-C3}\n'Ethernet 3' {D4}\n",
              {"Local Area Connection 2", "Ethernet 3"}},
             {head + "\"OpenVPN TAP\" {E5}\r\n'TAP \"inner\" name' {F6}\r\n",
              {"OpenVPN TAP", "inner"}},
             {head + "'R&D \"x' {G7}\nno braces here\n'open only' {H8\n", {"R&D \"x"}},
             {head + "  Wintun Userspace   {I9}\n{J0}\n", {"Wintun Userspace"}},
             {"AVAILABLE TAP adapters:\n'Upper' {K1}\n", {"Upper"}},
             {head, {}},
         }) {
        SCOPED_TRACE(c.output);
        host->on_program("bin\\win\\openvpn.exe", c.output);
        captured_log().clear();
        EXPECT_EQ(ksv::get_network_dapters(), c.names);
        EXPECT_TRUE(captured_log().contains("info Listing the network adapters based on:"));
    }
    EXPECT_EQ(host->runs().back(), (Words{"bin\\win\\openvpn.exe", "--show-adapters"}));
    const std::string text = log();
    EXPECT_NE(text.find("info exe path = \n"), std::string::npos) << text;
    EXPECT_NE(text.find("info get_network_dapters: run cmd: bin\\win\\openvpn.exe --show-adapters"),
              std::string::npos);
    EXPECT_NE(text.find("debug Waiting on RNget_network_adapter"), std::string::npos);
    EXPECT_NE(text.find("info RNget_network_adapter, R: Available TAP-WIN32 adapters [name, "
                        "GUID]:\\n E:  C: 0"),
              std::string::npos)
        << text;
}

TEST_F(WinTest, AdapterListingWithoutAvailableTapOrProgramGivesNone) {
    host->on_program("bin\\win\\openvpn.exe", "Available adapters:\n'Ethernet' {A1}\n");
    EXPECT_TRUE(ksv::get_network_dapters().empty());
    EXPECT_TRUE(captured_log().contains("info Failed to list the win network adapters."));

    host->on_program("bin\\win\\openvpn.exe", [](const Words&) -> ksv::ChildProcess::Result {
        throw std::system_error(ENOENT, std::generic_category(), "bin\\win\\openvpn.exe");
    });
    captured_log().clear();
    EXPECT_TRUE(ksv::get_network_dapters().empty());
    EXPECT_TRUE(captured_log().contains("error Cannot list the win network adapters"));

    // In a folder below the installation the program is one level up.
    host->add_file(std::filesystem::current_path().string() + "\\..\\KSVC_RP.exe");
    host->on_program("..\\bin\\win\\openvpn.exe", "Available TAP adapters\n'T' {1}\n");
    EXPECT_EQ(ksv::get_network_dapters(), Words{"T"});
    EXPECT_TRUE(captured_log().contains("info exe path = ..\\"));
}

TEST_F(WinTest, MetricChangePassesTheNameAsOneArgument) {
    struct Case {
        std::string out;
        bool changed;
    };
    const std::string name = R"(Ethernet "2" & del C:\x | <y>)";
    for (const auto& c : std::vector<Case>{{"Ok.\r\n\r\n", true},
                                           {"OK", true},
                                           {"The filename, directory name, or volume label syntax "
                                            "is incorrect.\r\n",
                                            false},
                                           {"", false}}) {
        SCOPED_TRACE(c.out);
        host->on_program("netsh", c.out);
        captured_log().clear();
        EXPECT_EQ(ksv::set_network_metric_per_adapter(name, "15"), c.changed);
        EXPECT_EQ(host->runs().back(),
                  (Words{"netsh", "interface", "ip", "set", "interface", name, "metric=15"}));
        EXPECT_TRUE(captured_log().contains(c.changed ? "info Changed the win network setting."
                                                      : "info Failed to change the win network "
                                                        "setting."));
        EXPECT_TRUE(captured_log().contains("debug Waiting on RNset_network"));
        EXPECT_TRUE(captured_log().contains("info RNset_network, R: "));
    }
    EXPECT_TRUE(captured_log().contains(
        R"(info set_network_metric_per_adapter: run cmd: ['netsh', 'interface', 'ip', 'set', 'interface', 'Ethernet "2" & del C:\\x | <y>', 'metric=15'])"));

    host->on_program("netsh", [](const Words&) -> ksv::ChildProcess::Result {
        throw std::system_error(ENOENT, std::generic_category(), "netsh");
    });
    captured_log().clear();
    EXPECT_FALSE(ksv::set_network_metric_per_adapter("TAP", "15"));
    EXPECT_TRUE(captured_log().contains("error Cannot change the win network setting"));
}

TEST_F(WinTest, PrioritizingSetsEveryListedAdapterAndAlwaysLogs) {
    host->on_program("bin\\win\\openvpn.exe",
                     "Available TAP-WIN32 adapters [name, GUID]:\n'A' {1}\n'B' {2}\n");
    host->on_program("netsh", "Ok.\r\n");
    ksv::prioritize_vpn_adapter();
    // Each listed adapter gets its metric, and no other adapter is touched.
    const auto runs = host->runs();
    const auto metric_of = [](const std::string& adapter) {
        return Words{"netsh", "interface", "ip", "set", "interface", adapter, "metric=15"};
    };
    const auto ran = [&](const Words& argv) {
        return std::find(runs.begin(), runs.end(), argv) != runs.end();
    };
    EXPECT_TRUE(ran(metric_of("A"))) << ::testing::PrintToString(runs);
    EXPECT_TRUE(ran(metric_of("B"))) << ::testing::PrintToString(runs);
    for (const auto& argv : runs) {
        if (!argv.empty() && argv.front() == "netsh") {
            EXPECT_TRUE(argv == metric_of("A") || argv == metric_of("B"))
                << ::testing::PrintToString(argv);
        }
    }
    const int netsh_runs = host->runs_of("netsh");
    EXPECT_TRUE(captured_log().contains("info VPN Adapter prioritized"));

    host->on_program("bin\\win\\openvpn.exe", "nothing here");
    captured_log().clear();
    ksv::prioritize_vpn_adapter();
    EXPECT_EQ(host->runs_of("netsh"), netsh_runs);  // no adapter listed: none changed
    EXPECT_TRUE(captured_log().contains("info VPN Adapter prioritized"));
}

TEST_F(WinTest, ConnectTaskEndsStrayOpenVPNAndPrioritizesFromWindows10On) {
    struct Case {
        std::optional<std::string> version;
        bool steps;
    };
    for (const auto& c : std::vector<Case>{{"10.0.19045", true},
                                           {"10.0.22631", true},
                                           {"6.3.9600", false},
                                           {"6.1.7601", false},
                                           {std::nullopt, false}}) {
        SCOPED_TRACE(c.version.value_or("unreadable"));
        auto fresh = std::make_shared<FakeHostSystem>();
        ksv::ScopedHostSystem scoped(fresh);
        fresh->set_version(c.version);
        ksv::win_network_testing::set_win_version_text_source(nullptr);
        fresh->add_process({4242, "openvpn.exe", kOursExe, ExeState::readable});
        fresh->add_file(kOursMain);
        fresh->on_program("taskkill", "SUCCESS");
        fresh->on_program("bin\\win\\openvpn.exe", "Available TAP-WIN32 adapters\n'TAP' {1}\n");
        fresh->on_program("netsh", "Ok.");
        captured_log().clear();
        // Too few arguments: refused, but the preparations come first.
        EXPECT_FALSE(ksv::Tasks::connect_openvpn(nlohmann::json::array()));
        if (c.steps) {
            EXPECT_EQ(fresh->runs(),
                      (std::vector<Words>{
                          {"taskkill", "/F", "/T", "/PID", "4242"},
                          {"bin\\win\\openvpn.exe", "--show-adapters"},
                          {"netsh", "interface", "ip", "set", "interface", "TAP", "metric=15"}}));
            EXPECT_TRUE(captured_log().contains("info Check and set the VPN adapter priority"));
            EXPECT_TRUE(
                captured_log().contains("info Windows version " + *c.version + " read as 10.0"));
        } else {
            EXPECT_TRUE(fresh->runs().empty());
            EXPECT_FALSE(captured_log().contains("Check and set the VPN adapter priority"));
        }
    }
}

TEST_F(WinTest, WindowsVersionIsReadFromTheSystemAndLogged) {
    struct Case {
        std::optional<std::string> text;
        double value;
        std::string log;
    };
    for (const auto& c : std::vector<Case>{
             {"10.0.19045", 10.0, "info Windows version 10.0.19045 read as 10.0"},
             {"6.3.9600", 6.3, "info Windows version 6.3.9600 read as 6.3"},
             {"6.1.7601", 6.1, "info Windows version 6.1.7601 read as 6.1"},
             {std::nullopt, 6.1, "error Cannot read the Windows version"},
         }) {
        SCOPED_TRACE(c.log);
        host->set_version(c.text);
        ksv::win_network_testing::set_win_version_text_source(nullptr);
        captured_log().clear();
        EXPECT_EQ(ksv::get_win_platform_version(), c.value);
        EXPECT_TRUE(captured_log().contains(c.log)) << log();
    }
}

TEST(DefaultHostSystem, SaysWhatAWindowsQueryWouldNeedAndRunsPrograms) {
    ksv::DefaultHostSystem host;
    try {
        host.processes();
        ADD_FAILURE() << "a process list on this system";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("CreateToolhelp32Snapshot"), std::string::npos);
    }
    try {
        host.windows_version_text();
        ADD_FAILURE() << "a Windows version on this system";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("RtlGetVersion"), std::string::npos);
    }
    EXPECT_THROW(host.process_exe(1), std::runtime_error);

    ksv::test::TempDir dir;
    ksv::test::write_file(dir.file("f"), "x");
    EXPECT_TRUE(host.is_file(dir.file("f")));
    EXPECT_FALSE(host.is_file(dir.file("missing")));
    EXPECT_FALSE(host.is_file(dir.path()));
    EXPECT_FALSE(host.is_file(dir.file("f") + "/below"));
    EXPECT_FALSE(host.is_file(R"(C:\Program Files\Kestrova\KSVC.exe)"));

    const auto r = host.run({"/bin/sh", "-c", "printf \"$KSV_X\"; printf e >&2; exit 3"},
                            std::map<std::string, std::string>{{"KSV_X", "out"}});
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "e");
    EXPECT_EQ(r.code, 3);
    EXPECT_THROW(host.run({"no-such-program-ksv"}, std::nullopt), std::system_error);
    EXPECT_EQ(host.executable_path(), std::filesystem::read_symlink("/proc/self/exe").string());
}

}  // namespace
