// End to end, each case in private namespaces of its own (scripts/isolate.sh
// --server-netns, through CTest): OpenVPN servers in the server host's
// namespace, the real command service on 127.0.0.1:5006 with installation
// certificates from make-certs.sh, and in this process the client side: the
// connection (on this thread, the GUI thread of a QCoreApplication) with a
// recorder of what it announces, and the callback listener on
// 127.0.0.1:15395. A profile is connected as a Connect click does it, comes up
// as a tunnel, and is torn down through a Disconnect click and the service's
// exit callback.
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
#include <httplib.h>

#include "controller/controller_test_support.h"
#include "controller/saml_handler.h"
#include "controller/servervpn.h"
#include "e2e/e2e_bed.h"
#include "exec/command_exec.h"
#include "listener/https_server.h"
#include "log/log.h"
#include "service/proc_list.h"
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

using test::process_until;
using test::read_file;
using test::write_file;

using namespace e2e;

constexpr auto CONNECT_DEADLINE = std::chrono::seconds(90);
constexpr auto EXIT_DEADLINE = std::chrono::seconds(60);

// ---- the whole system ---------------------------------------------------------------------------

constexpr const char* POOL = "10.77.91.0";
constexpr const char* POOL_PREFIX = "10.77.91.";
constexpr const char* SERVER_DEVICE = "ksve2esrv0";
constexpr const char* CHECKING_POOL = "10.77.92.0";
constexpr const char* CHECKING_DEVICE = "ksve2esrv1";
constexpr int CHECKING_PORT = 1195;

struct World {
    QCoreApplication& app = test::core_app();
    test::TempDir work;
    test::TempDir runtime;  // the "ui" role's working files
    test::TempDir tmp;      // client-authentication files
    test::ScopedEnv conf_env{INSTALL_CONF_ENV, test::test_install_conf()};
    test::ScopedEnv xdg_env{"XDG_RUNTIME_DIR", runtime.path()};
    test::ScopedEnv tmpdir_env{"TMPDIR", tmp.path()};
    VpnPki pki;
    // Started when a case first asks for a profile of theirs.
    std::unique_ptr<VpnServer> server_;    // no sign-in
    std::unique_ptr<VpnServer> checking_;  // the one user and the one SAML sign-in
    std::unique_ptr<test::ServiceProcess> service;
    Connection conn;
    test::Recorder ui{conn};
    SAMLHandler listener{&conn};

    World() {
        ::chmod(runtime.path().c_str(), 0700);
        fs::create_directories(work.file("pki"));
        pki = shared_vpn_pki();
        // The service's installation folder holds the platform's up/down
        // script, which OpenVPN runs as root: it notes each call, then runs
        // the installation's own scripts/linux.sh when /etc/resolv.conf is
        // this namespace's private copy (never the host's).
        fs::create_directories(work.file("service/install/scripts"));
        std::string wrapper = "#!/bin/sh\necho \"$script_type $dev\" >> '" + script_calls() + "'\n";
        if (!private_resolv_conf().empty()) {
            fs::copy_file(test::source_dir() + "/scripts/linux.sh", real_script());
            ::chmod(real_script().c_str(), 0755);
            wrapper += "exec /bin/sh '" + real_script() + "' \"$@\"\n";
        }
        write_file(work.file("service/install/scripts/linux.sh"), wrapper);
        ::chmod(work.file("service/install/scripts/linux.sh").c_str(), 0755);
        test::ServiceProcess::Options service_options;
        // While the hold file exists, the service holds a connection's set-up
        // just before its OpenVPN would start.
        service_options.extra_args = {"--connect-hold-file", hold_file()};
        service = std::make_unique<test::ServiceProcess>(work.file("service"), service_options);

        // The client side of this process, on the same installation settings
        // and the same service log folder (where OpenVPN's log lies).
        test::use_private_settings();
        init_logging(work.file("client.log"));
        zedu()->set_level(spdlog::level::debug);
        set_service_log_folder_override(work.file("service/service-log"));
        become_client_of(service->port());
        CFG_MGR().set_configuration("reconnect", false);
        CFG_MGR().set_configuration("override_manual_dns", true);
        CFG_MGR().set_configuration("disconnect", DISCONNECT_AUTO);
        CFG_MGR().set_configuration("allow_legacy_https", false);
        // A sign-in profile's page is not opened in a browser here: the test
        // posts the payload itself.
        set_browser_opener([](const std::string&) { return true; });
        if (listener.start(TCP_IP, "", "") != CallbackServer::StartResult::Listening) {
            throw std::runtime_error("the callback listener did not start");
        }
    }

    ~World() {
        listener.stop();
        test::process_until([this] { return conn.running_jobs() == 0; });
        set_browser_opener(nullptr);
        stop_being_client();
        service.reset();
        // The case is over: no client waits for the servers' exit notice.
        for (auto* server : {checking_.get(), server_.get()}) {
            if (server != nullptr)
                server->stop_at_once();
        }
        checking_.reset();
        server_.reset();
        set_service_log_folder_override(std::nullopt);
    }

    VpnServer& server() {
        if (!server_) {
            server_ = std::make_unique<VpnServer>(
                work.file("pki"), pki, VpnServerOptions{1194, POOL, SERVER_DEVICE, false});
        }
        return *server_;
    }
    VpnServer& checking() {
        if (!checking_) {
            checking_ = std::make_unique<VpnServer>(
                work.file("pki"), pki,
                VpnServerOptions{CHECKING_PORT, CHECKING_POOL, CHECKING_DEVICE, true});
        }
        return *checking_;
    }
    // A profile for the server on port, which runs from now on.
    std::string profile(int port, const std::string& extra_directives,
                        const std::string& between_blocks = "") {
        if (port == CHECKING_PORT) {
            checking();
        } else {
            server();
        }
        return profile_for(pki, port, extra_directives, between_blocks);
    }
    // The service's profile and credential files.
    std::vector<std::pair<std::string, std::uintmax_t>> secure_files() const {
        return e2e::secure_files(service->secure_dir());
    }

    std::string script_calls() const { return work.file("script-calls.txt"); }
    std::string real_script() const { return work.file("service/install/scripts/linux-real.sh"); }
    std::string hold_file() const { return work.file("hold-connect"); }

    std::string diagnostics() const {
        return "--- client log ---\n" + read_file(work.file("client.log")) +
               "\n--- service log ---\n" + read_file(service->log_file()) +
               "\n--- OpenVPN client log ---\n" + read_file(get_openvpn_log_name()) +
               "\n--- OpenVPN server log ---\n" + (server_ ? server_->log() : "(not started)") +
               "\n--- checking OpenVPN server log ---\n" +
               (checking_ ? checking_->log() : "(not started)");
    }
};

class EndToEndOpenVPN : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { suite_.open(); }
    static void TearDownTestSuite() { suite_.close(); }

    void SetUp() override {
        if (!suite_.skip.empty())
            GTEST_SKIP() << suite_.skip;
        ASSERT_NE(suite_.world, nullptr) << suite_.error;
        ASSERT_EQ(conn().GetState(), 0) << "an earlier case left a connection up";
        world().ui.clear();
    }

    void TearDown() override {
        if (suite_.world == nullptr)
            return;
        if (HasFailure()) {
            std::cout << world().diagnostics() << std::endl;
        }
        // A case that failed half-way leaves no tunnel behind for the next one.
        if (conn().GetState() != 0 && conn().GetUnipid() != 0) {
            conn().disconnect_clicked();
            process_until([] { return conn().GetState() == 0 && !conn().busy(); }, EXIT_DEADLINE);
        }
    }

    static World& world() { return *suite_.world; }
    static Connection& conn() { return world().conn; }

    // A Connect click on a profile of that text; credentials ("user\npassword")
    // answer the credentials dialog when the profile asks for them. Returns
    // once the service has answered (or the attempt ended).
    void click_connect(const std::string& profile, const std::optional<std::string>& credentials) {
        const std::string file = world().work.file("e2e.ovpn");
        write_file(file, profile);
        const int dialogs = world().ui.count_named("CollectCredentials");
        conn().connect_clicked(QString::fromStdString(file), "E2E");
        if (credentials) {
            ASSERT_TRUE(process_until([&] {
                return world().ui.count_named("CollectCredentials") > dialogs ||
                       conn().phase() == ConnectionPhase::Idle;
            })) << world().diagnostics();
            const auto nl = credentials->find('\n');
            conn().connect_with_credentials(QString::fromStdString(credentials->substr(0, nl)),
                                            QString::fromStdString(credentials->substr(nl + 1)));
        }
        ASSERT_TRUE(process_until(
            [] { return conn().GetUnipid() != 0 || conn().phase() == ConnectionPhase::Idle; },
            CONNECT_DEADLINE))
            << world().diagnostics();
    }

    // Connects the profile and waits for the tunnel; the client's address.
    void connect_and_expect_tunnel(const std::string& profile,
                                   const std::optional<std::string>& credentials) {
        auto& ui = world().ui;
        write_file(world().script_calls(), "");
        click_connect(profile, credentials);
        if (HasFatalFailure())
            return;
        ASSERT_GT(conn().GetUnipid(), 1) << world().diagnostics();
        EXPECT_EQ(conn().GetState(), 1);
        ASSERT_TRUE(process_until(
            [&] { return ui.has(std::string("SetStatus:") + STATUS_CONNECTED); }, CONNECT_DEADLINE))
            << world().diagnostics();
        // The icon follows the status text from the monitor's thread.
        EXPECT_TRUE(
            process_until([&] { return ui.has(std::string("ChangeStatusIcon:") + ICON_CONN); },
                          CONNECT_DEADLINE));
        EXPECT_NE(read_file(get_openvpn_log_name()).find(CONNECTED_STRING), std::string::npos);

        // OpenVPN's tun device carries an address of the server's pool.
        std::vector<std::string> pool_addresses;
        ASSERT_TRUE(process_until([&] {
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
        // The server's end of the tunnel answers through it.
        EXPECT_TRUE(ping_once(world().server().tunnel_address()));
        // The service's command line: the platform's up script ran on that
        // device, and the server got the client's platform and version.
        const std::string device =
            pool_addresses.front().substr(0, pool_addresses.front().find(' '));
        EXPECT_NE(read_file(world().script_calls()).find("up " + device), std::string::npos)
            << read_file(world().script_calls());
        tunnel_device_ = device;
    }

    // A Disconnect click, then the service's exit callback brings the client down.
    void disconnect_and_expect_teardown() {
        auto& ui = world().ui;
        const int pid = conn().GetUnipid();
        conn().disconnect_clicked();
        ASSERT_TRUE(process_until(
            [&] {
                // The icon is the last thing the exit callback changes.
                return conn().GetState() == 0 && conn().status() == STATUS_DISCONNECTED &&
                       ui.has(std::string("ChangeStatusIcon:") + ICON_DISCONN);
            },
            EXIT_DEADLINE))
            << world().diagnostics();
        EXPECT_EQ(conn().GetUnipid(), 0);
        EXPECT_TRUE(ui.has(std::string("ChangeStatusIcon:") + ICON_DISCONN));
        EXPECT_TRUE(ui.has("ChangeButnEnable:true"));
        EXPECT_EQ(::kill(pid, 0), -1) << "OpenVPN " << pid << " still runs";
        EXPECT_NE(read_file(get_openvpn_log_name()).find("process exiting"), std::string::npos);
        EXPECT_NE(read_file(world().script_calls()).find("down " + tunnel_device_),
                  std::string::npos)
            << read_file(world().script_calls());
        for (const auto& [name, size] : world().secure_files()) {
            EXPECT_EQ(size, 0u) << name << " still holds the profile or credentials";
        }
        for (const auto& [dev, addr] : interface_addresses()) {
            EXPECT_FALSE(dev != SERVER_DEVICE && addr.rfind(POOL_PREFIX, 0) == 0)
                << dev << " keeps " << addr;
        }
        EXPECT_EQ(openvpn_processes_here(), std::vector<pid_t>{});
    }

    std::string tunnel_device_;
    static inline SuiteWorld<World> suite_;
};

TEST_F(EndToEndOpenVPN, ProfileWithoutAuthenticationConnectsAndDisconnects) {
    const std::string profile = world().profile(1194, "");
    connect_and_expect_tunnel(profile, std::nullopt);
    if (HasFatalFailure())
        return;
    // The server saw this client's certificate and its peer information.
    const std::string server_log = world().server().log();
    EXPECT_NE(server_log.find("e2e-client"), std::string::npos);
    EXPECT_NE(server_log.find("IV_PLAT=linux"), std::string::npos) << server_log;
    EXPECT_NE(server_log.find("IV_GUI_VER=KSVC-3.0.2"), std::string::npos);
    disconnect_and_expect_teardown();
}

TEST_F(EndToEndOpenVPN, SmuggledUpDirectiveIsRefusedAndNothingRuns) {
    auto& ui = world().ui;
    const std::string marker = world().work.file("smuggled-marker");
    // Refused before anything connects: no server needs to run.
    const std::string profile =
        profile_for(world().pki, 1194, "", "up /bin/touch " + marker + "\n");
    const auto before = openvpn_processes_here();

    // Straight through the remote executor: the service answers -1.
    EXPECT_EQ(CommandExecutor().perform("connect_openvpn",
                                        nlohmann::json::array({profile, nullptr, true}), false),
              -1);
    // Through the controller: refused, back to idle, the user told.
    click_connect(profile, std::nullopt);
    EXPECT_EQ(conn().GetState(), 0);
    EXPECT_EQ(conn().GetUnipid(), 0);
    EXPECT_EQ(conn().status(), STATUS_DISCONNECTED);
    EXPECT_TRUE(ui.has(std::string("ShowError:") + CONNECT_REFUSED_MESSAGE + "|noexit"));

    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(openvpn_processes_here(), before);
    EXPECT_EQ(before, std::vector<pid_t>{});
    for (const auto& [name, size] : world().secure_files()) {
        EXPECT_EQ(size, 0u) << name << " keeps the refused profile";
    }
    EXPECT_NE(read_file(world().service->log_file())
                  .find("SECURITY: refusing VPN connect due to dangerous/unsupported parameters"),
              std::string::npos);
}

TEST_F(EndToEndOpenVPN, UserNameAndPasswordAreCheckedByTheServer) {
    // The second server, on its own port and pool, asks for a password.
    auto& checking = world().checking();
    auto& ui = world().ui;
    const std::string profile = world().profile(CHECKING_PORT, "auth-user-pass\n");

    // A wrong password: the server answers AUTH_FAILED, OpenVPN ends, the
    // client offers the credentials dialog again and is idle.
    click_connect(profile, std::string(E2E_USER) + "\nwrong");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GT(conn().GetUnipid(), 1) << world().diagnostics();
    ASSERT_TRUE(process_until(
        [&] {
            return ui.has("ReconnectLDAP:") && conn().GetState() == 0 &&
                   conn().status() == STATUS_DISCONNECTED;
        },
        CONNECT_DEADLINE))
        << world().diagnostics();
    EXPECT_EQ(conn().GetUnipid(), 0);
    EXPECT_NE(read_file(get_openvpn_log_name()).find("AUTH_FAILED"), std::string::npos);
    EXPECT_FALSE(ui.has(std::string("SetStatus:") + STATUS_CONNECTED));
    for (const auto& [name, size] : world().secure_files()) {
        EXPECT_EQ(size, 0u) << name << " keeps the profile or credentials";
    }

    // The right one: the tunnel comes up with an address of the second pool.
    ui.clear();
    click_connect(profile, std::string(E2E_USER) + "\n" + E2E_PASSWORD);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GT(conn().GetUnipid(), 1);
    ASSERT_TRUE(process_until([&] { return ui.has(std::string("SetStatus:") + STATUS_CONNECTED); },
                              CONNECT_DEADLINE))
        << world().diagnostics() << "\n--- checking server ---\n"
        << checking.log();
    EXPECT_NE(checking.log().find("alice"), std::string::npos);
    bool in_second_pool = false;
    for (const auto& [dev, addr] : interface_addresses()) {
        if (dev.rfind("tun", 0) == 0 && addr.rfind("10.77.92.", 0) == 0)
            in_second_pool = true;
    }
    EXPECT_TRUE(in_second_pool);
    const int pid = conn().GetUnipid();
    conn().disconnect_clicked();
    ASSERT_TRUE(process_until(
        [&] { return conn().GetState() == 0 && conn().status() == STATUS_DISCONNECTED; },
        EXIT_DEADLINE))
        << world().diagnostics();
    EXPECT_EQ(::kill(pid, 0), -1);
    for (const auto& [name, size] : world().secure_files()) {
        EXPECT_EQ(size, 0u) << name << " keeps the profile or credentials";
    }
}

// The checking server's sign-in check, through the whole road: exactly the
// one user name with its password and the one SAML sign-in (e-mail; token
// directly followed by the profile attribute) get a tunnel.
TEST_F(EndToEndOpenVPN, SignInCheckAcceptsOnlyTheOneUserAndTheOneSamlSignIn) {
    auto& ui = world().ui;
    const std::string profile = world().profile(CHECKING_PORT, "auth-user-pass\n");
    const std::string saml_password = std::string(SAML_TOKEN) + SAML_PROFILE_ATTR;
    struct Case {
        std::string user, password;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {E2E_USER, E2E_PASSWORD, true},   {SAML_EMAIL, saml_password, true},
        {SAML_EMAIL, SAML_TOKEN, false},   // the profile attribute missing
        {E2E_USER, saml_password, false},  // another user's password
        {"bob", E2E_PASSWORD, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user + " / " + c.password);
        ui.clear();
        write_file(world().work.file("pki/sign-in-1195.txt"), "");
        click_connect(profile, c.user + "\n" + c.password);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_GT(conn().GetUnipid(), 1) << world().diagnostics();
        if (c.accepted) {
            ASSERT_TRUE(
                process_until([&] { return ui.has(std::string("SetStatus:") + STATUS_CONNECTED); },
                              CONNECT_DEADLINE))
                << world().diagnostics();
            EXPECT_TRUE(ping_once(world().checking().tunnel_address()));
            conn().disconnect_clicked();
        }
        ASSERT_TRUE(process_until(
            [&] {
                return conn().GetState() == 0 && conn().status() == STATUS_DISCONNECTED &&
                       ui.has(std::string("ChangeStatusIcon:") + ICON_DISCONN);
            },
            CONNECT_DEADLINE))
            << world().diagnostics();
        EXPECT_EQ(ui.has("ReconnectLDAP:"), !c.accepted);
        EXPECT_EQ(world().checking().decisions(),
                  (c.accepted ? "accepted " : "refused ") + c.user + "\n");
        for (const auto& [name, size] : world().secure_files()) {
            EXPECT_EQ(size, 0u) << name << " keeps the profile or credentials";
        }
    }
}

// The SAML road without a browser: the sign-in wait is opened for the
// profile file, a page of the controller's origin posts the triple
// percent-encoded payload to the callback listener, and the tunnel comes up
// with the e-mail as user name and the token plus profile attribute as
// password.
TEST_F(EndToEndOpenVPN, SamlPayloadPostedToTheListenerSignsInAndConnects) {
    auto& ui = world().ui;
    const std::string controller = "http://127.0.0.1:18080";
    const std::string file = world().work.file("saml.ovpn");
    write_file(file, world().profile(CHECKING_PORT, "auth-user-pass\n#KestrovaController " +
                                                        controller + "/flask/saml/login\n"));
    write_file(world().work.file("pki/sign-in-1195.txt"), "");
    // A Connect click: the profile names its controller's sign-in page, so
    // the connection opens it and waits for the payload.
    conn().connect_clicked(QString::fromStdString(file), "SAML");
    ASSERT_TRUE(process_until([&] { return conn().status() == STATUS_WAITING_FOR_CONTROLLER; }));
    const std::string json = std::string(R"({"Email": ")") + SAML_EMAIL + R"(", "Token": ")" +
                             SAML_TOKEN + R"(", "Profile": ")" + SAML_PROFILE_ATTR + R"("})";
    httplib::Client cli(TCP_IP, DEF_HTTP_PORT);
    cli.set_connection_timeout(5);
    cli.set_read_timeout(10);
    const auto res =
        cli.Post("/" + test::percent_encode(test::percent_encode(test::percent_encode(json))),
                 {{"Origin", controller}}, "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, RESPONSE_TEXT);
    ASSERT_TRUE(process_until([&] { return ui.has(std::string("SetStatus:") + STATUS_CONNECTED); },
                              CONNECT_DEADLINE))
        << world().diagnostics();
    EXPECT_EQ(world().checking().decisions(), std::string("accepted ") + SAML_EMAIL + "\n");
    EXPECT_TRUE(ping_once(world().checking().tunnel_address()));
    conn().disconnect_clicked();
    ASSERT_TRUE(process_until(
        [&] { return conn().GetState() == 0 && conn().status() == STATUS_DISCONNECTED; },
        EXIT_DEADLINE))
        << world().diagnostics();
}

// A Disconnect click or an Exit while the service is still setting the
// connection up cancels it there: its OpenVPN never starts, and the window
// ends Disconnected with nothing left running.
TEST_F(EndToEndOpenVPN, StopDuringTheServicesSetUpCancelsTheConnection) {
    struct Case {
        const char* name;
        bool exit;
    };
    for (const Case c : {Case{"Disconnect", false}, Case{"Exit", true}}) {
        SCOPED_TRACE(c.name);
        // Exiting leaves a connection for good: that case has one of its own.
        std::unique_ptr<Connection> own;
        Connection& connection = c.exit ? *(own = std::make_unique<Connection>()) : conn();
        const std::string service_log = world().service->log_file();
        const auto log_count = [&](const std::string& text) {
            const std::string log = read_file(service_log);
            int n = 0;
            for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
                ++n;
            return n;
        };
        const int held_before = log_count("set-up held while");
        const int cancelled_before =
            log_count("connect_openvpn: cancelled by a disconnect before OpenVPN started");
        write_file(world().hold_file(), "");
        const std::string file = world().work.file("held.ovpn");
        write_file(file, profile_for(world().pki, 1194, ""));
        connection.connect_clicked(QString::fromStdString(file), "Held");
        ASSERT_TRUE(process_until([&] { return log_count("set-up held while") > held_before; }))
            << world().diagnostics();
        EXPECT_EQ(connection.status(), STATUS_CONNECTING);

        if (c.exit) {
            connection.stop_for_exit(std::chrono::seconds(5));
        } else {
            connection.disconnect_clicked();
            EXPECT_TRUE(process_until([&] {
                return connection.phase() == ConnectionPhase::Idle &&
                       connection.status() == STATUS_DISCONNECTED;
            }));
        }
        // The stop reaches the service while the set-up is held; then it goes on.
        ASSERT_TRUE(process_until([&] { return connection.running_jobs() <= 1; }));
        fs::remove(world().hold_file());
        ASSERT_TRUE(process_until([&] {
            return log_count("connect_openvpn: cancelled by a disconnect before OpenVPN started") >
                   cancelled_before;
        })) << world().diagnostics();
        ASSERT_TRUE(process_until([&] { return connection.running_jobs() == 0; }));
        EXPECT_EQ(connection.GetUnipid(), 0);
        if (!c.exit) {
            EXPECT_EQ(connection.status(), STATUS_DISCONNECTED);
            EXPECT_EQ(connection.GetState(), 0);
        }
        EXPECT_EQ(openvpn_processes_here(), std::vector<pid_t>{});
        for (const auto& [name, size] : world().secure_files()) {
            EXPECT_EQ(size, 0u) << name << " keeps the cancelled profile";
        }
    }
}

// The installation's up/down script in the client's namespace: "up" writes
// the pushed DNS server and domain into /etc/resolv.conf (this namespace's
// private copy; no systemd-resolved or resolvconf runs here), "down" puts
// back exactly the bytes that were there, and "flush_dns" runs it with no
// arguments and changes nothing.
TEST_F(EndToEndOpenVPN, PushedDnsIsAppliedThroughResolvConfAndRestoredExactly) {
    const std::string resolv = private_resolv_conf();
    if (resolv.empty())
        GTEST_SKIP() << "/etc/resolv.conf is not a private regular file in this namespace";
    // Options survive the tunnel; the last line has no line break.
    const std::string before =
        "# the host's resolver\nnameserver 192.0.2.7\noptions edns0 timeout:2\nsearch "
        "host.example";
    write_file(resolv, before);

    connect_and_expect_tunnel(world().profile(1194, ""), std::nullopt);
    if (HasFatalFailure())
        return;
    const std::string during = read_file(resolv);
    EXPECT_EQ(during.rfind("# Kestrova VPN Client: DNS of the tunnel " + tunnel_device_, 0), 0u)
        << during;
    EXPECT_NE(during.find(std::string("\nsearch ") + PUSHED_DOMAIN + "\n"), std::string::npos)
        << during;
    EXPECT_NE(during.find(std::string("\nnameserver ") + PUSHED_DNS + "\n"), std::string::npos)
        << during;
    EXPECT_NE(during.find("\noptions edns0 timeout:2\n"), std::string::npos) << during;
    EXPECT_EQ(during.find("192.0.2.7"), std::string::npos) << during;

    disconnect_and_expect_teardown();
    EXPECT_EQ(read_file(resolv), before);

    // "flush_dns" through the service: the script runs with no script type
    // and no arguments.
    write_file(world().script_calls(), "");
    EXPECT_NE(CommandExecutor().perform("flush_dns", nlohmann::json::array(), false), -1);
    EXPECT_TRUE(process_until([&] { return read_file(world().script_calls()) == " \n"; }))
        << read_file(world().script_calls());
    // And straight, with an empty environment as OpenVPN would give it.
    const auto [rc, out] =
        test::run_program({"/usr/bin/env", "-i", "/bin/sh", world().real_script()}, true);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("linux.sh: "), std::string::npos) << out;
    EXPECT_EQ(read_file(resolv), before);
}

// Renegotiation with auth-nocache: OpenVPN forgets the password after each
// use and, at every renegotiation (here every two seconds), reads it again
// from the connection's own credential file in the service's secure folder;
// the checking server checks it each time and the tunnel stays up.
TEST_F(EndToEndOpenVPN, RenegotiationWithAuthNocacheReadsTheCredentialFileAgain) {
    auto& ui = world().ui;
    auto& checking = world().checking();
    const std::string profile =
        world().profile(CHECKING_PORT, "auth-user-pass\nauth-nocache\nreneg-sec 2\n");
    write_file(world().work.file("pki/sign-in-1195.txt"), "");
    click_connect(profile, std::string(E2E_USER) + "\n" + E2E_PASSWORD);
    ASSERT_FALSE(HasFatalFailure());
    const int pid = conn().GetUnipid();
    ASSERT_GT(pid, 1) << world().diagnostics();
    ASSERT_TRUE(process_until([&] { return ui.has(std::string("SetStatus:") + STATUS_CONNECTED); },
                              CONNECT_DEADLINE))
        << world().diagnostics();

    // The credential file that this OpenVPN was given lies in the service's
    // secure folder and still holds the credentials while it runs.
    std::string auth_file;
    for (const auto& e : list_processes_proc()) {
        for (std::size_t i = 0; e.pid == pid && i + 1 < e.args.size(); ++i) {
            if (e.args[i] == "--auth-user-pass")
                auth_file = e.args[i + 1];
        }
    }
    ASSERT_EQ(auth_file.rfind(world().service->secure_dir() + "/", 0), 0u) << auth_file;
    EXPECT_NE(read_file(auth_file).find(E2E_PASSWORD), std::string::npos);

    // Two renegotiations after the first sign-in, each one a fresh check of
    // the credentials by the server.
    const std::string accepted = std::string("accepted ") + E2E_USER + "\n";
    const auto accepted_count = [&] {
        const std::string d = checking.decisions();
        std::size_t n = 0;
        for (auto at = d.find(accepted); at != std::string::npos; at = d.find(accepted, at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(process_until([&] { return accepted_count() >= 3; }, std::chrono::seconds(30)))
        << checking.decisions() << world().diagnostics();
    EXPECT_EQ(checking.decisions().find("refused"), std::string::npos) << checking.decisions();
    // The same OpenVPN, never asked for anything it could not read, and the
    // tunnel still carries traffic.
    EXPECT_EQ(conn().GetUnipid(), pid);
    EXPECT_EQ(conn().GetState(), 1);
    const std::string log = read_file(get_openvpn_log_name());
    EXPECT_EQ(log.find("AUTH_FAILED"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR: could not read"), std::string::npos) << log;
    EXPECT_TRUE(ping_once(checking.tunnel_address()));

    conn().disconnect_clicked();
    ASSERT_TRUE(process_until(
        [&] { return conn().GetState() == 0 && conn().status() == STATUS_DISCONNECTED; },
        EXIT_DEADLINE))
        << world().diagnostics();
    EXPECT_TRUE(process_until([&] { return !fs::exists(auth_file); }));
    for (const auto& [name, size] : world().secure_files()) {
        EXPECT_EQ(size, 0u) << name << " keeps the profile or credentials";
    }
}

}  // namespace
}  // namespace ksv
