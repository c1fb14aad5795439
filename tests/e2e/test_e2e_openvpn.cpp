// End to end, inside a private network namespace (run-in-netns.sh): an
// OpenVPN server on 127.0.0.1:1194, the real command service on
// 127.0.0.1:5006 with installation certificates from make-certs.sh, and in
// this process the client side: the connection controller with a recording
// user interface and the callback listener on 127.0.0.1:15395. A profile is
// connected through connect_with_auth, comes up as a tunnel, and is torn down
// through Disconnect and the service's exit callback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/log.h"
#include "controller/controller_test_support.h"
#include "controller/servervpn.h"
#include "listener/https_server.h"
#include "service/command_exec.h"
#include "service/service_fixture.h"
#include "service/vpn_cfg_mgr.h"
#include "settings/classes.h"
#include "settings/config_mgr.h"
#include "settings/constants.h"
#include "settings/file_utils.h"
#include "settings/install_config.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace ksv {
namespace {

using test::read_file;
using test::wait_until;
using test::write_file;

constexpr const char* OPENVPN_PROGRAM = "/usr/sbin/openvpn";
constexpr auto CONNECT_DEADLINE = std::chrono::seconds(90);
constexpr auto EXIT_DEADLINE = std::chrono::seconds(60);

// ---- child processes ---------------------------------------------------------------

// A program started with an argument vector, its output going to out_file;
// killed with the test process, stopped (SIGTERM, then SIGKILL) when dropped.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::string& out_file) {
        std::vector<char*> av;
        for (const auto& a : argv)
            av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (out < 0)
            throw std::runtime_error("cannot open " + out_file);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            ::execv(av[0], av.data());
            ::_exit(127);
        }
        ::close(out);
        if (pid_ < 0)
            throw std::runtime_error("cannot start " + argv.front());
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool running() {
        if (status_)
            return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return false;
        }
        return true;
    }
    // Waits for the end; the exit status (or -signal), nullopt at the deadline.
    std::optional<int> wait_for_exit(std::chrono::milliseconds deadline) {
        wait_until([this] { return !running(); }, deadline);
        return status_;
    }
    void stop() {
        if (pid_ <= 0 || status_)
            return;
        ::kill(pid_, SIGTERM);
        if (!wait_for_exit(std::chrono::seconds(10))) {
            ::kill(pid_, SIGKILL);
            wait_for_exit(std::chrono::seconds(10));
        }
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

int run_program(const std::vector<std::string>& argv, const std::string& out_file) {
    Child child(argv, out_file);
    return child.wait_for_exit(std::chrono::seconds(60)).value_or(-1);
}

// ---- throwaway PKI of the OpenVPN server (test data only) ----------------------------

struct VpnPki {
    std::string ca, server_cert, server_key, client_cert, client_key;
};

VpnPki make_vpn_pki(const std::string& dir) {
    const std::string log = dir + "/openssl.txt";
    const auto openssl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/openssl");
        if (run_program(args, log) != 0) {
            throw std::runtime_error("openssl failed: " + read_file(log));
        }
    };
    const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes"};
    VpnPki p{dir + "/ca.crt", dir + "/server.crt", dir + "/server.key", dir + "/client.crt",
             dir + "/client.key"};
    std::vector<std::string> ca = {"req", "-x509"};
    ca.insert(ca.end(), ec_key.begin(), ec_key.end());
    ca.insert(ca.end(), {"-keyout", dir + "/ca.key", "-out", p.ca, "-days", "2", "-subj",
                         "/CN=E2E OpenVPN CA", "-addext", "basicConstraints=critical,CA:TRUE",
                         "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    openssl(ca);
    const auto leaf = [&](const std::string& name, const std::string& cert, const std::string& key,
                          const std::string& usage, const char* serial) {
        write_file(dir + "/" + name + ".ext",
                   "basicConstraints=critical,CA:FALSE\n"
                   "keyUsage=critical,digitalSignature,keyAgreement\n"
                   "extendedKeyUsage=" +
                       usage + "\n");
        std::vector<std::string> req = {"req"};
        req.insert(req.end(), ec_key.begin(), ec_key.end());
        req.insert(req.end(),
                   {"-keyout", key, "-out", dir + "/" + name + ".csr", "-subj", "/CN=e2e-" + name});
        openssl(req);
        openssl({"x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", p.ca, "-CAkey",
                 dir + "/ca.key", "-set_serial", serial, "-days", "2", "-out", cert, "-extfile",
                 dir + "/" + name + ".ext"});
    };
    leaf("server", p.server_cert, p.server_key, "serverAuth", "2");
    leaf("client", p.client_cert, p.client_key, "clientAuth", "3");
    return p;
}

// ---- the OpenVPN server -------------------------------------------------------------------

struct VpnServerOptions {
    int port = 1194;
    std::string pool;             // "10.77.91.0"
    std::string device;           // tun device name of the server
    bool password_check = false;  // alice / s3cret through --auth-user-pass-verify
};

class VpnServer {
  public:
    VpnServer(const std::string& dir, const VpnPki& pki, const VpnServerOptions& o)
        : log_(dir + "/openvpn-server-" + std::to_string(o.port) + ".log") {
        std::vector<std::string> argv = {OPENVPN_PROGRAM, "--server",
                                         o.pool,          "255.255.255.0",
                                         "--topology",    "subnet",
                                         "--dev",         o.device,
                                         "--dev-type",    "tun",
                                         "--proto",       "udp4",
                                         "--local",       "127.0.0.1",
                                         "--port",        std::to_string(o.port),
                                         "--ca",          pki.ca,
                                         "--cert",        pki.server_cert,
                                         "--key",         pki.server_key,
                                         "--dh",          "none",
                                         "--verb",        "3",
                                         "--log",         log_};
        if (o.password_check) {
            const std::string script = dir + "/check-password.sh";
            write_file(
                script,
                "#!/bin/sh\n"
                "# $1: a file with the user name and the password, one a line.\n"
                "[ \"$(sed -n 1p \"$1\")\" = alice ] && [ \"$(sed -n 2p \"$1\")\" = s3cret ]\n");
            ::chmod(script.c_str(), 0700);
            argv.insert(argv.end(),
                        {"--script-security", "2", "--auth-user-pass-verify", script, "via-file"});
        }
        child_ = std::make_unique<Child>(argv, dir + "/openvpn-server-stdout.txt");
        const bool up = wait_until(
            [this] {
                return !child_->running() ||
                       read_file(log_).find("Initialization Sequence Completed") !=
                           std::string::npos;
            },
            std::chrono::seconds(60), std::chrono::milliseconds(50));
        if (!up || !child_->running()) {
            throw std::runtime_error("the OpenVPN server did not start: " + read_file(log_));
        }
    }
    pid_t pid() const { return child_->pid(); }
    std::string log() const { return read_file(log_); }

  private:
    std::string log_;
    std::unique_ptr<Child> child_;
};

// ---- what the namespace holds ---------------------------------------------------------------

// IPv4 addresses of the namespace's interfaces: (interface, address).
std::vector<std::pair<std::string, std::string>> interface_addresses() {
    std::vector<std::pair<std::string, std::string>> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                    sizeof text);
        out.emplace_back(a->ifa_name, text);
    }
    ::freeifaddrs(list);
    return out;
}

// Processes of this network namespace running the OpenVPN program.
std::vector<pid_t> openvpn_processes_here() {
    std::vector<pid_t> out;
    std::error_code ec;
    const auto own_ns = fs::read_symlink("/proc/self/ns/net", ec);
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code ec2;
        if (fs::read_symlink(e.path() / "ns" / "net", ec2) != own_ns || ec2)
            continue;
        const auto exe = fs::read_symlink(e.path() / "exe", ec2);
        if (!ec2 && exe == OPENVPN_PROGRAM)
            out.push_back(std::stoi(name));
    }
    return out;
}

// Sizes of the service's profile and credential files in its secure folder.
std::vector<std::pair<std::string, std::uintmax_t>> secure_files() {
    std::vector<std::pair<std::string, std::uintmax_t>> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(SECURE_CONFIG_DIR_POSIX, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(OVPN_TEMPLATE, 0) == 0 || name.rfind(AUTH_FILE_TEMPLATE, 0) == 0) {
            std::error_code ec2;
            out.emplace_back(name, fs::file_size(e.path(), ec2));
        }
    }
    return out;
}

std::string profile_for(const VpnPki& pki, int port, const std::string& extra_directives,
                        const std::string& between_blocks = "") {
    return "client\n"
           "dev tun\n"
           "proto udp\n"
           "remote 127.0.0.1 " +
           std::to_string(port) +
           "\n"
           "nobind\n"
           "remote-cert-tls server\n"
           "verb 3\n" +
           extra_directives + "<ca>\n" + read_file(pki.ca) + "</ca>\n" + between_blocks +
           "<cert>\n" + read_file(pki.client_cert) +
           "</cert>\n"
           "<key>\n" +
           read_file(pki.client_key) + "</key>\n";
}

// ---- the whole system ---------------------------------------------------------------------------

constexpr const char* POOL = "10.77.91.0";
constexpr const char* POOL_PREFIX = "10.77.91.";
constexpr const char* SERVER_DEVICE = "ksve2esrv0";

struct World {
    test::TempDir work;
    test::TempDir runtime;  // the "ui" role's working files
    test::TempDir tmp;      // client-authentication files
    test::ScopedEnv conf_env{INSTALL_CONF_ENV, test::test_install_conf()};
    test::ScopedEnv xdg_env{"XDG_RUNTIME_DIR", runtime.path()};
    test::ScopedEnv tmpdir_env{"TMPDIR", tmp.path()};
    VpnPki pki;
    std::unique_ptr<VpnServer> server;
    std::unique_ptr<test::ServiceProcess> service;
    test::RecordingUi ui;
    SAMLHandler listener;

    World() {
        ::chmod(runtime.path().c_str(), 0700);
        fs::create_directories(work.file("pki"));
        pki = make_vpn_pki(work.file("pki"));
        server = std::make_unique<VpnServer>(work.file("pki"), pki,
                                             VpnServerOptions{1194, POOL, SERVER_DEVICE, false});
        // The service's installation folder holds the platform's up/down
        // script, which OpenVPN runs as root; here it only notes its calls.
        fs::create_directories(work.file("service/install/scripts"));
        write_file(work.file("service/install/scripts/linux.sh"),
                   "#!/bin/sh\necho \"$script_type $dev\" >> '" + script_calls() + "'\n");
        ::chmod(work.file("service/install/scripts/linux.sh").c_str(), 0755);
        service = std::make_unique<test::ServiceProcess>(work.file("service"));

        // The client side of this process, on the same installation settings
        // and the same service log folder (where OpenVPN's log lies).
        test::use_private_settings();
        init_logging(work.file("client.log"));
        zedu()->set_level(spdlog::level::debug);
        set_service_log_folder_override(work.file("service/service-log"));
        AppRole::instance().set_role("ui");
        CommandExecutor().set_service_port(service->port());
        CommandExecutor().set_service_ca_file(std::nullopt);
        set_AUTH_KEY_FILE(create_client_auth_files());
        CFG_MGR().set_configuration("reconnect", false);
        CFG_MGR().set_configuration("override_manual_dns", true);
        CFG_MGR().set_configuration("disconnect", DISCONNECT_AUTO);
        CFG_MGR().set_configuration("allow_legacy_https", false);
        servervpn_testing::reset_state();
        servervpn_testing::set_timing({});
        set_service_sender(nullptr);
        RegisterButtonCallback(&ui);
        if (listener.start(TCP_IP, "", "") != CallbackServer::StartResult::Listening) {
            throw std::runtime_error("the callback listener did not start");
        }
    }

    ~World() {
        listener.stop();
        SetExitVar(1);
        ui.SetStatus(STATUS_DISCONNECTED);
        wait_until([] { return servervpn_testing::running_threads() == 0; });
        RegisterButtonCallback(nullptr);
        if (const auto key = AUTH_KEY_FILE()) {
            std::error_code ec;
            fs::remove(*key, ec);
        }
        set_AUTH_KEY_FILE(std::nullopt);
        CommandExecutor().set_service_port(std::nullopt);
        service.reset();
        server.reset();
        set_service_log_folder_override(std::nullopt);
    }

    std::string script_calls() const { return work.file("script-calls.txt"); }

    std::string diagnostics() const {
        return "--- client log ---\n" + read_file(work.file("client.log")) +
               "\n--- service log ---\n" + read_file(service->log_file()) +
               "\n--- OpenVPN client log ---\n" + read_file(get_openvpn_log_name()) +
               "\n--- OpenVPN server log ---\n" + server->log();
    }
};

class EndToEndOpenVPN : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (std::getenv("KSV_E2E_NETNS") == nullptr) {
            skip_reason_ = "runs only inside its own network namespace (tests/e2e/run-in-netns.sh)";
            return;
        }
        if (::geteuid() != 0) {
            skip_reason_ = "needs root";
            return;
        }
        if (!fs::exists(OPENVPN_PROGRAM)) {
            skip_reason_ = std::string("needs ") + OPENVPN_PROGRAM;
            return;
        }
        try {
            world_ = new World();
        } catch (const std::exception& e) {
            setup_error_ = e.what();
        }
    }
    static void TearDownTestSuite() {
        delete world_;
        world_ = nullptr;
    }

    void SetUp() override {
        if (!skip_reason_.empty())
            GTEST_SKIP() << skip_reason_;
        ASSERT_NE(world_, nullptr) << setup_error_;
        ASSERT_EQ(GetState(), 0) << "an earlier case left a connection up";
        world().ui.clear();
    }

    void TearDown() override {
        if (world_ == nullptr)
            return;
        if (HasFailure()) {
            std::cout << world().diagnostics() << std::endl;
        }
        // A case that failed half-way leaves no tunnel behind for the next one.
        if (GetState() != 0 && GetUnipid() != 0) {
            Disconnect();
            wait_until([] { return GetState() == 0; }, EXIT_DEADLINE);
        }
    }

    static World& world() { return *world_; }

    // Connects the profile and waits for the tunnel; the client's address.
    void connect_and_expect_tunnel(const std::string& profile,
                                   const std::optional<std::string>& credentials) {
        auto& ui = world().ui;
        write_file(world().script_calls(), "");
        connect_with_auth(profile, credentials);
        ASSERT_GT(GetUnipid(), 1) << world().diagnostics();
        EXPECT_EQ(GetState(), 1);
        ASSERT_TRUE(wait_until([&] { return ui.has(std::string("SetStatus:") + STATUS_CONNECTED); },
                               CONNECT_DEADLINE, std::chrono::milliseconds(50)))
            << world().diagnostics();
        // The icon follows the status text from the monitor's thread.
        EXPECT_TRUE(wait_until([&] { return ui.has(std::string("ChangeStatusIcon:") + ICON_CONN); },
                               CONNECT_DEADLINE, std::chrono::milliseconds(20)));
        EXPECT_NE(read_file(get_openvpn_log_name()).find(CONNECTED_STRING), std::string::npos);

        // OpenVPN's tun device carries an address of the server's pool.
        std::vector<std::string> pool_addresses;
        ASSERT_TRUE(wait_until([&] {
            pool_addresses.clear();
            for (const auto& [dev, addr] : interface_addresses()) {
                if (dev != SERVER_DEVICE && addr.rfind(POOL_PREFIX, 0) == 0) {
                    pool_addresses.push_back(dev + " " + addr);
                }
            }
            return pool_addresses.size() == 1;
        })) << "tunnel addresses: "
            << testing::PrintToString(pool_addresses);
        EXPECT_EQ(pool_addresses.front().rfind("tun", 0), 0u) << pool_addresses.front();
        // The service's command line: the platform's up script ran on that
        // device, and the server got the client's platform and version.
        const std::string device =
            pool_addresses.front().substr(0, pool_addresses.front().find(' '));
        EXPECT_NE(read_file(world().script_calls()).find("up " + device), std::string::npos)
            << read_file(world().script_calls());
        tunnel_device_ = device;
    }

    // Disconnect(), then the service's exit callback brings the client down.
    void disconnect_and_expect_teardown() {
        auto& ui = world().ui;
        const int pid = GetUnipid();
        Disconnect();
        ASSERT_TRUE(
            wait_until(
                [&] {
                    // The icon is the last thing the exit callback changes.
                    return GetState() == 0 && ui.status() == STATUS_DISCONNECTED &&
                           ui.has(std::string("ChangeStatusIcon:") + ICON_DISCONN);
                },
                EXIT_DEADLINE, std::chrono::milliseconds(50)))
            << world().diagnostics();
        EXPECT_EQ(GetUnipid(), 0);
        EXPECT_TRUE(ui.has(std::string("ChangeStatusIcon:") + ICON_DISCONN));
        EXPECT_TRUE(ui.has("ChangeButnEnable:true"));
        EXPECT_EQ(::kill(pid, 0), -1) << "OpenVPN " << pid << " still runs";
        EXPECT_NE(read_file(get_openvpn_log_name()).find("process exiting"), std::string::npos);
        EXPECT_NE(read_file(world().script_calls()).find("down " + tunnel_device_),
                  std::string::npos)
            << read_file(world().script_calls());
        for (const auto& [name, size] : secure_files()) {
            EXPECT_EQ(size, 0u) << name << " still holds the profile or credentials";
        }
        for (const auto& [dev, addr] : interface_addresses()) {
            EXPECT_FALSE(dev != SERVER_DEVICE && addr.rfind(POOL_PREFIX, 0) == 0)
                << dev << " keeps " << addr;
        }
        EXPECT_EQ(openvpn_processes_here(), std::vector<pid_t>{world().server->pid()});
    }

    std::string tunnel_device_;
    static inline World* world_ = nullptr;
    static inline std::string skip_reason_;
    static inline std::string setup_error_;
};

TEST_F(EndToEndOpenVPN, ProfileWithoutAuthenticationConnectsAndDisconnects) {
    const std::string profile = profile_for(world().pki, 1194, "");
    connect_and_expect_tunnel(profile, std::nullopt);
    if (HasFatalFailure())
        return;
    // The server saw this client's certificate and its peer information.
    const std::string server_log = world().server->log();
    EXPECT_NE(server_log.find("e2e-client"), std::string::npos);
    EXPECT_NE(server_log.find("IV_PLAT=linux"), std::string::npos) << server_log;
    EXPECT_NE(server_log.find("IV_GUI_VER=KSVC-3.0.2"), std::string::npos);
    disconnect_and_expect_teardown();
}

TEST_F(EndToEndOpenVPN, SmuggledUpDirectiveIsRefusedAndNothingRuns) {
    auto& ui = world().ui;
    const std::string marker = world().work.file("smuggled-marker");
    const std::string profile =
        profile_for(world().pki, 1194, "", "up /bin/touch " + marker + "\n");
    const auto before = openvpn_processes_here();

    // Straight through the remote executor: the service answers -1.
    EXPECT_EQ(CommandExecutor().perform("connect_openvpn",
                                        nlohmann::json::array({profile, nullptr, true}), false),
              -1);
    // Through the controller: refused, back to idle, the user told.
    connect_with_auth(profile, std::nullopt);
    EXPECT_EQ(GetState(), 0);
    EXPECT_EQ(GetUnipid(), 0);
    EXPECT_EQ(ui.status(), STATUS_DISCONNECTED);
    EXPECT_TRUE(ui.has(std::string("ShowError:") + CONNECT_REFUSED_MESSAGE + "|noexit"));

    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(openvpn_processes_here(), before);
    EXPECT_EQ(before, std::vector<pid_t>{world().server->pid()});
    for (const auto& [name, size] : secure_files()) {
        EXPECT_EQ(size, 0u) << name << " keeps the refused profile";
    }
    EXPECT_NE(read_file(world().service->log_file())
                  .find("SECURITY: refusing VPN connect due to dangerous/unsupported parameters"),
              std::string::npos);
}

TEST_F(EndToEndOpenVPN, UserNameAndPasswordAreCheckedByTheServer) {
    // A second server on its own port and pool, which asks for a password.
    VpnServer checking(world().work.file("pki"), world().pki,
                       VpnServerOptions{1195, "10.77.92.0", "ksve2esrv1", true});
    auto& ui = world().ui;
    const std::string profile = profile_for(world().pki, 1195, "auth-user-pass\n");

    // A wrong password: the server answers AUTH_FAILED, OpenVPN ends, the
    // client offers the credentials dialog again and is idle.
    connect_with_auth(profile, std::string("alice\nwrong"));
    ASSERT_GT(GetUnipid(), 1) << world().diagnostics();
    ASSERT_TRUE(wait_until(
        [&] {
            return ui.has("ReconnectLDAP:") && GetState() == 0 &&
                   ui.status() == STATUS_DISCONNECTED;
        },
        CONNECT_DEADLINE, std::chrono::milliseconds(50)))
        << world().diagnostics();
    EXPECT_EQ(GetUnipid(), 0);
    EXPECT_NE(read_file(get_openvpn_log_name()).find("AUTH_FAILED"), std::string::npos);
    EXPECT_FALSE(ui.has(std::string("SetStatus:") + STATUS_CONNECTED));
    for (const auto& [name, size] : secure_files()) {
        EXPECT_EQ(size, 0u) << name << " keeps the profile or credentials";
    }

    // The right one: the tunnel comes up with an address of the second pool.
    ui.clear();
    connect_with_auth(profile, std::string("alice\ns3cret"));
    ASSERT_GT(GetUnipid(), 1);
    ASSERT_TRUE(wait_until([&] { return ui.has(std::string("SetStatus:") + STATUS_CONNECTED); },
                           CONNECT_DEADLINE, std::chrono::milliseconds(50)))
        << world().diagnostics() << "\n--- checking server ---\n"
        << checking.log();
    EXPECT_NE(checking.log().find("alice"), std::string::npos);
    bool in_second_pool = false;
    for (const auto& [dev, addr] : interface_addresses()) {
        if (dev.rfind("tun", 0) == 0 && addr.rfind("10.77.92.", 0) == 0)
            in_second_pool = true;
    }
    EXPECT_TRUE(in_second_pool);
    const int pid = GetUnipid();
    Disconnect();
    ASSERT_TRUE(wait_until([&] { return GetState() == 0 && ui.status() == STATUS_DISCONNECTED; },
                           EXIT_DEADLINE, std::chrono::milliseconds(50)))
        << world().diagnostics();
    EXPECT_EQ(::kill(pid, 0), -1);
    for (const auto& [name, size] : secure_files()) {
        EXPECT_EQ(size, 0u) << name << " keeps the profile or credentials";
    }
}

}  // namespace
}  // namespace ksv
