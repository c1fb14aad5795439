// The computer's sleep as the connection follows it: a logind stand-in on a
// system bus of the test's own (dbus-daemon) sends PrepareForSleep and hands
// out the delay lock; without logind, the clocks. The connection talks to a
// fake command service.
#include <gtest/gtest.h>

#include <atomic>

#include "controller/controller_test_support.h"
#include "controller/sleep_watch.h"
#include "settings/constants.h"
#include "support/system_bus.h"

namespace ksv::test {
namespace {

int count_of(const std::string& text, const std::string& word) {
    int n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++n;
    return n;
}

class SleepWatchTest : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        CFG_MGR().set_configuration(RECONNECT_AFTER_WAKE_KEY, true);
        if (!bus.ok())
            GTEST_SKIP() << bus.problem();
    }
    bool connected_as(int pid) {
        service.set_connect_answer(pid);
        if (!start() || conn.GetUnipid() != pid)
            return false;
        append_log("TUN/TAP device tun0 opened\nInitialization Sequence Completed\n");
        return status_is(STATUS_CONNECTED);
    }
    bool source_is(SleepWatch& watch, SleepWatch::Source source) {
        return process_until([&] { return watch.source() == source; });
    }
    // The clock the fallback reads: the time slept since boot, as the test sets it.
    ClockJumpWatch::SleptClock fake_clock() {
        return [this] { return std::chrono::milliseconds(slept_ms.load()); };
    }

    PrivateSystemBus bus;
    std::atomic<long long> slept_ms{0};
};

TEST_F(SleepWatchTest, FollowsLogindAndHoldsTheDelayLockUntilTheTunnelHasStopped) {
    LogindStandIn logind(bus.address());
    ASSERT_TRUE(logind.ok());
    SleepWatch watch(conn);
    watch.start();
    ASSERT_TRUE(source_is(watch, SleepWatch::Source::Logind)) << log_text();
    ASSERT_TRUE(process_until([&] { return watch.holds_lock() && logind.locks_held() == 1; }));
    ASSERT_NE(logind.last_lock(), nullptr);
    EXPECT_EQ(logind.last_lock()->what, "sleep");
    EXPECT_EQ(logind.last_lock()->mode, "delay");
    EXPECT_EQ(logind.last_lock()->who, SLEEP_LOCK_WHO);
    EXPECT_EQ(logind.last_lock()->why, SLEEP_LOCK_WHY);
    ASSERT_TRUE(connected_as(4242));

    logind.prepare_for_sleep(true);
    ASSERT_TRUE(process_until([&] { return service.count("disconnect_openvpn") == 1; }));
    EXPECT_TRUE(watch.sleeping());
    EXPECT_EQ(conn.status(), STATUS_TRYING_TO_DISCONNECT);
    // OpenVPN has not ended: the sleep still waits.
    EXPECT_TRUE(watch.holds_lock());
    EXPECT_EQ(logind.locks_held(), 1);

    conn.report_exit(4242);
    ASSERT_TRUE(process_until([&] { return !watch.holds_lock() && logind.locks_held() == 0; }))
        << log_text();
    EXPECT_TRUE(std::holds_alternative<phase::Asleep>(conn.state().phase));
    EXPECT_EQ(conn.status(), STATUS_DISCONNECTED);

    // The wake: a new lock, and the same profile again.
    service.set_connect_answer(4343);
    logind.prepare_for_sleep(false);
    ASSERT_TRUE(process_until([&] { return conn.GetUnipid() == 4343; }));
    EXPECT_FALSE(watch.sleeping());
    ASSERT_TRUE(process_until([&] { return watch.holds_lock() && logind.locks_held() == 1; }));
    EXPECT_EQ(logind.locks_asked(), 2);
    EXPECT_EQ(service.count("connect_openvpn"), 2);
    conn.disconnect_clicked();
    conn.report_exit(4343);
    EXPECT_TRUE(status_is(STATUS_DISCONNECTED));
}

TEST_F(SleepWatchTest, WhileIdleTheLockGoesBackAtOnce) {
    LogindStandIn logind(bus.address());
    ASSERT_TRUE(logind.ok());
    SleepWatch watch(conn);
    watch.start();
    ASSERT_TRUE(process_until([&] { return watch.holds_lock(); }));
    logind.prepare_for_sleep(true);
    ASSERT_TRUE(process_until([&] { return logind.locks_held() == 0; }));
    EXPECT_EQ(service.count("disconnect_openvpn"), 0);
    logind.prepare_for_sleep(false);
    ASSERT_TRUE(process_until([&] { return logind.locks_held() == 1; }));
    EXPECT_EQ(service.count("connect_openvpn"), 0);
    EXPECT_EQ(conn.phase(), ConnectionPhase::Idle);
}

TEST_F(SleepWatchTest, ASleepSignalFromAnotherSenderThanLogindIsIgnored) {
    LogindStandIn logind(bus.address());
    ASSERT_TRUE(logind.ok());
    SleepWatch watch(conn);
    watch.start();
    ASSERT_TRUE(process_until([&] { return watch.holds_lock(); }));
    ASSERT_TRUE(connected_as(4242));
    // Any program on the system bus can send a signal of that name; it has
    // reached the bus before logind's own.
    logind.spoof_prepare_for_sleep(true);
    logind.prepare_for_sleep(true);
    ASSERT_TRUE(
        process_until([&] { return count_of(log_text(), "logind: PrepareForSleep(true)") >= 1; }));
    ASSERT_TRUE(process_until([&] { return service.count("disconnect_openvpn") == 1; }));
    EXPECT_EQ(count_of(log_text(), "logind: PrepareForSleep(true)"), 1);
    EXPECT_EQ(count_of(log_text(), "The computer is going to sleep"), 1);
    conn.report_exit(4242);
    ASSERT_TRUE(process_until([&] { return logind.locks_held() == 0; }));
}

TEST_F(SleepWatchTest, WithoutLogindTheClocksTellASleepAfterwards) {
    SleepWatch watch(conn, fake_clock());
    watch.start();
    ASSERT_TRUE(source_is(watch, SleepWatch::Source::Clocks)) << log_text();
    ASSERT_NE(watch.clocks(), nullptr);
    EXPECT_TRUE(watch.clocks()->running());
    EXPECT_FALSE(watch.holds_lock());
    EXPECT_NE(log_text().find("No logind on the system bus"), std::string::npos);
    ASSERT_TRUE(connected_as(4242));

    // A clock set without a sleep: nothing.
    slept_ms = 500;
    watch.clocks()->check();
    EXPECT_EQ(conn.status(), STATUS_CONNECTED);
    // The computer slept for a minute: the tunnel from before is restarted.
    slept_ms = 60'500;
    service.set_connect_answer(4343);
    watch.clocks()->check();
    EXPECT_EQ(conn.status(), STATUS_TRYING_TO_DISCONNECT);
    ASSERT_TRUE(process_until([&] { return service.count("disconnect_openvpn") == 1; }));
    conn.report_exit(4242);
    ASSERT_TRUE(process_until([&] { return conn.GetUnipid() == 4343; }));
    EXPECT_NE(log_text().find("The computer slept for 60 s"), std::string::npos);
    conn.disconnect_clicked();
    conn.report_exit(4343);
    EXPECT_TRUE(status_is(STATUS_DISCONNECTED));
}

TEST_F(SleepWatchTest, WithoutASystemBusTheClocksAreFollowed) {
    TempDir nowhere;
    ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + nowhere.file("no-bus"));
    SleepWatch watch(conn, fake_clock());
    watch.start();
    ASSERT_TRUE(source_is(watch, SleepWatch::Source::Clocks)) << log_text();
    EXPECT_NE(log_text().find("No system bus"), std::string::npos);
}

TEST(ClockJumpWatch, OnlyAGrowthOfTheSleptTimeOfTwoSecondsOrMoreIsASleep) {
    core_app();
    long long slept = 1000;
    ClockJumpWatch clocks([&] { return std::chrono::milliseconds(slept); });
    ASSERT_TRUE(clocks.start());
    EXPECT_TRUE(clocks.running());
    std::vector<long long> seen;
    QObject::connect(&clocks, &ClockJumpWatch::slept,
                     [&](std::chrono::milliseconds d) { seen.push_back(d.count()); });
    // Nothing changed: the kernel's notice has not come.
    QCoreApplication::processEvents();
    EXPECT_EQ(clocks.checks(), 0);
    slept = 2999;  // 1.999 s more
    clocks.check();
    EXPECT_TRUE(seen.empty());
    slept = 4999;
    clocks.check();
    EXPECT_EQ(seen, std::vector<long long>{2000});
    EXPECT_EQ(clocks.checks(), 2);
    // The real clocks: the time slept since boot is never negative.
    EXPECT_GE(ClockJumpWatch::slept_since_boot().count(), 0);
}

}  // namespace
}  // namespace ksv::test
