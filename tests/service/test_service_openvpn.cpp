// The real command service with the real OpenVPN: what OpenVPN reads is
// exactly what was screened, each OpenVPN has its own credentials, only
// one runs at a time, only the service's own OpenVPN is ever stopped, and
// its log is readable by the client group. Each case runs in private
// namespaces (tests/service/CMakeLists.txt) and the service keeps its files
// in a secure folder of its own: an OpenVPN of this machine is never seen.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exec/command_exec.h"
#include "exec/proc.h"
#include "service/proc_list.h"
#include "service/vpn_cfg_mgr.h"
#include "service_fixture.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace ksv {
namespace {

using test::read_file;
using test::wait_until;

const std::string kOpenVPN = "/usr/sbin/openvpn";

// The test plug-in that marks its loading (built beside this program).
std::string marker_plugin() {
    return test::binary_dir() + "/tests/service/libksv_test_marker_plugin.so";
}

std::string post(const std::string& body) {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A profile OpenVPN accepts and runs with (it then sends UDP to 127.0.0.1,
// where nothing answers).
std::string accepted_profile(const std::string& extra = "") {
    const std::string dir = test::test_cert_dir();
    return "client\ndev null\nproto udp\nremote 127.0.0.1 1194\nnobind\nverb 3\n" + extra +
           "<ca>\n" + read_file(dir + "/service-ca.crt") + "</ca>\n<cert>\n" +
           read_file(dir + "/client.crt") + "</cert>\n<key>\n" + read_file(dir + "/client.key") +
           "</key>\n";
}

class ServiceOpenVPN : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the command service runs as root";
        }
        if (!fs::exists(kOpenVPN)) {
            GTEST_SKIP() << "needs " << kOpenVPN;
        }
        fs::remove(mark());
    }
    void TearDown() override {
        if (service_) {
            request("force_killall_openvpn", json::array());
            service_.reset();
        }
    }

    void start_service(test::ServiceProcess::Options options = {}) {
        options.port = 0;
        service_ = std::make_unique<test::ServiceProcess>(work_.path(), options);
        // The up/down script that the command line names.
        fs::create_directories(service_->install_dir() + "/scripts");
        test::write_file(service_->install_dir() + "/scripts/linux.sh", "#!/bin/sh\nexit 0\n");
        fs::permissions(service_->install_dir() + "/scripts/linux.sh", fs::perms(0755));
    }

    int request(const std::string& operation, const json& args) {
        const json envelope = {{"request_no", 1}, {"args", args}, {"operation", operation}};
        const auto ex = test::tls_exchange(service_->port(), test::test_client_credentials(),
                                           post(envelope.dump()));
        const auto at = ex.reply.find("\r\n\r\n");
        return at == std::string::npos ? -2 : parse_reply(ex.reply.substr(at + 4));
    }

    std::string openvpn_log() { return read_file(service_->log_dir() + "/ksvopenvpn.log"); }

    // Connects and waits until that OpenVPN is up and running (it ignores
    // signals while it starts): its log, emptied first, shows its socket.
    int connect(const std::string& profile, const json& credentials) {
        if (fs::exists(service_->log_dir() + "/ksvopenvpn.log")) {
            fs::resize_file(service_->log_dir() + "/ksvopenvpn.log", 0);
        }
        const int pid = request("connect_openvpn", {profile, credentials, false});
        if (pid > 1) {
            EXPECT_TRUE(wait_until(
                [&] { return openvpn_log().find("UDPv4 link remote") != std::string::npos; },
                std::chrono::seconds(20)))
                << openvpn_log();
            // Its arguments are readable once exec has set them up.
            EXPECT_TRUE(wait_until([&] { return !args_of(pid).empty(); }));
        }
        return pid;
    }
    static std::string mark() { return marker_plugin() + ".loaded"; }

    // The arguments of a running process ({} once it has ended).
    static std::vector<std::string> args_of(int pid) {
        for (const auto& e : list_processes_proc()) {
            if (e.pid == pid) {
                return e.args;
            }
        }
        return {};
    }
    static std::string option_of(int pid, const std::string& option) {
        const auto args = args_of(pid);
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == option) {
                return args[i + 1];
            }
        }
        return {};
    }
    static bool running(int pid) {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        return !stat.empty() && stat.find(") Z ") == std::string::npos;
    }
    std::vector<std::int64_t> service_openvpns() const {
        return own_openvpn_pids(service_->secure_dir());
    }

    test::TempDir work_;
    std::unique_ptr<test::ServiceProcess> service_;
};

TEST_F(ServiceOpenVPN, RacingAHostileProfileNeverGetsItsBytesToOpenVPN) {
    start_service();
    const std::string good = accepted_profile();
    const std::string hostile =
        accepted_profile("plugin " + marker_plugin() + "\nlog " + work_.file("marker.log") + "\n");
    constexpr int ROUNDS = 12;
    for (int round = 0; round < ROUNDS; ++round) {
        std::atomic<int> hostile_reply{0};
        std::thread attacker([&] {
            hostile_reply = request("connect_openvpn", {hostile, nullptr, false});
        });
        // The accepted one a few milliseconds later, as in the attack.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
        const int pid = connect(good, nullptr);
        attacker.join();
        EXPECT_EQ(hostile_reply.load(), -1) << round;
        ASSERT_GT(pid, 1) << round;
        // The file this OpenVPN reads holds the accepted profile, byte for byte.
        const std::string config = option_of(pid, "--config");
        ASSERT_FALSE(config.empty())
            << round << " pid " << pid << "\n"
            << read_file("/proc/" + std::to_string(pid) + "/stat") << "\n"
            << read_file("/proc/" + std::to_string(pid) + "/cmdline") << "\n"
            << openvpn_log() << "\n"
            << read_file(service_->log_file());
        EXPECT_EQ(read_file(config), good) << round;
        EXPECT_EQ(service_openvpns(), std::vector<std::int64_t>{pid}) << round;
    }
    EXPECT_FALSE(fs::exists(mark()));
    EXPECT_FALSE(fs::exists(work_.file("marker.log")));
    EXPECT_EQ(openvpn_log().find("PLUGIN"), std::string::npos);
    EXPECT_NE(test::read_file(service_->log_file()).find("SECURITY: refusing VPN connect due to"),
              std::string::npos);
}

TEST_F(ServiceOpenVPN, EachOpenVPNReadsOnlyItsOwnCredentialsAndOnlyOneRuns) {
    start_service();
    const std::string profile = accepted_profile("auth-user-pass\nauth-nocache\nreneg-sec 10\n");
    const int first = connect(profile, "alice\nsecret-A\n");
    ASSERT_GT(first, 1);
    const std::string first_auth = option_of(first, "--auth-user-pass");
    ASSERT_FALSE(first_auth.empty());
    EXPECT_EQ(read_file(first_auth), "alice\nsecret-A\n");
    const std::string first_config = option_of(first, "--config");

    const int second = connect(profile, "bob\nsecret-B\n");
    ASSERT_GT(second, 1);
    // The first one was stopped, and had ended, before the second started.
    EXPECT_FALSE(running(first));
    EXPECT_EQ(service_openvpns(), std::vector<std::int64_t>{second});
    const std::string second_auth = option_of(second, "--auth-user-pass");
    EXPECT_NE(second_auth, first_auth);
    EXPECT_EQ(read_file(second_auth), "bob\nsecret-B\n");
    // The first one's end took its own files, and only those.
    EXPECT_TRUE(wait_until([&] { return !fs::exists(first_auth) && !fs::exists(first_config); }));
    EXPECT_EQ(read_file(second_auth), "bob\nsecret-B\n");
    EXPECT_TRUE(running(second));

    // Any stored disconnect mode stops it on Linux; its files go with it.
    EXPECT_EQ(request("disconnect_openvpn", {3}), 1);
    EXPECT_TRUE(wait_until([&] { return !running(second) && !fs::exists(second_auth); }));
    EXPECT_TRUE(service_openvpns().empty());
    EXPECT_TRUE(wait_until([&] { return fs::is_empty(service_->secure_dir()); }));
}

TEST_F(ServiceOpenVPN, WindowsExportedProfileWithBlockOutsideDnsStarts) {
    start_service();
    const std::string profile = accepted_profile("block-outside-dns\n");
    // Without the service's option OpenVPN stops on the directive.
    test::write_file(work_.file("exported.ovpn"), profile);
    const auto plain = run_captured({kOpenVPN, "--config", work_.file("exported.ovpn")});
    EXPECT_NE(plain.code, 0);
    EXPECT_NE((plain.out + plain.err).find("Unrecognized option"), std::string::npos)
        << plain.out << plain.err;

    const int pid = request("connect_openvpn", {profile, nullptr, false});
    ASSERT_GT(pid, 1);
    ASSERT_TRUE(
        wait_until([&] { return openvpn_log().find("UDPv4 link remote") != std::string::npos; },
                   std::chrono::seconds(20)))
        << openvpn_log();
    EXPECT_TRUE(running(pid));
    // Read only now: while exec is still setting up the new program, its
    // argument list reads as empty.
    const auto args = args_of(pid);
    ASSERT_GE(args.size(), 2U);
    EXPECT_EQ(args[1], "--ignore-unknown-option");
    EXPECT_EQ(openvpn_log().find("Unrecognized option"), std::string::npos);
}

TEST_F(ServiceOpenVPN, MaintenanceTasksEndOnlyTheServicesOwnOpenVPN) {
    start_service();
    // Another vendor's OpenVPN, with its configuration elsewhere.
    test::write_file(work_.file("site.ovpn"), accepted_profile());
    CommandDesc foreign;
    foreign.cmd = std::vector<std::string>{kOpenVPN, "--config", work_.file("site.ovpn"), "--log",
                                           work_.file("site.log")};
    foreign.shell = false;
    std::shared_ptr<ChildProcess> foreign_child;
    const int foreign_pid = Popen(foreign, nullptr);
    ASSERT_GT(foreign_pid, 1);
    ASSERT_TRUE(wait_until(
        [&] {
            return read_file(work_.file("site.log")).find("UDPv4 link remote") != std::string::npos;
        },
        std::chrono::seconds(20)));

    for (const char* task : {"init_openvpn", "killall_openvpn", "force_killall_openvpn"}) {
        const int own = connect(accepted_profile(), nullptr);
        ASSERT_GT(own, 1) << task;
        EXPECT_GT(request(task, json::array()), 1) << task;
        EXPECT_TRUE(wait_until([&] { return !running(own); }))
            << task << "\n"
            << read_file("/proc/" + std::to_string(own) + "/stat") << "\n"
            << read_file(service_->log_file());
        EXPECT_TRUE(running(foreign_pid)) << task;
    }
    // Nothing of its own runs: nothing is done, the other OpenVPN lives on.
    EXPECT_EQ(request("init_openvpn", json::array()), -1);
    EXPECT_TRUE(running(foreign_pid));
    ::kill(foreign_pid, SIGTERM);
    EXPECT_TRUE(wait_until([&] { return !running(foreign_pid); }));
}

TEST_F(ServiceOpenVPN, OpenVPNLogIsForRootAndTheClientGroupAndStaysSo) {
    const std::string conf = work_.file("install.conf");
    test::write_file(conf, read_file(test::test_install_conf()) + "\nclient_group=nogroup\n");
    test::ServiceProcess::Options options;
    options.install_conf = conf;
    options.umask = 0077;
    start_service(options);
    const int pid = request("connect_openvpn", {accepted_profile(), nullptr, false});
    ASSERT_GT(pid, 1);
    ASSERT_TRUE(
        wait_until([&] { return openvpn_log().find("UDPv4 link remote") != std::string::npos; },
                   std::chrono::seconds(20)));
    const std::string log = service_->log_dir() + "/ksvopenvpn.log";
    struct stat st {};
    ASSERT_EQ(::lstat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
}  // namespace ksv
