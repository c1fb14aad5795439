// The Connect button and its connection over a recording command service:
// connect, the credentials dialog, disconnect, the stop timer, reconnect,
// rebuilt rows and every refusal's message.
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <thread>

#include "controller/platform_hooks.h"
#include "controller/saml.h"
#include "exec/host_system.h"
#include "exec/vpn_profile_checker.h"
#include "exec/win_network_settings.h"
#include "platform/platform.h"
#include "support/fake_host_system.h"
#include "ui/dialogs.h"
#include "ui/errorwindow.h"
#include "ui/ui_constants.h"
#include "ui_test_env.h"

namespace fs = std::filesystem;

namespace ksv {
namespace {

using namespace test;

// Clicks profile rows and tray entries of a real window and checks what reaches the recording
// service and what the user is shown. A typical case adds a profile, clicks it, and waits with
// process_until while the event loop carries the attempt forward; it then compares the service's
// recorded calls, the connection's state, the status text and the row's caption. The recording
// service ends nothing by itself, so a case that needs OpenVPN's end calls report_exit with the
// PID in question. Answers for dialogs and hooks are put in place before the click that needs
// them. The cases near the end cover the address check, button sizes and the platform hooks.
class ConnectButton : public WindowTest {
  protected:
    // The opener goes first: a case's opener refers to that case's local vector, which is already
    // gone when TearDown runs.
    void TearDown() override {
        set_browser_opener(nullptr);
        WindowTest::TearDown();
    }
    // The stop timer's period, shortened.
    void set_stop_timer(std::chrono::milliseconds period) {
        // Starts from the current timing so that only the stop timer changes and the other limits
        // keep their values.
        ConnectionTiming timing = connection().timing();
        // The field holds seconds as a double, so 50 ms is stored as 0.05.
        timing.stop_timer = std::chrono::duration<double>(period).count();
        connection().set_timing(timing);
    }
    // Waits for the text instead of comparing once, because a status may change only after further
    // events have run.
    bool status_is(const std::string& text) {
        return process_until([&] { return status_text() == text; });
    }
};

TEST_F(ConnectButton, ConnectWithoutAuthenticationStartsTheServiceTask) {
    const std::string path = add_profile("work");
    ASSERT_TRUE(connect_row("work")) << boxes_text();
    ASSERT_EQ(service.count("connect_openvpn"), 1);
    const auto args = service.first_args("connect_openvpn");
    EXPECT_EQ(args[0], read_file(path));
    // A profile that needs no sign-in sends null here. That differs from a dialog confirmed with
    // empty fields, which sends a single newline.
    EXPECT_TRUE(args[1].is_null());
    EXPECT_EQ(args[2], true);
    // State 1 covers the whole attempt, not just an established tunnel; an attempt that is refused
    // or cancelled goes back to 0.
    EXPECT_EQ(connection().GetState(), 1);
    EXPECT_EQ(caption("work"), "Disconnect");
    EXPECT_TRUE(button("work")->button()->font().bold());
    EXPECT_TRUE(button("work")->button()->isEnabled());
    // The service has accepted the call, yet the status still says connecting: acceptance alone
    // does not count as connected.
    EXPECT_EQ(status_text(), STATUS_CONNECTING);
    EXPECT_EQ(connection().profile(), "work");
    EXPECT_TRUE(window->blinking());
    EXPECT_NE(tray_action("trayDisconnect"), nullptr);
    EXPECT_NE(log_text().find("Start a new VPN Connection from UI. TimeZone: " +
                              local_utc_offset().toStdString()),
              std::string::npos);
}

TEST_F(ConnectButton, RefusedByTheServiceShowsTheErrorAndReturnsToIdle) {
    service.refuse_connects();
    add_profile("work");
    // Clicks directly instead of using connect_row, whose result stands for a connect that worked.
    button("work")->on_clicked();
    // This refusal appears in the window's own non-closing error window, so the case waits for
    // that window and not for a recorded message box.
    ASSERT_TRUE(process_until([&] { return window->non_closing_error_window()->isVisible(); }));
    EXPECT_EQ(window->non_closing_error_window()->mStatText->text(), CONNECT_REFUSED_MESSAGE);
    EXPECT_EQ(connection().GetState(), 0);
    EXPECT_EQ(caption("work"), "Connect");
    EXPECT_EQ(status_text(), STATUS_DISCONNECTED);
    EXPECT_FALSE(window->blinking());  // the Disconnected status stops the blink
}

TEST_F(ConnectButton, CredentialsOkHandsOverNameNewlinePassword) {
    add_profile("ldap", PASSWORD_PROFILE);
    // Registered before the click, so the answer is ready when the dialog opens.
    answer_credentials([](UserNamePwdInputDialog* d) {
        // The two escaped bytes are the UTF-8 form of one non-ASCII letter. The check on the
        // service's argument expects the same bytes, so the name must survive the way through
        // QString and back.
        d->t_edit_user_name->setText("j\xC3\xBCrgen");
        d->t_edit_pwd->setText("p@ss 123456");
        d->btn_ok->click();
    });
    button("ldap")->on_clicked();
    ASSERT_TRUE(credentials_answered_times(1)) << boxes_text();
    // The dialog's answer and the service call are separate steps, so the call gets a wait of its
    // own.
    ASSERT_TRUE(process_until([&] { return service.count("connect_openvpn") == 1; }))
        << boxes_text();
    EXPECT_EQ(service.first_args("connect_openvpn")[1], "j\xC3\xBCrgen\np@ss 123456");
    EXPECT_EQ(window->pwd_dlg(), nullptr);
    EXPECT_EQ(caption("ldap"), "Disconnect");
    // The password must not reach the log, not even in part; the search is for its first
    // characters only.
    EXPECT_EQ(log_text().find("p@ss"), std::string::npos);
}

TEST_F(ConnectButton, EmptyCredentialsArePassedOnAsTyped) {
    add_profile("ldap", PASSWORD_PROFILE);
    answer_credentials([](UserNamePwdInputDialog* d) { d->btn_ok->click(); });
    button("ldap")->on_clicked();
    ASSERT_TRUE(credentials_answered_times(1));
    ASSERT_TRUE(process_until([&] { return service.count("connect_openvpn") == 1; }));
    // Name and password are joined by one newline, so two empty strings give "\n". The client does
    // not reject empty input itself.
    EXPECT_EQ(service.first_args("connect_openvpn")[1], "\n");
}

TEST_F(ConnectButton, CancelEscapeAndFrameCloseAllEndTheAttempt) {
    add_profile("ldap", PASSWORD_PROFILE);
    const std::vector<std::pair<const char*, std::function<void(UserNamePwdInputDialog*)>>> ways = {
        {"Cancel", [](UserNamePwdInputDialog* d) { d->btn_cancel->click(); }},
        {"Escape", [](UserNamePwdInputDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }},
        {"frame close", [](UserNamePwdInputDialog* d) { d->close(); }},
    };
    // credentials_answered_times counts over the whole case, so the three rounds wait for 1, 2 and
    // 3. A fixed 1 would pass at once in the second round, before its dialog had been answered.
    int answered = 0;
    for (const auto& [name, how] : ways) {
        SCOPED_TRACE(name);
        answer_credentials(how);
        button("ldap")->on_clicked();
        ASSERT_TRUE(credentials_answered_times(++answered));
        EXPECT_EQ(service.count("connect_openvpn"), 0);
        EXPECT_EQ(connection().GetState(), 0);
        EXPECT_EQ(status_text(), STATUS_DISCONNECTED);
        EXPECT_EQ(caption("ldap"), "Connect");
        // The same row is clicked again in the next round, so each way of closing has to leave it
        // enabled and the connection idle.
        EXPECT_TRUE(button("ldap")->button()->isEnabled());
        EXPECT_FALSE(list().is_vpn_connected());
    }
}

TEST_F(ConnectButton, PasswordLabelShowsTheHint) {
    add_profile("ldap", PASSWORD_PROFILE);
    answer_credentials([](UserNamePwdInputDialog* d) {
        // The hint hangs on a click on the label, not on the password field. Cancel then closes
        // the dialog so that the attempt ends.
        QTest::mouseClick(d->t_label_pwd, Qt::LeftButton);
        d->btn_cancel->click();
    });
    button("ldap")->on_clicked();
    ASSERT_TRUE(credentials_answered_times(1));
    EXPECT_TRUE(box_shown("Information", PASSWORD_HINT));
}

TEST_F(ConnectButton, DisconnectClickDisablesArmsTheStopTimerAndTheExitCallbackReleases) {
    add_profile("work");
    ASSERT_TRUE(connect_row("work"));
    button("work")->button()->click();
    ASSERT_TRUE(process_until([&] { return service.count("disconnect_openvpn") == 1; }));
    // The caption is back to "Connect" and the state is 0 right after the request, but the button
    // stays locked until OpenVPN's end is reported or the stop timer runs out.
    EXPECT_FALSE(button("work")->button()->isEnabled());
    EXPECT_TRUE(connection().stop_timer_pending());
    EXPECT_EQ(caption("work"), "Connect");
    EXPECT_EQ(status_text(), STATUS_TRYING_TO_DISCONNECT);
    EXPECT_EQ(connection().GetState(), 0);
    // 4242 is the PID of the first connect in a case and 4243 that of the second.
    report_exit(4242);
    ASSERT_TRUE(process_until([&] { return button("work")->button()->isEnabled(); }));
    EXPECT_FALSE(connection().stop_timer_pending());
    EXPECT_TRUE(status_is(STATUS_DISCONNECTED));
}

TEST_F(ConnectButton, StopTimerExpiryReleasesTheButtonAndForceKills) {
    set_stop_timer(std::chrono::milliseconds(50));
    add_profile("work");
    ASSERT_TRUE(connect_row("work"));
    button("work")->button()->click();
    // No exit is reported in this case, so only the timer can lead to this call.
    ASSERT_TRUE(process_until([&] { return service.count("force_killall_openvpn") == 1; }));
    EXPECT_TRUE(button("work")->button()->isEnabled());
    EXPECT_FALSE(connection().stop_timer_pending());
    // Waited for separately, since the message may come after the kill request.
    EXPECT_TRUE(process_until([&] { return box_shown("Info", SLOW_DISCONNECT_MESSAGE); }))
        << boxes_text();
}

TEST_F(ConnectButton, TrayDisconnectArmsTheStopTimerToo) {
    set_stop_timer(std::chrono::milliseconds(50));
    add_profile("work");
    ASSERT_TRUE(connect_row("work"));
    tray_action("trayDisconnect")->trigger();
    // Checked directly after the trigger, before process_until runs the event loop again; once it
    // does, the 50 ms timer may already have handed the button back.
    EXPECT_FALSE(button("work")->button()->isEnabled());
    EXPECT_TRUE(connection().stop_timer_pending());
    // Nobody answers: the timer still hands the button back.
    ASSERT_TRUE(process_until([&] { return button("work")->button()->isEnabled(); }));
    EXPECT_TRUE(process_until([&] { return service.count("force_killall_openvpn") == 1; }));
}

TEST_F(ConnectButton, AfterTheStopTimerTheProfileConnectsAgainAndTheOldEndIsNotItsEnd) {
    set_stop_timer(std::chrono::milliseconds(50));
    add_profile("work");
    ASSERT_TRUE(connect_row("work"));
    button("work")->button()->click();
    // OpenVPN 4242 does not report its end: the timer kills it by force and
    // hands the button back.
    ASSERT_TRUE(process_until([&] { return box_shown("Info", SLOW_DISCONNECT_MESSAGE); }));
    EXPECT_TRUE(button("work")->button()->isEnabled());
    EXPECT_EQ(caption("work"), "Connect");
    EXPECT_FALSE(list().is_vpn_connected());
    // Forgets the slow-disconnect message, so that the check for no boxes below speaks for the
    // second connect alone.
    MessageBox::clearShown();
    ASSERT_TRUE(connect_row("work"));
    EXPECT_TRUE(boxes().empty()) << boxes_text();
    EXPECT_EQ(caption("work"), "Disconnect");
    EXPECT_EQ(status_text(), STATUS_CONNECTING);
    // The old OpenVPN's end, reported late, does not end the new connection.
    report_exit(4242);
    // The log line proves that the late report has been handled. Without this wait the checks
    // below could pass merely because the report had not arrived yet. The numbers are the current
    // PID, 4243, and the reported one, 4242.
    ASSERT_TRUE(process_until(
        [&] { return log_text().find("PID mismatch 4243 4242") != std::string::npos; }));
    // Gives anything the handler may have queued a chance to run before the state is compared.
    QApplication::processEvents();
    EXPECT_EQ(connection().GetUnipid(), 4243);
    EXPECT_EQ(status_text(), STATUS_CONNECTING);
    EXPECT_EQ(caption("work"), "Disconnect");
    // The one disconnect is the click's; the late report must not cause a second.
    EXPECT_EQ(service.count("disconnect_openvpn"), 1);
    // Now the PID matches the current connection, so this report does end it.
    report_exit(4243);
    ASSERT_TRUE(back_to_idle());
}

TEST_F(ConnectButton, ARefusedClickLeavesThePendingStopTimerRunning) {
    add_profile("work");
    ASSERT_TRUE(connect_row("work"));
    button("work")->button()->click();  // disconnect: disabled, timer pending
    ASSERT_TRUE(connection().stop_timer_pending());
    // The tray lists the profile again (label "Connect"); its click is refused.
    tray_action("trayProfile", "work")->trigger();
    EXPECT_TRUE(box_shown("Error", list().existing_connection_message())) << boxes_text();
    EXPECT_TRUE(connection().stop_timer_pending());
    EXPECT_FALSE(button("work")->button()->isEnabled());
}

TEST_F(ConnectButton, ReconnectRunsNoChecksAndConnectsAgain) {
    add_profile("work");
    ASSERT_TRUE(connect_row("work"));
    report_exit(4242);
    ASSERT_TRUE(back_to_idle());
    // A profile that a click's screening would refuse.
    const std::string risky =
        write_profile("work.ovpn", std::string(PLAIN_PROFILE) + "script-security 2\nup /bin/sh\n");
    MessageBox::clearShown();
    connection().reconnect();
    // The caption changes within reconnect itself, before the service has heard of the connect.
    EXPECT_EQ(caption("work"), "Disconnect");
    ASSERT_TRUE(process_until([&] { return service.count("connect_openvpn") == 2; }));
    EXPECT_TRUE(boxes().empty()) << boxes_text();
    EXPECT_EQ(service.last_args("connect_openvpn")[0], read_file(risky));
    EXPECT_EQ(caption("work"), "Disconnect");
}

TEST_F(ConnectButton, RowsRebuiltAfterAConnectionStillShowItsStopsAndReconnects) {
    add_profile("A");
    ASSERT_TRUE(connect_row("A"));
    button("A")->button()->click();
    report_exit(4242);
    ASSERT_TRUE(process_until([&] { return button("A")->button()->isEnabled(); }));
    ASSERT_TRUE(back_to_idle());
    // A QPointer turns null when its object is destroyed, which makes the loss of the old row
    // visible. A plain pointer would dangle, and for the same reason the case looks up button("A")
    // anew for each check.
    QPointer<BtnOnList> old_button = button("A");
    add_profile("B");  // the list is rebuilt: A's button is destroyed
    EXPECT_TRUE(old_button.isNull());
    EXPECT_EQ(list().findChildren<BtnOnList*>().size(), 2);
    // What the exit routine's stop shows reaches the new rows only.
    connection().disconnect_vpn();
    // Nothing is running at this point, so the stop has to end in the plain disconnected state
    // without locking the row to wait for an exit.
    EXPECT_EQ(status_text(), STATUS_DISCONNECTED);
    EXPECT_TRUE(button("A")->button()->isEnabled());
    EXPECT_EQ(caption("A"), "Connect");
    // A reconnect connects the old profile again, shown on its new row.
    connection().reconnect();
    EXPECT_EQ(caption("A"), "Disconnect");
    EXPECT_TRUE(button("A")->button()->font().bold());
    // The connection finds its row by the profile's name; the other row must keep its caption and
    // its normal font.
    EXPECT_EQ(caption("B"), "Connect");
    EXPECT_FALSE(button("B")->button()->font().bold());
    // The second connect has its PID now, which the later exit report has to match.
    ASSERT_TRUE(process_until([&] { return connection().GetUnipid() == 4243; }));
    EXPECT_EQ(service.count("connect_openvpn"), 2);
    EXPECT_EQ(service.last_args("connect_openvpn")[0], PLAIN_PROFILE);
    // Its stop from the tray reaches the new row.
    QAction* disconnect = tray_action("trayDisconnect");
    ASSERT_NE(disconnect, nullptr);
    EXPECT_EQ(disconnect->text(), "Disconnect A");
    disconnect->trigger();
    EXPECT_FALSE(button("A")->button()->isEnabled());
    EXPECT_TRUE(button("B")->button()->isEnabled());
    EXPECT_EQ(caption("A"), "Connect");
    report_exit(4243);
    ASSERT_TRUE(back_to_idle());
    EXPECT_TRUE(button("A")->button()->isEnabled());
}

TEST_F(ConnectButton, MissingProfileFileIsReportedAndTheButtonReleased) {
    const std::string path = add_profile("gone");
    // Removed only after the row exists, so the click meets a profile whose path was valid when it
    // was added.
    fs::remove(path);
    button("gone")->on_clicked();
    const QString message = QString::fromStdString(
        "The VPN connection failed becausethe VPN profile file " + path +
        " is not found. Please delete this VPN profile and add it again, or edit this profile to "
        "the right *.ovpn file.");
    ASSERT_TRUE(process_until([&] { return box_shown("Error", message); })) << boxes_text();
    // A failed start ends with STATUS_DISCONNECT and the disconnected image, whereas a cancelled
    // dialog ends with STATUS_DISCONNECTED.
    EXPECT_EQ(status_text(), STATUS_DISCONNECT);
    EXPECT_TRUE(button("gone")->button()->isEnabled());
    EXPECT_EQ(caption("gone"), "Connect");
    EXPECT_EQ(window->current_status_image(), DISCICO);
    EXPECT_EQ(connection().GetState(), 0);
    EXPECT_EQ(service.count("connect_openvpn"), 0);
}

TEST_F(ConnectButton, UnsupportedParametersAreListedAndNothingConnects) {
    const std::string path =
        add_profile("risky", std::string(PLAIN_PROFILE) + "script-security 2\nup /bin/sh\n");
    // Runs the same screening directly, so the expected message takes its parameter list from the
    // checker and need not be changed along with the checker's wording. A true first value means
    // that something was found.
    const auto screening = get_unsupported_params(path);
    ASSERT_TRUE(screening.first);
    button("risky")->on_clicked();
    const QString message = QString::fromStdString(
        "The VPN profile " + path + " has these unsecured parameters below:\n\n" +
        screening.second +
        "\nPlease download and reload the VPN profile file again, or remove these parameters from "
        "the VPN profile file.");
    ASSERT_TRUE(process_until([&] { return box_shown("Error", message); })) << boxes_text();
    // The click's checks must be over, not left marked as running.
    EXPECT_FALSE(button("risky")->checking());
    EXPECT_EQ(service.count("connect_openvpn"), 0);
    EXPECT_EQ(caption("risky"), "Connect");
    // The connection was never asked for anything.
    EXPECT_TRUE(connection().profile().isEmpty());
    // The screening comes before the connection is involved, so neither phase, status nor blinking
    // may have moved; a missing file, in contrast, sets STATUS_DISCONNECT.
    EXPECT_EQ(connection().phase(), ConnectionPhase::Idle);
    EXPECT_EQ(status_text(), STATUS_DISCONNECTED);
    EXPECT_FALSE(window->blinking());
}

TEST_F(ConnectButton, UnreadableOrNonUtf8ProfilesShowTheirErrorAndStop) {
    const std::string folder = ui_env().files + "/folder.ovpn";
    // A folder exists but cannot be read as a file. Unlike a file without read permission, it also
    // fails for root.
    fs::create_directories(folder);
    add_profile_path("folder", folder);
    // 0xE9 is an accented letter in Latin-1. In UTF-8 it opens a three-byte sequence, but here a
    // newline follows, so the text is not valid UTF-8.
    const std::string latin1 = write_profile("latin1.ovpn", "client\n# caf\xE9\nnobind\n");
    add_profile_path("latin1", latin1);
    button("folder")->on_clicked();
    EXPECT_TRUE(process_until([&] {
        return box_shown("Error", QString::fromStdString(
                                      "The VPN profile file " + folder +
                                      " cannot be read. Please check that the file can be "
                                      "opened, or edit this profile to the right *.ovpn file."));
    })) << boxes_text();
    // Clicked only after the first error has been shown, so the two attempts do not overlap.
    button("latin1")->on_clicked();
    EXPECT_TRUE(process_until([&] {
        return box_shown("Error",
                         QString::fromStdString("The VPN profile file " + latin1 +
                                                " is not a UTF-8 text file. Please download and "
                                                "reload the VPN profile file again."));
    })) << boxes_text();
    EXPECT_EQ(service.count("connect_openvpn"), 0);
    EXPECT_EQ(connection().GetState(), 0);
}

TEST_F(ConnectButton, AFailureInsideTheConnectStepsResetsAndShowsTheError) {
    // The connection's steps alone, with a notice box that fails: the
    // attempt must not stay at "connecting".
    const std::string path =
        write_profile("notice.ovpn", std::string(PLAIN_PROFILE) + "#KsvSysUse \"Notice\"\n");
    QObject failing_box;
    // The slot is called within the emit, so its exception comes out in the middle of the
    // connection's own steps, and its text ends up behind the fixed start of the message.
    QObject::connect(&connection(), &Connection::systemUseNotice, &failing_box, [](const QString&) {
        throw std::runtime_error("the notice could not be shown");
    });
    // Calls the connection without a row, so the reset checked below is the connection's own work
    // and not the button's.
    connection().connect_clicked(QString::fromStdString(path), "notice");
    const QString failure =
        "The VPN connection could not be started: the notice could not be shown";
    ASSERT_TRUE(process_until([&] { return box_shown("Error", failure); })) << boxes_text();
    EXPECT_EQ(connection().GetState(), 0);
    EXPECT_EQ(connection().phase(), ConnectionPhase::Idle);
    EXPECT_EQ(status_text(), STATUS_DISCONNECT);
    EXPECT_EQ(window->current_status_image(), DISCICO);
    EXPECT_EQ(service.count("connect_openvpn"), 0);
    // Takes the failing slot away before the second half, which needs a failure of another origin.
    QObject::disconnect(&connection(), &Connection::systemUseNotice, &failing_box, nullptr);

    // Through a button, the same reset as for a missing file follows.
    add_profile("sso", std::string(PASSWORD_PROFILE) + "#KestrovaController ftp://x/\n");
    MessageBox::clearShown();
    button("sso")->on_clicked();
    ASSERT_TRUE(process_until([&] { return !boxes().empty(); }));
    EXPECT_EQ(connection().GetState(), 0);
    EXPECT_EQ(status_text(), STATUS_DISCONNECT);
    EXPECT_TRUE(button("sso")->button()->isEnabled());
    EXPECT_EQ(caption("sso"), "Connect");
    EXPECT_EQ(window->current_status_image(), DISCICO);
}

TEST_F(ConnectButton, SystemUseNoticeComesFirstUnlessHidden) {
    add_profile("notice", std::string(PLAIN_PROFILE) + "#KsvSysUse \"Authorised use only.\"\n");
    // -1 stands for "notice never shown". The value 0 expected below therefore proves two things:
    // the notice appeared, and no connect had been sent by then.
    int connects_when_shown = -1;
    MessageBox::setOnShow([&](const MessageBox::Record& r) {
        if (r.text == "Authorised use only.")
            connects_when_shown = service.count("connect_openvpn");
    });
    ASSERT_TRUE(connect_row("notice"));
    EXPECT_TRUE(box_shown("Info", "Authorised use only."));
    EXPECT_EQ(connects_when_shown, 0);
    EXPECT_EQ(service.count("connect_openvpn"), 1);
    button("notice")->button()->click();
    // The exit report brings the connection back to idle; a second connect would be refused
    // otherwise.
    report_exit(4242);
    ASSERT_TRUE(process_until([&] { return button("notice")->button()->isEnabled(); }));
    ASSERT_TRUE(back_to_idle());
    CFG_MGR().set_configuration("hide_sys_use_notif", true);
    MessageBox::clearShown();
    ASSERT_TRUE(connect_row("notice"));
    EXPECT_EQ(service.count("connect_openvpn"), 2);
    EXPECT_FALSE(box_shown("Info", "Authorised use only."));
    // The configuration outlives this check, so the setting is put back for whatever runs next.
    CFG_MGR().set_configuration("hide_sys_use_notif", false);
}

TEST_F(ConnectButton, SamlOpensTheBrowserBeforeTheWaitAndTimesOut) {
    ConnectionTiming timing = connection().timing();
    // 0.3 seconds, so that the case can sit through the whole wait for the sign-in.
    timing.saml_timeout = 0.3;
    connection().set_timing(timing);
    std::vector<std::string> opened;
    set_browser_opener([&](const std::string& url) {
        opened.push_back(url);
        // Checks the order from inside the opener: the status may change to waiting only after the
        // browser has been asked to open the address.
        EXPECT_NE(status_text(), STATUS_WAITING_FOR_CONTROLLER);
        return true;
    });
    add_profile("sso", std::string(PASSWORD_PROFILE) +
                           "#KestrovaController https://controller.example/flask/login\n");
    button("sso")->on_clicked();
    ASSERT_TRUE(status_is(STATUS_WAITING_FOR_CONTROLLER));
    EXPECT_EQ(opened, std::vector<std::string>{"https://controller.example/flask/login"});
    EXPECT_EQ(caption("sso"), "Disconnect");
    ASSERT_TRUE(status_is(STATUS_TIMED_OUT));
    // The caption may follow the status a little later, so it is waited for as well.
    ASSERT_TRUE(process_until([&] { return caption("sso") == "Connect"; }));
    EXPECT_FALSE(list().is_vpn_connected());
    // No sign-in answer arrived, so there were no credentials to send to the service.
    EXPECT_EQ(service.count("connect_openvpn"), 0);
}

TEST_F(ConnectButton, SignInAddressOtherThanHttpIsRefused) {
    std::vector<std::string> opened;
    set_browser_opener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    // The address comes from the profile's text. Passed on unchecked, a file address would make
    // the browser open a local file.
    add_profile("sso", std::string(PASSWORD_PROFILE) + "#KestrovaController file:///etc/passwd\n");
    button("sso")->on_clicked();
    ASSERT_TRUE(process_until([&] {
        return box_shown("Error",
                         "The sign-in address of the VPN profile sso is not an http or https "
                         "address: file:///etc/passwd");
    })) << boxes_text();
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(connection().GetState(), 0);
    EXPECT_EQ(status_text(), STATUS_DISCONNECT);
    EXPECT_FALSE(list().is_vpn_connected());
}

TEST_F(ConnectButton, ClicksWhileTheCredentialsDialogIsOpenAreRefused) {
    add_profile("ldap", PASSWORD_PROFILE);
    add_profile("other");
    answer_credentials([this](UserNamePwdInputDialog* d) {
        // Runs while the first dialog is still open, so this attempt starts in the middle of
        // another one. It must be refused without disturbing the dialog, whose Cancel still has to
        // work afterwards.
        button("other")->on_clicked();  // e.g. from the tray
        EXPECT_TRUE(box_shown("Error", list().existing_connection_message()));
        d->btn_cancel->click();
    });
    button("ldap")->on_clicked();
    ASSERT_TRUE(credentials_answered_times(1));
    // The refused row must not stay marked as checking.
    EXPECT_FALSE(button("other")->checking());
    EXPECT_EQ(service.count("connect_openvpn"), 0);
}

TEST(WebAddress, OnlyHttpAndHttps) {
    EXPECT_TRUE(is_web_address("https://a/flask/x"));
    // The scheme is compared without regard to case.
    EXPECT_TRUE(is_web_address("HTTP://a"));
    EXPECT_FALSE(is_web_address("file:///etc/passwd"));
    EXPECT_FALSE(is_web_address("javascript:alert(1)"));
    EXPECT_FALSE(is_web_address(""));
    // Starts with "http" but is a different scheme, so a comparison of the first four letters
    // would wrongly accept it.
    EXPECT_FALSE(is_web_address("httpx://a"));
}

TEST(PushButtonSize, StaysBetweenItsBoundsUnlessItsTextNeedsMore) {
    // Qt needs its application object before the first widget is made.
    ui_app();
    PushButton long_one("A very long label for a push button indeed");
    PushButton usual("Disconnect");
    PushButton short_one("X");
    long_one.show();
    usual.show();
    short_one.show();
    // A caption is never clipped: the button grows past its usual width.
    EXPECT_GE(long_one.width(), long_one.fontMetrics().horizontalAdvance(long_one.text()));
    // "Disconnect" fits the usual range of 100 to 120 pixels, while "X" is held at the lower bound
    // of 100 by 35.
    EXPECT_LE(usual.width(), 120);
    EXPECT_GE(usual.width(), 100);
    EXPECT_GE(short_one.width(), 100);
    EXPECT_GE(short_one.height(), 35);
}

// ---- the platform parts a click goes through -------------------------------------------------

// Replaces the reachability checker's calls for one test.
struct ScopedReachabilityHooks {
    explicit ScopedReachabilityHooks(ReachabilityHooks hooks) {
        set_reachability_hooks(std::move(hooks));
    }
    // The hooks are global and may refer to a test's locals, so they are taken out when the scope
    // ends.
    ~ScopedReachabilityHooks() { set_reachability_hooks({}); }
};

TEST_F(ConnectButton, ConnectAndDisconnectEachStopTheReachabilityChecker) {
    std::atomic<int> stops{0};
    std::atomic<int> starts{0};
    // Declared after the counters and thus destroyed before them, so the hooks never outlive what
    // they count in.
    ScopedReachabilityHooks hooks(
        {[&](ReachabilityRestartHandler) { ++starts; }, [&] { ++stops; }, {}});
    add_profile("work");
    // The stops seen by the time the service hears of the connect.
    const int stops_before_click = stops.load();
    // -1 means that the service never heard of a connect; the comparison below then fails instead
    // of passing by accident.
    std::atomic<int> stops_at_connect{-1};
    service.set_before_connect([&] {
        // Leaves an empty OpenVPN log in place before the connect is answered.
        write_file(openvpn_log(), "");
        stops_at_connect = stops.load();
    });
    ASSERT_TRUE(connect_row("work"));
    ASSERT_EQ(service.count("connect_openvpn"), 1);
    EXPECT_GT(stops_at_connect.load(), stops_before_click);  // stopped before connecting
    // The connect has already stopped the checker at least once, so the disconnect is measured
    // against this new count.
    const int stops_while_connected = stops.load();
    button("work")->button()->click();
    ASSERT_TRUE(process_until([&] { return service.count("disconnect_openvpn") == 1; }));
    // Stopped again by the disconnect.
    EXPECT_TRUE(process_until([&] { return stops.load() > stops_while_connected; }));
    // Only a status with "Connected" starts it.
    EXPECT_EQ(starts.load(), 0);
}

// The question before ending other OpenVPN processes comes from the Windows
// part through the platform hooks, and only where connecting ends them.
TEST_F(ConnectButton, WindowsTenAndLaterAskBeforeEndingOtherOpenVpnsAndNoStopsTheClick) {
    auto host = std::make_shared<FakeHostSystem>();
    // Another OpenVPN that is already running, which gives the question its reason.
    host->add_process(
        {5151, "openvpn.exe", R"(C:\OpenVPN\bin\openvpn.exe)", FakeHostSystem::ExeState::readable});
    ScopedHostSystem scoped_host(host);
    // OpenVPN's log is looked for under a Windows path here: the connection
    // must not give up on it while a case runs.
    ConnectionTiming timing = connection().timing();
    timing.log.log_open_limit = 600;
    connection().set_timing(timing);
    struct Case {
        const char* system;
        const char* version;
        bool asks;
    };
    // Both conditions count: versions 6.3 and 6.1 are too old to ask, and the Linux and Darwin
    // cases carry a version 10 text to show that the system name decides too.
    for (const Case& c : {Case{"Windows", "10.0.19045", true}, Case{"Windows", "6.3.9600", false},
                          Case{"Windows", "6.1.7601", false}, Case{"Linux", "10.0.19045", false},
                          Case{"Darwin", "10.0.19045", false}}) {
        SCOPED_TRACE(std::string(c.system) + " " + c.version);
        platform::ScopedSystemName system(c.system);
        const std::string version = c.version;
        // Captures its own copy of the text, because the source stays installed after this pass's
        // locals are gone.
        win_network_testing::set_win_version_text_source([version] { return version; });
        // Empties the profile list, so that each pass adds the same name to a list without it.
        CFG_MGR().set_configuration("profile", nlohmann::ordered_json::object());
        // The name holds &, < and >, which must appear escaped in the question, as "R&amp;D
        // &lt;EU&gt;".
        add_profile("R&D <EU>");
        const QString title = "Cancel Existing VPN Connection(s)";
        const std::string prompt = get_win_openvpn_prompt("R&D <EU>");
        EXPECT_EQ(!prompt.empty(), c.asks);
        const int connects = service.count("connect_openvpn");
        // Read before the click: this is the PID the coming connect will get, and the wait below
        // recognises the connection by it.
        const int pid = service.next_pid();

        MessageBox::clearShown();
        // Set for the passes without a question too. Should a box appear there by mistake, No
        // would stop the click and the wait for the PID would fail.
        MessageBox::setNextAnswer(QMessageBox::No);
        button("R&D <EU>")->button()->click();
        if (c.asks) {
            // Checked without waiting, because the question is asked within the click itself.
            ASSERT_EQ(boxes().size(), 1u) << boxes_text();
            EXPECT_EQ(boxes()[0].title, title);
            EXPECT_EQ(boxes()[0].text.toStdString(), prompt);
            EXPECT_NE(prompt.find("R&amp;D &lt;EU&gt;"), std::string::npos);
            EXPECT_FALSE(button("R&D <EU>")->checking());
            EXPECT_EQ(service.count("connect_openvpn"), connects);
            EXPECT_EQ(connection().GetState(), 0);
            EXPECT_EQ(caption("R&D <EU>"), "Connect");
            EXPECT_TRUE(button("R&D <EU>")->button()->isEnabled());
            MessageBox::clearShown();
            MessageBox::setNextAnswer(QMessageBox::Yes);
            button("R&D <EU>")->button()->click();
            ASSERT_EQ(boxes().size(), 1u) << boxes_text();
            EXPECT_EQ(boxes()[0].title, title);
        }
        // Reached by the second click, answered Yes, where the question is asked, and by the first
        // click elsewhere.
        ASSERT_TRUE(process_until([&] { return connection().GetUnipid() == pid; })) << boxes_text();
        if (!c.asks) {
            EXPECT_TRUE(boxes().empty()) << boxes_text();
        }
        EXPECT_EQ(service.count("connect_openvpn"), connects + 1);
        EXPECT_EQ(caption("R&D <EU>"), "Disconnect");
        // Back to idle for the next case, as OpenVPN's end leaves it.
        report_exit(pid);
        ASSERT_TRUE(back_to_idle());
        MessageBox::clearShown();
    }
    // The version source is not scoped like the system name, so it is removed by hand.
    win_network_testing::set_win_version_text_source(nullptr);
}

}  // namespace
}  // namespace ksv
