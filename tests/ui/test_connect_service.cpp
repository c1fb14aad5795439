// The Connect button against the real command service, the real callback
// listener and the real OpenVPN program: connect, disconnect through the
// service with its exit callback, the credentials dialog's Cancel and OK,
// and the tray's Disconnect. OpenVPN is pointed at a loopback port where no
// server answers, so it keeps trying until it is stopped.
#include <sys/stat.h>
#include <unistd.h>

#include <QLineEdit>
#include <QTextEdit>
#include <QTimer>
#include <filesystem>
#include <thread>

#include "controller/saml_handler.h"
#include "exec/command_exec.h"
#include "listener/https_server.h"
#include "service/service_fixture.h"
#include "settings/constants.h"
#include "settings/file_utils.h"
#include "settings/install_config.h"
#include "ui/dialogs.h"
#include "ui/ui_constants.h"
#include "ui_test_env.h"

namespace fs = std::filesystem;

namespace ksv {
namespace {

using namespace test;

// Follows a click through live processes: the window sends its request to the service, the service
// starts OpenVPN, and the PID comes back to the connection. When OpenVPN ends, the service calls
// the listener, which passes the exit on to the connection, and that releases the button. One
// service process and its folder are shared by the whole suite, while SetUp makes a new listener
// for each case. The listener therefore has to run from before the first click until the PID is
// back to 0.
constexpr const char* OPENVPN_PROGRAM = "/usr/sbin/openvpn";

class RealService : public WindowTest {
  protected:
    static void SetUpTestSuite() {
        // A missing requirement is only noted here; SetUp then skips each case with this text. The
        // early return leaves the service and folder pointers null.
        if (::geteuid() != 0) {
            skip_ = "needs root (the service runs OpenVPN)";
            return;
        }
        if (!fs::exists(OPENVPN_PROGRAM)) {
            skip_ = std::string("needs ") + OPENVPN_PROGRAM;
            return;
        }
        ui_env();
        work_ = new TempDir();
        ::setenv(INSTALL_CONF_ENV, test_install_conf().c_str(), 1);
        fs::create_directories(work_->file("service/install/scripts"));
        // The script only exits with 0, so running it as root changes nothing on the host.
        write_file(work_->file("service/install/scripts/linux.sh"), "#!/bin/sh\nexit 0\n");
        ::chmod(work_->file("service/install/scripts/linux.sh").c_str(), 0755);
        service_ = new ServiceProcess(work_->file("service"));
        set_service_log_folder_override(work_->file("service/service-log"));
        AppRole::instance().set_role("ui");
        // The port is known only once the service process exists, so the client is pointed at it
        // here.
        CommandExecutor().set_service_port(service_->port());
        CommandExecutor().set_service_ca_file(std::nullopt);
        set_AUTH_KEY_FILE(create_client_auth_files());
        CFG_MGR().set_configuration("allow_legacy_https", false);
    }
    static void TearDownTestSuite() {
        // The service goes before the folder it works in. After a skipped setup both pointers are
        // null, and delete does nothing.
        delete service_;
        delete work_;
        set_service_log_folder_override(std::nullopt);
    }
    void SetUp() override {
        if (!skip_.empty())
            GTEST_SKIP() << skip_;
        ASSERT_TRUE(setup_error_.empty()) << setup_error_;
        WindowTest::SetUp();
        // Without this a reconnect could start OpenVPN again after its end, and the waits for PID
        // 0 would not be reliable.
        CFG_MGR().set_configuration("reconnect", false);
        // The real command service, its OpenVPN log and its processes.
        connection().set_service_sender(nullptr);
        // Comes after WindowTest::SetUp, like the two resets around it, so that these values are
        // the ones in force.
        set_service_log_folder_override(work_->file("service/service-log"));
        set_process_end_probe(nullptr);
        // The listener hands the service's exit callbacks to the window's connection.
        listener_ = std::make_unique<SAMLHandler>(&connection());
        ASSERT_EQ(listener_->start(TCP_IP, "", ""), CallbackServer::StartResult::Listening)
            << "the callback listener did not start";
    }
    void TearDown() override {
        // A skipped case never ran WindowTest::SetUp, so there is nothing to take down.
        if (!skip_.empty() || !setup_error_.empty())
            return;
        // Printed before anything is stopped, while both logs still end at the failure.
        if (HasFailure()) {
            std::cout << "--- service log ---\n"
                      << read_file(service_->log_file()) << "\n--- OpenVPN log ---\n"
                      << read_file(get_openvpn_log_name()) << std::endl;
        }
        if (connection().GetUnipid() != 0)
            connection().disconnect_vpn();
        // The listener must still be running here, because the service's exit callback is what
        // clears the PID.
        process_until([this] { return connection().GetUnipid() == 0; }, std::chrono::seconds(20));
        // Stopped before the window is taken down, so no callback can reach a connection that is
        // going away.
        if (listener_)
            listener_->stop();
        WindowTest::TearDown();
        listener_.reset();
    }
    // A profile OpenVPN accepts and keeps trying with: nobody answers on port 1.
    static std::string looping_profile(const std::string& extra = "") {
        // The CA is written into the profile itself, since an OpenVPN client needs one to start.
        // The extra options go in front of that block.
        return "client\ndev tun\nproto udp\nremote 127.0.0.1 1\nnobind\nverb 3\n" + extra +
               "<ca>\n" + read_file(test_cert_dir() + "/service-ca.crt") + "</ca>\n";
    }
    bool wait_connected_process() {
        // A PID above 0 means that the OpenVPN process was started, not that a tunnel is up; here
        // none ever will be.
        return process_until([this] { return connection().GetUnipid() > 0; },
                             std::chrono::seconds(20));
    }
    bool wait_released(const std::string& name) {
        return process_until(
            [&] {
                // All three must hold in the same poll, because PID, button and status need not
                // change together.
                return connection().GetUnipid() == 0 && button(name)->button()->isEnabled() &&
                       status_text() == STATUS_DISCONNECTED;
            },
            std::chrono::seconds(30));
    }

    // Static, because SetUpTestSuite fills them before the first fixture object exists.
    static inline std::string skip_;
    static inline std::string setup_error_;
    static inline TempDir* work_ = nullptr;
    static inline ServiceProcess* service_ = nullptr;
    std::unique_ptr<SAMLHandler> listener_;
};

TEST_F(RealService, ConnectThenDisconnectEndsWithTheServicesExitCallback) {
    // Without auth-user-pass, OpenVPN wants a client certificate and key, so both are added here.
    add_profile("loop", looping_profile("<cert>\n" + read_file(test_cert_dir() + "/client.crt") +
                                        "</cert>\n<key>\n" +
                                        read_file(test_cert_dir() + "/client.key") + "</key>\n"));
    button("loop")->on_clicked();
    ASSERT_TRUE(wait_connected_process()) << boxes_text();
    EXPECT_EQ(caption("loop"), "Disconnect");
    EXPECT_TRUE(
        process_until([&] { return !window->popup_log_win()->log_output->toPlainText().isEmpty(); },
                      std::chrono::seconds(20)));
    // OpenVPN may have ended while the log was awaited; the click would then start a connect
    // instead of a disconnect.
    ASSERT_GT(connection().GetUnipid(), 0) << "OpenVPN ended by itself";
    button("loop")->button()->click();
    EXPECT_FALSE(button("loop")->button()->isEnabled());
    EXPECT_TRUE(connection().stop_timer_pending());
    ASSERT_TRUE(wait_released("loop"));
    EXPECT_FALSE(connection().stop_timer_pending());  // the callback came before the stop timer
    EXPECT_EQ(caption("loop"), "Connect");
    EXPECT_EQ(window->current_status_image(), DISCICO);
}

TEST_F(RealService, CredentialsCancelSendsNothingAndOkConnectsThenTrayDisconnects) {
    // auth-user-pass takes the place of the certificate and makes the client ask for credentials.
    add_profile("ldap", looping_profile("auth-user-pass\n"));
    answer_credentials([](UserNamePwdInputDialog* d) { d->btn_cancel->click(); });
    button("ldap")->on_clicked();
    ASSERT_TRUE(credentials_answered_times(1));
    EXPECT_EQ(connection().GetUnipid(), 0);
    EXPECT_EQ(status_text(), STATUS_DISCONNECTED);
    EXPECT_EQ(caption("ldap"), "Connect");

    answer_credentials([](UserNamePwdInputDialog* d) {
        d->t_edit_user_name->setText("alice");
        d->t_edit_pwd->setText("secret");
        d->btn_ok->click();
    });
    button("ldap")->on_clicked();
    // The count includes the cancelled dialog, so the second answer makes it 2.
    ASSERT_TRUE(credentials_answered_times(2));
    ASSERT_TRUE(wait_connected_process()) << boxes_text();
    // The condition is never true, so this just runs events for 500 ms, long enough to notice an
    // OpenVPN that gives up right after its start.
    process_until([] { return false; }, std::chrono::milliseconds(500));
    ASSERT_GT(connection().GetUnipid(), 0) << "OpenVPN ended by itself";
    tray_action("trayDisconnect")->trigger();
    EXPECT_TRUE(connection().stop_timer_pending());
    ASSERT_TRUE(wait_released("ldap"));
}

}  // namespace
}  // namespace ksv
