// The computer's sleep and wake and a changed network as events of the one
// connection, with a fake command service: what each phase does with them,
// what goes to the service, and what the window is shown meanwhile.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "controller/controller_test_support.h"
#include "settings/constants.h"

namespace ksv::test {
namespace {

class LaptopEvents : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        CFG_MGR().set_configuration(RECONNECT_AFTER_WAKE_KEY, true);
    }
    bool tunnel_up() {
        append_log("TUN/TAP device tun7 opened\nInitialization Sequence Completed\n");
        return status_is(STATUS_CONNECTED);
    }
    // The connection is up with OpenVPN pid (the service's answer).
    bool connected_as(int pid) {
        service.set_connect_answer(pid);
        return start() && conn.GetUnipid() == pid && tunnel_up();
    }
    // The wake starts the profile again, on OpenVPN pid.
    bool wake_connects_as(int pid) {
        service.set_connect_answer(pid);
        conn.woke();
        return process_until([&] { return conn.GetUnipid() == pid; });
    }
    // A Disconnect, then OpenVPN pid's end: idle again.
    bool disconnect_ends(int pid) {
        conn.disconnect_clicked();
        conn.report_exit(pid);
        return status_is(STATUS_DISCONNECTED);
    }
    bool asleep() {
        return process_until(
            [this] { return std::holds_alternative<phase::Asleep>(conn.state().phase); });
    }
    AfterStop after() const {
        if (const auto* s = std::get_if<phase::Stopping>(&conn.state().phase))
            return s->after;
        if (const auto* e = std::get_if<phase::Ending>(&conn.state().phase))
            return e->after;
        return AfterStop::Nothing;
    }
    // The statuses shown from the recorder's mark on.
    std::vector<std::string> statuses_since(std::size_t mark) {
        std::vector<std::string> out;
        const auto calls = ui.calls();
        for (std::size_t i = mark; i < calls.size(); ++i) {
            if (calls[i].rfind("SetStatus:", 0) == 0)
                out.push_back(calls[i].substr(10));
        }
        return out;
    }
};

TEST_F(LaptopEvents, SleepStopsTheTunnelThroughTheServiceAndTheWakeConnectsTheSameProfile) {
    ASSERT_TRUE(connected_as(4242));
    const nlohmann::json first = service.last("connect_openvpn").args;
    const std::size_t mark = ui.calls().size();
    CFG_MGR().set_configuration("disconnect", DISCONNECT_SOFT);

    conn.sleep_coming();
    // The stop goes out as a Disconnect's does, with the disconnect setting.
    EXPECT_EQ(conn.status(), STATUS_TRYING_TO_DISCONNECT);
    EXPECT_FALSE(ready_for_sleep(conn.state().phase));
    EXPECT_EQ(after(), AfterStop::Sleep);
    ASSERT_TRUE(process_until([&] { return service.count("disconnect_openvpn") == 1; }));
    EXPECT_EQ(service.last("disconnect_openvpn").args, nlohmann::json::array({DISCONNECT_SOFT}));

    // OpenVPN ends: the connection waits for the wake, shown disconnected.
    conn.report_exit(4242);
    ASSERT_TRUE(asleep());
    EXPECT_TRUE(ready_for_sleep(conn.state().phase));
    EXPECT_EQ(conn.status(), STATUS_DISCONNECTED);
    EXPECT_EQ(conn.caption(), LABEL_CONNECT);
    EXPECT_FALSE(conn.busy());
    EXPECT_EQ(service.count("connect_openvpn"), 1);

    // The wake: the same profile again, through the ordinary start.
    ASSERT_TRUE(wake_connects_as(4343));
    EXPECT_EQ(service.count("connect_openvpn"), 2);
    EXPECT_EQ(service.last("connect_openvpn").args, first);
    EXPECT_EQ(conn.profile(), "P");
    // Never "Connected" from the sleep until the new tunnel is up.
    for (const std::string& s : statuses_since(mark))
        EXPECT_NE(s, STATUS_CONNECTED);
    EXPECT_TRUE(tunnel_up());
    EXPECT_NE(log_text().find("The computer is going to sleep"), std::string::npos);
    EXPECT_NE(log_text().find("connecting again after the wake"), std::string::npos);
    EXPECT_TRUE(disconnect_ends(4343));
}

TEST_F(LaptopEvents, WithReconnectAfterWakeOffTheWakeLeavesItDisconnected) {
    CFG_MGR().set_configuration(RECONNECT_AFTER_WAKE_KEY, false);
    ASSERT_TRUE(connected_as(4242));
    conn.sleep_coming();
    ASSERT_TRUE(process_until([&] { return service.count("disconnect_openvpn") == 1; }));
    conn.report_exit(4242);
    ASSERT_TRUE(asleep());
    conn.woke();
    EXPECT_TRUE(std::holds_alternative<phase::Idle>(conn.state().phase));
    EXPECT_EQ(conn.status(), STATUS_DISCONNECTED);
    EXPECT_EQ(service.count("connect_openvpn"), 1);
    EXPECT_NE(log_text().find("Not connecting again after the wake"), std::string::npos);
}

TEST_F(LaptopEvents, WokenBeforeOpenVpnHasEndedConnectsOnceItHas) {
    ASSERT_TRUE(connected_as(4242));
    conn.sleep_coming();
    conn.woke();
    // Still stopping: the reconnect follows OpenVPN's end.
    EXPECT_EQ(conn.status(), STATUS_TRYING_TO_DISCONNECT);
    EXPECT_TRUE(reconnect_follows(conn));
    service.set_connect_answer(4343);
    conn.report_exit(4242);
    ASSERT_TRUE(process_until([&] { return conn.GetUnipid() == 4343; }));
    EXPECT_EQ(service.count("connect_openvpn"), 2);
    EXPECT_TRUE(tunnel_up());
    EXPECT_TRUE(disconnect_ends(4343));
}

TEST_F(LaptopEvents, ASleepSeenOnlyAfterwardsRestartsTheTunnelFromBeforeIt) {
    ASSERT_TRUE(connected_as(4242));
    const std::size_t mark = ui.calls().size();
    conn.woke(true);
    // Not shown up any more: it is stopped, and started again once ended.
    EXPECT_EQ(conn.status(), STATUS_TRYING_TO_DISCONNECT);
    EXPECT_TRUE(reconnect_follows(conn));
    ASSERT_TRUE(process_until([&] { return service.count("disconnect_openvpn") == 1; }));
    service.set_connect_answer(4343);
    conn.report_exit(4242);
    ASSERT_TRUE(process_until([&] { return conn.GetUnipid() == 4343; }));
    for (const std::string& s : statuses_since(mark))
        EXPECT_NE(s, STATUS_CONNECTED);
    EXPECT_NE(log_text().find("the sleep was noticed only now"), std::string::npos);

    // With reconnect after wake off, it is only stopped.
    ASSERT_TRUE(tunnel_up());
    CFG_MGR().set_configuration(RECONNECT_AFTER_WAKE_KEY, false);
    conn.woke(true);
    EXPECT_FALSE(reconnect_follows(conn));
    conn.report_exit(4343);
    ASSERT_TRUE(status_is(STATUS_DISCONNECTED));
    EXPECT_EQ(service.count("connect_openvpn"), 2);
}

TEST_F(LaptopEvents, ASleepWhileTheServiceStartsOpenVpnStopsWhatItStartsAndTheWakeConnects) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    service.set_on_connect([&]() -> std::optional<int> {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
        return 4242;
    });
    write_log("");
    conn.connect_clicked(QString::fromStdString(write_profile("client\nremote x\n")), "P");
    ASSERT_TRUE(
        process_until([&] { return std::holds_alternative<phase::Starting>(conn.state().phase); }));
    EXPECT_FALSE(ready_for_sleep(conn.state().phase));
    conn.sleep_coming();
    EXPECT_TRUE(std::holds_alternative<phase::Asleep>(conn.state().phase));
    EXPECT_TRUE(ready_for_sleep(conn.state().phase));
    ASSERT_TRUE(process_until([&] { return service.count("disconnect_openvpn") == 1; }));
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // The late answer's OpenVPN is nobody's: stopped too.
    ASSERT_TRUE(process_until([&] { return service.count("disconnect_openvpn") == 2; }));
    EXPECT_EQ(conn.GetUnipid(), 0);
    service.set_on_connect(nullptr);
    ASSERT_TRUE(wake_connects_as(4343));
    EXPECT_TRUE(disconnect_ends(4343));
}

TEST_F(LaptopEvents, ASleepLeavesAnOpenDialogAndAPersonsStopAlone) {
    // The credentials dialog waits for the person through the sleep.
    write_log("");
    conn.connect_clicked(
        QString::fromStdString(write_profile("client\nremote x\nauth-user-pass\n")), "P");
    ASSERT_TRUE(process_until([&] { return ui.has("CollectCredentials:P"); }));
    conn.sleep_coming();
    conn.woke();
    EXPECT_TRUE(std::holds_alternative<phase::AwaitingCredentials>(conn.state().phase));
    EXPECT_EQ(service.count("disconnect_openvpn"), 0);
    conn.cancel_credentials();
    ASSERT_TRUE(status_is(STATUS_DISCONNECTED));

    // A Disconnect the person asked for is not undone by the wake.
    ASSERT_TRUE(connected_as(4242));
    conn.disconnect_clicked();
    conn.sleep_coming();
    EXPECT_EQ(after(), AfterStop::Nothing);
    conn.woke();
    EXPECT_EQ(after(), AfterStop::Nothing);
    conn.report_exit(4242);
    ASSERT_TRUE(status_is(STATUS_DISCONNECTED));
    EXPECT_TRUE(std::holds_alternative<phase::Idle>(conn.state().phase));
    EXPECT_EQ(service.count("connect_openvpn"), 1);

    // Idle: nothing happens at all.
    const std::size_t mark = ui.calls().size();
    conn.sleep_coming();
    conn.woke();
    EXPECT_EQ(ui.calls().size(), mark);
    EXPECT_EQ(service.count("connect_openvpn"), 1);
}

TEST_F(LaptopEvents, ARestartUnderTheTunnelWaitsForTheWakeAndIsNotShownUp) {
    ASSERT_TRUE(connected_as(4242));
    // OpenVPN restarts under the tunnel: the window still shows it up.
    append_log("SIGUSR1[soft,ping-restart] received, process restarting\n");
    ASSERT_TRUE(process_until([&] { return reconnect_follows(conn); }));
    EXPECT_EQ(conn.status(), STATUS_CONNECTED);
    conn.sleep_coming();
    EXPECT_EQ(conn.status(), STATUS_TRYING_TO_DISCONNECT);
    EXPECT_EQ(after(), AfterStop::Sleep);
    conn.report_exit(4242);
    ASSERT_TRUE(asleep());
    EXPECT_EQ(service.count("connect_openvpn"), 1);
    ASSERT_TRUE(wake_connects_as(4343));
    EXPECT_TRUE(disconnect_ends(4343));
}

TEST_F(LaptopEvents, AChangedNetworkRestartsATunnelThatIsUpAndNothingElse) {
    // Idle and connecting: nothing.
    conn.network_changed("via 10.0.0.1 dev eth0 -> via 10.1.0.1 dev wlan0");
    EXPECT_EQ(conn.phase(), ConnectionPhase::Idle);
    service.set_connect_answer(4242);
    ASSERT_TRUE(start());
    conn.network_changed("a");
    EXPECT_TRUE(std::holds_alternative<phase::Connecting>(conn.state().phase));
    EXPECT_EQ(service.count("disconnect_openvpn"), 0);

    // Up: stopped through the service and started again once ended,
    // whatever the "reconnect" setting.
    CFG_MGR().set_configuration("reconnect", false);
    ASSERT_TRUE(tunnel_up());
    const std::size_t mark = ui.calls().size();
    conn.network_changed("via 10.0.0.1 dev eth0 -> via 10.1.0.1 dev wlan0");
    EXPECT_EQ(conn.status(), STATUS_TRYING_TO_DISCONNECT);
    EXPECT_TRUE(reconnect_follows(conn));
    ASSERT_TRUE(process_until([&] { return service.count("disconnect_openvpn") == 1; }));
    service.set_connect_answer(4343);
    conn.report_exit(4242);
    ASSERT_TRUE(process_until([&] { return conn.GetUnipid() == 4343; }));
    EXPECT_EQ(service.count("connect_openvpn"), 2);
    for (const std::string& s : statuses_since(mark))
        EXPECT_NE(s, STATUS_CONNECTED);
    EXPECT_NE(log_text().find("The network changed (via 10.0.0.1 dev eth0 -> via 10.1.0.1 dev "
                              "wlan0): restarting the VPN connection"),
              std::string::npos);
    ASSERT_TRUE(tunnel_up());
    EXPECT_TRUE(disconnect_ends(4343));
}

TEST_F(LaptopEvents, TheTunnelsDeviceIsTheOneOpenVpnsLogNames) {
    service.set_connect_answer(4242);
    ASSERT_TRUE(start());
    EXPECT_EQ(conn.tunnel_device(), "");
    EXPECT_FALSE(conn.connected_since().has_value());
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(tunnel_up());
    EXPECT_EQ(conn.tunnel_device(), "tun7");
    ASSERT_TRUE(conn.connected_since().has_value());
    EXPECT_GE(*conn.connected_since(), before);
    conn.disconnect_clicked();
    EXPECT_EQ(conn.tunnel_device(), "");
    conn.report_exit(4242);
    EXPECT_TRUE(status_is(STATUS_DISCONNECTED));
}

}  // namespace
}  // namespace ksv::test
