// The connection state, connect/disconnect requests and the exit callback,
// driven through a recording user interface and a fake command service.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <regex>
#include <thread>

#include "controller/controller_internal.h"
#include "controller/controller_test_support.h"
#include "service/command_exec.h"

namespace ksv::test {
namespace {

class ConnectionState : public ControllerTest {
  protected:
    // Ends the log monitor of the current start, so that only the exit
    // callback reads what is written next.
    void stop_log_monitor() {
        ui.SetStatus(STATUS_DISCONNECTED);
        ASSERT_TRUE(wait_until([] { return servervpn_testing::running_threads() == 0; }));
        ui.SetStatus(STATUS_CONNECTING);
    }
};

TEST_F(ConnectionState, SetStateChangesTheCaptionBeforeStoringTheValue) {
    struct Case {
        int value;
        const char* caption;
    };
    for (const Case c : {Case{1, "ChangeLabel:Disconnect"}, Case{0, "ChangeLabel:Connect"}}) {
        ui.clear();
        SetState(c.value);
        EXPECT_EQ(GetState(), c.value);
        EXPECT_EQ(ui.calls(), std::vector<std::string>{c.caption});
    }
}

TEST_F(ConnectionState, BaseClassAnswersEveryOperationWithItsLineBeforeRegistration) {
    InterfBase base;
    struct Case {
        std::function<void()> call;
        const char* line;
    };
    const std::vector<Case> cases = {
        {[&] { base.ChangeLabel("Connect"); }, "Unexpected1..Still in Base class\n"},
        {[&] { base.SetStatus("x"); }, "Unexpected2..Still in Base class\n"},
        {[&] { base.ChangeStatusIcon("Conn"); }, "Unexpected3..Still in Base class\n"},
        {[&] { EXPECT_EQ(base.GetStatus(), ""); }, "Unexpected4..Still in Base class\n"},
        {[&] { base.ChangeButnEnable(true); }, "Unexpected4..Still in Base class\n"},
        {[&] { base.ShowPopup(); }, "Unexpected5..Still in Base class\n"},
        {[&] { base.SetPopupText("x"); }, "Unexpected6..Still in Base class\n"},
        {[&] { base.HidePopup(); }, "Unexpected7..Still in Base class\n"},
        {[&] { base.AppendPopupText("x"); }, "Unexpected8..Still in Base class\n"},
        {[&] { base.ShowError("x", false); }, "Unexpected9..Still in Base class\n"},
        {[&] { base.Reconnect(); }, "Unexpected11..Still in Base class\n"},
        {[&] { base.ReconnectLDAP(); }, "Unexpected12..Still in Base class\n"},
        {[&] { base.ReopenPage("/x"); }, "Unexpected13..Still in Base class\n"},
        {[&] { base.ChangeProfileText(""); }, "Unexpected14..Still in Base class\n"},
    };
    for (const auto& c : cases) {
        capture_sink().clear();
        c.call();
        EXPECT_EQ(log_text(), std::string(c.line) + "\x1e");
    }
    // Unregistered, the controller talks to the base instance.
    RegisterButtonCallback(nullptr);
    capture_sink().clear();
    SetState(0);
    EXPECT_NE(log_text().find("Unexpected1..Still in Base class"), std::string::npos);
    RegisterButtonCallback(&ui);
}

TEST_F(ConnectionState, ConnectSendsProfileCredentialsAndDnsSettingSynchronously) {
    struct Case {
        std::optional<std::string> credentials;
        bool override_dns;
        nlohmann::json expected_credentials;
    };
    const std::vector<Case> cases = {
        {std::string("alice\nsecret"), true, "alice\nsecret"},
        {std::nullopt, false, nullptr},
    };
    for (const auto& c : cases) {
        CFG_MGR().set_configuration("override_manual_dns", c.override_dns);
        const auto before = service.requests().size();
        if (c.credentials) {
            connect_with_auth("client\nremote x\n", c.credentials);
        } else {
            connect_without_auth("client\nremote x\n");
        }
        const auto requests = service.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().operation, "connect_openvpn");
        EXPECT_FALSE(requests.back().threaded);
        EXPECT_EQ(
            requests.back().args,
            nlohmann::json::array({"client\nremote x\n", c.expected_credentials, c.override_dns}));
        EXPECT_EQ(GetUnipid(), 4242);
        EXPECT_EQ(GetState(), 1);
        EXPECT_EQ(GetExitVar(), 1);
        EXPECT_EQ(ui.status(), STATUS_CONNECTING);
        EXPECT_TRUE(ui.has("ChangeButnEnable:true"));
        EXPECT_EQ(log_text().find("secret"), std::string::npos);
        // Let the log monitor end before the next start.
        ui.SetStatus(STATUS_DISCONNECTED);
        ASSERT_TRUE(wait_until([] { return servervpn_testing::running_threads() == 0; }));
    }
}

TEST_F(ConnectionState, RefusedStartReturnsToIdleWithTheErrorWindow) {
    for (const std::optional<int> answer : {std::optional<int>(-1), std::optional<int>(),
                                            std::optional<int>(0), std::optional<int>(-7)}) {
        service.set_connect_answer(answer);
        ui.clear();
        capture_sink().clear();
        SetState(1);
        connect_with_auth("client\n", std::string("u\np"));
        EXPECT_EQ(GetUnipid(), 0);
        EXPECT_EQ(GetState(), 0);
        EXPECT_EQ(ui.status(), STATUS_DISCONNECTED);
        EXPECT_TRUE(ui.has("ChangeButnEnable:true"));
        EXPECT_EQ(ui.count(std::string("ShowError:") + CONNECT_REFUSED_MESSAGE + "|noexit"), 1);
        const std::string rc = answer ? std::to_string(*answer) : "None";
        EXPECT_NE(log_text().find("connect_openvpn refused by backend (rc=" + rc + ")"),
                  std::string::npos);
    }
    EXPECT_EQ(servervpn_testing::running_threads(), 0);
}

TEST_F(ConnectionState, WindowsLogLinkIsAskedOfTheServiceAndWaitedFor) {
    create_win_symlink("C:\\Users\\u\\AppData\\Roaming\\KestrovaZEDU");
    ASSERT_EQ(service.count("symlink"), 1);
    const auto request = service.requests().back();
    EXPECT_EQ(request.args,
              nlohmann::json::array({"C:\\Users\\u\\AppData\\Roaming\\KestrovaZEDU"}));
    EXPECT_FALSE(request.threaded);
}

TEST_F(ConnectionState, DisconnectWithoutKnownProcessGoesIdleAtOnce) {
    StartSAML("/nonexistent.ovpn");
    Disconnect();
    EXPECT_EQ(service.count("disconnect_openvpn"), 0);
    EXPECT_EQ(ui.status(), STATUS_DISCONNECTED);
    EXPECT_TRUE(ui.has("ChangeButnEnable:true"));
    EXPECT_TRUE(ui.has("ChangeProfileText:"));
    EXPECT_TRUE(ui.has("HidePopup:"));
    EXPECT_FALSE(GetCanConnect());
    EXPECT_NE(log_text().find("Killing 0\n"), std::string::npos);
    EXPECT_NE(log_text().find("Killing complete or forked\n"), std::string::npos);
}

TEST_F(ConnectionState, DisconnectOfKnownProcessSendsTheModeAndKeepsTheStatus) {
    CFG_MGR().set_configuration("disconnect", 2);
    connect_without_auth("client\n");
    StartSAML("/nonexistent.ovpn");  // opens the gate
    ui.SetStatus(STATUS_CONNECTED);
    ui.clear();
    Disconnect(/*dont_lock=*/true);
    EXPECT_TRUE(GetCanConnect());
    ASSERT_EQ(service.count("disconnect_openvpn"), 1);
    const auto request = service.requests().back();
    EXPECT_EQ(request.args, nlohmann::json::array({2}));
    EXPECT_FALSE(request.threaded);
    EXPECT_EQ(ui.status(), STATUS_CONNECTED);
    EXPECT_FALSE(ui.has("ChangeButnEnable:true"));
    EXPECT_EQ(GetUnipid(), 4242);
    EXPECT_NE(log_text().find("Killing 4242\n"), std::string::npos);
    Disconnect();
    EXPECT_FALSE(GetCanConnect());
}

TEST_F(ConnectionState, ExitCallbackOfTheKnownProcessMovesToIdle) {
    write_log("Some OpenVPN output\n");
    connect_without_auth("client\n");
    stop_log_monitor();
    ui.clear();
    DisconnectCallback(4242);
    EXPECT_EQ(GetUnipid(), 0);
    EXPECT_EQ(GetState(), 0);
    EXPECT_EQ(ui.status(), STATUS_DISCONNECTED);
    const auto calls = ui.calls();
    const std::vector<std::string> tail(calls.end() - 4, calls.end());
    EXPECT_EQ(tail,
              (std::vector<std::string>{"ChangeProfileText:", "SetStatus:Status:Disconnected",
                                        "ChangeButnEnable:true", "ChangeStatusIcon:Disconn"}));
    EXPECT_EQ(calls.front(), "ChangeLabel:Connect");
    EXPECT_FALSE(ui.has("Reconnect:"));
    EXPECT_FALSE(ui.has("ReconnectLDAP:"));
}

TEST_F(ConnectionState, ExitCallbackOfAnotherProcessIsIgnoredWhileOneIsKnown) {
    connect_without_auth("client\n");
    ui.SetStatus(STATUS_CONNECTED);
    ui.clear();
    DisconnectCallback(999);
    EXPECT_NE(log_text().find("PID mismatch 4242 999"), std::string::npos);
    EXPECT_EQ(GetUnipid(), 4242);
    EXPECT_EQ(GetState(), 1);
    EXPECT_EQ(ui.status(), STATUS_CONNECTED);
    EXPECT_TRUE(ui.calls().empty());
}

TEST_F(ConnectionState, ExitCallbackWithAnInvalidOrUnknownPidChangesNothing) {
    StartSAML("/nonexistent.ovpn");
    SetState(1);
    ui.clear();
    for (int propid : {0, -1, INT_MIN, INT_MAX, 77}) {
        DisconnectCallback(propid);
    }
    EXPECT_TRUE(ui.calls().empty());
    EXPECT_EQ(GetState(), 1);
    EXPECT_TRUE(GetCanConnect());
    EXPECT_EQ(ui.status(), STATUS_WAITING_FOR_CONTROLLER);
}

TEST_F(ConnectionState, RepeatedExitCallbackResetsOnlyOnce) {
    connect_without_auth("client\n");
    DisconnectCallback(4242);
    DisconnectCallback(4242);
    EXPECT_EQ(ui.count("SetStatus:Status:Disconnected"), 1);
    EXPECT_EQ(ui.count("ChangeStatusIcon:Disconn"), 1);
}

TEST_F(ConnectionState, OpenVpnEndingBeforeItsPidIsStoredEndsIdle) {
    // The service's exit callback arrives (and is handled) before the
    // service's answer to the start request.
    service.set_on_connect([] {
        std::thread([] { DisconnectCallback(4243); }).join();
        return std::optional<int>(4243);
    });
    connect_without_auth("client\n");
    EXPECT_EQ(GetUnipid(), 0);
    EXPECT_EQ(GetState(), 0);
    EXPECT_EQ(ui.status(), STATUS_DISCONNECTED);
    EXPECT_EQ(ui.count("ChangeStatusIcon:Disconn"), 1);
}

TEST_F(ConnectionState, ExitCallbackRacingTheStartIsHandledExactlyOnce) {
    for (int round = 0; round < 40; ++round) {
        const int pid = 5000 + round;
        std::atomic<bool> answered{false};
        std::thread callback;
        service.set_on_connect([&, pid] {
            callback = std::thread([&, pid] {
                while (!answered.load() && round % 2 == 0)
                    std::this_thread::yield();
                DisconnectCallback(pid);
            });
            answered.store(true);
            return std::optional<int>(pid);
        });
        ui.clear();
        ui.SetStatus(STATUS_CONNECTING);
        connect_without_auth("client\n");
        callback.join();
        ASSERT_EQ(ui.count("ChangeStatusIcon:Disconn"), 1) << "round " << round;
        EXPECT_EQ(GetUnipid(), 0);
        EXPECT_EQ(GetState(), 0);
        EXPECT_EQ(ui.status(), STATUS_DISCONNECTED);
        ASSERT_TRUE(wait_until([] { return servervpn_testing::running_threads() == 0; }));
    }
}

TEST_F(ConnectionState, ExitCallbackAfterRestartAsksForReconnectWithoutLookingForAuthFailure) {
    connect_without_auth("client\n");
    stop_log_monitor();
    write_log("AUTH_FAILED\n");
    ui.clear();
    SetReconnectTriggered(true);
    DisconnectCallback(4242);
    EXPECT_EQ(ui.count("Reconnect:"), 1);
    EXPECT_FALSE(ui.has("ReconnectLDAP:"));
    EXPECT_FALSE(GetReconnectTriggered());
}

TEST_F(ConnectionState, ExitCallbackOffersRetryWhenTheLogHoldsAuthFailedAnywhere) {
    struct Case {
        std::optional<std::string> log;
        bool retry;
    };
    const std::string filler(200000, 'x');
    const std::vector<Case> cases = {
        {std::string("start\n") + filler + "AUTH_FAILED,auth\n" + filler, true},
        {filler.substr(0, 65536 - 5) + "AUTH_FAILED" + filler, true},  // across blocks
        {std::string("all good\n"), false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(openvpn_log());
        connect_without_auth("client\n");
        stop_log_monitor();
        if (c.log)
            write_log(*c.log);
        ui.clear();
        DisconnectCallback(4242);
        EXPECT_EQ(ui.has("ReconnectLDAP:"), c.retry);
        ASSERT_TRUE(wait_until([] { return servervpn_testing::running_threads() == 0; }));
    }
}

// ---- exit callbacks that any local program can send ----------------------------------

TEST_F(ConnectionState, ExitCallbackForTheRunningOpenVpnIsLoggedAndIgnored) {
    connect_without_auth("client\n");
    stop_log_monitor();
    ui.SetStatus(STATUS_CONNECTED);
    set_running(4242, true);
    ui.clear();
    capture_sink().clear();
    DisconnectCallback(4242);
    EXPECT_EQ(GetUnipid(), 4242);
    EXPECT_EQ(GetState(), 1);
    EXPECT_EQ(ui.status(), STATUS_CONNECTED);
    EXPECT_TRUE(ui.calls().empty());
    EXPECT_NE(
        log_text().find("Exit callback for process 4242 ignored: that process is still running"),
        std::string::npos);

    // Its real end is then acted on.
    set_running(4242, false);
    DisconnectCallback(4242);
    EXPECT_EQ(GetUnipid(), 0);
    EXPECT_EQ(GetState(), 0);
    EXPECT_EQ(ui.status(), STATUS_DISCONNECTED);
}

TEST_F(ConnectionState, AnExitReportedBeforeAPidRunsDoesNotEndTheConnectionThatGetsIt) {
    // Sent for a pid nobody has yet, which then goes to the new OpenVPN.
    DisconnectCallback(4243);
    service.set_on_connect([this] {
        set_running(4243, true);
        return std::optional<int>(4243);
    });
    connect_without_auth("client\n");
    EXPECT_EQ(GetUnipid(), 4243);
    EXPECT_EQ(GetState(), 1);
    EXPECT_FALSE(ui.has("ChangeStatusIcon:Disconn"));
    EXPECT_NE(
        log_text().find("An exit reported for process 4243 before it started is ignored: it runs"),
        std::string::npos);
}

TEST_F(ConnectionState, AFloodOfSpoofedExitCallbacksLeavesAFewLogLines) {
    connect_without_auth("client\n");
    set_running(4242, true);
    capture_sink().clear();
    for (int i = 0; i < 500; ++i)
        DisconnectCallback(4242);
    const std::string text = log_text();
    std::size_t lines = 0;
    for (auto at = text.find("ignored: that process is still running"); at != std::string::npos;
         at = text.find("ignored: that process is still running", at + 1)) {
        ++lines;
    }
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 10u);
    EXPECT_EQ(GetUnipid(), 4242);
}

// ---- a connect the service answers late, or never ------------------------------------

TEST_F(ConnectionState, ConnectWaitsLongerThanOtherRequests) {
    connect_without_auth("client\n");
    const auto requests = service.requests();
    ASSERT_FALSE(requests.empty());
    ASSERT_TRUE(requests.back().reply_limit.has_value());
    EXPECT_EQ(*requests.back().reply_limit, std::chrono::seconds(30));
    ui.SetStatus(STATUS_DISCONNECTED);
    ASSERT_TRUE(wait_until([] { return servervpn_testing::running_threads() == 0; }));
    ui.SetStatus(STATUS_CONNECTED);
    Disconnect();
    EXPECT_FALSE(service.requests().back().reply_limit.has_value());  // the protocol's own 3 s
}

TEST_F(ConnectionState, ConnectWithoutAnAnswerStopsWhatTheServiceMayHaveStarted) {
    struct Case {
        std::optional<int> answer;
        bool stop_sent;
    };
    CFG_MGR().set_configuration("disconnect", 1);
    for (const Case c : {Case{std::nullopt, true}, Case{-1, false}}) {
        service.set_connect_answer(c.answer);
        const int stops_before = service.count("disconnect_openvpn");
        ui.clear();
        connect_without_auth("client\n");
        EXPECT_EQ(service.count("disconnect_openvpn") - stops_before, c.stop_sent ? 1 : 0);
        if (c.stop_sent) {
            const auto requests = service.requests();
            EXPECT_EQ(requests.back().args, nlohmann::json::array({1}));
            EXPECT_FALSE(requests.back().threaded);
            EXPECT_EQ(requests[requests.size() - 2].operation, "connect_openvpn");
        }
        EXPECT_EQ(GetUnipid(), 0);
        EXPECT_EQ(GetState(), 0);
        EXPECT_EQ(ui.count(std::string("ShowError:") + CONNECT_REFUSED_MESSAGE + "|noexit"), 1);
    }
}

// ---- every request names where it was asked for ---------------------------------------

TEST_F(ConnectionState, EveryRequestCarriesTheLineThatAskedForIt) {
    connect_without_auth("client\n");
    ui.SetStatus(STATUS_CONNECTED);
    Disconnect();
    create_win_symlink("C:\\x");
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[0].function.find("connect_with_auth"), std::string::npos);
    EXPECT_NE(requests[1].function.find("Disconnect"), std::string::npos);
    EXPECT_NE(requests[2].function.find("create_win_symlink"), std::string::npos);
    for (const auto& r : requests) {
        EXPECT_EQ(r.function.find("send_to_service"), std::string::npos) << r.function;
    }
    EXPECT_NE(requests[0].line, requests[1].line);
}

TEST_F(ConnectionState, TheRpExecLineNamesTheCallerNotTheHelper) {
    // The real executor, towards a port where nothing listens: each request
    // is logged before it fails.
    set_service_sender(nullptr);
    const int closed_port = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        ::close(fd);
        return static_cast<int>(ntohs(addr.sin_port));
    }();
    CommandExecutor().set_service_port(closed_port);
    capture_sink().clear();
    connect_without_auth("client\n");  // refused: nothing listens
    create_win_symlink("C:\\x");
    controller_detail::send_to_service("flush_dns", nlohmann::json::array(), false);
    const int asked_here = __LINE__ - 1;
    CommandExecutor().set_service_port(std::nullopt);

    const std::string text = log_text();
    std::vector<std::string> sites;
    const std::regex rp(R"(RP Exec \d+ (\S+) (\d+) (\w+))");
    for (std::sregex_iterator it(text.begin(), text.end(), rp), end; it != end; ++it) {
        sites.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str());
    }
    ASSERT_EQ(sites.size(), 3u) << text;
    EXPECT_EQ(sites[0].rfind("servervpn.cpp ", 0), 0u) << sites[0];
    EXPECT_NE(sites[0].find(" connect_with_auth"), std::string::npos) << sites[0];
    EXPECT_NE(sites[1].find(" create_win_symlink"), std::string::npos) << sites[1];
    EXPECT_EQ(sites[2], "test_connection_state.cpp " + std::to_string(asked_here) + " TestBody");
    EXPECT_NE(sites[0], sites[1]);
    EXPECT_EQ(text.find("send_to_service"), std::string::npos);
}

}  // namespace
}  // namespace ksv::test
