// A fresh login with the client's autostart entry, in private namespaces of
// its own (scripts/isolate.sh --server-netns, through CTest): the entry is
// written into a new home as the settings window writes it, the session's
// start is played by running the entry's Exec line, and the real client
// (its own process, the offscreen platform) connects the profile chosen to
// connect at start through the real command service and the real OpenVPN;
// a quit signal ends it all.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "e2e/e2e_bed.h"
#include "service/service_fixture.h"
#include "settings/autostart.h"
#include "settings/config_mgr.h"
#include "settings/constants.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace ksv {
namespace {

using namespace test;
using namespace e2e;

constexpr auto DEADLINE = std::chrono::seconds(60);
constexpr int PORT = 1194;

// The servers and the service of the case.
struct LoginWorld {
    TempDir work;
    VpnPki pki = shared_vpn_pki();
    std::unique_ptr<VpnServer> server;
    std::unique_ptr<ServiceProcess> service;

    LoginWorld() {
        // OpenVPN's up/down script of the installation only notes its calls here.
        const std::string scripts = work.file("service/install/scripts");
        fs::create_directories(scripts);
        write_file(scripts + "/linux.sh", "#!/bin/sh\necho \"$script_type $dev\" >> '" +
                                              work.file("script-calls.txt") + "'\n");
        ::chmod((scripts + "/linux.sh").c_str(), 0755);
        fs::create_directories(work.file("pki"));
        server = std::make_unique<VpnServer>(work.file("pki"), pki,
                                             VpnServerOptions{PORT, "10.77.95.0", "ksvlogin0"});
        // The service's log folder named in the installation settings, which
        // the client reads as well: it finds OpenVPN's log there.
        ServiceProcess::Options options;
        options.log_dir_from_settings = true;
        service = std::make_unique<ServiceProcess>(work.file("service"), options);
    }
    ~LoginWorld() {
        service.reset();
        if (server)
            server->stop_at_once();
    }
    std::string install_conf() const { return work.file("service/install.conf"); }
};

class AutostartLogin : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string missing = bed_missing();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        try {
            world_ = std::make_unique<LoginWorld>();
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
    }
    std::unique_ptr<LoginWorld> world_;
};

TEST_F(AutostartLogin, AFreshLoginStartsTheClientFromItsEntryAndConnectsTheChosenProfile) {
    // A new home: the user's profile and the choice of the settings window.
    TempDir home;
    const std::string profile = home.file("open.ovpn");
    write_file(profile, profile_for(world_->pki, PORT, ""));
    write_file(home.file(".KesProf.conf"), "{\"reconnect\": false, \"profile\": {\"open\": \"" +
                                               base64_encode(profile) +
                                               "\"}, \"allow_legacy_https\": false, \"" +
                                               CONNECT_AT_START_KEY + "\": \"open\"}");
    const std::string client = binary_dir() + "/app/kestrova-vpn-client";
    {
        ScopedEnv h("HOME", home.path());
        ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
        set_autostart(true, client);
        EXPECT_TRUE(autostart_enabled());
    }
    const std::string entry = home.file(".config/autostart/kestrova-vpn-client.desktop");
    ASSERT_TRUE(fs::is_regular_file(entry));
    const std::string text = read_file(entry);
    EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos) << text;

    // The login: the session runs the entry's Exec line with the user's
    // environment.
    const auto exec_at = text.find("\nExec=") + 6;
    const std::vector<std::string> argv =
        desktop_exec_arguments(text.substr(exec_at, text.find('\n', exec_at) - exec_at));
    ASSERT_EQ(argv, std::vector<std::string>{client});
    fs::create_directories(home.file("run"));
    ::chmod(home.file("run").c_str(), 0700);
    fs::create_directories(home.file("tmp"));
    std::unique_ptr<Child> session_start;
    {
        ScopedEnv h("HOME", home.path());
        ScopedEnv conf("KESTROVA_INSTALL_CONF", world_->install_conf());
        ScopedEnv qpa("QT_QPA_PLATFORM", "offscreen");
        ScopedEnv run("XDG_RUNTIME_DIR", home.file("run"));
        ScopedEnv tmp("TMPDIR", home.file("tmp"));
        ScopedEnv info("PROCESS_INFO", std::nullopt);
        session_start = std::make_unique<Child>(argv, home.file("client.out"));
    }
    const std::string log = home.file(".KestrovaZEDU/commandlog.log");
    const auto logged = [&](const std::string& line) {
        return wait_until([&] { return read_file(log).find(line) != std::string::npos; }, DEADLINE);
    };
    ASSERT_TRUE(logged("Connecting the profile open at start"))
        << read_file(log) << read_file(home.file("client.out"));
    ASSERT_TRUE(logged("main: SetStatus showNotif.emit(Status:Connected)"))
        << read_file(log) << "\n--- service ---\n"
        << read_file(world_->service->log_file()) << "\n--- server ---\n"
        << world_->server->log();
    ASSERT_EQ(openvpn_processes_here().size(), 1u);
    EXPECT_TRUE(ping_once(world_->server->tunnel_address()));

    // A quit signal: the exit routine stops OpenVPN through the service first.
    ::kill(session_start->pid(), SIGTERM);
    EXPECT_EQ(session_start->wait_for_exit(DEADLINE), 0) << read_file(log);
    EXPECT_TRUE(wait_until([] { return openvpn_processes_here().empty(); }, DEADLINE));
}

}  // namespace
}  // namespace ksv
