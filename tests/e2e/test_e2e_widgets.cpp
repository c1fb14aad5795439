// End to end through the real widgets, each case in private namespaces of
// its own (scripts/isolate.sh --server-netns, through CTest): a real
// MainWindow on the offscreen platform, clicked with QTest on its real
// BtnOnList buttons and dialogs; the real command service over mutual TLS
// with make-certs.sh's certificates; the callback listener
// on 127.0.0.1:15395; the real OpenVPN as client here and as servers on the
// server host's namespace (one without sign-in, one that checks it).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "controller/password_store.h"
#include "controller/route_watch.h"
#include "controller/saml_handler.h"
#include "controller/sleep_watch.h"
#include "controller/tunnel_stats.h"
#include "e2e/e2e_bed.h"
#include "exec/command_exec.h"
#include "listener/https_server.h"
#include "platform/socket_owner.h"
#include "service/service_fixture.h"
#include "settings/constants.h"
#include "settings/file_utils.h"
#include "settings/install_config.h"
#include "support/private_keyring.h"
#include "support/system_bus.h"
#include "ui/dialogs.h"
#include "ui/ui_constants.h"
#include "ui/ui_test_env.h"

namespace fs = std::filesystem;

namespace ksv {
namespace {

using namespace test;
using namespace e2e;

constexpr auto CONNECT_DEADLINE = std::chrono::seconds(60);
constexpr auto EXIT_DEADLINE = std::chrono::seconds(60);
constexpr int OPEN_PORT = 1194;
constexpr int CHECKING_PORT = 1195;
constexpr int CHALLENGING_PORT = 1196;  // static and dynamic challenges
// A port of the server host where nothing answers.
constexpr int DEAD_PORT = 1199;
// The parent's work folder, handed to the death-test child of the quit case.
constexpr const char* PARENT_WORK_ENV = "KSV_E2E_WIDGETS_WORK";

bool process_alive(pid_t pid) {
    return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH);
}

// What every case shares: the servers, the service and the listener of the
// parent process. The death-test child of the quit case builds only the
// client side, on the parent's service and PKI.
struct World {
    std::unique_ptr<TempDir> own_work;
    std::string work;
    VpnPki pki;
    // Started when the parent's case first asks for a profile of theirs.
    std::unique_ptr<VpnServer> open_;         // no sign-in
    std::unique_ptr<VpnServer> checking_;     // the one user, the one SAML sign-in
    std::unique_ptr<VpnServer> challenging_;  // the one user with a one-time code
    std::unique_ptr<ServiceProcess> service;
    bool with_listener = false;
    std::unique_ptr<SAMLHandler> listener;

    explicit World(bool client_only) {
        ui_env();
        ::setenv(INSTALL_CONF_ENV, test_install_conf().c_str(), 1);
        if (client_only) {
            const char* parent_work = std::getenv(PARENT_WORK_ENV);
            if (parent_work == nullptr)
                throw std::runtime_error(std::string(PARENT_WORK_ENV) + " is not set");
            work = parent_work;
            pki = shared_vpn_pki();
        } else {
            own_work = std::make_unique<TempDir>();
            work = own_work->path();
            fs::create_directories(work + "/pki");
            pki = shared_vpn_pki();
            // OpenVPN runs the installation's up/down script as root; here it
            // only notes its calls (the DNS it would apply is the other e2e
            // program's subject).
            fs::create_directories(work + "/service/install/scripts");
            write_file(
                work + "/service/install/scripts/linux.sh",
                "#!/bin/sh\necho \"$script_type $dev\" >> '" + work + "/script-calls.txt'\n");
            ::chmod((work + "/service/install/scripts/linux.sh").c_str(), 0755);
            service = std::make_unique<ServiceProcess>(work + "/service");
        }
        set_service_log_folder_override(work + "/service/service-log");
        become_client_of(test_service_port());
        CFG_MGR().set_configuration("allow_legacy_https", false);
        CFG_MGR().set_configuration("override_manual_dns", true);
        CFG_MGR().set_configuration("disconnect", DISCONNECT_AUTO);
        with_listener = !client_only;
    }
    // The callback listener of one case's window.
    void attach_listener(Connection& connection) {
        if (!with_listener)
            return;
        listener = std::make_unique<SAMLHandler>(&connection);
        if (listener->start(TCP_IP, "", "") != CallbackServer::StartResult::Listening) {
            throw std::runtime_error("the callback listener did not start");
        }
    }
    // Stopping the listener waits for its workers: no exit callback still
    // runs into a window that is about to go.
    void detach_listener() {
        if (!listener)
            return;
        listener->stop();
        listener.reset();
    }
    ~World() {
        detach_listener();
        stop_being_client();
        service.reset();
        // The case is over: no client waits for the servers' exit notice.
        for (auto* server : {checking_.get(), open_.get(), challenging_.get()}) {
            if (server != nullptr)
                server->stop_at_once();
        }
        challenging_.reset();
        checking_.reset();
        open_.reset();
        set_service_log_folder_override(std::nullopt);
    }

    VpnServer& open() {
        if (!open_) {
            open_ = std::make_unique<VpnServer>(
                work + "/pki", pki, VpnServerOptions{OPEN_PORT, "10.77.91.0", "ksve2esrv0", false});
        }
        return *open_;
    }
    VpnServer& checking() {
        if (!checking_) {
            checking_ = std::make_unique<VpnServer>(
                work + "/pki", pki,
                VpnServerOptions{CHECKING_PORT, "10.77.92.0", "ksve2esrv1", true});
        }
        return *checking_;
    }
    VpnServer& challenging() {
        if (!challenging_) {
            VpnServerOptions o{CHALLENGING_PORT, "10.77.93.0", "ksve2esrv2", true};
            o.challenges = true;
            challenging_ = std::make_unique<VpnServer>(work + "/pki", pki, o);
        }
        return *challenging_;
    }
    // A profile for the server on port, which runs from now on (the death
    // test's child uses the parent's servers and starts none).
    std::string profile(int port, const std::string& extra_directives,
                        const std::string& between_blocks = "") {
        if (own_work && port == OPEN_PORT) {
            open();
        } else if (own_work && port == CHECKING_PORT) {
            checking();
        } else if (own_work && port == CHALLENGING_PORT) {
            challenging();
        }
        return profile_for(pki, port, extra_directives, between_blocks);
    }
    // The service's secure folder (the fixture's layout under its work folder).
    std::string secure_dir() const { return work + "/service/secure"; }

    std::string service_log() const { return read_file(work + "/service/service-log/server.log"); }
    std::string diagnostics() const {
        std::string d = "--- client log ---\n" + read_file(ui_env().log) +
                        "\n--- service log ---\n" + service_log() +
                        "\n--- OpenVPN client log ---\n" + read_file(get_openvpn_log_name());
        if (open_)
            d += "\n--- OpenVPN server log ---\n" + open_->log();
        if (checking_)
            d += "\n--- checking OpenVPN server log ---\n" + checking_->log();
        if (challenging_)
            d += "\n--- challenging OpenVPN server log ---\n" + challenging_->log();
        return d + "\n--- message boxes ---\n" + boxes_text();
    }
};

class WidgetsEndToEnd : public WindowTest {
  protected:
    static void SetUpTestSuite() { suite_.open(::testing::internal::InDeathTestChild()); }
    static void TearDownTestSuite() { suite_.close(); }

    void SetUp() override {
        if (!suite_.skip.empty())
            GTEST_SKIP() << suite_.skip;
        ASSERT_NE(suite_.world, nullptr) << suite_.error;
        WindowTest::SetUp();
        // The window test's stand-ins go: the real service, OpenVPN's real
        // log folder and real process ends, the connection's own waits.
        connection().set_service_sender(nullptr);
        connection().set_timing(ConnectionTiming{});
        set_process_end_probe(nullptr);
        set_service_log_folder_override(world().work + "/service/service-log");
        log_start_ = read_file(ui_env().log).size();
        CFG_MGR().set_configuration("reconnect", false);
        try {
            world().attach_listener(connection());
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
    }
    void TearDown() override {
        if (suite_.world == nullptr) {
            return;
        }
        if (HasFailure())
            std::cout << suite_.world->diagnostics() << std::endl;
        // A case that failed half-way leaves no tunnel behind for the next one.
        // A connect the service still answers ends first, so that its
        // OpenVPN is known and stopped.
        if (window)
            process_until([this] { return connection().running_jobs() == 0; }, CONNECT_DEADLINE);
        if (window && connection().GetUnipid() != 0) {
            connection().disconnect_clicked();
            process_until([this] { return connection().GetUnipid() == 0; }, EXIT_DEADLINE);
        }
        suite_.world->detach_listener();
        WindowTest::TearDown();
    }

    std::deque<std::pair<QString, QString>> answers_;
    QTimer* answer_timer_ = nullptr;

    static World& world() { return *suite_.world; }

    // The status line as the window shows it.
    std::string status() { return list().stat_text->text().toStdString(); }
    // The client's log written since this case began.
    std::string case_log() const {
        const std::string log = read_file(ui_env().log);
        return log.size() > log_start_ ? log.substr(log_start_) : "";
    }

    void click(const std::string& name) {
        QTest::mouseClick(button(name)->button(), Qt::LeftButton);
    }

    // Answers the next credentials dialog that becomes the active modal
    // window; several calls answer the dialogs in the order of the calls
    // (one timer, one queue: a later answer never takes an earlier dialog).
    void answer_credentials(const QString& user, const QString& password) {
        answers_.emplace_back(user, password);
        if (answer_timer_ != nullptr)
            return;
        answer_timer_ = new QTimer(window.get());
        answer_timer_->setInterval(10);
        QObject::connect(answer_timer_, &QTimer::timeout, [this] {
            auto* d = qobject_cast<UserNamePwdInputDialog*>(QApplication::activeModalWidget());
            if (d == nullptr || answers_.empty())
                return;
            const auto [name, secret] = answers_.front();
            answers_.pop_front();
            // The user name given last is filled in: typed anew.
            d->t_edit_user_name->clear();
            d->t_edit_pwd->clear();
            QTest::keyClicks(d->t_edit_user_name, name);
            QTest::keyClicks(d->t_edit_pwd, secret);
            QTest::mouseClick(d->btn_ok, Qt::LeftButton);
        });
        answer_timer_->start();
    }

    bool wait_connected(const std::string& name) {
        return process_until(
            [&] {
                return status() == STATUS_CONNECTED && caption(name) == "Disconnect" &&
                       window->current_status_image() == CONNICO;
            },
            CONNECT_DEADLINE);
    }

    bool wait_idle(const std::string& name) {
        return process_until(
            [&] {
                return connection().GetState() == 0 && connection().GetUnipid() == 0 &&
                       status() == STATUS_DISCONNECTED && caption(name) == "Connect" &&
                       button(name)->button()->isEnabled() &&
                       window->current_status_image() == DISCICO;
            },
            EXIT_DEADLINE);
    }

    // After a connection has ended: its OpenVPN is gone, none runs here, and
    // the service's profile and credential files are empty.
    void expect_all_ended(pid_t openvpn) {
        EXPECT_TRUE(wait_until([&] { return !process_alive(openvpn); }, EXIT_DEADLINE))
            << "OpenVPN " << openvpn << " still runs";
        EXPECT_TRUE(wait_until([] { return openvpn_processes_here().empty(); }, EXIT_DEADLINE));
        for (const auto& [name, size] : secure_files(world().secure_dir())) {
            EXPECT_EQ(size, 0u) << name << " still holds the profile or credentials";
        }
    }

    // Connects a profile without sign-in through its button and checks the
    // tunnel; the OpenVPN process.
    pid_t connect_open(const std::string& name) {
        click(name);
        EXPECT_TRUE(wait_connected(name)) << world().diagnostics();
        EXPECT_TRUE(ping_once(world().open().tunnel_address()));
        return connection().GetUnipid();
    }

    std::size_t log_start_ = 0;
    static inline SuiteWorld<World> suite_;
};

TEST_F(WidgetsEndToEnd, WithoutSignInConnectPingAndDisconnect) {
    add_profile("open", world().profile(OPEN_PORT, ""));
    click("open");
    // The click passes its checks, asks the service and shows the progress.
    ASSERT_TRUE(process_until([&] { return connection().GetUnipid() > 0; }, CONNECT_DEADLINE))
        << world().diagnostics();
    ASSERT_TRUE(wait_connected("open")) << world().diagnostics();
    const pid_t openvpn = connection().GetUnipid();
    EXPECT_TRUE(ping_once(world().open().tunnel_address()));
    EXPECT_TRUE(window->popup_log_win()->log_output->toPlainText().contains(
        "Initialization Sequence Completed"));

    click("open");
    EXPECT_FALSE(button("open")->button()->isEnabled());  // until OpenVPN has gone
    ASSERT_TRUE(wait_idle("open")) << world().diagnostics();
    expect_all_ended(openvpn);
    EXPECT_FALSE(connection().stop_timer_pending());
    EXPECT_TRUE(boxes().empty()) << boxes_text();
}

TEST_F(WidgetsEndToEnd, UserNameAndPasswordThroughTheDialogAndOneRetryQuestionOnAFailure) {
    add_profile("ldap", world().profile(CHECKING_PORT, "auth-user-pass\n"));
    const QString question = AUTH_FAILED_QUESTION;
    const auto questions = [&] {
        int n = 0;
        for (const auto& r : boxes())
            n += r.title == "Error" && r.text == question ? 1 : 0;
        return n;
    };
    const auto count = [](const std::string& text, const std::string& word) {
        int n = 0;
        for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
            ++n;
        return n;
    };

    // A wrong password: the server refuses, OpenVPN ends, one question (answered No).
    answer_credentials(E2E_USER, "wrong");
    click("ldap");
    ASSERT_TRUE(wait_idle("ldap")) << world().diagnostics();
    // Both the log monitor and the exit callback report the failure; the
    // callback's report comes after its "Disconn" icon. Wait until every
    // report has reached the window.
    ASSERT_TRUE(process_until([&] {
        const std::string log = case_log();
        const auto icon = log.rfind("newArtworkAvailable.emit(Disconn)");
        return icon != std::string::npos &&
               log.find("ReconnLDAP.emit", icon) != std::string::npos &&
               count(log, "ReconnLDAP.emit") == count(log, "Reconnect LDAP handler");
    })) << world().diagnostics();
    EXPECT_EQ(questions(), 1) << boxes_text();
    EXPECT_NE(read_file(get_openvpn_log_name()).find("AUTH_FAILED"), std::string::npos);
    EXPECT_TRUE(window->popup_log_win()->log_output->toPlainText().contains("AUTH_FAILED"));
    EXPECT_EQ(world().checking().decisions(), std::string("refused ") + E2E_USER + "\n");
    for (const auto& [name, size] : secure_files(world().secure_dir())) {
        EXPECT_EQ(size, 0u) << name << " keeps the credentials";
    }

    // The right one: the tunnel of the checking server comes up.
    MessageBox::clearShown();
    answer_credentials(E2E_USER, E2E_PASSWORD);
    click("ldap");
    ASSERT_TRUE(wait_connected("ldap")) << world().diagnostics();
    const pid_t openvpn = connection().GetUnipid();
    EXPECT_TRUE(ping_once(world().checking().tunnel_address()));
    click("ldap");
    ASSERT_TRUE(wait_idle("ldap")) << world().diagnostics();
    expect_all_ended(openvpn);
    EXPECT_EQ(questions(), 0);
    // Neither password reached the client's log.
    EXPECT_EQ(read_file(ui_env().log).find(E2E_PASSWORD), std::string::npos);
    EXPECT_EQ(read_file(ui_env().log).find("wrong"), std::string::npos);
}

// ---- credentials: the keyring and OpenVPN's challenges ----------------------------------------

// Answers the next credentials dialog with what `answer` types and ticks.
void answer_dialog(QWidget* owner, std::function<void(UserNamePwdInputDialog*)> answer) {
    auto* poll = new QTimer(owner);
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, owner, [poll, answer] {
        auto* d = qobject_cast<UserNamePwdInputDialog*>(QApplication::activeModalWidget());
        if (d == nullptr)
            return;
        poll->stop();
        poll->deleteLater();
        answer(d);
    });
    poll->start();
}

TEST_F(WidgetsEndToEnd, StaticChallengeAndTheServersChallengeThroughTheDialogs) {
    password_store().set_allowed(false);
    // The static challenge: the password and the code go as SCRV1.
    add_profile("static",
                world().profile(CHALLENGING_PORT,
                                "auth-user-pass\nstatic-challenge \"Enter the code\" 1\n"));
    std::string code_label;
    answer_dialog(window.get(), [&](UserNamePwdInputDialog* d) {
        code_label = d->t_label_code->text().toStdString();
        QTest::keyClicks(d->t_edit_user_name, E2E_USER);
        QTest::keyClicks(d->t_edit_pwd, E2E_PASSWORD);
        QTest::keyClicks(d->t_edit_code, E2E_CODE);
        QTest::mouseClick(d->btn_ok, Qt::LeftButton);
    });
    click("static");
    ASSERT_TRUE(wait_connected("static")) << world().diagnostics();
    EXPECT_EQ(code_label, "Enter the code");
    EXPECT_EQ(world().challenging().decisions(), std::string("accepted-scrv1 ") + E2E_USER + "\n");
    EXPECT_TRUE(ping_once(world().challenging().tunnel_address()));
    const pid_t first = connection().GetUnipid();
    click("static");
    ASSERT_TRUE(wait_idle("static")) << world().diagnostics();
    expect_all_ended(first);

    // The server's challenge: asked in its dialog, answered by a second OpenVPN.
    add_profile("dynamic", world().profile(CHALLENGING_PORT, "auth-user-pass\n"));
    answer_credentials(E2E_USER, E2E_PASSWORD);
    std::string asked;
    auto* poll = new QTimer(window.get());
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, window.get(), [&, poll] {
        auto* d = qobject_cast<ChallengeDialog*>(QApplication::activeModalWidget());
        if (d == nullptr)
            return;
        poll->stop();
        poll->deleteLater();
        asked = d->t_label_text->text().toStdString();
        QTest::keyClicks(d->t_edit_response, E2E_CHALLENGE_ANSWER);
        QTest::mouseClick(d->btn_ok, Qt::LeftButton);
    });
    poll->start();
    click("dynamic");
    ASSERT_TRUE(wait_connected("dynamic")) << world().diagnostics();
    EXPECT_EQ(asked, E2E_CHALLENGE_TEXT);
    EXPECT_EQ(world().challenging().decisions(), std::string("accepted-scrv1 ") + E2E_USER +
                                                     "\nchallenged " + E2E_USER +
                                                     "\naccepted-crv1 " + E2E_USER + "\n");
    EXPECT_TRUE(ping_once(world().challenging().tunnel_address()));
    // The challenge was no failure: no retry question.
    for (const auto& r : boxes())
        EXPECT_NE(r.text, QString(AUTH_FAILED_QUESTION)) << boxes_text();
    // The challenge came in OpenVPN's log line.
    EXPECT_NE(case_log().find("AUTH_FAILED,CRV1:R,E:"), std::string::npos);
    const pid_t second = connection().GetUnipid();
    click("dynamic");
    ASSERT_TRUE(wait_idle("dynamic")) << world().diagnostics();
    expect_all_ended(second);
    // No password, code or answer in the client's log.
    const std::string log = read_file(ui_env().log);
    for (const char* secret : {E2E_PASSWORD, E2E_CODE, E2E_CHALLENGE_ANSWER, "czNjcmV0"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    password_store().set_allowed(true);
}

TEST_F(WidgetsEndToEnd, RememberedPasswordInARealKeyringConnectsReconnectsAndGoesOnAuthFailed) {
    std::string keyring_problem;
    PrivateKeyring* keyring = shared_keyring(&keyring_problem);
    if (keyring == nullptr) {
        if (!PrivateKeyring::missing().empty())
            GTEST_SKIP() << PrivateKeyring::missing();
        FAIL() << "the private keyring did not start: " << keyring_problem;
    }
    password_store().set_allowed(true);
    const auto store_idle = [] {
        return process_until([] { return password_store().pending() == 0; });
    };
    add_profile("kept", world().profile(CHECKING_PORT, "auth-user-pass\n"));
    answer_dialog(window.get(), [](UserNamePwdInputDialog* d) {
        QTest::keyClicks(d->t_edit_user_name, E2E_USER);
        QTest::keyClicks(d->t_edit_pwd, E2E_PASSWORD);
        d->t_check_remember->setChecked(true);
        QTest::mouseClick(d->btn_ok, Qt::LeftButton);
    });
    click("kept");
    ASSERT_TRUE(wait_connected("kept")) << world().diagnostics();
    ASSERT_TRUE(store_idle());
    EXPECT_EQ(keyring->labels("user", "kept"),
              std::vector<std::string>{"Kestrova VPN Client: kept"});
    pid_t openvpn = connection().GetUnipid();
    click("kept");
    ASSERT_TRUE(wait_idle("kept")) << world().diagnostics();
    expect_all_ended(openvpn);

    // Connect again: no dialog; the server restarts under the tunnel and the
    // reconnect goes through without one too.
    CFG_MGR().set_configuration("reconnect", true);
    MessageBox::clearShown();
    click("kept");
    ASSERT_TRUE(wait_connected("kept")) << world().diagnostics();
    EXPECT_EQ(window->pwd_dlg(), nullptr);
    const pid_t before_restart = connection().GetUnipid();
    world().checking().stop();
    world().checking().start();
    ASSERT_TRUE(process_until(
        [&] {
            return connection().GetUnipid() > 0 && connection().GetUnipid() != before_restart &&
                   status() == STATUS_CONNECTED;
        },
        CONNECT_DEADLINE))
        << world().diagnostics();
    EXPECT_TRUE(ping_once(world().checking().tunnel_address()));
    openvpn = connection().GetUnipid();
    CFG_MGR().set_configuration("reconnect", false);
    click("kept");
    ASSERT_TRUE(wait_idle("kept")) << world().diagnostics();
    expect_all_ended(openvpn);

    // The server refuses the remembered password: it is forgotten and the
    // next connect asks again.
    password_store().write("kept", "no-longer-right");
    ASSERT_TRUE(store_idle());
    click("kept");
    ASSERT_TRUE(process_until(
        [&] {
            for (const auto& r : boxes())
                if (r.text == QString(AUTH_FAILED_QUESTION))
                    return true;
            return false;
        },
        CONNECT_DEADLINE))
        << world().diagnostics();
    ASSERT_TRUE(wait_idle("kept")) << world().diagnostics();
    ASSERT_TRUE(store_idle());
    EXPECT_TRUE(keyring->labels("user", "kept").empty());
    bool asked_again = false;
    answer_dialog(window.get(), [&](UserNamePwdInputDialog* d) {
        asked_again = true;
        EXPECT_EQ(d->t_edit_user_name->text(), E2E_USER);  // remembered
        EXPECT_EQ(d->t_edit_pwd->text(), "");
        d->btn_cancel->click();
    });
    click("kept");
    ASSERT_TRUE(process_until([&] { return asked_again; })) << world().diagnostics();
    ASSERT_TRUE(wait_idle("kept")) << world().diagnostics();
    const std::string log = read_file(ui_env().log);
    EXPECT_EQ(log.find(E2E_PASSWORD), std::string::npos);
    EXPECT_EQ(log.find("no-longer-right"), std::string::npos);
}

TEST_F(WidgetsEndToEnd, ServerRestartUnderALiveTunnelReconnectsWhenReconnectIsOn) {
    CFG_MGR().set_configuration("reconnect", true);
    add_profile("open", world().profile(OPEN_PORT, ""));
    const pid_t first = connect_open("open");
    ASSERT_GT(first, 0);

    world().open().stop();  // the client is told to restart
    world().open().start();
    ASSERT_TRUE(process_until(
        [&] {
            return connection().GetUnipid() > 0 && connection().GetUnipid() != first &&
                   status() == STATUS_CONNECTED && caption("open") == "Disconnect";
        },
        CONNECT_DEADLINE))
        << world().diagnostics();
    EXPECT_FALSE(process_alive(first));
    EXPECT_TRUE(ping_once(world().open().tunnel_address()));
    EXPECT_NE(case_log().find("main: Reconnect Reconn.emit"), std::string::npos);

    const pid_t second = connection().GetUnipid();
    click("open");
    ASSERT_TRUE(wait_idle("open")) << world().diagnostics();
    expect_all_ended(second);
}

TEST_F(WidgetsEndToEnd, ServerRestartUnderALiveTunnelEndsIdleWhenReconnectIsOff) {
    add_profile("open", world().profile(OPEN_PORT, ""));
    const pid_t first = connect_open("open");
    ASSERT_GT(first, 0);

    world().open().stop();
    world().open().start();
    ASSERT_TRUE(wait_idle("open")) << world().diagnostics();
    expect_all_ended(first);
    // The restart word was seen and the tunnel torn down, without a reconnect.
    const std::string log = case_log();
    EXPECT_NE(log.find("Openvpn Status::"), std::string::npos);
    EXPECT_EQ(log.find("main: Reconnect triggered"), std::string::npos);
    EXPECT_EQ(connection().GetUnipid(), 0);
}

TEST_F(WidgetsEndToEnd, ProfileWithAScriptDirectiveIsRefusedInTheClientAndByTheService) {
    const std::string marker = world().work + "/script-ran";
    const std::string line = "up /bin/touch " + marker;
    // Refused before anything connects: no server needs to run.
    const std::string text = profile_for(world().pki, OPEN_PORT, "", line + "\n");
    const std::string file = add_profile("scripted", text);
    const std::string service_log_before = world().service_log();

    click("scripted");
    const QString expected = QString::fromStdString(std::string("The VPN profile ") + file +
                                                    " has these unsecured parameters below:");
    // The row screens the profile off the GUI thread, then refuses it.
    const bool refused = process_until([&] {
        for (const auto& r : boxes()) {
            if (r.title == "Error" && r.text.startsWith(expected) &&
                r.text.contains(QString::fromStdString(line)) &&
                r.text.endsWith(QString(VPN_CONNECTED_ERROR4)))
                return true;
        }
        return false;
    });
    EXPECT_TRUE(refused) << boxes_text();
    EXPECT_EQ(connection().GetState(), 0);
    EXPECT_EQ(connection().GetUnipid(), 0);
    EXPECT_EQ(caption("scripted"), "Connect");
    EXPECT_EQ(status(), STATUS_DISCONNECTED);
    // Nothing reached the service.
    EXPECT_EQ(world().service_log(), service_log_before);

    // Sent straight to the service, it is refused there too.
    EXPECT_EQ(CommandExecutor().perform("connect_openvpn",
                                        nlohmann::json::array({text, nullptr, true}), false),
              -1);
    EXPECT_NE(world().service_log().find("SECURITY: refusing VPN connect"), std::string::npos);
    EXPECT_TRUE(openvpn_processes_here().empty());
    EXPECT_FALSE(fs::exists(marker));
    for (const auto& [name, size] : secure_files(world().secure_dir())) {
        EXPECT_EQ(size, 0u) << name << " keeps the refused profile";
    }
}

TEST_F(WidgetsEndToEnd, OpenVpnKilledShowsDisconnectedAndEmptiesTheFiles) {
    add_profile("open", world().profile(OPEN_PORT, ""));
    const pid_t openvpn = connect_open("open");
    ASSERT_GT(openvpn, 0);
    // The test's own connection: its OpenVPN, started for it by the service.
    ASSERT_EQ(::kill(openvpn, SIGKILL), 0);
    ASSERT_TRUE(wait_idle("open")) << world().diagnostics();
    expect_all_ended(openvpn);
    EXPECT_TRUE(boxes().empty()) << boxes_text();
}

// Where the kernel's socket diagnostics (sock_diag) cannot be asked, the
// listener reads /proc/net/tcp to tell each connection's owner. Another
// user holding 2,500 idle connections on the listener while OpenVPN dies:
// the service's exit callback still gets through (the table is read once
// per round of new connections, and the service sends a callback again
// until it is answered), and the window shows the end of the tunnel.
TEST_F(WidgetsEndToEnd, OpenVpnKilledDuringAnotherUsersFloodWithoutSockDiagShowsDisconnected) {
    socket_owner_testing::set_sock_diag_missing(true);
    struct Restore {
        ~Restore() { socket_owner_testing::set_sock_diag_missing(false); }
    } restore;
    add_profile("open", world().profile(OPEN_PORT, ""));
    const pid_t openvpn = connect_open("open");
    ASSERT_GT(openvpn, 0);
    TempDir out;
    Child flood({binary_dir() + "/tests/listener/listener_flood", "hold",
                 std::to_string(DEF_HTTP_PORT), "40", "2500", "65534"},
                out.file("flood.txt"));
    // The flood has built up: the table of TCP sockets is long.
    const auto rows = [] {
        const std::string table = read_file("/proc/net/tcp");
        return static_cast<std::size_t>(std::count(table.begin(), table.end(), '\n'));
    };
    ASSERT_TRUE(wait_until([&] { return rows() > 2500; }, std::chrono::seconds(20)))
        << rows() << " rows";
    ASSERT_EQ(::kill(openvpn, SIGKILL), 0);
    EXPECT_TRUE(wait_idle("open")) << world().diagnostics();
    flood.stop();
    expect_all_ended(openvpn);
}

// Yes to the retry question: the credentials dialog comes again, and the
// right password connects.
TEST_F(WidgetsEndToEnd, RetryAfterAWrongPasswordAsksAgainAndConnects) {
    add_profile("ldap", world().profile(CHECKING_PORT, "auth-user-pass\n"));
    write_file(world().work + "/pki/sign-in-1195.txt", "");
    MessageBox::setNextAnswer(QMessageBox::Yes);
    answer_credentials(E2E_USER, "wrong");
    click("ldap");
    // The retry's dialog, answered with the right password.
    answer_credentials(E2E_USER, E2E_PASSWORD);
    ASSERT_TRUE(wait_connected("ldap")) << world().diagnostics();
    const pid_t openvpn = connection().GetUnipid();
    EXPECT_TRUE(ping_once(world().checking().tunnel_address()));
    EXPECT_EQ(world().checking().decisions(),
              std::string("refused ") + E2E_USER + "\naccepted " + E2E_USER + "\n");
    // The retry started only once the failed attempt's exit had been reported
    // (the question came after it, or the answer waited for it).
    const std::string log = case_log();
    const auto ended = log.find("main: SetStatus showNotif.emit(Status:Disconnected)");
    const auto retried = log.find("Reconnect handler");
    ASSERT_NE(ended, std::string::npos) << log;
    ASSERT_NE(retried, std::string::npos) << log;
    EXPECT_LT(ended, retried) << log;
    int asked = 0;
    for (const auto& r : boxes())
        asked += r.text == AUTH_FAILED_QUESTION ? 1 : 0;
    EXPECT_EQ(asked, 1) << boxes_text();
    EXPECT_EQ(connection().GetUnipid(), openvpn);
    click("ldap");
    ASSERT_TRUE(wait_idle("ldap")) << world().diagnostics();
    expect_all_ended(openvpn);
}

// ---- SAML sign-in in a real browser ----------------------------------------------------------

// The controller's sign-in page on loopback: after "signing in" it posts the
// triple percent-encoded result to the client's callback listener and
// reports the listener's answer back to this server. Each load of the page
// takes the next of the given texts; an empty one posts nothing.
class ControllerPage {
  public:
    static constexpr int PORT = 18080;
    explicit ControllerPage(std::vector<std::string> payloads) : payloads_(std::move(payloads)) {
        server_.Get("/flask/saml/login", [this](const httplib::Request&, httplib::Response& res) {
            std::string payload;
            {
                std::lock_guard lock(mutex_);
                if (loads_ < payloads_.size())
                    payload = payloads_[loads_];
                ++loads_;
            }
            note("login");
            res.set_content(page(payload), "text/html");
        });
        server_.Get("/flask/saml/done",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        note("done " + req.get_param_value("reply") + req.get_param_value("error"));
                        res.set_content("", "text/plain");
                    });
        if (!server_.bind_to_port(TCP_IP, PORT))
            throw std::runtime_error("the controller page cannot bind its port");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~ControllerPage() {
        server_.stop();
        thread_.join();
    }
    static std::string url() {
        return "http://127.0.0.1:" + std::to_string(PORT) + "/flask/saml/login";
    }
    std::string events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    void note(const std::string& e) {
        std::lock_guard lock(mutex_);
        events_ += e + "\n";
    }
    static std::string page(const std::string& payload) {
        if (payload.empty())
            return "<!doctype html><html><body>Signing in...</body></html>\n";
        nlohmann::json text = payload;
        return "<!doctype html><html><body><script>\n"
               "const payload = " +
               text.dump() +
               ";\n"
               "const path = encodeURIComponent(encodeURIComponent(encodeURIComponent(payload)));\n"
               "fetch('http://127.0.0.1:" +
               std::to_string(DEF_HTTP_PORT) +
               "/' + path, {method: 'POST', body: '',\n"
               "    headers: {'Content-Type': 'text/plain'}})\n"
               "  .then(r => r.text())\n"
               "  .then(t => fetch('/flask/saml/done?reply=' + encodeURIComponent(t)))\n"
               "  .catch(e => fetch('/flask/saml/done?error=' + encodeURIComponent(String(e))));\n"
               "</script></body></html>\n";
    }

    std::vector<std::string> payloads_;
    std::size_t loads_ = 0;
    httplib::Server server_;
    std::thread thread_;
    std::mutex mutex_;
    std::string events_;
};

// The desktop's URL opener (xdg-open) reaches the browser through BROWSER:
// a wrapper that notes its process and runs Debian's chromium headless on a
// fresh profile each time. No desktop is detected (no display, no session
// bus), so xdg-open takes BROWSER. Every browser started through it is
// stopped when this is dropped.
class HeadlessBrowser {
  public:
    explicit HeadlessBrowser(const std::string& dir)
        : pid_file_(dir + "/browser.pids"),
          wrapper_(dir + "/browser.sh"),
          browser_env_("BROWSER", wrapper_) {
        fs::create_directories(dir);
        write_file(wrapper_, "#!/bin/sh\necho $$ >> '" + pid_file_ +
                                 "'\n"
                                 "profile=$(/usr/bin/mktemp -d '" +
                                 dir +
                                 "/profile.XXXXXX') || exit 1\n"
                                 "exec /usr/bin/chromium --headless --no-sandbox --disable-gpu "
                                 "--disable-quic --no-first-run --disable-background-networking "
                                 "--disable-component-update --disable-sync "
                                 "--user-data-dir=\"$profile\" \"$1\" >> '" +
                                 dir + "/browser.log' 2>&1\n");
        ::chmod(wrapper_.c_str(), 0700);
    }
    ~HeadlessBrowser() {
        std::vector<pid_t> pids;
        std::istringstream in(read_file(pid_file_));
        for (pid_t pid = 0; in >> pid;) {
            if (pid > 0)
                pids.push_back(pid);
        }
        const auto all_gone = [&] {
            for (const pid_t pid : pids) {
                if (process_alive(pid))
                    return false;
            }
            return true;
        };
        for (const pid_t pid : pids)
            ::kill(pid, SIGTERM);
        if (!wait_until(all_gone, std::chrono::seconds(10))) {
            for (const pid_t pid : pids)
                ::kill(pid, SIGKILL);
        }
        wait_until(all_gone, std::chrono::seconds(10));
    }
    static bool available() { return ::access("/usr/bin/chromium", X_OK) == 0; }

  private:
    std::string pid_file_;
    std::string wrapper_;
    ScopedEnv browser_env_;
    ScopedEnv no_display_{"DISPLAY", std::nullopt};
    ScopedEnv no_wayland_{"WAYLAND_DISPLAY", std::nullopt};
    ScopedEnv no_desktop_{"XDG_CURRENT_DESKTOP", std::nullopt};
    ScopedEnv no_session_{"DESKTOP_SESSION", std::nullopt};
    ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
};

std::string saml_payload(const std::string& token) {
    return std::string(R"({"Email": ")") + SAML_EMAIL + R"(", "Token": ")" + token +
           R"(", "Profile": ")" + SAML_PROFILE_ATTR + R"("})";
}

TEST_F(WidgetsEndToEnd, SamlSignInThroughTheBrowserConnectsWithEmailAndTokenPlusProfile) {
    if (!HeadlessBrowser::available())
        GTEST_SKIP() << "needs Debian's chromium (/usr/bin/chromium)";
    ControllerPage controller({saml_payload(SAML_TOKEN)});
    HeadlessBrowser browser(world().work + "/browser");
    write_file(world().work + "/pki/sign-in-1195.txt", "");
    add_profile("saml", world().profile(CHECKING_PORT, "auth-user-pass\n#KestrovaController " +
                                                           ControllerPage::url() + "\n"));

    click("saml");
    EXPECT_TRUE(process_until([&] { return caption("saml") == "Disconnect"; }));
    ASSERT_TRUE(wait_connected("saml")) << controller.events() << world().diagnostics();
    EXPECT_EQ(controller.events().rfind("login\n", 0), 0u) << controller.events();
    EXPECT_TRUE(process_until([&] {
        return controller.events().find(std::string("done ") + RESPONSE_TEXT) != std::string::npos;
    })) << controller.events();
    EXPECT_EQ(world().checking().decisions(), std::string("accepted ") + SAML_EMAIL + "\n");
    const pid_t openvpn = connection().GetUnipid();
    EXPECT_TRUE(ping_once(world().checking().tunnel_address()));
    // Neither the token nor the payload reached the client's log.
    EXPECT_EQ(read_file(ui_env().log).find(SAML_TOKEN), std::string::npos);

    click("saml");
    ASSERT_TRUE(wait_idle("saml")) << world().diagnostics();
    expect_all_ended(openvpn);
}

// ---- quitting --------------------------------------------------------------------------------

// Runs in the death-test child, on the parent's service: connects through
// the button, notes OpenVPN's process, and quits from the window.
void connect_then_quit(MainWindow& window, BtnOnList& button, const std::string& pid_file) {
    QTest::mouseClick(button.button(), Qt::LeftButton);
    const bool up = process_until(
        [&] { return window.list_connection_profiles()->stat_text->text() == STATUS_CONNECTED; },
        CONNECT_DEADLINE);
    if (!up)
        std::_Exit(3);
    write_file(pid_file, std::to_string(window.connection().GetUnipid()));
    window.quit();
}

TEST_F(WidgetsEndToEnd, QuittingWhileConnectedStopsOpenVpn) {
    const std::string pid_file = world().work + "/quit-openvpn.pid";
    ScopedEnv parent_work(PARENT_WORK_ENV, world().work);
    add_profile("open", world().profile(OPEN_PORT, ""));
    EXPECT_EXIT(connect_then_quit(*window, *button("open"), pid_file), ::testing::ExitedWithCode(0),
                "");
    const pid_t openvpn = static_cast<pid_t>(std::atoi(read_file(pid_file).c_str()));
    ASSERT_GT(openvpn, 0) << world().diagnostics();
    expect_all_ended(openvpn);
    // Stopped through the service (a signal OpenVPN handles), not killed.
    const std::string openvpn_log = read_file(get_openvpn_log_name());
    EXPECT_NE(openvpn_log.find("SIGTERM"), std::string::npos) << openvpn_log;
    EXPECT_NE(openvpn_log.find("process exiting"), std::string::npos) << openvpn_log;
}

// ---- bad input ---------------------------------------------------------------------------------

TEST_F(WidgetsEndToEnd, ServerDownStaysConnectingUntilTheUserDisconnects) {
    add_profile("dead", world().profile(DEAD_PORT, ""));
    click("dead");
    ASSERT_TRUE(process_until([&] { return connection().GetUnipid() > 0; }, CONNECT_DEADLINE))
        << world().diagnostics();
    const pid_t openvpn = connection().GetUnipid();
    // OpenVPN is trying: its log reaches the connection log window, and
    // the attempt is still "connecting".
    ASSERT_TRUE(process_until(
        [&] {
            return window->popup_log_win()->log_output->toPlainText().contains(
                QString::fromStdString(server_address() + ":" + std::to_string(DEAD_PORT)));
        },
        CONNECT_DEADLINE))
        << world().diagnostics();
    EXPECT_EQ(status(), STATUS_CONNECTING);
    EXPECT_EQ(caption("dead"), "Disconnect");
    EXPECT_TRUE(process_alive(openvpn));

    click("dead");
    ASSERT_TRUE(wait_idle("dead")) << world().diagnostics();
    expect_all_ended(openvpn);
}

TEST_F(WidgetsEndToEnd, ProfileFileDeletedBetweenAddAndConnect) {
    const std::string file = add_profile("gone", world().profile(OPEN_PORT, ""));
    fs::remove(file);
    click("gone");
    EXPECT_TRUE(process_until([&] {
        return box_shown(
            "Error",
            QString(PROFILE_FILE_MISSING_MESSAGE).replace("{}", QString::fromStdString(file)));
    })) << boxes_text();
    EXPECT_EQ(status(), STATUS_DISCONNECT);
    EXPECT_EQ(caption("gone"), "Connect");
    EXPECT_TRUE(button("gone")->button()->isEnabled());
    EXPECT_EQ(window->current_status_image(), DISCICO);
    EXPECT_EQ(connection().GetState(), 0);
    EXPECT_EQ(connection().GetUnipid(), 0);
    EXPECT_TRUE(openvpn_processes_here().empty());
}

// A sign-in page that posts garbage, then one with a wrong token, then one
// that posts nothing until the (shortened) sign-in time-out.
TEST_F(WidgetsEndToEnd, SamlPageWithGarbageThenAWrongTokenThenNothingUntilTheTimeOut) {
    if (!HeadlessBrowser::available())
        GTEST_SKIP() << "needs Debian's chromium (/usr/bin/chromium)";
    ControllerPage controller({"this is not a sign-in", saml_payload("tok-wrong"), ""});
    HeadlessBrowser browser(world().work + "/browser-bad");
    write_file(world().work + "/pki/sign-in-1195.txt", "");
    add_profile("saml", world().profile(CHECKING_PORT, "auth-user-pass\n#KestrovaController " +
                                                           ControllerPage::url() + "\n"));
    // Idle again with this status: Connect offered and enabled, the disconnected image.
    auto idle_showing = [&](const char* expected) {
        return process_until(
            [&] {
                return status() == expected && caption("saml") == "Connect" &&
                       button("saml")->button()->isEnabled() &&
                       window->current_status_image() == DISCICO;
            },
            CONNECT_DEADLINE);
    };

    // Garbage: the payload cannot be read; idle, no OpenVPN started.
    click("saml");
    ASSERT_TRUE(idle_showing(STATUS_PARSE_FAILED)) << controller.events() << world().diagnostics();
    EXPECT_EQ(connection().GetState(), 0);
    EXPECT_EQ(connection().GetUnipid(), 0);
    EXPECT_TRUE(openvpn_processes_here().empty());
    EXPECT_EQ(world().checking().decisions(), "");

    // A wrong token: the server refuses it; one retry question, idle again.
    click("saml");
    ASSERT_TRUE(
        process_until([&] { return world().checking().decisions() != ""; }, CONNECT_DEADLINE))
        << controller.events() << world().diagnostics();
    EXPECT_EQ(world().checking().decisions(), std::string("refused ") + SAML_EMAIL + "\n");
    ASSERT_TRUE(wait_idle("saml")) << world().diagnostics();
    EXPECT_TRUE(process_until([] {
        int n = 0;
        for (const auto& r : boxes())
            n += r.text == AUTH_FAILED_QUESTION ? 1 : 0;
        return n == 1;
    })) << boxes_text();
    expect_all_ended(0);

    // Nothing: the wait times out (shortened only now, so that the browser's
    // start never races it above).
    auto timing = connection().timing();
    timing.saml_timeout = 3;
    connection().set_timing(timing);
    click("saml");
    ASSERT_TRUE(process_until([&] { return status() == STATUS_WAITING_FOR_CONTROLLER; }))
        << world().diagnostics();
    ASSERT_TRUE(idle_showing(STATUS_TIMED_OUT)) << controller.events() << world().diagnostics();
    EXPECT_EQ(connection().GetState(), 0);
    EXPECT_EQ(connection().GetUnipid(), 0);
    // The browser did open the page the third time (perhaps only after the time-out).
    const std::string expected_events =
        "login\ndone KestrovaZEDU-OK\nlogin\ndone KestrovaZEDU-OK\nlogin\n";
    EXPECT_TRUE(process_until([&] { return controller.events() == expected_events; }))
        << controller.events();
    EXPECT_TRUE(openvpn_processes_here().empty());
}

// ---- a laptop's day: sleep and wake, a changed network, the tunnel's figures -----------------

// The same window and road, with the computer's sleep told by a logind
// stand-in on a system bus of the case's own, and the network changed with
// `ip` in the case's namespaces.
class LaptopEndToEnd : public WidgetsEndToEnd {
  protected:
    static bool ip(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/sbin/ip"};
        if (::access(argv[0].c_str(), X_OK) != 0)
            argv[0] = "/sbin/ip";
        argv.insert(argv.end(), args.begin(), args.end());
        const auto [rc, out] = run_program(argv, true);
        EXPECT_EQ(rc, 0) << out;
        return rc == 0;
    }
    std::string tray_icon() { return window->current_tray_icon().toStdString(); }
    // The tray menu's status entry and Disconnect entry, as the menu shows them.
    std::vector<std::string> tray() {
        std::vector<std::string> texts;
        for (QAction* a : window->menu_tray()->actions()) {
            if (!a->isSeparator())
                texts.push_back(a->text().toStdString());
        }
        return texts;
    }
    bool tray_has(const std::string& text) {
        const auto t = tray();
        return std::find(t.begin(), t.end(), text) != t.end();
    }
};

TEST_F(LaptopEndToEnd, SleepStopsTheTunnelBeforeTheComputerSleepsAndTheWakeConnectsItAgain) {
    PrivateSystemBus bus;
    if (!bus.ok())
        GTEST_SKIP() << bus.problem();
    LogindStandIn logind(bus.address());
    ASSERT_TRUE(logind.ok());
    SleepWatch watch(connection());
    watch.start();
    ASSERT_TRUE(process_until([&] { return watch.holds_lock() && logind.locks_held() == 1; }))
        << world().diagnostics();

    add_profile("open", world().profile(OPEN_PORT, ""));
    const pid_t first = connect_open("open");
    ASSERT_GT(first, 0);
    EXPECT_EQ(tray_icon(), SYSTRAYCONNICO);
    EXPECT_TRUE(tray_has("Status:Connected")) << ::testing::PrintToString(tray());
    EXPECT_TRUE(tray_has("Disconnect open")) << ::testing::PrintToString(tray());

    // The computer is about to sleep: the stop goes through the service, and
    // the window no longer shows the tunnel up.
    std::vector<std::string> statuses;
    QObject::connect(&connection(), &Connection::statusChanged, window.get(),
                     [&](const QString& s) { statuses.push_back(s.toStdString()); });
    logind.prepare_for_sleep(true);
    ASSERT_TRUE(process_until([&] { return status() == STATUS_TRYING_TO_DISCONNECT; }))
        << world().diagnostics();
    EXPECT_NE(tray_icon(), SYSTRAYCONNICO);
    EXPECT_FALSE(tray_has("Status:Connected"));
    // The sleep goes on only once OpenVPN has ended.
    ASSERT_TRUE(process_until([&] { return logind.locks_held() == 0; }, EXIT_DEADLINE))
        << world().diagnostics();
    EXPECT_FALSE(process_alive(first));
    EXPECT_TRUE(openvpn_processes_here().empty());
    EXPECT_EQ(status(), STATUS_DISCONNECTED);
    EXPECT_EQ(caption("open"), "Connect");
    EXPECT_EQ(tray_icon(), SYSTRAYICON);
    EXPECT_TRUE(tray_has("Status: Disconnected")) << ::testing::PrintToString(tray());
    // Stopped as a Disconnect stops it: the service's signal, OpenVPN's own exit.
    EXPECT_NE(read_file(get_openvpn_log_name()).find("process exiting"), std::string::npos)
        << read_file(get_openvpn_log_name());

    // The wake: the same profile again, up on a new OpenVPN.
    logind.prepare_for_sleep(false);
    ASSERT_TRUE(process_until(
        [&] { return connection().GetUnipid() > 0 && connection().GetUnipid() != first; },
        CONNECT_DEADLINE))
        << world().diagnostics();
    ASSERT_TRUE(wait_connected("open")) << world().diagnostics();
    const pid_t second = connection().GetUnipid();
    EXPECT_TRUE(ping_once(world().open().tunnel_address()));
    EXPECT_EQ(tray_icon(), SYSTRAYCONNICO);
    EXPECT_TRUE(tray_has("Status:Connected"));
    EXPECT_TRUE(process_until([&] { return logind.locks_held() == 1; }));
    // From the sleep to the new tunnel, "Connected" only at its end.
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), STATUS_CONNECTED);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), STATUS_CONNECTED), 1)
        << ::testing::PrintToString(statuses);
    EXPECT_TRUE(boxes().empty()) << boxes_text();

    click("open");
    ASSERT_TRUE(wait_idle("open")) << world().diagnostics();
    expect_all_ended(second);
}

TEST_F(LaptopEndToEnd, ADefaultRouteChangeRestartsTheTunnelAndAFlapRestartsNothing) {
    // The client's host has a default route over its link to the server's,
    // and a second link to it: the other network a laptop moves to.
    const std::string ns = server_netns();
    ASSERT_TRUE(ip({"route", "add", "default", "via", "10.99.0.1", "dev", "ksvc0"}));
    ASSERT_TRUE(ip({"link", "add", "ksvc1", "type", "veth", "peer", "name", "ksvs1", "netns", ns}));
    ASSERT_TRUE(ip({"addr", "add", "10.98.0.2/24", "dev", "ksvc1"}));
    ASSERT_TRUE(ip({"link", "set", "ksvc1", "up"}));
    ASSERT_TRUE(ip({"netns", "exec", ns, "ip", "addr", "add", "10.98.0.1/24", "dev", "ksvs1"}));
    ASSERT_TRUE(ip({"netns", "exec", ns, "ip", "link", "set", "ksvs1", "up"}));

    RouteWatch watch;
    QObject::connect(&watch, &RouteWatch::changed, window.get(), [this](const QString& what) {
        connection().network_changed(what.toStdString());
    });
    ASSERT_TRUE(watch.start());
    ASSERT_TRUE(process_until([&] { return watch.passes() >= 1 && !watch.settling(); }));
    ASSERT_EQ(watch.network().describe(), "via 10.99.0.1 dev ksvc0 src 10.99.0.2");

    add_profile("open", world().profile(OPEN_PORT, ""));
    const pid_t first = connect_open("open");
    ASSERT_GT(first, 0);
    // OpenVPN's own routes and device are no change of the network.
    ASSERT_TRUE(process_until([&] { return !watch.settling(); }, std::chrono::seconds(30)));

    // A flap: the route down and back on the same gateway.
    int passes = watch.passes();
    ASSERT_TRUE(ip({"route", "del", "default"}));
    ASSERT_TRUE(ip({"route", "add", "default", "via", "10.99.0.1", "dev", "ksvc0"}));
    ASSERT_TRUE(process_until([&] { return watch.passes() > passes && !watch.settling(); },
                              std::chrono::seconds(30)));
    EXPECT_EQ(connection().GetUnipid(), first);
    EXPECT_EQ(status(), STATUS_CONNECTED);
    EXPECT_EQ(tray_icon(), SYSTRAYCONNICO);

    // The other network: the tunnel starts again at once, not at OpenVPN's ping time-out.
    std::vector<std::string> statuses;
    QObject::connect(&connection(), &Connection::statusChanged, window.get(),
                     [&](const QString& s) { statuses.push_back(s.toStdString()); });
    ASSERT_TRUE(ip({"route", "replace", "default", "via", "10.98.0.1", "dev", "ksvc1"}));
    ASSERT_TRUE(process_until(
        [&] { return connection().GetUnipid() > 0 && connection().GetUnipid() != first; },
        CONNECT_DEADLINE))
        << world().diagnostics();
    ASSERT_TRUE(wait_connected("open")) << world().diagnostics();
    const pid_t second = connection().GetUnipid();
    EXPECT_FALSE(process_alive(first));
    EXPECT_TRUE(ping_once(world().open().tunnel_address()));
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front(), STATUS_TRYING_TO_DISCONNECT);
    EXPECT_EQ(statuses.back(), STATUS_CONNECTED);
    EXPECT_NE(case_log().find("The network changed (via 10.99.0.1 dev ksvc0 src 10.99.0.2 -> via "
                              "10.98.0.1 dev ksvc1 src 10.98.0.2): restarting the VPN connection"),
              std::string::npos)
        << case_log();
    EXPECT_EQ(tray_icon(), SYSTRAYCONNICO);

    click("open");
    ASSERT_TRUE(wait_idle("open")) << world().diagnostics();
    expect_all_ended(second);
}

TEST_F(LaptopEndToEnd, TheWindowAndTheTooltipCountTheBytesAPingSent) {
    add_profile("open", world().profile(OPEN_PORT, ""));
    const pid_t openvpn = connect_open("open");
    ASSERT_GT(openvpn, 0);
    // The device OpenVPN's log named, read as any user may.
    const std::string device = connection().tunnel_device();
    ASSERT_TRUE(is_device_name(device)) << device;
    EXPECT_NE(read_file(get_openvpn_log_name()).find(" device " + device + " opened"),
              std::string::npos);
    const auto before = read_tunnel_counters(device);
    ASSERT_TRUE(before.has_value());

    // Five echoes of 100 bytes: each a packet of 128 bytes each way.
    constexpr int COUNT = 5;
    constexpr std::uint64_t PACKET = 100 + 8 + 20;
    const auto [rc, out] =
        run_program({"/usr/bin/ping", "-n", "-q", "-c", std::to_string(COUNT), "-i", "0.2", "-s",
                     "100", "-W", "2", world().open().tunnel_address()},
                    true);
    ASSERT_EQ(rc, 0) << out;
    const auto after = read_tunnel_counters(device);
    ASSERT_TRUE(after.has_value());
    const std::uint64_t sent = after->sent - before->sent;
    const std::uint64_t received = after->received - before->received;
    EXPECT_GE(sent, COUNT * PACKET);
    EXPECT_GE(received, COUNT * PACKET);
    // Nothing else of size goes through the tunnel meanwhile.
    EXPECT_LE(sent, COUNT * PACKET + 2048);
    EXPECT_LE(received, COUNT * PACKET + 2048);

    // The window shows those figures within its next refresh, the tooltip too.
    ASSERT_TRUE(window->stats_refreshing());
    const auto shown = [&] {
        const auto now = read_tunnel_counters(device);
        if (!now)
            return false;
        const QString sent_text = QString::fromStdString("Sent " + format_bytes(now->sent));
        const QString received_text =
            QString::fromStdString("Received " + format_bytes(now->received));
        const QString tip = window->system_tray()->toolTip();
        return window->tunnel_line()->text().contains(sent_text) &&
               window->tunnel_line()->text().contains(received_text) &&
               tip.contains(QString::fromStdString("Sent " + format_bytes(now->sent))) &&
               tip.contains(QString::fromStdString("received " + format_bytes(now->received)));
    };
    ASSERT_TRUE(process_until(shown, std::chrono::seconds(10)))
        << window->tunnel_line()->text().toStdString() << "\n"
        << window->system_tray()->toolTip().toStdString();
    EXPECT_TRUE(window->tunnel_line()->text().startsWith("Connected since "));
    EXPECT_TRUE(window->system_tray()->toolTip().contains("Connected to open since "));

    click("open");
    ASSERT_TRUE(wait_idle("open")) << world().diagnostics();
    expect_all_ended(openvpn);
    EXPECT_EQ(window->tunnel_line()->text(), "");
}

}  // namespace
}  // namespace ksv
