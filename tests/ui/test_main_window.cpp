// The main window as the controller drives it: error windows, status and
// labels, tray menu forms, tray icon and blink, connection log, reconnect
// wait, authentication question, closing the window, macOS activation.
#include <QKeyEvent>
#include <QLabel>
#include <QMovie>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>
#include <atomic>
#include <mutex>
#include <thread>

#include "controller/platform_hooks.h"
#include "platform/platform.h"
#include "ui/dialogs.h"
#include "ui/errorwindow.h"
#include "ui/settings_window.h"
#include "ui/ui_constants.h"
#include "ui_test_env.h"

namespace ksv {
namespace {

using namespace test;

// ---- error windows ---------------------------------------------------------------------

enum class Dismiss { Ok, FrameClose, Escape };

// Death-test child: a worker reports a fatal error; the window and tray go
// away, and dismissing the closing error window ends the program.
void fatal_error_then(Dismiss how) {
    ui_app();
    MainWindow window;
    window.show();
    RegisterButtonCallback(&window);
    std::thread([] { CBPointer().ShowError("The listener failed", true); }).join();
    if (!process_until([&] { return window.error_window()->isVisible(); }))
        std::_Exit(5);
    if (window.isVisible() || window.system_tray()->isVisible())
        std::_Exit(3);
    if (window.error_window()->mStatText->text() != "The listener failed")
        std::_Exit(6);
    switch (how) {
        case Dismiss::Ok:
            window.error_window()->OKButton->click();
            break;
        case Dismiss::FrameClose:
            window.error_window()->close();
            break;
        case Dismiss::Escape:
            QTest::keyClick(window.error_window(), Qt::Key_Escape);
            break;
    }
    std::_Exit(4);  // not reached: the exit routine ends the process with 0
}

// A death test's child ends with _exit and never removes its folders: they
// are made inside this process's own (the TMPDIR it hands down), removed at
// its end.
class ExitTest : public ::testing::Test {
  protected:
    void SetUp() override { ui_env(); }
};
using ClosingErrorWindow = ExitTest;

TEST_F(ClosingErrorWindow, OkEndsTheProgram) {
    EXPECT_EXIT(fatal_error_then(Dismiss::Ok), ::testing::ExitedWithCode(0), "");
}
TEST_F(ClosingErrorWindow, FrameCloseEndsTheProgramAsOkDoes) {
    EXPECT_EXIT(fatal_error_then(Dismiss::FrameClose), ::testing::ExitedWithCode(0), "");
}
TEST_F(ClosingErrorWindow, EscapeEndsTheProgramAsOkDoes) {
    EXPECT_EXIT(fatal_error_then(Dismiss::Escape), ::testing::ExitedWithCode(0), "");
}

class MainWindowTest : public WindowTest {};

TEST_F(MainWindowTest, NonClosingErrorLeavesTheWindowAndTheProgramRunning) {
    std::thread([] {
        CBPointer().ShowError(
            "Could not start the VPN connection. Check the client log for details.", false);
    }).join();
    ASSERT_TRUE(process_until([&] { return window->non_closing_error_window()->isVisible(); }));
    EXPECT_EQ(window->non_closing_error_window()->mStatText->text(),
              "Could not start the VPN connection. Check the client log for details.");
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->error_window()->isVisible());
    window->non_closing_error_window()->OKButton->click();
    EXPECT_FALSE(window->non_closing_error_window()->isVisible());
    EXPECT_TRUE(window->isVisible());
}

// ---- before any Connect button ------------------------------------------------------------

TEST_F(MainWindowTest, BeforeTheFirstConnectRequestsOnlyLogTheirNotSetMessage) {
    QSignalSpy enable(window->thread(), &QThread_::connect_btn_event_enable);
    EXPECT_EQ(window->GetStatus(),
              "get_btn_status handler is not set in from any Connect button yet");
    EXPECT_EQ(window->set_status(STATUS_CONNECTED),
              "set_btn_status handler is not set in from any Connect button yetbutton yet");
    EXPECT_EQ(list().stat_text->text(), "Status:Disconnected");
    EXPECT_EQ(window->change_butn_enable(true),
              "set_connect_eanbled handler is not set in from any Connect button yet");
    EXPECT_EQ(enable.count(), 0);
    // The profile list takes the not-set message for "no connection".
    EXPECT_FALSE(list().is_vpn_connected());
}

// ---- status, labels, tray forms, balloons ------------------------------------------------------

class ConnectedWindow : public WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        add_profile("work");
        add_profile("home");
        button("work")->on_clicked();
        ASSERT_EQ(caption("work"), "Disconnect") << boxes_text();
    }
    RecordingService service;
};

TEST_F(ConnectedWindow, ConnectedStatusChangesLabelTrayBalloonAndAsksForTheReachabilityChecker) {
    std::atomic<int> reachability_starts{0};
    set_reachability_hooks({[&](ReachabilityRestartHandler) { ++reachability_starts; }, {}, {}});
    std::thread([] { CBPointer().SetStatus(STATUS_CONNECTED); }).join();
    EXPECT_EQ(window->GetStatus(), STATUS_CONNECTED);  // at once, before any event is handled
    ASSERT_TRUE(process_until([&] { return list().stat_text->text() == STATUS_CONNECTED; }));
    EXPECT_EQ(caption("work"), "Disconnect");
    EXPECT_TRUE(button("work")->button()->font().bold());
    EXPECT_EQ(tray_texts(),
              (std::vector<std::string>{"Open Main Window", "Status:Connected", "Disconnect work",
                                        "Connection Log", "Settings", "Exit"}));
    EXPECT_TRUE(window->shown_notifications().contains(STATUS_CONNECTED));
    EXPECT_EQ(reachability_starts.load(), 1);
    set_reachability_hooks({});
}

// The checker's restart, called on its own timer thread: the reason goes to
// the connection log, the registered button disconnects (on the GUI thread)
// and, once the status is "Disconnected", the same profile connects again.
TEST_F(ConnectedWindow, ReachabilityRestartShowsTheReasonDisconnectsAndConnectsAgain) {
    std::mutex mutex;
    ReachabilityRestartHandler restart;
    std::atomic<int> stops{0};
    set_reachability_hooks({[&](ReachabilityRestartHandler h) {
                                std::lock_guard lock(mutex);
                                restart = std::move(h);
                            },
                            [&] { ++stops; },
                            {}});
    struct Reset {
        ~Reset() {
            set_reachability_hooks({});
            MainWindow::set_retry_interval_for_tests(std::chrono::seconds(1));
        }
    } reset;
    // The reconnect waits at most five intervals for "Disconnected"; a loaded
    // machine (or a sanitizer build) may need longer than five seconds for
    // the disconnect below, and the wait ends as soon as the status is there.
    MainWindow::set_retry_interval_for_tests(std::chrono::seconds(3));
    std::thread([] { CBPointer().SetStatus(STATUS_CONNECTED); }).join();
    ASSERT_TRUE(process_until([&] {
        std::lock_guard lock(mutex);
        return static_cast<bool>(restart);
    }));
    stops = 0;
    const int connects = service.count("connect_openvpn");
    const std::string reason = "Reachability VPN DNS servers are gone: R&D <EU>";
    std::thread checker([&] {
        ReachabilityRestartHandler handler;
        {
            std::lock_guard lock(mutex);
            handler = restart;
        }
        handler(reason);
    });
    // The disconnect runs on the GUI thread; then OpenVPN's exit is reported.
    const bool disconnected =
        process_until([&] { return service.count("disconnect_openvpn") == 1; });
    if (disconnected)
        std::thread([] { DisconnectCallback(4242); }).join();
    const bool connected_again = process_until(
        [&] { return service.count("connect_openvpn") == connects + 1; }, std::chrono::seconds(40));
    checker.join();
    ASSERT_TRUE(disconnected) << log_text();
    ASSERT_TRUE(connected_again) << log_text();
    EXPECT_GE(stops.load(), 1);
    EXPECT_EQ(caption("work"), "Disconnect");
    EXPECT_TRUE(
        window->popup_log_win()->log_output->toPlainText().contains(QString::fromStdString(reason)))
        << window->popup_log_win()->log_output->toPlainText().toStdString();
}

// Every chunk for the connection log, whatever its request, is read for the
// VPN's DNS servers and address.
TEST_F(MainWindowTest, EveryConnectionLogChunkGoesToTheReachabilityChecker) {
    std::mutex mutex;
    std::vector<std::string> parsed;
    set_reachability_hooks({{}, {}, [&](const std::string& text) {
                                std::lock_guard lock(mutex);
                                parsed.push_back(text);
                            }});
    struct Reset {
        ~Reset() { set_reachability_hooks({}); }
    } reset;
    std::thread([] {
        CBPointer().SetPopupText("dhcp-option DNS 10.0.0.1");
        CBPointer().AppendPopupText("ifconfig 10.8.0.2 255.255.255.0");
        CBPointer().ShowPopup();
    }).join();
    // Request 1 (show the window) has no text: the checker gets the empty text.
    const std::vector<std::string> want = {"dhcp-option DNS 10.0.0.1",
                                           "ifconfig 10.8.0.2 255.255.255.0", ""};
    ASSERT_TRUE(process_until([&] {
        std::lock_guard lock(mutex);
        return parsed.size() >= want.size();
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(parsed, want);
}

TEST_F(ConnectedWindow, DisconnectedStatusGivesConnectTheDisconnectedTrayAndStopsTheBlink) {
    window->tray_icon_timer().start();
    std::thread([] { CBPointer().SetStatus(STATUS_DISCONNECTED); }).join();
    ASSERT_TRUE(process_until([&] { return caption("work") == "Connect"; }));
    EXPECT_EQ(tray_texts(),
              (std::vector<std::string>{"Open Main Window", "Status: Disconnected", "work", "home",
                                        "Connection Log", "Settings", "Exit"}));
    EXPECT_TRUE(window->shown_notifications().contains(STATUS_DISCONNECTED));
    EXPECT_FALSE(window->tray_icon_timer().is_running());
    EXPECT_EQ(window->current_tray_icon(), SYSTRAYICON);
    EXPECT_EQ(window->current_status_image(), DISCICO);
}

TEST_F(ConnectedWindow, WhichStatusesGiveBalloonsAndLabelChanges) {
    struct Case {
        const char* status;
        bool balloon;
        const char* label_after;
    };
    const Case cases[] = {
        {STATUS_TIMED_OUT, true, "Disconnect"},
        {STATUS_WAITING_FOR_CONTROLLER, false, "Disconnect"},
        {STATUS_TRYING_TO_DISCONNECT, false, "Disconnect"},
        {STATUS_CONNECTING, false, "Disconnect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const int before = window->shown_notifications().size();
        window->SetStatus(c.status);
        QApplication::processEvents();
        EXPECT_EQ(window->shown_notifications().size() - before, c.balloon ? 1 : 0);
        EXPECT_EQ(caption("work"), c.label_after);
        EXPECT_EQ(list().stat_text->text(), c.status);
    }
}

TEST_F(ConnectedWindow, BalloonsOnlyWhileNotificationsAreOn) {
    CFG_MGR().set_configuration("show_notification", false);
    window->SetStatus(STATUS_CONNECTED);
    EXPECT_TRUE(window->shown_notifications().isEmpty());
    CFG_MGR().set_configuration("show_notification", true);
    window->SetStatus(STATUS_TIMED_OUT);
    EXPECT_EQ(window->shown_notifications(), QStringList{STATUS_TIMED_OUT});
}

TEST_F(ConnectedWindow, TrayDisconnectEntryDisconnectsThatProfile) {
    window->SetStatus(STATUS_CONNECTED);
    QAction* disconnect = tray_action("trayDisconnect");
    ASSERT_NE(disconnect, nullptr);
    disconnect->trigger();
    EXPECT_EQ(service.count("disconnect_openvpn"), 1);
    EXPECT_EQ(list().get_btn_status(), STATUS_TRYING_TO_DISCONNECT);
    EXPECT_FALSE(button("work")->button()->isEnabled());
}

// ---- tray icon and status indicator -------------------------------------------------------------

TEST_F(ConnectedWindow, BlinkAlternatesWhileConnectingAndConnStopsItOnGreen) {
    window->SetStatus(STATUS_CONNECTING);
    ASSERT_TRUE(window->tray_icon_timer().is_running());
    std::vector<QString> seen;
    ASSERT_TRUE(process_until(
        [&] {
            const QString icon = window->current_tray_icon();
            if (seen.empty() || seen.back() != icon)
                seen.push_back(icon);
            return seen.size() >= 4;
        },
        std::chrono::seconds(20)));
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_TRUE((seen[i - 1] == SYSTRAYBUSYICO && seen[i] == SYSTRAYICON) ||
                    (seen[i - 1] == SYSTRAYICON && seen[i] == SYSTRAYBUSYICO))
            << seen[i - 1].toStdString() << " -> " << seen[i].toStdString();
    }
    std::thread([] { CBPointer().ChangeStatusIcon(ICON_CONN); }).join();
    ASSERT_TRUE(process_until([&] { return window->current_status_image() == CONNICO; }));
    EXPECT_FALSE(window->tray_icon_timer().is_running());
    EXPECT_EQ(window->current_tray_icon(), SYSTRAYCONNICO);
}

TEST_F(ConnectedWindow, BusyShowsTheAnimationAndLeavesTheBlinkRunning) {
    window->ChangeStatusIcon(ICON_BUSY);
    EXPECT_EQ(window->current_status_image(), BUSYICO);
    EXPECT_EQ(window->current_tray_icon(), SYSTRAYBUSYICO);
    EXPECT_TRUE(window->tray_icon_timer().is_running());
    EXPECT_NE(list().stat_img->movie(), nullptr);
}

TEST_F(ConnectedWindow, TimerTicksFollowTheStateWord) {
    window->tray_icon_timer().cancel();
    window->SetStatus(STATUS_CONNECTED);
    window->change_tray_icon_timer_handler();
    EXPECT_EQ(window->current_tray_icon(), SYSTRAYCONNICO);
    window->SetStatus(STATUS_TRYING_TO_DISCONNECT);
    window->change_tray_icon_timer_handler();
    EXPECT_EQ(window->current_tray_icon(), SYSTRAYICON);
}

// ---- connection log ----------------------------------------------------------------------------

TEST_F(MainWindowTest, ConnectionLogTextIsShownAsWrittenWithItsLineBreaks) {
    QTextEdit* log = window->popup_log_win()->log_output;
    window->SetPopupText("first\nsecond");
    EXPECT_EQ(log->toPlainText(), "first\nsecond");
    window->AppendPopupText("");
    window->AppendPopupText("\n");
    EXPECT_EQ(log->toPlainText(), "first\nsecond");
    window->AppendPopupText("<b>R&D</b> <a href=\"x\">EU</a>");
    EXPECT_EQ(log->toPlainText(), "first\nsecond\n<b>R&D</b> <a href=\"x\">EU</a>");
    window->SetPopupText("");
    EXPECT_EQ(log->toPlainText(), "");
    // Requests 1 and 3 never open or close the window.
    window->ShowPopup();
    window->HidePopup();
    EXPECT_FALSE(window->popup_log_win()->isVisible());
}

TEST_F(ConnectedWindow, MinimumVersionMarkerAppendsFirstThenDisconnectsAndAsksOnce) {
    QTextEdit* log = window->popup_log_win()->log_output;
    std::string log_when_asked;
    MessageBox::setOnShow(
        [&](const MessageBox::Record&) { log_when_asked = log->toPlainText().toStdString(); });
    std::thread([] {
        CBPointer().AppendPopupText("line one\nrequired_mini_ksvc_ver=2.0\r\nline three");
        CBPointer().AppendPopupText("again required_mini_ksvc_ver=2.0\r\n");
    }).join();
    ASSERT_TRUE(process_until([&] { return log->toPlainText().contains("again"); }));
    EXPECT_NE(log_when_asked.find("line three"), std::string::npos);
    int asked = 0;
    for (const auto& r : boxes()) {
        if (r.title == "Error" && r.icon == QMessageBox::Critical) {
            ++asked;
            EXPECT_EQ(r.text.toStdString(),
                      std::string("The required minimum VPN client version is 2.0. Please "
                                  "download the latest VPN client from ") +
                          DOWNLOAD_PAGE_URL);
        }
    }
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(service.count("disconnect_openvpn"), 1);
}

TEST_F(MainWindowTest, MinimumVersionMarkerWithoutAConnectButtonChangesNothing) {
    window->AppendPopupText("required_mini_ksvc_ver=9.9\n");
    EXPECT_TRUE(boxes().empty());
}

// ---- reconnect wait, authentication failure, slow disconnection
// -----------------------------------

TEST_F(ConnectedWindow, ReconnectWaitsForDisconnectedAndGivesUpAfterSixWaits) {
    MainWindow::set_retry_interval_for_tests(std::chrono::milliseconds(5));
    QSignalSpy reconn(window->thread(), &QThread_::Reconn);
    window->SetStatus(STATUS_CONNECTED);
    std::thread([] { CBPointer().Reconnect(); }).join();
    QApplication::processEvents();
    EXPECT_EQ(reconn.count(), 0);

    // OpenVPN restarted and then ended: the exit callback resets the state and
    // asks for the reconnect, which connects the same profile again.
    const int connects = service.count("connect_openvpn");
    SetReconnectTriggered(true);
    std::thread([] { DisconnectCallback(4242); }).join();
    ASSERT_TRUE(process_until([&] { return service.count("connect_openvpn") == connects + 1; }))
        << log_text();
    EXPECT_EQ(reconn.count(), 1);
    EXPECT_EQ(caption("work"), "Disconnect");
    MainWindow::set_retry_interval_for_tests(std::chrono::seconds(1));
}

TEST_F(ConnectedWindow, AuthenticationFailureIsAskedOncePerAttempt) {
    window->ReconnectLDAP();
    window->ReconnectLDAP();
    QApplication::processEvents();
    int asked = 0;
    for (const auto& r : boxes())
        asked += r.text == AUTH_FAILED_QUESTION ? 1 : 0;
    EXPECT_EQ(asked, 1);
    // Yes retries through the registered reconnect, once OpenVPN's exit has
    // been reported.
    window->clear_attempt_questions();
    std::thread([] { DisconnectCallback(4242); }).join();
    ASSERT_EQ(window->GetStatus(), STATUS_DISCONNECTED);
    MessageBox::setNextAnswer(QMessageBox::Yes);
    const int connects = service.count("connect_openvpn");
    window->ReconnectLDAP();
    EXPECT_EQ(service.count("connect_openvpn"), connects + 1);
}

TEST_F(ConnectedWindow, YesWhileTheFailedOpenVpnStillEndsRetriesAtItsExitCallback) {
    // The log monitor asks while OpenVPN 4242 is still known: no new
    // connection may start before its exit callback, which would reset it.
    MessageBox::setNextAnswer(QMessageBox::Yes);
    const int connects = service.count("connect_openvpn");
    window->ReconnectLDAP();
    EXPECT_EQ(service.count("connect_openvpn"), connects);
    // The exit callback's own report of the failure starts the retry.
    std::thread([] { DisconnectCallback(4242); }).join();
    QApplication::processEvents();
    EXPECT_EQ(service.count("connect_openvpn"), connects);
    window->ReconnectLDAP();
    EXPECT_EQ(service.count("connect_openvpn"), connects + 1);
    int asked = 0;
    for (const auto& r : boxes())
        asked += r.text == AUTH_FAILED_QUESTION ? 1 : 0;
    EXPECT_EQ(asked, 1);
}

TEST_F(ConnectedWindow, SlowDisconnectionForceKillsAndTellsTheUser) {
    window->slow_vpn_disconnection();
    EXPECT_EQ(service.count("force_killall_openvpn"), 1);
    EXPECT_TRUE(box_shown("Info", SLOW_DISCONNECT_MESSAGE));
    EXPECT_NE(log_text().find("is not found when checking the openvpn status"), std::string::npos);
}

// ---- closing and reopening the window
// -------------------------------------------------------------

TEST_F(MainWindowTest, ClosingHidesToTheTrayWhenThereIsOne) {
    MainWindow::set_tray_available_for_tests(true);
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(window->win_closed());
    EXPECT_TRUE(window->system_tray()->isVisible());
    tray_action("trayOpenMainWindow")->trigger();
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->win_closed());
    MainWindow::set_tray_available_for_tests(std::nullopt);
}

TEST_F(MainWindowTest, WithoutATrayClosingMinimisesInstead) {
    MainWindow::set_tray_available_for_tests(false);
    window->close();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isMinimized());
    tray_action("trayOpenMainWindow")->trigger();
    EXPECT_FALSE(window->isMinimized());
    MainWindow::set_tray_available_for_tests(std::nullopt);
}

TEST_F(MainWindowTest, OnWindowsClosingShowsTheBackgroundBalloon) {
    platform::ScopedSystemName windows("Windows");
    MainWindow::set_tray_available_for_tests(true);
    window->close();
    EXPECT_TRUE(window->shown_notifications().contains("Running in the background"));
    MainWindow::set_tray_available_for_tests(std::nullopt);
}

TEST_F(MainWindowTest, MacOsActivationBringsBackAClosedWindow) {
    MainWindow::set_tray_available_for_tests(true);
    window->close();
    window->application_state_change(QEvent::ApplicationDeactivate);
    EXPECT_FALSE(window->application_activated());
    window->application_state_change(QEvent::ApplicationStateChange);
    EXPECT_FALSE(window->isVisible());
    window->application_state_change(QEvent::ApplicationActivate);
    window->application_state_change(QEvent::ApplicationStateChange);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->win_closed());
    MainWindow::set_tray_available_for_tests(std::nullopt);
}

TEST_F(MainWindowTest, TrayEntryOfAProfileGoneSinceTheMenuWasBuiltOnlyLogs) {
    add_profile("gone");
    QAction* entry = tray_action("trayProfile", "gone");
    ASSERT_NE(entry, nullptr);
    CFG_MGR().delete_prev_profile("gone");
    list().list_view->clear();  // the row goes, the menu is not rebuilt
    for (BtnOnList* b : list().findChildren<BtnOnList*>())
        b->detach();
    entry->trigger();
    EXPECT_NE(log_text().find("Failed to execute the tray menu: gone"), std::string::npos);
}

TEST_F(MainWindowTest, MenuBarAndTrayOpenTheirWindows) {
    EXPECT_EQ(window->windowTitle(), "Kestrova VPN Client");
    auto* about = window->findChild<QAction*>("helpAbout");
    ASSERT_NE(about, nullptr);
    about->trigger();
    EXPECT_TRUE(window->about_dlg()->isVisible());
    tray_action("traySettings")->trigger();
    EXPECT_TRUE(list().settings_window()->isVisible());
    list().settings_window()->hide();
    tray_action("trayConnectionLog")->trigger();
    EXPECT_TRUE(window->popup_log_win()->isVisible());
    EXPECT_EQ(window->popup_log_win()->size(), QSize(1024, 500));
}

void exit_through(const char* action_name, bool tray) {
    ui_app();
    MainWindow window;
    QAction* action = nullptr;
    if (tray) {
        for (QAction* a : window.menu_tray()->actions())
            if (a->objectName() == action_name)
                action = a;
    } else {
        action = window.findChild<QAction*>(action_name);
    }
    if (action == nullptr)
        std::_Exit(5);
    action->trigger();
    std::_Exit(4);
}

using MainWindowExit = ExitTest;

TEST_F(MainWindowExit, FileExitEndsTheProgramWithStatusZero) {
    EXPECT_EXIT(exit_through("fileExit", false), ::testing::ExitedWithCode(0), "");
}
TEST_F(MainWindowExit, TrayExitEndsTheProgramWithStatusZero) {
    EXPECT_EXIT(exit_through("trayExit", true), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ksv
