// The connection state, connect/disconnect requests and the exit callback,
// driven through a recording user interface and a fake command service.
#include <gtest/gtest.h>

#include <climits>
#include <thread>

#include "controller/controller_test_support.h"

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
        EXPECT_EQ(requests.back().args,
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
    EXPECT_EQ(tail, (std::vector<std::string>{"ChangeProfileText:", "SetStatus:Status:Disconnected",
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
                while (!answered.load() && round % 2 == 0) std::this_thread::yield();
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
        if (c.log) write_log(*c.log);
        ui.clear();
        DisconnectCallback(4242);
        EXPECT_EQ(ui.has("ReconnectLDAP:"), c.retry);
        ASSERT_TRUE(wait_until([] { return servervpn_testing::running_threads() == 0; }));
    }
}

}  // namespace
}  // namespace ksv::test
