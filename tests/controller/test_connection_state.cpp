// The connection's state, its connect and stop requests and the exit
// callback, driven through its public steps with a fake command service.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <regex>
#include <thread>

#include "controller/controller_test_support.h"
#include "exec/command_exec.h"

namespace ksv::test {
namespace {

// Drives one Connection through connecting, stopping and OpenVPN's end, and checks its state, its
// announcements and its requests to the service. A test takes a step, runs the event loop with
// process_until until the results from the worker threads have come in, and then compares.
// report_exit plays the service's exit callback, and the fixture's set of running pids decides
// whether such a report is believed. Tests whose connection holds a pid report its end before they
// return.
class ConnectionState : public ControllerTest {
  protected:
    // Lets the connection's log monitor find the tunnel up.
    bool tunnel_up() {
        // append_log does not raise the fixture's count of writes, so this line counts as the old
        // OpenVPN's output and is emptied at the next connect. Otherwise the next connection would
        // find its tunnel up at once.
        append_log("Initialization Sequence Completed\n");
        return status_is(STATUS_CONNECTED);
    }
    // Both conditions are needed: a reconnect that is reading its profile also shows Disconnected,
    // but is not idle.
    bool ended() {
        return process_until([this] {
            return conn.status() == STATUS_DISCONNECTED && conn.phase() == ConnectionPhase::Idle;
        });
    }
    // Calls in the order given, ignoring others in between.
    bool in_order(const std::vector<std::string>& expected) {
        // calls() returns a copy, so one copy is kept for the iterators to stay valid.
        const auto calls = ui.calls();
        auto it = calls.begin();
        for (const auto& e : expected) {
            it = std::find(it, calls.end(), e);
            if (it == calls.end())
                return false;
            // Stepping past the match makes an entry that is expected twice need two calls.
            ++it;
        }
        return true;
    }
};

TEST_F(ConnectionState, ConnectShowsItselfAndSendsProfileCredentialsAndDnsSetting) {
    struct Case {
        std::string profile;
        bool override_dns;
        nlohmann::json expected_credentials;
    };
    // The first profile asks for a user and password and mixes line endings; the second needs no
    // credentials, so null is sent in their place.
    const std::vector<Case> cases = {
        {"client\r\nremote x\n\nauth-user-pass\n", true, "alice\nsecret"},
        {"client\nremote x\n", false, nullptr},
    };
    for (const auto& c : cases) {
        CFG_MGR().set_configuration("override_manual_dns", c.override_dns);
        ui.clear();
        // The fake service is never reset between the cases, so counts are compared with their
        // value before the click.
        const int connects_before = service.count("connect_openvpn");
        const std::string path = write_profile(c.profile);
        conn.connect_clicked(QString::fromStdString(path), "P");
        // Checked before the event loop runs: the click itself has to change the display, not a
        // later result.
        EXPECT_EQ(conn.status(), STATUS_CONNECTING);
        EXPECT_EQ(conn.caption(), LABEL_DISCONNECT);
        EXPECT_EQ(conn.icon(), ICON_BUSY);
        EXPECT_EQ(conn.GetState(), 1);
        if (c.expected_credentials.is_string()) {
            ASSERT_TRUE(process_until([&] { return ui.has("CollectCredentials:P"); }));
            conn.connect_with_credentials("alice", "secret");
        }
        ASSERT_TRUE(process_until([&] { return conn.GetUnipid() == 4242; }));
        ASSERT_EQ(service.count("connect_openvpn"), connects_before + 1);
        // Only carriage returns are dropped, so "client\r\nremote x\n\n" is sent as
        // "client\nremote x\n\n" and the empty line stays.
        std::string text = c.profile;
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        EXPECT_EQ(service.last("connect_openvpn").args,
                  nlohmann::json::array({text, c.expected_credentials, c.override_dns}));
        // A known pid is not yet a tunnel: the status stays at Connecting until the log reports
        // the tunnel up.
        EXPECT_EQ(conn.GetState(), 1);
        EXPECT_EQ(conn.status(), STATUS_CONNECTING);
        EXPECT_TRUE(conn.button_enabled());
        // The password goes to the service but must not reach the log.
        EXPECT_EQ(log_text().find("secret"), std::string::npos);
        conn.report_exit(4242);
        ASSERT_TRUE(ended());
    }
}

TEST_F(ConnectionState, RefusedStartReturnsToIdleWithTheErrorWindow) {
    // An empty optional means that no answer came. Zero and negative numbers are answers, but none
    // of them can be a pid.
    for (const std::optional<int> answer : {std::optional<int>(-1), std::optional<int>(),
                                            std::optional<int>(0), std::optional<int>(-7)}) {
        service.set_connect_answer(answer);
        ui.clear();
        capture_sink().clear();
        // start() also returns true once the connection is idle again, so a refused start passes
        // here and ended() does the real check.
        ASSERT_TRUE(start());
        ASSERT_TRUE(ended());
        EXPECT_EQ(conn.GetUnipid(), 0);
        EXPECT_EQ(conn.GetState(), 0);
        EXPECT_EQ(conn.caption(), LABEL_CONNECT);
        EXPECT_EQ(conn.icon(), ICON_DISCONN);
        EXPECT_TRUE(conn.button_enabled());
        EXPECT_EQ(ui.count(std::string("ShowError:") + CONNECT_REFUSED_MESSAGE + "|noexit"), 1);
        const std::string rc = answer ? std::to_string(*answer) : "None";
        EXPECT_NE(log_text().find("connect_openvpn refused by backend (rc=" + rc + ")"),
                  std::string::npos);
    }
}

TEST_F(ConnectionState, WindowsLogLinkIsAskedOfTheServiceAndWaitedFor) {
    create_win_symlink("C:\\Users\\u\\AppData\\Roaming\\KestrovaZEDU",
                       [this](const ServiceCall& call) { return service.handle(call); });
    // Read without running the event loop, so the request must have been made before
    // create_win_symlink returned.
    ASSERT_EQ(service.count("symlink"), 1);
    EXPECT_EQ(service.last("symlink").args,
              nlohmann::json::array({"C:\\Users\\u\\AppData\\Roaming\\KestrovaZEDU"}));
}

// This profile leads to the sign-in wait, where no OpenVPN has been asked for yet. The stop
// therefore has nobody to wait for: the checks follow the click directly, no request goes to the
// service, and the log names process 0.
TEST_F(ConnectionState, DisconnectWithoutKnownProcessGoesIdleAtOnce) {
    const std::string path =
        write_profile("client\nauth-user-pass\n#KestrovaController https://c.example/flask/x\n");
    conn.connect_clicked(QString::fromStdString(path), "P");
    ASSERT_TRUE(status_is(STATUS_WAITING_FOR_CONTROLLER));
    ASSERT_TRUE(accepts_sign_in(conn));
    conn.disconnect_clicked();
    EXPECT_EQ(service.count("disconnect_openvpn"), 0);
    EXPECT_EQ(conn.status(), STATUS_DISCONNECTED);
    EXPECT_EQ(conn.phase(), ConnectionPhase::Idle);
    EXPECT_TRUE(conn.button_enabled());
    EXPECT_FALSE(conn.stop_timer_pending());
    EXPECT_TRUE(ui.has("HidePopup:"));
    EXPECT_FALSE(accepts_sign_in(conn));
    EXPECT_NE(log_text().find("Killing 0\n"), std::string::npos);
    EXPECT_NE(log_text().find("Killing complete or forked\n"), std::string::npos);
}

TEST_F(ConnectionState, AStopOfTheKnownOpenVpnSendsTheModeAndKeepsTheStatusUntilItsExit) {
    CFG_MGR().set_configuration("disconnect", 2);
    // With reconnecting off, the reported end leads to idle instead of a new connect.
    CFG_MGR().set_configuration("reconnect", false);
    write_log("");
    ASSERT_TRUE(start());
    ASSERT_TRUE(tunnel_up());
    // Leaves only what the stop itself announces for the button check below.
    ui.clear();
    // OpenVPN restarts under the live tunnel: the connection stops it.
    append_log("SIGUSR1[soft,ping-restart] received, process restarting\n");
    ASSERT_TRUE(process_until([&] { return service.count("disconnect_openvpn") >= 1; }));
    EXPECT_EQ(service.last("disconnect_openvpn").args, nlohmann::json::array({2}));
    // The person did not ask for this stop, so the window goes on showing Connected until the
    // process has ended.
    EXPECT_EQ(conn.status(), STATUS_CONNECTED);
    EXPECT_FALSE(ui.has("ChangeButnEnable:true"));
    EXPECT_EQ(conn.GetUnipid(), 4242);
    EXPECT_NE(log_text().find("Killing 4242\n"), std::string::npos);
    conn.report_exit(4242);
    ASSERT_TRUE(ended());
}

TEST_F(ConnectionState, ExitCallbackOfTheKnownProcessMovesToIdle) {
    // Ordinary output without AUTH_FAILED, so the end must not offer another try at signing in.
    write_log("Some OpenVPN output\n");
    ASSERT_TRUE(start());
    ui.clear();
    conn.report_exit(4242);
    ASSERT_TRUE(ended());
    EXPECT_EQ(conn.GetUnipid(), 0);
    EXPECT_EQ(conn.GetState(), 0);
    // The caption, the status and the icon must change in this order, though other announcements
    // may come in between.
    EXPECT_TRUE(in_order(
        {"ChangeLabel:Connect", "SetStatus:Status:Disconnected", "ChangeStatusIcon:Disconn"}))
        << ::testing::PrintToString(ui.calls());
    EXPECT_FALSE(ui.has("ReconnectLDAP:"));
    EXPECT_EQ(service.count("connect_openvpn"), 1);  // no reconnect
}

TEST_F(ConnectionState, ExitCallbackOfAnotherProcessIsIgnoredWhileOneIsKnown) {
    ASSERT_TRUE(start());
    ui.clear();
    conn.report_exit(999);
    // Waits for the log line because a report is handled later, not inside report_exit. Without
    // the wait, the checks below could pass before anything had happened.
    ASSERT_TRUE(process_until(
        [&] { return log_text().find("PID mismatch 4242 999") != std::string::npos; }));
    EXPECT_EQ(conn.GetUnipid(), 4242);
    EXPECT_EQ(conn.GetState(), 1);
    EXPECT_EQ(conn.status(), STATUS_CONNECTING);
    EXPECT_EQ(ui.count_named("SetStatus"), 0);
    EXPECT_EQ(ui.count_named("ChangeLabel"), 0);
    conn.report_exit(4242);
    ASSERT_TRUE(ended());
}

TEST_F(ConnectionState, ExitCallbackWithAnInvalidOrUnknownPidChangesNothing) {
    const std::string path =
        write_profile("client\nauth-user-pass\n#KestrovaController https://c.example/flask/x\n");
    conn.connect_clicked(QString::fromStdString(path), "P");
    ASSERT_TRUE(status_is(STATUS_WAITING_FOR_CONTROLLER));
    ui.clear();
    // Zero and the negative values can't be a process at all. INT_MAX and 77 could be, but no
    // OpenVPN is known during the sign-in wait.
    for (int propid : {0, -1, INT_MIN, INT_MAX, 77})
        conn.report_exit(propid);
    ASSERT_TRUE(process_until([&] {
        return log_text().find("Exit of process 77 reported while no OpenVPN is known") !=
               std::string::npos;
    }));
    EXPECT_NE(log_text().find("Exit callback for an invalid process identifier -1"),
              std::string::npos);
    EXPECT_TRUE(ui.calls().empty()) << ::testing::PrintToString(ui.calls());
    EXPECT_EQ(conn.GetState(), 1);
    EXPECT_TRUE(accepts_sign_in(conn));
    EXPECT_EQ(conn.status(), STATUS_WAITING_FOR_CONTROLLER);
    conn.disconnect_clicked();
}

TEST_F(ConnectionState, RepeatedExitCallbackResetsOnlyOnce) {
    ASSERT_TRUE(start());
    conn.report_exit(4242);
    conn.report_exit(4242);
    ASSERT_TRUE(ended());
    // The second report finds no known OpenVPN, which shows that the first one had already cleared
    // the pid.
    ASSERT_TRUE(process_until([&] {
        return log_text().find("Exit of process 4242 reported while no OpenVPN is known") !=
               std::string::npos;
    }));
    EXPECT_EQ(ui.count("SetStatus:Status:Disconnected"), 1);
    EXPECT_EQ(ui.count("ChangeStatusIcon:Disconn"), 1);
}

TEST_F(ConnectionState, OpenVpnEndingBeforeItsPidIsKnownEndsIdle) {
    // The service's exit callback arrives before the service's answer to the
    // start request.
    service.set_on_connect([this] {
        // Runs on a worker thread while start() keeps the event loop going on the test's thread.
        // That is why the wait below must not process events itself.
        conn.report_exit(4243);
        // The answer comes once the report has been checked and set aside.
        EXPECT_TRUE(test::wait_until([this] {
            return log_text().find("Exit of process 4243 reported while no OpenVPN is known") !=
                   std::string::npos;
        }));
        return std::optional<int>(4243);
    });
    ASSERT_TRUE(start());
    // The early report is remembered: when the answer names the same pid, 4243, and that process
    // no longer runs, the connection ends without a second report.
    ASSERT_TRUE(ended());
    EXPECT_EQ(conn.GetUnipid(), 0);
    EXPECT_EQ(conn.GetState(), 0);
    EXPECT_EQ(ui.count("ChangeStatusIcon:Disconn"), 1);
}

// Even rounds join the callback before the answer is given, so the report has been sent by then.
// Odd rounds let the two run against each other. Either way there must be one reset, not two and
// not none.
TEST_F(ConnectionState, ExitCallbackRacingTheStartIsHandledExactlyOnce) {
    for (int round = 0; round < 40; ++round) {
        // A pid of its own for each round, for example 5003 in round 3, so a report left from an
        // earlier round can't match a later one.
        const int pid = 5000 + round;
        std::thread callback;
        service.set_on_connect([&, pid] {
            callback = std::thread([&, pid] { conn.report_exit(pid); });
            if (round % 2 == 0)
                callback.join();
            return std::optional<int>(pid);
        });
        ui.clear();
        ASSERT_TRUE(start());
        ASSERT_TRUE(ended()) << "round " << round;
        // Even rounds have joined already, and joining twice is an error. In odd rounds the thread
        // must be joined before it is destroyed, or the program terminates.
        if (callback.joinable())
            callback.join();
        ASSERT_TRUE(process_until([&] { return conn.running_jobs() == 0; }));
        ASSERT_EQ(ui.count("ChangeStatusIcon:Disconn"), 1) << "round " << round;
        EXPECT_EQ(conn.GetUnipid(), 0);
        EXPECT_EQ(conn.GetState(), 0);
    }
}

TEST_F(ConnectionState, ExitAfterARestartReconnectsWithoutLookingForAuthFailure) {
    write_log("");
    ASSERT_TRUE(start());
    ASSERT_TRUE(tunnel_up());
    // Both lines are in the log at the end. The restart has already settled that a reconnect
    // follows, so AUTH_FAILED must not bring up the offer to sign in again.
    append_log("SIGUSR1[soft,ping-restart] received, process restarting\nAUTH_FAILED\n");
    ASSERT_TRUE(process_until([&] { return reconnect_follows(conn); }));
    // A new pid tells the second OpenVPN from the first.
    service.set_connect_answer(4250);
    conn.report_exit(4242);
    // The same profile again.
    ASSERT_TRUE(process_until([&] { return service.count("connect_openvpn") == 2; }));
    ASSERT_TRUE(process_until([&] { return conn.GetUnipid() == 4250; }));
    EXPECT_FALSE(ui.has("ReconnectLDAP:"));
    EXPECT_FALSE(reconnect_follows(conn));
    conn.report_exit(4250);
    ASSERT_TRUE(ended());
}

// The watchdog's restart leaves the connection stopping, with a reconnect to follow. A person's
// stop in that time has to win: the end then leads to idle, and the service sees one connect for
// the case instead of two.
TEST_F(ConnectionState, AStopAskedWhileAReconnectWaitsForTheEndCancelsTheReconnect) {
    struct Case {
        const char* name;
        bool stopped_again;
    };
    for (const Case c : {Case{"the watchdog's reconnect", false}, Case{"stopped again", true}}) {
        SCOPED_TRACE(c.name);
        write_log("");
        const int connects_before = service.count("connect_openvpn");
        ASSERT_TRUE(start());
        ASSERT_TRUE(tunnel_up());
        conn.restart_by_reachability("DNS servers changed");
        ASSERT_EQ(conn.phase(), ConnectionPhase::Stopping);
        if (c.stopped_again)
            conn.disconnect_vpn();  // the tray's Disconnect while OpenVPN still ends
        conn.report_exit(4242);
        ASSERT_TRUE(process_until([&] {
            return c.stopped_again ? ended()
                                   : service.count("connect_openvpn") == connects_before + 2;
        }));
        // Lets work still under way finish, so that a connect sent too late would be counted
        // below.
        ASSERT_TRUE(process_until([&] { return conn.running_jobs() == 0; }));
        QCoreApplication::processEvents();
        EXPECT_EQ(service.count("connect_openvpn"), connects_before + (c.stopped_again ? 1 : 2));
        if (!c.stopped_again) {
            // The fake gives the reconnect the same pid again. It has to be ended too, or the next
            // case would start on a live connection.
            ASSERT_TRUE(process_until([&] { return conn.GetUnipid() == 4242; }));
            conn.report_exit(4242);
            ASSERT_TRUE(ended());
        }
    }
}

TEST_F(ConnectionState, ExitCallbackOffersRetryWhenTheLogHoldsAuthFailedAnywhere) {
    struct Case {
        std::optional<std::string> log;
        bool retry;
    };
    const std::string filler(200000, 'x');
    // The second text puts 65531 filler characters before the word, so "AUTH_" lies before offset
    // 65536 and "FAILED" from there on. A search that reads blocks of that size and forgets the
    // end of the last one would miss it. The last case has no log at all, which must not count as
    // a failed sign-in.
    const std::vector<Case> cases = {
        {std::string("start\n") + filler + "AUTH_FAILED,auth\n" + filler, true},
        {filler.substr(0, 65536 - 5) + "AUTH_FAILED" + filler, true},  // across blocks
        {std::string("all good\n"), false},
        {std::nullopt, false},
    };
    // The log monitor does not look before the exit: the exit callback's own
    // reading is what finds the failure.
    ConnectionTiming timing = conn.timing();
    timing.log.start_delay = 3600;
    conn.set_timing(timing);
    for (const auto& c : cases) {
        ui.clear();
        ASSERT_TRUE(start());
        if (c.log) {
            // Written after start(), because the fixture may empty the log at the connect.
            write_log(*c.log);
        } else {
            std::filesystem::remove(openvpn_log());
        }
        conn.report_exit(4242);
        ASSERT_TRUE(ended());
        ASSERT_TRUE(process_until([&] { return conn.running_jobs() == 0; }));
        // The offer may come after the connection is idle, so its absence can be judged only once
        // the jobs are done and their events delivered.
        QCoreApplication::processEvents();
        EXPECT_EQ(ui.has("ReconnectLDAP:"), c.retry);
    }
}

// ---- exit callbacks that any local program can send ----------------------------------

TEST_F(ConnectionState, ExitCallbackForTheRunningOpenVpnIsLoggedAndIgnored) {
    ASSERT_TRUE(start());
    // From here the probe says that the process lives, so a report of its end has to be taken as
    // false.
    set_running(4242, true);
    ui.clear();
    capture_sink().clear();
    conn.report_exit(4242);
    ASSERT_TRUE(process_until([&] {
        return log_text().find(
                   "Exit callback for process 4242 ignored: that process is still running") !=
               std::string::npos;
    }));
    EXPECT_EQ(conn.GetUnipid(), 4242);
    EXPECT_EQ(conn.GetState(), 1);
    EXPECT_EQ(ui.count_named("SetStatus"), 0);

    // Its real end is then acted on.
    set_running(4242, false);
    conn.report_exit(4242);
    ASSERT_TRUE(ended());
    EXPECT_EQ(conn.GetUnipid(), 0);
}

TEST_F(ConnectionState, AnExitReportedBeforeAPidRunsDoesNotEndTheConnectionThatGetsIt) {
    // Sent for a pid nobody has yet, which then goes to the new OpenVPN.
    conn.report_exit(4243);
    ASSERT_TRUE(process_until([&] {
        return log_text().find("Exit of process 4243 reported while no OpenVPN is known") !=
               std::string::npos;
    }));
    // The pid is marked as running before the answer names it. With the remembered report alone,
    // the new connection would look ended at once; the probe is what tells the two cases apart.
    service.set_on_connect([this] {
        set_running(4243, true);
        return std::optional<int>(4243);
    });
    ASSERT_TRUE(start());
    EXPECT_EQ(conn.GetUnipid(), 4243);
    EXPECT_EQ(conn.GetState(), 1);
    EXPECT_FALSE(ui.has("ChangeStatusIcon:Disconn"));
    EXPECT_NE(
        log_text().find("An exit reported for process 4243 before it started is ignored: it runs"),
        std::string::npos);
    set_running(4243, false);
    conn.report_exit(4243);
    ASSERT_TRUE(ended());
}

// Sends 600 reports, half for the running process and half for the pids 7000 to 7299, which are
// not the known one. Each is harmless by itself, but a log line for each would let a caller fill
// the log.
TEST_F(ConnectionState, FloodsOfSpoofedOrStrayExitCallbacksLeaveAFewLogLines) {
    ASSERT_TRUE(start());
    set_running(4242, true);
    capture_sink().clear();
    // Running processes, and other pids while one is known.
    for (int i = 0; i < 300; ++i) {
        conn.report_exit(4242);
        conn.report_exit(7000 + i);
    }
    ASSERT_TRUE(process_until([&] { return conn.running_jobs() == 0; }));
    QCoreApplication::processEvents();
    const std::string text = log_text();
    std::size_t lines = 0;
    for (const char* word : {"ignored: that process is still running", "PID mismatch"}) {
        // Counts each place where the phrase occurs, going on one character after the last find.
        for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
            ++lines;
    }
    // At least one line has to remain, so that the limit does not hide the reports altogether.
    // Both phrases share the upper bound of ten.
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 10u);
    EXPECT_EQ(conn.GetUnipid(), 4242);
    set_running(4242, false);
    conn.report_exit(4242);
    ASSERT_TRUE(ended());
}

// ---- a connect the service answers late, or never ------------------------------------

TEST_F(ConnectionState, ConnectWaitsLongerThanOtherRequests) {
    write_log("");
    ASSERT_TRUE(start());
    ASSERT_TRUE(tunnel_up());
    const auto connect = service.last("connect_openvpn");
    // Checked first because the next line reads the value; reading an empty optional with * is
    // undefined.
    ASSERT_TRUE(connect.reply_limit.has_value());
    EXPECT_EQ(*connect.reply_limit, std::chrono::seconds(30));
    conn.disconnect_clicked();
    ASSERT_TRUE(process_until([&] { return service.count("disconnect_openvpn") == 1; }));
    EXPECT_FALSE(service.last("disconnect_openvpn").reply_limit.has_value());  // the protocol's 3 s
    conn.report_exit(4242);
    ASSERT_TRUE(ended());
}

TEST_F(ConnectionState, ConnectWithoutAnAnswerStopsWhatTheServiceMayHaveStarted) {
    struct Case {
        std::optional<int> answer;
        bool stop_sent;
    };
    CFG_MGR().set_configuration("disconnect", 1);
    // Without an answer, the service may have started OpenVPN all the same, so a stop is sent to
    // be sure. With -1 it has said that nothing runs, and no stop is sent.
    for (const Case c : {Case{std::nullopt, true}, Case{-1, false}}) {
        service.set_connect_answer(c.answer);
        const int stops_before = service.count("disconnect_openvpn");
        ui.clear();
        ASSERT_TRUE(start());
        ASSERT_TRUE(ended());
        ASSERT_TRUE(process_until([&] { return conn.running_jobs() == 0; }));
        EXPECT_EQ(service.count("disconnect_openvpn") - stops_before, c.stop_sent ? 1 : 0);
        if (c.stop_sent) {
            // The stop, in the person's mode, follows the unanswered connect.
            const auto requests = service.requests();
            // Takes the last position, since the list holds the requests of the whole test.
            const auto last_index = [&](const std::string& op) {
                std::optional<std::size_t> at;
                for (std::size_t i = 0; i < requests.size(); ++i) {
                    if (requests[i].operation == op)
                        at = i;
                }
                return at;
            };
            const auto connect = last_index("connect_openvpn");
            const auto stop = last_index("disconnect_openvpn");
            ASSERT_TRUE(connect.has_value());
            ASSERT_TRUE(stop.has_value());
            // A stop sent ahead of the connect could not reach what that connect starts.
            EXPECT_GT(*stop, *connect);
            EXPECT_EQ(requests[*stop].args, nlohmann::json::array({1}));
        }
        EXPECT_EQ(conn.GetUnipid(), 0);
        EXPECT_EQ(conn.GetState(), 0);
        EXPECT_EQ(ui.count(std::string("ShowError:") + CONNECT_REFUSED_MESSAGE + "|noexit"), 1);
    }
}

TEST_F(ConnectionState, ADisconnectWhileTheServiceSetsUpStopsWhatItStartsAfterwards) {
    // The service answers only after the person has pressed Disconnect.
    std::atomic<bool> release{false};
    // Holds the answer back on the worker thread until the test lets it go, which is why release
    // is atomic.
    service.set_on_connect([&] {
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::optional<int>(4242);
    });
    const std::string path = write_profile("client\nremote x\n");
    conn.connect_clicked(QString::fromStdString(path), "P");
    // The request must have reached the service before Disconnect is pressed; otherwise this would
    // test a stop before any connect.
    ASSERT_TRUE(process_until([&] { return service.count("connect_openvpn") == 1; }));
    conn.disconnect_clicked();
    // The service hears of the stop at once, while it still sets up...
    ASSERT_TRUE(process_until([&] { return service.count("disconnect_openvpn") == 1; }));
    // The window is free again at once and does not wait for the answer, which is still held back
    // here.
    EXPECT_EQ(conn.status(), STATUS_DISCONNECTED);
    EXPECT_EQ(conn.phase(), ConnectionPhase::Idle);
    EXPECT_TRUE(conn.button_enabled());
    // ...and an OpenVPN it started all the same is stopped too.
    release.store(true);
    ASSERT_TRUE(process_until([&] { return service.count("disconnect_openvpn") == 2; }));
    ASSERT_TRUE(process_until([&] { return conn.running_jobs() == 0; }));
    // The late pid, 4242, is used for the second stop but never taken over as the connection's
    // own.
    EXPECT_EQ(conn.GetUnipid(), 0);
    EXPECT_EQ(conn.status(), STATUS_DISCONNECTED);
    EXPECT_NE(log_text().find("OpenVPN 4242 started for a connection that was stopped"),
              std::string::npos);
}

// ---- every request names where it was asked for ---------------------------------------

TEST_F(ConnectionState, EveryRequestCarriesTheLineThatAskedForIt) {
    write_log("");
    ASSERT_TRUE(start());
    ASSERT_TRUE(tunnel_up());
    conn.disconnect_clicked();
    ASSERT_TRUE(process_until([&] { return service.count("disconnect_openvpn") == 1; }));
    // asked_here counts back two lines to this call, so the distance between them must stay as it
    // is.
    conn.send_task(MaintenanceTask::FlushDns);
    ASSERT_TRUE(process_until([&] { return service.count("flush_dns") == 1; }));
    const int asked_here = __LINE__ - 2;
    const auto connect = service.last("connect_openvpn");
    const auto stop = service.last("disconnect_openvpn");
    const auto flush = service.last("flush_dns");
    EXPECT_NE(connect.function.find("connect_with_auth"), std::string::npos) << connect.function;
    EXPECT_NE(stop.function.find("Disconnect"), std::string::npos) << stop.function;
    // TestBody is the function that gtest makes from the body of a TEST_F.
    EXPECT_NE(flush.function.find("TestBody"), std::string::npos) << flush.function;
    EXPECT_EQ(flush.line, static_cast<unsigned>(asked_here));
    // Two different places asked, so equal lines would mean that both requests took their location
    // from shared code.
    EXPECT_NE(connect.line, stop.line);
    for (const auto& r : service.requests()) {
        EXPECT_NE(r.line, 0u) << r.operation;
        // A request that names send() has lost its caller's location on the way through that
        // helper.
        EXPECT_EQ(r.function.find("Connection::send("), std::string::npos) << r.function;
    }
    conn.report_exit(4242);
    ASSERT_TRUE(ended());
}

TEST_F(ConnectionState, TheRpExecLineNamesTheCallerNotTheHelper) {
    // The real executor, towards a port where nothing listens: each request
    // is logged before it fails.
    conn.set_service_sender(nullptr);
    // The port is held (bound, never listening) until the test ends.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Closes the socket also when a failed ASSERT leaves the test early.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{held};
    // The zeroed address asks for port 0, so the system picks a free port, and getsockname then
    // tells which one. A fixed number could be in use on the machine that runs the test.
    const int closed_port = [held] {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len);
        return static_cast<int>(ntohs(addr.sin_port));
    }();
    ASSERT_GT(closed_port, 0);
    CommandExecutor().set_service_port(closed_port);
    capture_sink().clear();
    ASSERT_TRUE(start());  // refused: nothing listens
    ASSERT_TRUE(ended());
    create_win_symlink("C:\\x");
    // asked_here is taken from the line directly below and counts back one, so nothing may come
    // between them.
    conn.send_task(MaintenanceTask::FlushDns);
    const int asked_here = __LINE__ - 1;
    ASSERT_TRUE(process_until([&] { return conn.running_jobs() == 0; }));
    CommandExecutor().set_service_port(std::nullopt);

    const std::string text = log_text();
    std::vector<std::string> sites;
    // The groups are the file name, the line number and the function.
    const std::regex rp(R"(RP Exec \d+ (\S+) (\d+) (\w+))");
    for (std::sregex_iterator it(text.begin(), text.end(), rp), end; it != end; ++it) {
        sites.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str());
    }
    // One line each for the connect, the link and the DNS flush, in that order. A stop after the
    // failed connect would make a fourth.
    ASSERT_EQ(sites.size(), 3u) << text;
    // rfind with position 0 tests only the start of the string, so the file name has to come
    // without a folder.
    EXPECT_EQ(sites[0].rfind("servervpn.cpp ", 0), 0u) << sites[0];
    EXPECT_NE(sites[0].find(" connect_with_auth"), std::string::npos) << sites[0];
    EXPECT_NE(sites[1].find(" create_win_symlink"), std::string::npos) << sites[1];
    EXPECT_EQ(sites[2], "test_connection_state.cpp " + std::to_string(asked_here) + " TestBody");
    EXPECT_NE(sites[0], sites[1]);
}

}  // namespace
}  // namespace ksv::test
