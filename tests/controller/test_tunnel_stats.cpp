// The tunnel's device as OpenVPN's log names it, its counters as the kernel
// keeps them, and the texts shown of them.
#include <gtest/gtest.h>

#include <filesystem>

#include "controller/tunnel_stats.h"
#include "support/test_support.h"

namespace ksv::test {
namespace {

// Both wordings of the log line count, with or without a timestamp before them or a line end after
// them. Text without such a line gives nullopt, not an empty name.
TEST(TunnelStats, TheDeviceIsTakenFromOpenVpnsLineAndOnlyADeviceName) {
    EXPECT_EQ(tunnel_device_in("2027-01-05 10:00:01 TUN/TAP device tun0 opened\n"), "tun0");
    EXPECT_EQ(tunnel_device_in("x DCO device tun3 opened\n"), "tun3");
    EXPECT_EQ(tunnel_device_in("TUN/TAP device ksv-e2e.1_a opened"), "ksv-e2e.1_a");
    EXPECT_EQ(tunnel_device_in("nothing here\n"), std::nullopt);
    // A name the kernel would refuse is no device: never a path to read.
    for (const char* line :
         {"TUN/TAP device ../../etc opened", "TUN/TAP device a/b opened",
          "TUN/TAP device .. opened", "TUN/TAP device  opened",
          "TUN/TAP device abcdefghijklmnop opened", "TUN/TAP device tun 0 opened"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(tunnel_device_in(line), std::nullopt);
    }
    // The kernel's name buffer is 16 bytes with the closing NUL, so 15 characters is the longest
    // name and 16 is one too many.
    EXPECT_TRUE(is_device_name("abcdefghijklmno"));  // 15
    EXPECT_FALSE(is_device_name("abcdefghijklmnop"));
}

TEST(TunnelStats, CountersAreReadFromTheDevicesStatistics) {
    TempDir sys;
    std::filesystem::create_directories(sys.file("tun0/statistics"));
    write_file(sys.file("tun0/statistics/tx_bytes"), "1234\n");
    // This is 2^64 - 1, the largest counter possible; reading it through a signed or floating type
    // would reject or change it.
    write_file(sys.file("tun0/statistics/rx_bytes"), "18446744073709551615\n");
    const auto c = read_tunnel_counters("tun0", sys.path());
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->sent, 1234u);
    EXPECT_EQ(c->received, 18446744073709551615u);
    EXPECT_EQ(read_tunnel_counters("tun1", sys.path()), std::nullopt);
    EXPECT_EQ(read_tunnel_counters("../tun0", sys.path()), std::nullopt);
    // tx_bytes still holds a good number here: one unreadable counter voids the pair, so no
    // half-filled result is shown.
    write_file(sys.file("tun0/statistics/rx_bytes"), "garbage\n");
    EXPECT_EQ(read_tunnel_counters("tun0", sys.path()), std::nullopt);
    // The kernel's own: the loopback device of this namespace.
    EXPECT_TRUE(read_tunnel_counters("lo").has_value());
}

TEST(TunnelStats, BytesAndDurationsAsShown) {
    EXPECT_EQ(format_bytes(0), "0 B");
    EXPECT_EQ(format_bytes(999), "999 B");
    EXPECT_EQ(format_bytes(1000), "1.0 kB");
    EXPECT_EQ(format_bytes(8'400'000), "8.4 MB");
    // 999.96 kB would round to "1000.0 kB" at one decimal, so the value has to move up to the next
    // unit.
    EXPECT_EQ(format_bytes(999'960), "1.0 MB");
    EXPECT_EQ(format_bytes(12'300'000'000ULL), "12.3 GB");
    EXPECT_EQ(format_duration(std::chrono::seconds(0)), "0 s");
    EXPECT_EQ(format_duration(std::chrono::seconds(59)), "59 s");
    EXPECT_EQ(format_duration(std::chrono::seconds(60)), "1 min");
    // Minutes are cut, not rounded: 3599 s is 59 min 59 s.
    EXPECT_EQ(format_duration(std::chrono::seconds(3599)), "59 min");
    EXPECT_EQ(format_duration(std::chrono::seconds(3600)), "1 h 00 min");
    // 90180 s is 25 h and 3 min: hours do not roll over into days, and minutes after hours have
    // two digits.
    EXPECT_EQ(format_duration(std::chrono::seconds(25 * 3600 + 180)), "25 h 03 min");
    // A negative span, as when the clock is set back, shows as zero.
    EXPECT_EQ(format_duration(std::chrono::seconds(-5)), "0 s");
}

TEST(TunnelStats, TheLineAndTheTooltipInLocalTime) {
    ScopedEnv tz("TZ", "UTC");
    ::tzset();
    // 1'700'000'000 leaves 80000 s after whole days, which is 22:13:20; the expected texts hold
    // only with the zone pinned to UTC above.
    const auto since = std::chrono::system_clock::from_time_t(1'700'000'000);  // 22:13:20 UTC
    // 3725 s is 1 h 2 min 5 s, and the 5 s are dropped in the texts.
    const auto now = since + std::chrono::seconds(3725);
    EXPECT_EQ(tunnel_line(since, now, TunnelCounters{1500, 8'400'000}),
              "Connected since 22:13:20 (1 h 02 min) \u00b7 Sent 1.5 kB \u00b7 Received 8.4 MB");
    EXPECT_EQ(tunnel_line(since, now, std::nullopt), "Connected since 22:13:20 (1 h 02 min)");
    EXPECT_EQ(tunnel_tooltip("Kestrova VPN Client", "Office", since, now, TunnelCounters{1, 2}),
              "Kestrova VPN Client\nConnected to Office since 22:13:20 (1 h 02 min)\nSent 1 B, "
              "received 2 B");
}

}  // namespace
}  // namespace ksv::test
