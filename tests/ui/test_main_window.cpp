// The main window as its connection drives it: error windows, status and
// labels, tray menu forms, tray icon and blink, connection log, reconnect
// wait, authentication question, closing the window, macOS activation.
#include <QKeyEvent>
#include <QLabel>
#include <QMovie>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>
#include <atomic>
#include <filesystem>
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

// Replaces the reachability checker's calls for one test.
struct ScopedReachabilityHooks {
    // The hooks are set for the whole process, not for one window. Declare what the hook lambdas
    // capture by reference before this object: locals are destroyed in reverse order, so the hooks
    // are then gone before the variables they point to.
    explicit ScopedReachabilityHooks(ReachabilityHooks hooks) {
        set_reachability_hooks(std::move(hooks));
    }
    // Puts in empty hooks and not the set that was there before, so two of these must not be
    // nested: the inner one's end would also remove the outer one's hooks.
    ~ScopedReachabilityHooks() { set_reachability_hooks({}); }
};

// The number of times the authentication-failure question was asked.
int auth_questions() {
    // Counts over the whole record of boxes, so a test that goes through several attempts compares
    // with the running total: 1 after the first failed sign-in, 2 after the second.
    int asked = 0;
    for (const auto& r : boxes())
        asked += r.text == AUTH_FAILED_QUESTION ? 1 : 0;
    return asked;
}

// Runs the event loop until the connection's background work has ended and
// what was posted to the GUI thread before has been handled, twice over
// (work that a handled event starts is waited for too): whatever the last
// step set off has happened by then.
bool settle(const Connection& connection) {
    for (int round = 0; round < 2; ++round) {
        if (!process_until([&] { return connection.running_jobs() == 0; }))
            return false;
        bool reached = false;
        QMetaObject::invokeMethod(
            qApp, [&] { reached = true; }, Qt::QueuedConnection);
        if (!process_until([&] { return reached; }))
            return false;
    }
    return connection.running_jobs() == 0;
}

// Runs the event loop until a precise timer started now, a little longer
// than `period` (coarse timers may fire up to 5 % late), has fired: a timer
// of the window due within `period` has ticked by then, the event loop
// serving its timers in the order they expire.
bool process_past(std::chrono::milliseconds period) {
    QTimer marker;
    marker.setSingleShot(true);
    marker.setTimerType(Qt::PreciseTimer);
    bool fired = false;
    QObject::connect(&marker, &QTimer::timeout, [&] { fired = true; });
    marker.start(static_cast<int>(period.count() * 11 / 10) + 20);
    return process_until([&] { return fired; });
}

// ---- error windows ---------------------------------------------------------------------

enum class Dismiss { Ok, FrameClose, Escape };

// Death-test child: a worker reports a fatal error (as the listener's error
// handler of the start-up does); the window and tray go away, and
// dismissing the closing error window ends the program.
void fatal_error_then(Dismiss how) {
    // Qt needs the application object before the first widget, so this comes before the window is
    // built.
    ui_app();
    MainWindow window;
    window.show();
    // The queued call only posts the lambda to the window's thread, so the worker can be joined at
    // once. ShowError() runs later, when process_until() turns the event loop; a blocking call
    // would deadlock against the join.
    std::thread([&window] {
        QMetaObject::invokeMethod(
            &window, [&window] { window.ShowError("The listener failed", true); },
            Qt::QueuedConnection);
    }).join();
    // The parent sees only the exit status, so each step that fails has its own: 5 when the error
    // window never shows, 3 when the window or the tray icon stays, 6 for a wrong text, 4 when the
    // dismissal returns. The parent accepts 0 alone.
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

// Starts with no profile and no connection, for tests that need the idle window or want to watch a
// connect from its first signal. ConnectedWindow below starts in the middle of a connect.
class MainWindowTest : public WindowTest {};

TEST_F(MainWindowTest, NonClosingErrorLeavesTheWindowAndTheProgramRunning) {
    // The connection's error: the service refused the connect.
    service.refuse_connects();
    add_profile("work");
    button("work")->on_clicked();
    ASSERT_TRUE(process_until([&] { return window->non_closing_error_window()->isVisible(); }));
    EXPECT_EQ(window->non_closing_error_window()->mStatText->text(),
              "Could not start the VPN connection. Check the client log for details.");
    // There are two error windows. This one leaves the window and tray in place when dismissed;
    // error_window(), which ends the program, must stay hidden here.
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->system_tray()->isVisible());
    EXPECT_FALSE(window->error_window()->isVisible());
    window->non_closing_error_window()->OKButton->click();
    EXPECT_FALSE(window->non_closing_error_window()->isVisible());
    EXPECT_TRUE(window->isVisible());
}

// ---- before any Connect ---------------------------------------------------------------------

TEST_F(MainWindowTest, BeforeTheFirstConnectTheWindowShowsNoConnection) {
    add_profile("work");
    // The status line has no space after the colon, and neither does STATUS_DISCONNECTED, while
    // the idle tray entry below reads "Status: Disconnected" with one. The connected tray goes
    // back to the form without it, so the expected texts are not interchangeable.
    EXPECT_EQ(status_text(), "Status:Disconnected");
    EXPECT_EQ(caption("work"), "Connect");
    EXPECT_TRUE(button("work")->button()->isEnabled());
    EXPECT_FALSE(button("work")->button()->font().bold());
    EXPECT_EQ(window->current_tray_icon(), SYSTRAYICON);
    EXPECT_FALSE(window->blinking());
    EXPECT_EQ(tray_texts(),
              (std::vector<std::string>{"Open Main Window", "Status: Disconnected", "work",
                                        "Connection Log", "Settings", "Exit"}));
    EXPECT_TRUE(window->shown_notifications().isEmpty());
    // The profile list counts this as "no connection".
    EXPECT_FALSE(list().is_vpn_connected());
    EXPECT_EQ(service.sent().size(), 0u);
}

// ---- status, labels, tray forms, balloons ------------------------------------------------------

class ConnectedWindow : public WindowTest {
  protected:
    // Leaves each test with "work" being connected but its tunnel not up yet: the button already
    // reads "Disconnect" and the blink runs. The second profile shows which tray form is in use,
    // as the idle tray lists both names and the connected one only "Disconnect work". A failed
    // ASSERT here keeps the test body from running.
    void SetUp() override {
        WindowTest::SetUp();
        add_profile("work");
        add_profile("home");
        ASSERT_TRUE(connect_row("work")) << boxes_text();
        ASSERT_EQ(caption("work"), "Disconnect") << boxes_text();
    }
};

TEST_F(ConnectedWindow, ConnectedStatusChangesLabelTrayBalloonAndAsksForTheReachabilityChecker) {
    std::atomic<int> reachability_starts{0};
    // The three hooks are, in order, the checker's start, its stop and its reading of log text.
    // They have to be in place before tunnel_up(), because reaching the connected status is what
    // starts the checker.
    ScopedReachabilityHooks hooks(
        {[&](ReachabilityRestartHandler) { ++reachability_starts; }, {}, {}});
    // OpenVPN writes that the tunnel is up; the log monitor reads it on its thread.
    ASSERT_TRUE(tunnel_up());
    EXPECT_EQ(connection().status(), STATUS_CONNECTED);
    EXPECT_EQ(caption("work"), "Disconnect");
    EXPECT_TRUE(button("work")->button()->font().bold());
    EXPECT_EQ(tray_texts(),
              (std::vector<std::string>{"Open Main Window", "Status:Connected", "Disconnect work",
                                        "Connection Log", "Settings", "Exit"}));
    EXPECT_TRUE(window->shown_notifications().contains(STATUS_CONNECTED));
    EXPECT_EQ(reachability_starts.load(), 1);
}

// The checker's restart, called on its own timer thread: the reason goes to
// the connection log, the connection disconnects (on the GUI thread) and,
// once the status is "Disconnected", the same profile connects again.
TEST_F(ConnectedWindow, ReachabilityRestartShowsTheReasonDisconnectsAndConnectsAgain) {
    // Guards restart, which the start hook writes and which both this test's thread and the
    // checker thread read.
    std::mutex mutex;
    ReachabilityRestartHandler restart;
    std::atomic<int> stops{0};
    ScopedReachabilityHooks hooks({[&](ReachabilityRestartHandler h) {
                                       std::lock_guard lock(mutex);
                                       restart = std::move(h);
                                   },
                                   [&] { ++stops; },
                                   {}});
    // The reconnect waits for "Disconnected" a while; a loaded machine (or a
    // sanitizer build) may need long for the disconnect below, and the wait
    // ends as soon as the status is there.
    ConnectionTiming timing = connection().timing();
    // The local object is a copy, so a changed value counts only after set_timing(). That has to
    // happen before the restart, whose wait uses it.
    timing.reconnect_wait = 30.0;
    connection().set_timing(timing);
    ASSERT_TRUE(tunnel_up());
    ASSERT_TRUE(process_until([&] {
        std::lock_guard lock(mutex);
        return static_cast<bool>(restart);
    }));
    // Forgets stops made while the connection was coming up, so that the count checked at the end
    // can only come from the restart.
    stops = 0;
    const int connects = service.count("connect_openvpn");
    // The reason holds &, < and > so that a log which took it for markup would change or swallow
    // part of it and fail the comparison.
    const std::string reason = "Reachability VPN DNS servers are gone: R&D <EU>";
    // Copies the handler under the lock and calls it without. The call may last as long as the
    // reconnect does, and a start hook that ran meanwhile would otherwise block on the same mutex.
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
    // Read before the second connect can begin, so the check of the reason holds whatever a new
    // connection does to the log's text.
    const QString log_when_disconnected = window->popup_log_win()->log_output->toPlainText();
    if (disconnected)
        report_exit(4242);
    // The 40 seconds are longer than the 30 of reconnect_wait, so the reconnect's own limit runs
    // out first and its outcome is in the log text printed on failure.
    const bool connected_again = process_until(
        [&] { return service.count("connect_openvpn") == connects + 1; }, std::chrono::seconds(40));
    checker.join();
    ASSERT_TRUE(disconnected) << log_text();
    ASSERT_TRUE(connected_again) << log_text();
    EXPECT_GE(stops.load(), 1);
    EXPECT_EQ(caption("work"), "Disconnect");
    EXPECT_EQ(connection().profile(), "work");
    EXPECT_TRUE(log_when_disconnected.contains(QString::fromStdString(reason)))
        << log_when_disconnected.toStdString();
}

// Every piece of OpenVPN's log that the connection log shows is read for
// the VPN's DNS servers and address.
TEST_F(ConnectedWindow, EveryConnectionLogChunkGoesToTheReachabilityChecker) {
    std::mutex mutex;
    std::vector<std::string> parsed;
    ScopedReachabilityHooks hooks({{}, {}, [&](const std::string& text) {
                                       std::lock_guard lock(mutex);
                                       parsed.push_back(text);
                                   }});
    const auto parsed_text = [&] {
        std::lock_guard lock(mutex);
        std::string all;
        for (const auto& p : parsed)
            all += p;
        return all;
    };
    append_openvpn_log("dhcp-option DNS 10.0.0.1\n");
    ASSERT_TRUE(process_until([&] { return parsed_text() == "dhcp-option DNS 10.0.0.1\n"; }))
        << parsed_text();
    append_openvpn_log("ifconfig 10.8.0.2 255.255.255.0\n");
    ASSERT_TRUE(process_until([&] {
        return parsed_text() == "dhcp-option DNS 10.0.0.1\nifconfig 10.8.0.2 255.255.255.0\n";
    })) << parsed_text();
    // However the log was cut into pieces, each is what the connection log shows.
    std::lock_guard lock(mutex);
    ASSERT_FALSE(parsed.empty());
    const QString shown = window->popup_log_win()->log_output->toPlainText();
    for (const auto& p : parsed) {
        EXPECT_TRUE(shown.contains(QString::fromStdString(p).trimmed())) << p;
    }
}

TEST_F(ConnectedWindow, DisconnectedStatusGivesConnectTheDisconnectedTrayAndStopsTheBlink) {
    ASSERT_TRUE(window->blinking());
    // 4242 is the process id the connection holds after its first connect, as GetUnipid() shows in
    // a later test; the exit of a second connect is reported with 4243. The blink must be seen
    // running before this, or its stop would prove nothing.
    report_exit(4242);
    ASSERT_TRUE(process_until([&] { return caption("work") == "Connect"; }));
    ASSERT_TRUE(back_to_idle());
    EXPECT_EQ(tray_texts(),
              (std::vector<std::string>{"Open Main Window", "Status: Disconnected", "work", "home",
                                        "Connection Log", "Settings", "Exit"}));
    EXPECT_TRUE(window->shown_notifications().contains(STATUS_DISCONNECTED));
    EXPECT_FALSE(window->blinking());
    EXPECT_EQ(window->current_tray_icon(), SYSTRAYICON);
    EXPECT_EQ(window->current_status_image(), DISCICO);
    EXPECT_FALSE(button("work")->button()->font().bold());
}

TEST_F(ConnectedWindow, WhichStatusesGiveBalloonsAndTheStatusLineShowsEach) {
    // Each status as it is announced: what the status line and the tray
    // show then, and whether a balloon came with it.
    struct Seen {
        std::string status;
        std::string line;
        std::string tray;
        int balloons = 0;
    };
    std::vector<Seen> seen;
    // Receiver of the connection below. It is declared after seen and so destroyed first, which
    // cuts the connection before the vector the lambda writes to is gone.
    QObject context;
    QObject::connect(&connection(), &Connection::statusChanged, &context,
                     [&](const QString& status) {
                         // The entry may be missing from the menu's current form; that is recorded
                         // as an empty text and does not stop the test.
                         QAction* tray = tray_action("trayStatus");
                         seen.push_back({status.toStdString(), status_text(),
                                         tray ? tray->text().toStdString() : "",
                                         static_cast<int>(window->shown_notifications().size())});
                     });
    const int balloons_before = static_cast<int>(window->shown_notifications().size());
    // The recorded numbers are running totals, so a status's own balloons are the difference from
    // the one before. Totals of 1, 1, 2, 2, 2, 3 from a start of 0 give 1, 0, 1, 0, 0, 1, which is
    // the pattern expected below.
    const auto balloon_of = [&](std::size_t i) {
        return seen[i].balloons - (i == 0 ? balloons_before : seen[i - 1].balloons);
    };
    ASSERT_TRUE(tunnel_up());
    button("work")->button()->click();  // Disconnect
    report_exit(4242);
    ASSERT_TRUE(back_to_idle());
    // A sign-in that nobody completes.
    ConnectionTiming timing = connection().timing();
    // The short limit makes the sign-in run out quickly. The opener reports success without
    // opening a browser, so the connection goes on waiting for an answer that never comes.
    timing.saml_timeout = 0.2;
    connection().set_timing(timing);
    set_browser_opener([](const std::string&) { return true; });
    // Puts the opener back when the test is left, also when an ASSERT returns early; otherwise
    // later tests would keep the fake one.
    struct Reset {
        ~Reset() { set_browser_opener(nullptr); }
    } reset;
    add_profile("sso", std::string(PASSWORD_PROFILE) +
                           "#KestrovaController https://controller.example/flask/login\n");
    button("sso")->on_clicked();
    ASSERT_TRUE(process_until([&] { return status_text() == STATUS_TIMED_OUT; }));
    ASSERT_TRUE(process_until([&] { return caption("sso") == "Connect"; }));

    struct Expected {
        const char* status;
        bool balloon;
    };
    // The list is in the order of announcement. It starts at connected because the fixture's own
    // connect ran before the lambda was attached.
    const std::vector<Expected> expected = {
        {STATUS_CONNECTED, true},
        {STATUS_TRYING_TO_DISCONNECT, false},
        {STATUS_DISCONNECTED, true},
        {STATUS_CONNECTING, false},
        {STATUS_WAITING_FOR_CONTROLLER, false},
        {STATUS_TIMED_OUT, true},
    };
    // An extra status fails as much as a missing one. It also has to be an ASSERT, because the
    // lines below index seen by position.
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].status);
        EXPECT_EQ(seen[i].status, expected[i].status);
        EXPECT_EQ(seen[i].line, expected[i].status);
        EXPECT_EQ(balloon_of(i), expected[i].balloon ? 1 : 0);
    }
    // The tray's status entry follows while a connection is shown there.
    EXPECT_EQ(seen[0].tray, STATUS_CONNECTED);
    EXPECT_EQ(seen[4].tray, STATUS_WAITING_FOR_CONTROLLER);
    EXPECT_EQ(window->shown_notifications().back(), STATUS_TIMED_OUT);
}

TEST_F(ConnectedWindow, BalloonsOnlyWhileNotificationsAreOn) {
    // The setting takes effect at the next status, without a restart of the window. The exact list
    // at the end also shows that the balloon held back for the connected status is not delivered
    // later.
    CFG_MGR().set_configuration("show_notification", false);
    ASSERT_TRUE(tunnel_up());
    EXPECT_TRUE(window->shown_notifications().isEmpty());
    CFG_MGR().set_configuration("show_notification", true);
    report_exit(4242);
    ASSERT_TRUE(back_to_idle());
    EXPECT_EQ(window->shown_notifications(), QStringList{STATUS_DISCONNECTED});
}

TEST_F(ConnectedWindow, TrayDisconnectEntryDisconnectsThatProfile) {
    ASSERT_TRUE(tunnel_up());
    QAction* disconnect = tray_action("trayDisconnect");
    ASSERT_NE(disconnect, nullptr);
    EXPECT_EQ(disconnect->text(), "Disconnect work");
    disconnect->trigger();
    // The status and the disabled button change within trigger(), before any event is processed;
    // the request to the service is waited for afterwards. Both stay as they are then, since no
    // exit of OpenVPN is reported in this test.
    EXPECT_EQ(status_text(), STATUS_TRYING_TO_DISCONNECT);
    EXPECT_FALSE(button("work")->button()->isEnabled());
    ASSERT_TRUE(process_until([&] { return service.count("disconnect_openvpn") == 1; }));
    EXPECT_EQ(status_text(), STATUS_TRYING_TO_DISCONNECT);
    EXPECT_FALSE(button("work")->button()->isEnabled());
}

// ---- tray icon and status indicator -------------------------------------------------------------

TEST_F(ConnectedWindow, BlinkAlternatesWhileConnectingAndConnStopsItOnGreen) {
    ASSERT_TRUE(window->blinking());
    std::vector<QString> seen;
    // Only changes are kept, so four entries mean three switches of the icon. As neighbours always
    // differ, the loop below fails only if a third icon appears among the two.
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
    ASSERT_TRUE(tunnel_up());
    ASSERT_TRUE(process_until([&] { return window->current_status_image() == CONNICO; }));
    EXPECT_FALSE(window->blinking());
    EXPECT_EQ(window->current_tray_icon(), SYSTRAYCONNICO);
}

TEST_F(MainWindowTest, BusyShowsTheAnimationAndStartsTheBlink) {
    // What the window shows at the moment the connection turns busy.
    struct Seen {
        QString image;
        QString tray;
        bool blinking = false;
        bool movie = false;
    };
    std::vector<Seen> seen;
    QObject context;
    // The state is copied inside the signal, because the blink may already have changed the tray
    // icon by the time connect_row() returns. It is attached before the connect so that the first
    // signal is caught.
    QObject::connect(&connection(), &Connection::iconChanged, &context, [&](const QString& icon) {
        if (icon == ICON_BUSY) {
            seen.push_back({window->current_status_image(), window->current_tray_icon(),
                            window->blinking(), list().stat_img->movie() != nullptr});
        }
    });
    add_profile("work");
    ASSERT_TRUE(connect_row("work"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].image, BUSYICO);
    EXPECT_EQ(seen[0].tray, SYSTRAYBUSYICO);
    EXPECT_TRUE(seen[0].blinking);
    EXPECT_TRUE(seen[0].movie);
    // It stays busy while the connection is being made.
    EXPECT_EQ(window->current_status_image(), BUSYICO);
    EXPECT_TRUE(window->blinking());
}

TEST_F(ConnectedWindow, TrayIconFollowsTheConnectionBetweenBlinks) {
    // Connected: green, and no later tick of the blink changes it.
    ASSERT_TRUE(tunnel_up());
    EXPECT_EQ(window->current_tray_icon(), SYSTRAYCONNICO);
    ASSERT_TRUE(process_past(MainWindow::BLINK_PERIOD));
    EXPECT_EQ(window->current_tray_icon(), SYSTRAYCONNICO);
    EXPECT_FALSE(window->blinking());
    // Trying to disconnect: the normal icon, steadily.
    button("work")->button()->click();
    EXPECT_EQ(status_text(), STATUS_TRYING_TO_DISCONNECT);
    EXPECT_EQ(window->current_tray_icon(), SYSTRAYICON);
    ASSERT_TRUE(process_past(MainWindow::BLINK_PERIOD));
    EXPECT_EQ(window->current_tray_icon(), SYSTRAYICON);
    EXPECT_FALSE(window->blinking());
    EXPECT_EQ(window->current_status_image(), DISCICO);
}

// ---- connection log ----------------------------------------------------------------------------

TEST_F(MainWindowTest, ConnectionLogTextIsShownAsWrittenWithItsLineBreaks) {
    QTextEdit* log = window->popup_log_win()->log_output;
    // Request 2 replaces the whole text and request 4 adds to it on a new line. An empty piece or
    // a lone line break adds nothing, so no blank lines build up, and request 2 with an empty text
    // clears the log.
    window->popup_handler(2, "first\nsecond");
    EXPECT_EQ(log->toPlainText(), "first\nsecond");
    window->popup_handler(4, "");
    window->popup_handler(4, "\n");
    EXPECT_EQ(log->toPlainText(), "first\nsecond");
    window->popup_handler(4, "<b>R&D</b> <a href=\"x\">EU</a>");
    EXPECT_EQ(log->toPlainText(), "first\nsecond\n<b>R&D</b> <a href=\"x\">EU</a>");
    window->popup_handler(2, "");
    EXPECT_EQ(log->toPlainText(), "");
    // Requests 1 and 3 never open or close the window.
    window->popup_handler(1, QString());
    window->popup_handler(3, QString());
    EXPECT_FALSE(window->popup_log_win()->isVisible());
}

TEST_F(ConnectedWindow, OpenVpnsLogReachesTheConnectionLogAsWritten) {
    QTextEdit* log = window->popup_log_win()->log_output;
    // Takes the full way through OpenVPN's log file and the log monitor, where the test above
    // calls popup_handler() directly. The wait for "second" keeps the two writes apart.
    append_openvpn_log("first\nsecond\n");
    ASSERT_TRUE(process_until([&] { return log->toPlainText().contains("second"); }));
    append_openvpn_log("<b>R&D</b> <a href=\"x\">EU</a>\n");
    ASSERT_TRUE(process_until([&] { return log->toPlainText().contains("EU"); }));
    EXPECT_TRUE(log->toPlainText().startsWith("first\nsecond\n"))
        << log->toPlainText().toStdString();
    EXPECT_TRUE(log->toPlainText().contains("<b>R&D</b> <a href=\"x\">EU</a>"));
    EXPECT_FALSE(window->popup_log_win()->isVisible());
}

TEST_F(ConnectedWindow, MinimumVersionMarkerAppendsFirstThenDisconnectsAndAsksOnce) {
    QTextEdit* log = window->popup_log_win()->log_output;
    std::string log_when_asked;
    // Records the log as it stands when a box appears, which proves the order: the text after the
    // marker must already be there. A text that is no longer empty also serves as the sign that
    // the box was shown.
    MessageBox::setOnShow(
        [&](const MessageBox::Record&) { log_when_asked = log->toPlainText().toStdString(); });
    // The marker sits in the middle of a piece and ends in \r\n. The question must name the
    // version as 2.0 without the carriage return, and "line three", which has no line break of its
    // own, must not be lost.
    append_openvpn_log("line one\nrequired_mini_ksvc_ver=2.0\r\nline three");
    ASSERT_TRUE(process_until([&] { return !log_when_asked.empty(); }));
    append_openvpn_log("\nagain required_mini_ksvc_ver=2.0\r\n");
    ASSERT_TRUE(process_until([&] { return log->toPlainText().contains("again"); }));
    EXPECT_NE(log_when_asked.find("line three"), std::string::npos);
    int asked = 0;
    // Other boxes may be on record, so only critical ones titled "Error" are counted. The second
    // marker, already in the log by now, must not have added one.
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
    ASSERT_TRUE(process_until([&] { return service.count("disconnect_openvpn") == 1; }));
    EXPECT_EQ(status_text(), STATUS_TRYING_TO_DISCONNECT);
}

TEST_F(MainWindowTest, MinimumVersionMarkerOutsideAConnectionChangesNothing) {
    window->popup_handler(4, "required_mini_ksvc_ver=9.9\n");
    EXPECT_TRUE(
        window->popup_log_win()->log_output->toPlainText().contains("required_mini_ksvc_ver=9.9"));
    // Lets anything that was queued run first; without it, the checks that nothing was asked or
    // sent could pass too early.
    QApplication::processEvents();
    EXPECT_TRUE(boxes().empty()) << boxes_text();
    EXPECT_TRUE(service.sent().empty());
    EXPECT_EQ(status_text(), STATUS_DISCONNECTED);
}

// ---- reconnect wait, authentication failure, slow disconnection ---------------------------------

TEST_F(ConnectedWindow, ReconnectWaitsForDisconnectedAndGivesUpAfterItsWait) {
    std::mutex mutex;
    ReachabilityRestartHandler restart;
    ScopedReachabilityHooks hooks({[&](ReachabilityRestartHandler h) {
                                       std::lock_guard lock(mutex);
                                       restart = std::move(h);
                                   },
                                   [] {},
                                   {}});
    ConnectionTiming timing = connection().timing();
    timing.reconnect_wait = 0.05;
    connection().set_timing(timing);
    ASSERT_TRUE(tunnel_up());
    ASSERT_TRUE(process_until([&] {
        std::lock_guard lock(mutex);
        return static_cast<bool>(restart);
    }));
    // A restart asks for a fresh connection; OpenVPN does not end in time.
    std::thread([&] {
        std::lock_guard lock(mutex);
        restart("Reachability VPN DNS servers are gone");
    }).join();
    ASSERT_TRUE(process_until([&] { return service.count("disconnect_openvpn") == 1; }));
    ASSERT_TRUE(process_until([&] {
        return log_text().find("the connection did not end in time; no reconnect") !=
               std::string::npos;
    }));
    const int connects = service.count("connect_openvpn");
    report_exit(4242);
    ASSERT_TRUE(back_to_idle());
    ASSERT_TRUE(settle(connection()));
    EXPECT_EQ(service.count("connect_openvpn"), connects);
    EXPECT_EQ(caption("work"), "Connect");

    // OpenVPN restarted and then ended: its exit resets the state and the
    // reconnect connects the same profile again.
    ASSERT_TRUE(connect_row("work"));
    ASSERT_TRUE(tunnel_up());
    append_openvpn_log("SIGUSR1[soft,ping-restart] received, process restarting\n");
    // The stop is asked for again at each look at the log until OpenVPN ends.
    ASSERT_TRUE(process_until([&] { return service.count("disconnect_openvpn") >= 2; }));
    EXPECT_EQ(service.count("connect_openvpn"), connects + 1);
    report_exit(4243);
    ASSERT_TRUE(process_until([&] { return service.count("connect_openvpn") == connects + 2; }))
        << log_text();
    EXPECT_EQ(caption("work"), "Disconnect");
    EXPECT_EQ(connection().profile(), "work");
}

TEST_F(ConnectedWindow, AuthenticationFailureIsAskedOncePerAttempt) {
    // OpenVPN's log shows the failure while it still runs, and its end
    // reports it again: one question.
    append_openvpn_log("AUTH_FAILED\n");
    ASSERT_TRUE(process_until([&] { return auth_questions() == 1; }));
    report_exit(4242);
    ASSERT_TRUE(back_to_idle());
    // A second question could still be waiting in the event queue after the exit, so the queue is
    // run before the count is checked again.
    QApplication::processEvents();
    EXPECT_EQ(auth_questions(), 1);
    const int connects = service.count("connect_openvpn");

    // The next attempt asks anew; Yes, once OpenVPN's exit has been
    // reported, retries at once.
    ASSERT_TRUE(connect_row("work"));
    ASSERT_TRUE(tunnel_up());
    append_openvpn_log("AUTH_FAILED\n");
    // The answer has to be set before the question comes up. The expected two further connects are
    // the one by connect_row() and the retry that Yes causes.
    MessageBox::setNextAnswer(QMessageBox::Yes);
    report_exit(4243);
    ASSERT_TRUE(process_until([&] { return service.count("connect_openvpn") == connects + 2; }))
        << boxes_text();
    EXPECT_EQ(auth_questions(), 2);
    EXPECT_EQ(caption("work"), "Disconnect");
}

TEST_F(ConnectedWindow, YesWhileTheFailedOpenVpnStillEndsRetriesAtItsExitCallback) {
    // The log monitor asks while OpenVPN 4242 is still known: no new
    // connection may start before its exit callback, which would reset it.
    MessageBox::setNextAnswer(QMessageBox::Yes);
    const int connects = service.count("connect_openvpn");
    append_openvpn_log("AUTH_FAILED\n");
    ASSERT_TRUE(process_until([&] { return auth_questions() == 1; }));
    ASSERT_TRUE(settle(connection()));
    EXPECT_EQ(service.count("connect_openvpn"), connects);
    EXPECT_EQ(connection().GetUnipid(), 4242);
    // The exit callback's own report of the failure starts the retry.
    report_exit(4242);
    ASSERT_TRUE(process_until([&] { return service.count("connect_openvpn") == connects + 1; }));
    EXPECT_EQ(auth_questions(), 1);
    EXPECT_EQ(caption("work"), "Disconnect");
}

TEST_F(ConnectedWindow, SlowDisconnectionForceKillsAndTellsTheUser) {
    ConnectionTiming timing = connection().timing();
    timing.stop_timer = 0.05;
    connection().set_timing(timing);
    // OpenVPN's log is gone by the time the stop timer looks at it.
    std::filesystem::remove(openvpn_log());
    button("work")->button()->click();
    ASSERT_TRUE(process_until([&] { return service.count("force_killall_openvpn") == 1; }));
    ASSERT_TRUE(process_until([&] { return box_shown("Info", SLOW_DISCONNECT_MESSAGE); }));
    EXPECT_NE(log_text().find("is not found when checking the openvpn status"), std::string::npos);
}

// ---- closing and reopening the window -----------------------------------------------------------

TEST_F(MainWindowTest, ClosingHidesToTheTrayWhenThereIsOne) {
    // The setting is static and outlives this window, so each test that uses it puts it back to
    // std::nullopt at its end.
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
    // A hidden window with no tray icon would leave the user no way back to it, so closing has to
    // keep it visible and minimised.
    MainWindow::set_tray_available_for_tests(false);
    window->close();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isMinimized());
    tray_action("trayOpenMainWindow")->trigger();
    EXPECT_FALSE(window->isMinimized());
    MainWindow::set_tray_available_for_tests(std::nullopt);
}

TEST_F(MainWindowTest, OnWindowsClosingShowsTheBackgroundBalloon) {
    // Makes the code under test take the Windows branch on whatever system the tests run. It must
    // be in place before close(), which shows the balloon.
    platform::ScopedSystemName windows("Windows");
    MainWindow::set_tray_available_for_tests(true);
    window->close();
    EXPECT_TRUE(window->shown_notifications().contains("Running in the background"));
    MainWindow::set_tray_available_for_tests(std::nullopt);
}

TEST_F(MainWindowTest, MacOsActivationBringsBackAClosedWindow) {
    MainWindow::set_tray_available_for_tests(true);
    window->close();
    // Showing the window takes two steps: an activation sets the flag, and the state change after
    // it acts on the flag. After a deactivation the same state change must leave the window
    // hidden.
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
    // Taken while the profile still exists. The menu is not rebuilt afterwards, so the entry stays
    // valid and its click finds neither the profile nor its row.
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
    // Actions are found by their object names, so renaming one breaks these lookups even when the
    // menus look the same.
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

// Runs in a death test's child. The tray's actions are searched in its menu, the others below the
// window. Status 5 means no such action exists and 4 that triggering it came back; ending the
// program through the action gives 0.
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

// ---- ways out of the program ----------------------------------------------------------
//
// Each way runs in a death test's child and must end the program with status
// 0 through the exit routine. The child ends with _exit and never removes its
// folders: they are made inside this process's own (the TMPDIR it hands
// down), removed at its end.

struct WayOut {
    const char* name;
    // A plain function pointer, so the lambdas in the list below can capture nothing; what varies
    // has to be written into their bodies.
    void (*run)();
};
// GoogleTest finds this by argument lookup and prints the name of the way in its messages, where
// it would otherwise print the bytes of the struct.
void PrintTo(const WayOut& way, std::ostream* os) {
    *os << way.name;
}

class ProgramExit : public ::testing::TestWithParam<WayOut> {
  protected:
    // Runs before EXPECT_EXIT starts the child, so the environment it sets up is there to be
    // inherited.
    void SetUp() override { ui_env(); }
};

TEST_P(ProgramExit, EndsWithStatusZero) {
    // A child that ends with any of the statuses 3 to 6 fails here, and so does one whose run()
    // returns.
    EXPECT_EXIT(GetParam().run(), ::testing::ExitedWithCode(0), "");
}

// The names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores and needs each to be unique.
INSTANTIATE_TEST_SUITE_P(
    Ways, ProgramExit,
    ::testing::Values(WayOut{"ClosingErrorOk", [] { fatal_error_then(Dismiss::Ok); }},
                      WayOut{"ClosingErrorFrameClose",
                             [] { fatal_error_then(Dismiss::FrameClose); }},
                      WayOut{"ClosingErrorEscape", [] { fatal_error_then(Dismiss::Escape); }},
                      WayOut{"FileExit", [] { exit_through("fileExit", false); }},
                      WayOut{"TrayExit", [] { exit_through("trayExit", true); }}),
    [](const ::testing::TestParamInfo<WayOut>& way) { return std::string(way.param.name); });

}  // namespace
}  // namespace ksv
