#include "exec/proc.h"
#include "exec/win_network_settings.h"
#include "log/log.h"
#include "platform/platform.h"
#include "service/base_tasks.h"
#include "service/openvpn_watch.h"
#include "service/vpn_cfg_mgr.h"
#include "support/captured_log.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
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
using nlohmann::json;
using Words = std::vector<std::string>;

namespace {

const std::string kPlainProfile =
    "client\ndev tun\nproto udp\nremote vpn.example.com 1194\nverb 3\nauth-user-pass\n";

// A profile whose embedded client certificate shows its key usages.
const std::string kUsageProfile = kPlainProfile +
                                  "<cert>\n"
                                  "Certificate:\n"
                                  "        X509v3 Key Usage: \n"
                                  "            Digital Signature\n"
                                  "        X509v3 Extended Key Usage: \n"
                                  "            TLS Web Client Authentication\n"
                                  "-----BEGIN CERTIFICATE-----\n"
                                  "MIIBszCCAVmgAwIBAgIUabc\n"
                                  "-----END CERTIFICATE-----\n"
                                  "</cert>\n";

class ConnectTask : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: the secure directory must be root-owned";
        }
        // The runner records the OpenVPN it starts, as in the service.
        ksv::install_openvpn_watch();
        secure = tmp.file("Kestrova VPN Client/private");
        mgr().set_dir_override_for_tests(secure, tmp.file("sweep"));
        logs = tmp.file("logs");
        ksv::set_service_log_folder_override(logs);
        ksv::tasks_testing::reset_tunnelblick_config_folder();
        captured_log().clear();
    }
    void TearDown() override {
        mgr().set_dir_override_for_tests(std::nullopt);
        ksv::set_service_log_folder_override(std::nullopt);
        ksv::win_network_testing::set_win_version_text_source(nullptr);
        ksv::tasks_testing::reset_tunnelblick_config_folder();
    }
    static VPNCfgMgr& mgr() { return VPNCfgMgr::instance(); }
    std::optional<CommandDesc> connect(const json& args) {
        return Tasks().task_dict.at("connect_openvpn")(args);
    }
    static Words words(const CommandDesc& d) { return std::get<Words>(d.cmd); }
    std::string file(const char* prefix) {
        for (const auto& e : fs::directory_iterator(secure)) {
            if (e.path().filename().string().rfind(prefix, 0) == 0) {
                return e.path().string();
            }
        }
        return "";
    }

    TempDir tmp;
    std::string secure;
    std::string logs;
};

TEST_F(ConnectTask, LinuxCommandLineWithCredentialsAndCertificateUsage) {
    ScopedSystemName sys("Linux");
    const auto d = connect({kUsageProfile, "alice\nsecret\n", true});
    ASSERT_TRUE(d);
    const std::string ovpn = file(ksv::OVPN_TEMPLATE);
    const std::string auth = file(ksv::AUTH_FILE_TEMPLATE);
    EXPECT_EQ(words(*d), (Words{ksv::OPENVPN(),
                                "--ignore-unknown-option",
                                "block-outside-dns",
                                "--config",
                                ovpn,
                                "--auth-user-pass",
                                auth,
                                "--script-security",
                                "2",
                                "--up-restart",
                                "--up",
                                "scripts/linux.sh",
                                "--down",
                                "scripts/linux.sh",
                                "--setenv",
                                "IV_PLAT",
                                "linux",
                                "--setenv",
                                "IV_GUI_VER",
                                "KSVC-3.0.2",
                                "--push-peer-info",
                                "--remote-cert-tls",
                                "server",
                                "--log",
                                logs + "/ksvopenvpn.log"}));
    EXPECT_FALSE(d->shell);
    EXPECT_TRUE(d->callback);
    EXPECT_TRUE(d->permission_fix);
    EXPECT_TRUE(d->threaded);
    EXPECT_FALSE(d->env_extra);
    EXPECT_EQ(read_file(ovpn), kUsageProfile);
    EXPECT_EQ(read_file(auth), "alice\nsecret\n");
    EXPECT_TRUE(fs::is_directory(logs));
    EXPECT_TRUE(captured_log().contains("remote_cert_tls_str:  --remote-cert-tls server"));
    EXPECT_TRUE(captured_log().contains("Started for profile"));
    // Neither the profile nor the credentials reach the log.
    EXPECT_FALSE(captured_log().contains("secret"));
    EXPECT_FALSE(captured_log().contains("MIIBszCCAVmgAwIBAgIUabc"));

    // The addition belongs to that connection only.
    const auto second = connect({kPlainProfile, nullptr, true});
    ASSERT_TRUE(second);
    const Words w = words(*second);
    EXPECT_EQ(std::find(w.begin(), w.end(), "--remote-cert-tls"), w.end());
    EXPECT_EQ(std::find(w.begin(), w.end(), "--auth-user-pass"), w.end());
    EXPECT_EQ(ksv::OPENVPN_PARAMS().find("remote-cert-tls"), std::string::npos);
    EXPECT_TRUE(captured_log().contains("remote_cert_tls_str: None"));
}

TEST_F(ConnectTask, MacCommandLineAndOverrideSwitchBothWays) {
    ScopedSystemName sys("Darwin");
    const std::string with_o = "-9 -d -f -m -o -w -ptADGNWradsgnw";
    const std::string without_o = "-9 -d -f -m -w -ptADGNWradsgnw";
    for (const bool override_dns : {true, false, true}) {
        captured_log().clear();
        const auto d = connect({kPlainProfile, nullptr, override_dns});
        ASSERT_TRUE(d);
        const std::string opts = override_dns ? with_o : without_o;
        EXPECT_EQ(words(*d), (Words{"bin/mac/openvpn",
                                    "--ignore-unknown-option",
                                    "block-outside-dns",
                                    "--config",
                                    file(ksv::OVPN_TEMPLATE),
                                    "--script-security",
                                    "2",
                                    "--up",
                                    "scripts/up.sh " + opts,
                                    "--down",
                                    "scripts/down.sh " + opts,
                                    "--setenv",
                                    "IV_PLAT",
                                    "mac",
                                    "--setenv",
                                    "IV_GUI_VER",
                                    "KSVC-3.0.2",
                                    "--push-peer-info",
                                    "--setenv",
                                    "TUNNELBLICK_CONFIG_FOLDER",
                                    secure,
                                    "--log",
                                    logs + "/ksvopenvpn.log"}))
            << override_dns;
        EXPECT_EQ(captured_log().contains("Override of manually set DNS is enabled"), override_dns);
    }
    EXPECT_EQ(ksv::tunnelblick_config_folder(), secure);
    const auto flush = Tasks::flush_dns(json::array());
    ASSERT_TRUE(flush);
    EXPECT_EQ(std::get<std::string>(flush->cmd),
              "TUNNELBLICK_CONFIG_FOLDER='" + secure + "' scripts/down.sh");
}

TEST_F(ConnectTask, BsdAndWindowsCommandLines) {
    {
        ScopedSystemName sys("FreeBSD");
        const auto d = connect({kPlainProfile, "u\np\n", false});
        ASSERT_TRUE(d);
        const Words w = words(*d);
        EXPECT_EQ(Words(w.begin(), w.begin() + 3),
                  (Words{w.front(), "--ignore-unknown-option", "block-outside-dns"}));
        EXPECT_EQ(Words(w.begin() + 7, w.begin() + 14),
                  (Words{"--script-security", "2", "--up-restart", "--up", "scripts/bsd.sh",
                         "--down", "scripts/bsd.sh"}));
    }
    ScopedSystemName sys("Windows");
    ksv::win_network_testing::set_win_version_text_source([] { return "10.0.19045"; });
    const auto d = connect({kPlainProfile, nullptr, false});
    ASSERT_TRUE(d);
    EXPECT_EQ(words(*d),
              (Words{"bin\\win\\openvpn.exe", "--config", file(ksv::OVPN_TEMPLATE), "--setenv",
                     "IV_PLAT", "win", "--setenv", "IV_GUI_VER", "KSVC-3.0.2", "--push-peer-info",
                     "--log", ksv::get_openvpn_log_name()}));
    EXPECT_TRUE(captured_log().contains("Check and set the VPN adapter priority"));
}

TEST_F(ConnectTask, BadArgumentsWriteNothing) {
    ScopedSystemName sys("Linux");
    mgr().initialize();
    mgr().set_ovpn_content("earlier\n", std::string("earlier creds\n"));
    for (const json& args :
         {json{kPlainProfile, nullptr}, json::array(), json{kPlainProfile, nullptr, true, 1},
          json{5, nullptr, true}, json{kPlainProfile, 5, true}, json{kPlainProfile, nullptr, "yes"},
          json{kPlainProfile, json{"u", "p"}, true}, json(kPlainProfile), json(nullptr)}) {
        captured_log().clear();
        EXPECT_FALSE(connect(args)) << args.dump();
        EXPECT_TRUE(captured_log().contains("error connect_openvpn: refused")) << args.dump();
        EXPECT_EQ(read_file(file(ksv::OVPN_TEMPLATE)), "earlier\n");
        EXPECT_EQ(read_file(file(ksv::AUTH_FILE_TEMPLATE)), "earlier creds\n");
    }
}

TEST_F(ConnectTask, DangerousProfileIsRefusedEmptiedAndNotLoggedVerbatim) {
    ScopedSystemName sys("Linux");
    const std::string key_line = "6a1f0c9e2b7d44aa91c3e5f7081b2d3c";
    const std::string profile = kPlainProfile + "up /tmp/evil.sh\n<tls-crypt>\n" + key_line +
                                "\n</tls-crypt>\nscript-security 3\n";
    EXPECT_FALSE(connect({profile, "alice\nsecret\n", true}));
    // Neither the profile nor the credentials stay on disk.
    EXPECT_TRUE(fs::is_empty(secure));
    const std::string log = captured_log().text();
    EXPECT_NE(log.find("SECURITY: refusing VPN connect due to dangerous/unsupported parameters in "
                       "ovpn profile: "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ovpn profile: up, <tls-crypt>, script-security\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("<tls-crypt>"), std::string::npos);
    EXPECT_EQ(log.find("/tmp/evil.sh"), std::string::npos) << log;
    EXPECT_EQ(log.find(key_line), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos);
}

TEST_F(ConnectTask, ProfileAskingForVerbAboveSixIsRefusedWithTheReason) {
    ScopedSystemName sys("Linux");
    EXPECT_FALSE(connect({kPlainProfile + "verb 11\n", "alice\nsecret\n", true}));
    EXPECT_TRUE(fs::is_empty(secure));
    const std::string log = captured_log().text();
    EXPECT_NE(log.find("SECURITY: refusing VPN connect due to dangerous/unsupported parameters in "
                       "ovpn profile: verb\n"),
              std::string::npos)
        << log;
    captured_log().clear();
    EXPECT_TRUE(connect({kPlainProfile + "verb 6\n", "alice\nsecret\n", true}));
}

TEST_F(ConnectTask, UnusableSecureDirectoryRefusesTheConnection) {
    ScopedSystemName sys("Linux");
    fs::create_directories(secure);
    ASSERT_EQ(::chown(secure.c_str(), 1000, 1000), 0);
    EXPECT_FALSE(connect({kPlainProfile, "u\np\n", true}));
    EXPECT_TRUE(captured_log().contains(
        "SECURITY: refusing VPN connect because secure config dir is unavailable: Secure config "
        "dir " +
        secure + " is not root-owned (uid=1000)"));
    EXPECT_TRUE(fs::is_empty(secure));
}

TEST_F(ConnectTask, RefusedProfileSummaryIsBounded) {
    ScopedSystemName sys("Linux");
    std::string profile = kPlainProfile;
    for (int i = 0; i < 5000; ++i) {
        profile += "plugin" + std::to_string(i) + std::string(300, 'x') + " /tmp/p.so\n";
    }
    EXPECT_FALSE(connect({profile, nullptr, true}));
    const std::string log = captured_log().text();
    const auto at = log.find("SECURITY: refusing VPN connect due to dangerous");
    ASSERT_NE(at, std::string::npos);
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_LT(line.size(), 2000u) << line.size();
    EXPECT_NE(line.find(" and 4980 more"), std::string::npos) << line;
}

TEST_F(ConnectTask, ANewConnectionStopsTheRecordedOpenVPNFirstButARefusedOneDoesNot) {
    ScopedSystemName sys("Linux");
    ksv::CommandDesc runner;
    runner.cmd = Words{"/bin/sh", "-c", "while :; do sleep 0.05; done"};
    runner.shell = false;
    runner.callback = true;
    const int pid = ksv::Popen(runner, [](std::shared_ptr<ksv::ChildProcess> child, nlohmann::json,
                                          bool) { child->communicate(); });
    ASSERT_GT(pid, 1);
    const auto alive = [pid] {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        return !stat.empty() && stat.find(") Z ") == std::string::npos;
    };
    EXPECT_FALSE(connect({kPlainProfile + "plugin /x.so\n", nullptr, true}));
    EXPECT_TRUE(alive());
    ASSERT_TRUE(connect({kPlainProfile, nullptr, true}));
    EXPECT_FALSE(alive());
    EXPECT_TRUE(captured_log().contains("Stopping OpenVPN " + std::to_string(pid)));
    Tasks::openvpn_pid = 0;
}

TEST_F(ConnectTask, DisconnectAfterConnectSignalsTheRecordedOpenVPN) {
    ScopedSystemName sys("Linux");
    Tasks::openvpn_pid = 0;
    EXPECT_FALSE(Tasks::disconnect_openvpn({0}));
    ASSERT_TRUE(connect({kPlainProfile, nullptr, true}));
    Tasks::openvpn_pid = 31337;  // what the runner records when it starts OpenVPN
    const auto d = Tasks::disconnect_openvpn({0});
    ASSERT_TRUE(d);
    EXPECT_EQ(std::get<std::string>(d->cmd), "kill -TERM 31337");
    EXPECT_FALSE(d->threaded);
    Tasks::openvpn_pid = 0;
}

}  // namespace
