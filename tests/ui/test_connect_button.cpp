// The Connect button and its events over a recording command service:
// connect, the credentials dialog, disconnect, the stop timer, reconnect,
// removed buttons and every refusal's message.
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <thread>

#include "controller/events.h"
#include "controller/platform_hooks.h"
#include "platform/platform.h"
#include "service/base_tasks.h"
#include "service/host_system.h"
#include "service/vpn_profile_checker.h"
#include "service/win_network_settings.h"
#include "support/fake_host_system.h"
#include "ui/dialogs.h"
#include "ui/errorwindow.h"
#include "ui/ui_constants.h"
#include "ui_test_env.h"

namespace fs = std::filesystem;

namespace ksv {
namespace {

using namespace test;

class ConnectButton : public WindowTest {
  protected:
    void TearDown() override {
        BtnOnList::set_timer_interval_for_tests(std::chrono::milliseconds(0));
        set_browser_opener(nullptr);
        servervpn_testing::set_timing({});
        WindowTest::TearDown();
    }
    // Answers the credentials dialog once it is up.
    void answer_credentials(std::function<void(UserNamePwdInputDialog*)> answer) {
        QTimer::singleShot(0, [this, answer] {
            auto* dialog = qobject_cast<UserNamePwdInputDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(window->pwd_dlg(), dialog);
            EXPECT_EQ(dialog->windowTitle(), "Credential");
            answer(dialog);
        });
    }
    RecordingService service;
};

TEST_F(ConnectButton, ConnectWithoutAuthenticationStartsTheServiceTask) {
    const std::string path = add_profile("work");
    button("work")->on_clicked();
    ASSERT_EQ(service.count("connect_openvpn"), 1);
    const auto args = service.sent().front().second;
    EXPECT_EQ(args[0], read_file(path));
    EXPECT_TRUE(args[1].is_null());
    EXPECT_EQ(args[2], true);
    EXPECT_EQ(GetState(), 1);
    EXPECT_EQ(caption("work"), "Disconnect");
    EXPECT_TRUE(button("work")->button()->isEnabled());
    EXPECT_EQ(list().get_btn_status(), STATUS_CONNECTING);
    EXPECT_EQ(list().connected_profile, "work");
    EXPECT_TRUE(window->tray_icon_timer().is_running());
    EXPECT_NE(tray_action("trayDisconnect"), nullptr);
    EXPECT_NE(log_text().find("Start a new VPN Connection from UI. TimeZone: " +
                              local_utc_offset().toStdString()),
              std::string::npos);
}

TEST_F(ConnectButton, RefusedByTheServiceShowsTheErrorAndReturnsToIdle) {
    service.refuse_connects();
    add_profile("work");
    button("work")->on_clicked();
    EXPECT_EQ(GetState(), 0);
    EXPECT_EQ(caption("work"), "Connect");
    EXPECT_TRUE(process_until([&] { return window->non_closing_error_window()->isVisible(); }));
    EXPECT_EQ(list().get_btn_status(), STATUS_DISCONNECTED);
    EXPECT_FALSE(
        window->tray_icon_timer().is_running());  // the Disconnected status stops the blink
}

TEST_F(ConnectButton, CredentialsOkHandsOverNameNewlinePassword) {
    add_profile("ldap", PASSWORD_PROFILE);
    answer_credentials([](UserNamePwdInputDialog* d) {
        d->t_edit_user_name->setText("j\xC3\xBCrgen");
        d->t_edit_pwd->setText("p@ss 123456");
        d->btn_ok->click();
    });
    button("ldap")->on_clicked();
    ASSERT_EQ(service.count("connect_openvpn"), 1) << boxes_text();
    EXPECT_EQ(service.sent().front().second[1], "j\xC3\xBCrgen\np@ss 123456");
    EXPECT_EQ(window->pwd_dlg(), nullptr);
    EXPECT_EQ(caption("ldap"), "Disconnect");
    EXPECT_EQ(log_text().find("p@ss"), std::string::npos);
}

TEST_F(ConnectButton, EmptyCredentialsArePassedOnAsTyped) {
    add_profile("ldap", PASSWORD_PROFILE);
    answer_credentials([](UserNamePwdInputDialog* d) { d->btn_ok->click(); });
    button("ldap")->on_clicked();
    ASSERT_EQ(service.count("connect_openvpn"), 1);
    EXPECT_EQ(service.sent().front().second[1], "\n");
}

TEST_F(ConnectButton, CancelEscapeAndFrameCloseAllEndTheAttempt) {
    add_profile("ldap", PASSWORD_PROFILE);
    const std::vector<std::pair<const char*, std::function<void(UserNamePwdInputDialog*)>>> ways = {
        {"Cancel", [](UserNamePwdInputDialog* d) { d->btn_cancel->click(); }},
        {"Escape", [](UserNamePwdInputDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }},
        {"frame close", [](UserNamePwdInputDialog* d) { d->close(); }},
    };
    for (const auto& [name, how] : ways) {
        SCOPED_TRACE(name);
        answer_credentials(how);
        button("ldap")->on_clicked();
        EXPECT_EQ(service.count("connect_openvpn"), 0);
        EXPECT_EQ(GetState(), 0);
        EXPECT_EQ(list().get_btn_status(), STATUS_DISCONNECTED);
        EXPECT_EQ(caption("ldap"), "Connect");
        EXPECT_TRUE(button("ldap")->button()->isEnabled());
        EXPECT_FALSE(list().is_vpn_connected());
    }
}

TEST_F(ConnectButton, PasswordLabelShowsTheHint) {
    add_profile("ldap", PASSWORD_PROFILE);
    answer_credentials([](UserNamePwdInputDialog* d) {
        QTest::mouseClick(d->t_label_pwd, Qt::LeftButton);
        d->btn_cancel->click();
    });
    button("ldap")->on_clicked();
    EXPECT_TRUE(box_shown("Information", PASSWORD_HINT));
}

TEST_F(ConnectButton, DisconnectClickDisablesArmsTheStopTimerAndTheExitCallbackReleases) {
    add_profile("work");
    button("work")->on_clicked();
    button("work")->button()->click();
    EXPECT_EQ(service.count("disconnect_openvpn"), 1);
    EXPECT_FALSE(button("work")->button()->isEnabled());
    EXPECT_TRUE(button("work")->timer_pending());
    EXPECT_EQ(caption("work"), "Connect");
    EXPECT_EQ(GetState(), 0);
    std::thread([] { DisconnectCallback(4242); }).join();
    ASSERT_TRUE(process_until([&] { return button("work")->button()->isEnabled(); }));
    EXPECT_FALSE(button("work")->timer_pending());
    EXPECT_EQ(list().get_btn_status(), STATUS_DISCONNECTED);
}

TEST_F(ConnectButton, StopTimerExpiryReleasesTheButtonAndForceKills) {
    BtnOnList::set_timer_interval_for_tests(std::chrono::milliseconds(50));
    add_profile("work");
    button("work")->on_clicked();
    button("work")->button()->click();
    ASSERT_TRUE(process_until([&] { return service.count("force_killall_openvpn") == 1; }));
    EXPECT_TRUE(button("work")->button()->isEnabled());
    EXPECT_FALSE(button("work")->timer_pending());
    EXPECT_TRUE(box_shown("Info", SLOW_DISCONNECT_MESSAGE));
}

TEST_F(ConnectButton, TrayDisconnectArmsTheStopTimerToo) {
    BtnOnList::set_timer_interval_for_tests(std::chrono::milliseconds(50));
    add_profile("work");
    button("work")->on_clicked();
    tray_action("trayDisconnect")->trigger();
    EXPECT_FALSE(button("work")->button()->isEnabled());
    EXPECT_TRUE(button("work")->timer_pending());
    // Nobody answers: the timer still hands the button back.
    ASSERT_TRUE(process_until([&] { return button("work")->button()->isEnabled(); }));
    EXPECT_EQ(service.count("force_killall_openvpn"), 1);
}

TEST_F(ConnectButton, ARefusedClickLeavesThePendingStopTimerRunning) {
    add_profile("work");
    button("work")->on_clicked();
    button("work")->button()->click();  // disconnect: disabled, timer pending
    ASSERT_TRUE(button("work")->timer_pending());
    // The tray lists the profile again (label "Connect"); its click is refused.
    tray_action("trayProfile", "work")->trigger();
    EXPECT_TRUE(box_shown("Error", list().existing_connection_message())) << boxes_text();
    EXPECT_TRUE(button("work")->timer_pending());
    EXPECT_FALSE(button("work")->button()->isEnabled());
}

TEST_F(ConnectButton, ReconnectRunsNoChecksAndConnectsAgain) {
    add_profile("work");
    button("work")->on_clicked();
    SetState(0);
    window->SetStatus(STATUS_DISCONNECTED);
    MessageBox::clearShown();
    button("work")->reconnect();
    EXPECT_EQ(service.count("connect_openvpn"), 2);
    EXPECT_TRUE(boxes().empty());
    EXPECT_EQ(caption("work"), "Disconnect");
}

TEST_F(ConnectButton, HandlersOfARemovedButtonSkipItsWidgetsAndCarryOutTheRest) {
    add_profile("A");
    button("A")->on_clicked();
    button("A")->button()->click();
    std::thread([] { DisconnectCallback(4242); }).join();
    ASSERT_TRUE(process_until([&] { return button("A")->button()->isEnabled(); }));
    add_profile("B");  // the list is rebuilt: A's button is destroyed
    EXPECT_EQ(list().findChildren<BtnOnList*>().size(), 2);
    // What the exit routine's Disconnect does must not reach the old button.
    window->ChangeButnEnable(false);
    window->ChangeLabel("Connect");
    Disconnect();
    EXPECT_NE(
        log_text().find("Failed to setEnable(False) due to the Connect button has been removed"),
        std::string::npos);
    EXPECT_TRUE(list().current_connect_button_enabled);
    EXPECT_EQ(caption("A"), "Connect");
    // The registered disconnect still reaches the controller through the event object.
    window->handlers().disconnect_vpn();
    EXPECT_EQ(list().get_btn_status(), STATUS_DISCONNECTED);
    // And a reconnect connects the old profile again.
    SetState(0);
    window->handlers().reconnect_vpn();
    EXPECT_EQ(service.count("connect_openvpn"), 2);
}

TEST_F(ConnectButton, MissingProfileFileIsReportedAndTheButtonReleased) {
    const std::string path = add_profile("gone");
    fs::remove(path);
    button("gone")->on_clicked();
    const QString message = QString::fromStdString(
        "The VPN connection failed becausethe VPN profile file " + path +
        " is not found. Please delete this VPN profile and add it again, or edit this profile to "
        "the right *.ovpn file.");
    EXPECT_TRUE(box_shown("Error", message)) << boxes_text();
    EXPECT_EQ(list().get_btn_status(), STATUS_DISCONNECT);
    EXPECT_TRUE(button("gone")->button()->isEnabled());
    EXPECT_EQ(window->current_status_image(), DISCICO);
    EXPECT_EQ(GetState(), 0);
    EXPECT_EQ(service.count("connect_openvpn"), 0);
}

TEST_F(ConnectButton, UnsupportedParametersAreListedAndNothingConnects) {
    const std::string path =
        add_profile("risky", std::string(PLAIN_PROFILE) + "script-security 2\nup /bin/sh\n");
    const auto screening = get_unsupported_params(path);
    ASSERT_TRUE(screening.first);
    button("risky")->on_clicked();
    const QString message = QString::fromStdString(
        "The VPN profile " + path + " has these unsecured parameters below:\n\n" +
        screening.second +
        "\nPlease download and reload the VPN profile file again, or remove these parameters from "
        "the VPN profile file.");
    EXPECT_TRUE(box_shown("Error", message)) << boxes_text();
    EXPECT_EQ(service.count("connect_openvpn"), 0);
    EXPECT_EQ(caption("risky"), "Connect");
    EXPECT_FALSE(window->handlers().set_btn_status);  // nothing was registered
}

TEST_F(ConnectButton, UnreadableOrNonUtf8ProfilesShowTheirErrorAndStop) {
    const std::string folder = ui_env().files + "/folder.ovpn";
    fs::create_directories(folder);
    add_profile_path("folder", folder);
    const std::string latin1 = write_profile("latin1.ovpn", "client\n# caf\xE9\nnobind\n");
    add_profile_path("latin1", latin1);
    button("folder")->on_clicked();
    EXPECT_TRUE(box_shown(
        "Error", QString::fromStdString("The VPN profile file " + folder +
                                        " cannot be read. Please check that the file can be "
                                        "opened, or edit this profile to the right *.ovpn file.")))
        << boxes_text();
    button("latin1")->on_clicked();
    EXPECT_TRUE(box_shown(
        "Error", QString::fromStdString("The VPN profile file " + latin1 +
                                        " is not a UTF-8 text file. Please download and reload "
                                        "the VPN profile file again.")))
        << boxes_text();
    EXPECT_EQ(service.count("connect_openvpn"), 0);
    EXPECT_EQ(GetState(), 0);
}

TEST_F(ConnectButton, AFailureInsideTheEventsResetsAndShowsTheError) {
    // The events alone, with a notice box that fails: the attempt must not
    // stay at "connecting".
    const std::string path =
        write_profile("notice.ovpn", std::string(PLAIN_PROFILE) + "#KsvSysUse \"Notice\"\n");
    std::vector<QString> failures;
    ConnectButtonCallbacks callbacks;
    callbacks.show_system_use_notice = [](const QString&) {
        throw std::runtime_error("the notice could not be shown");
    };
    callbacks.connect_failed = [&](const QString& message) { failures.push_back(message); };
    ConnectButtonEvents events("notice", callbacks);
    emit events.connect_vpn(QString::fromStdString(path), "notice");
    EXPECT_EQ(GetState(), 0);
    EXPECT_EQ(failures, std::vector<QString>{"The VPN connection could not be started: the notice "
                                             "could not be shown"});
    EXPECT_EQ(service.count("connect_openvpn"), 0);

    // Through a button, the same reset as for a missing file follows.
    add_profile("sso", std::string(PASSWORD_PROFILE) + "#KestrovaController ftp://x/\n");
    button("sso")->on_clicked();
    EXPECT_EQ(GetState(), 0);
    EXPECT_EQ(list().get_btn_status(), STATUS_DISCONNECT);
    EXPECT_TRUE(button("sso")->button()->isEnabled());
    EXPECT_EQ(window->current_status_image(), DISCICO);
}

TEST_F(ConnectButton, SystemUseNoticeComesFirstUnlessHidden) {
    add_profile("notice", std::string(PLAIN_PROFILE) + "#KsvSysUse \"Authorised use only.\"\n");
    button("notice")->on_clicked();
    EXPECT_TRUE(box_shown("Info", "Authorised use only."));
    EXPECT_EQ(service.count("connect_openvpn"), 1);
    button("notice")->button()->click();
    std::thread([] { DisconnectCallback(4242); }).join();
    ASSERT_TRUE(process_until([&] { return button("notice")->button()->isEnabled(); }));
    CFG_MGR().set_configuration("hide_sys_use_notif", true);
    MessageBox::clearShown();
    button("notice")->on_clicked();
    EXPECT_FALSE(box_shown("Info", "Authorised use only."));
    CFG_MGR().set_configuration("hide_sys_use_notif", false);
}

TEST_F(ConnectButton, SamlOpensTheBrowserBeforeTheWaitAndTimesOut) {
    auto t = servervpn_testing::timing();
    t.saml_timeout = 0.3;
    t.saml_timeout_increment = 0.05;
    servervpn_testing::set_timing(t);
    std::vector<std::string> opened;
    set_browser_opener([&](const std::string& url) {
        opened.push_back(url);
        EXPECT_NE(list().get_btn_status(), STATUS_WAITING_FOR_CONTROLLER);
        return true;
    });
    add_profile("sso", std::string(PASSWORD_PROFILE) +
                           "#KestrovaController https://controller.example/flask/login\n");
    button("sso")->on_clicked();
    EXPECT_EQ(opened, std::vector<std::string>{"https://controller.example/flask/login"});
    ASSERT_TRUE(process_until([&] { return list().get_btn_status() == STATUS_TIMED_OUT; }));
    ASSERT_TRUE(process_until([&] { return caption("sso") == "Connect"; }));
    EXPECT_FALSE(list().is_vpn_connected());
    EXPECT_EQ(service.count("connect_openvpn"), 0);
}

TEST_F(ConnectButton, SignInAddressOtherThanHttpIsRefused) {
    std::vector<std::string> opened;
    set_browser_opener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    add_profile("sso", std::string(PASSWORD_PROFILE) + "#KestrovaController file:///etc/passwd\n");
    button("sso")->on_clicked();
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(box_shown("Error",
                          "The sign-in address of the VPN profile sso is not an http or https "
                          "address: file:///etc/passwd"))
        << boxes_text();
    EXPECT_EQ(GetState(), 0);
    EXPECT_EQ(list().get_btn_status(), STATUS_DISCONNECT);
    EXPECT_FALSE(list().is_vpn_connected());
}

TEST_F(ConnectButton, ClicksWhileTheCredentialsDialogIsOpenAreRefused) {
    add_profile("ldap", PASSWORD_PROFILE);
    add_profile("other");
    answer_credentials([this](UserNamePwdInputDialog* d) {
        button("other")->on_clicked();  // e.g. from the tray
        EXPECT_TRUE(box_shown("Error", list().existing_connection_message()));
        d->btn_cancel->click();
    });
    button("ldap")->on_clicked();
    EXPECT_EQ(service.count("connect_openvpn"), 0);
}

TEST(WebAddress, OnlyHttpAndHttps) {
    EXPECT_TRUE(is_web_address("https://a/flask/x"));
    EXPECT_TRUE(is_web_address("HTTP://a"));
    EXPECT_FALSE(is_web_address("file:///etc/passwd"));
    EXPECT_FALSE(is_web_address("javascript:alert(1)"));
    EXPECT_FALSE(is_web_address(""));
    EXPECT_FALSE(is_web_address("httpx://a"));
}

TEST(PushButtonSize, StaysBetweenItsBounds) {
    ui_app();
    PushButton long_one("A very long label for a push button indeed");
    PushButton short_one("X");
    long_one.show();
    short_one.show();
    EXPECT_LE(long_one.width(), 120);
    EXPECT_GE(short_one.width(), 100);
    EXPECT_GE(short_one.height(), 35);
}

// ---- the platform parts a click goes through -------------------------------------------------

// Replaces the reachability checker's calls for one test.
struct ScopedReachabilityHooks {
    explicit ScopedReachabilityHooks(ReachabilityHooks hooks) {
        set_reachability_hooks(std::move(hooks));
    }
    ~ScopedReachabilityHooks() { set_reachability_hooks({}); }
};

TEST_F(ConnectButton, ButtonEventsConnectAndDisconnectEachStopTheReachabilityChecker) {
    std::atomic<int> stops{0};
    std::atomic<int> starts{0};
    ScopedReachabilityHooks hooks(
        {[&](ReachabilityRestartHandler) { ++starts; }, [&] { ++stops; }, {}});
    add_profile("work");
    EXPECT_EQ(stops.load(), 1);  // the button's events object, as it is made
    stops = 0;
    button("work")->on_clicked();
    ASSERT_EQ(service.count("connect_openvpn"), 1);
    EXPECT_EQ(stops.load(), 1);  // before connecting
    button("work")->button()->click();
    ASSERT_EQ(service.count("disconnect_openvpn"), 1);
    EXPECT_EQ(stops.load(), 2);  // after disconnecting
    // Only a status with "Connected" starts it.
    EXPECT_EQ(starts.load(), 0);
}

// The question before ending other OpenVPN processes comes from the Windows
// part through the platform hooks, and only where connecting ends them.
TEST_F(ConnectButton, WindowsTenAndLaterAskBeforeEndingOtherOpenVpnsAndNoStopsTheClick) {
    auto host = std::make_shared<FakeHostSystem>();
    host->add_process(
        {5151, "openvpn.exe", R"(C:\OpenVPN\bin\openvpn.exe)", FakeHostSystem::ExeState::readable});
    ScopedHostSystem scoped_host(host);
    struct Case {
        const char* system;
        const char* version;
        bool asks;
    };
    for (const Case& c : {Case{"Windows", "10.0.19045", true}, Case{"Windows", "6.3.9600", false},
                          Case{"Windows", "6.1.7601", false}, Case{"Linux", "10.0.19045", false},
                          Case{"Darwin", "10.0.19045", false}}) {
        SCOPED_TRACE(std::string(c.system) + " " + c.version);
        platform::ScopedSystemName system(c.system);
        const std::string version = c.version;
        tasks_testing::set_win_version_text_source([version] { return version; });
        CFG_MGR().set_configuration("profile", nlohmann::ordered_json::object());
        add_profile("R&D <EU>");
        const QString title = "Cancel Existing VPN Connection(s)";
        const std::string prompt = get_win_openvpn_prompt("R&D <EU>");
        EXPECT_EQ(!prompt.empty(), c.asks);
        const int connects = service.count("connect_openvpn");

        MessageBox::clearShown();
        MessageBox::setNextAnswer(QMessageBox::No);
        button("R&D <EU>")->button()->click();
        if (c.asks) {
            ASSERT_EQ(boxes().size(), 1u) << boxes_text();
            EXPECT_EQ(boxes()[0].title, title);
            EXPECT_EQ(boxes()[0].text.toStdString(), prompt);
            EXPECT_NE(prompt.find("R&amp;D &lt;EU&gt;"), std::string::npos);
            EXPECT_EQ(service.count("connect_openvpn"), connects);
            EXPECT_EQ(GetState(), 0);
            EXPECT_EQ(caption("R&D <EU>"), "Connect");
            EXPECT_TRUE(button("R&D <EU>")->button()->isEnabled());
            MessageBox::clearShown();
            MessageBox::setNextAnswer(QMessageBox::Yes);
            button("R&D <EU>")->button()->click();
            ASSERT_EQ(boxes().size(), 1u) << boxes_text();
            EXPECT_EQ(boxes()[0].title, title);
        } else {
            EXPECT_TRUE(boxes().empty()) << boxes_text();
        }
        EXPECT_EQ(service.count("connect_openvpn"), connects + 1);
        EXPECT_EQ(caption("R&D <EU>"), "Disconnect");
        // Back to idle for the next case, as OpenVPN's end leaves it.
        SetState(0);
        window->SetStatus(STATUS_DISCONNECTED);
        MessageBox::clearShown();
    }
    tasks_testing::set_win_version_text_source(nullptr);
}

}  // namespace
}  // namespace ksv
