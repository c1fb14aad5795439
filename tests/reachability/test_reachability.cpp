// The macOS reachability checker on this machine: the platform value says
// macOS and a scripted host system answers "ifconfig" and "scutil --dns".
// The checks run on the checker's own timer thread with a short interval.
#include "exec/host_system.h"
#include "log/log.h"
#include "platform/platform.h"
#include "reachability/reachability.h"
#include "settings/config_mgr.h"
#include "support/captured_log.h"
#include "support/fake_host_system.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using ksv::Reachability;
using ksv::platform::ScopedSystemName;
using ksv::test::captured_log;
using ksv::test::FakeHostSystem;
using ksv::test::wait_until;
using Words = std::vector<std::string>;

// Ends in a carriage return and a line feed, so the parser must not let the return become part of
// the last address.
const std::string kDnsLine =
    "2024-05-01 10:00:01 up.sh: Changed DNS ServerAddresses setting from '192.168.1.1' to "
    "'10.0.0.2 10.0.0.3'\r\n";
// The address to learn is the word after "ifconfig"; the route before it and the netmask after it
// must not be taken.
const std::string kPushLine =
    "2024-05-01 10:00:00 PUSH: Received control message: 'PUSH_REPLY,route 10.0.0.0 "
    "255.255.0.0,ifconfig 10.8.0.6 255.255.255.0,peer-id 0'\n";

// Holds the address of kPushLine on utun3, so a check goes on to ask for the name servers.
const std::string kIfconfigWithTunnel =
    "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n"
    "\tinet 127.0.0.1 netmask 0xff000000\n"
    "utun3: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1500\n"
    "\tinet 10.8.0.6 --> 10.8.0.5 netmask 0xffffffff\n";
const std::string kIfconfigWithoutTunnel =
    "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n"
    "\tinet 127.0.0.1 netmask 0xff000000\n"
    "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tinet 10.8.0.60 netmask 0xffffff00 broadcast 10.8.0.255\n";

// Builds a "scutil --dns" reply with one numbered nameserver line per entry; an empty list gives a
// reply without such lines. The entry follows " : ", which matters for IPv6 addresses, as they
// hold colons of their own.
std::string scutil(const Words& servers) {
    std::string out = "DNS configuration\n\nresolver #1\n  search domain[0] : example.com\n";
    for (std::size_t k = 0; k < servers.size(); ++k) {
        out += "  nameserver[" + std::to_string(k) + "] : " + servers[k] + "\n";
    }
    return out + "  if_index : 4 (en0)\n  flags    : Request A records\n";
}

// A settings file in a folder of its own for the whole test program.
void use_private_settings() {
    // Static, so the folder outlives the single tests and stays in place for as long as HOME
    // points to it.
    static ksv::test::TempDir home;
    // The initialiser of a local static runs once, so calls from later tests change nothing.
    static const bool done = [] {
        ::setenv("HOME", home.path().c_str(), 1);
        // Called after HOME is changed, so that a manager created on first use already sees the
        // private folder.
        ksv::CFG_MGR();
        return true;
    }();
    (void)done;
}

// Records the handler's calls.
struct Handler {
    // Guards reasons, which the timer thread writes while the test thread polls count().
    std::mutex mutex;
    std::vector<std::string> reasons;
    // Read without the lock, so it has to be set before the checker is started.
    std::function<void()> also;  // run inside the handler, on the timer thread

    // The returned function keeps a pointer to this object, so the Handler must outlive any check
    // that could still call it.
    Reachability::RestartHandler fn() {
        return [this](const std::string& reason) {
            // Runs before the lock is taken, so it may use this object or start the checker again
            // without blocking on the mutex. It also runs before the reason is stored: once
            // count() has gone up, this step is finished.
            if (also) {
                also();
            }
            std::lock_guard lock(mutex);
            reasons.push_back(reason);
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return reasons.size();
    }
};

// The checker is one object for the whole program, so settings, interval and learned addresses
// would carry over from test to test. SetUp brings it to a known state with both settings on, and
// TearDown stops it and waits for a running check. The fixture's members outlive TearDown, so the
// scripted host is still there for that last check.
class ReachabilityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        use_private_settings();
        ksv::CFG_MGR().set_configuration("reconnect", true);
        ksv::CFG_MGR().set_configuration("check_reachability", true);
        // Also forgets the addresses an earlier test had the checker learn.
        r().stop();
        r().set_timer_interval(std::chrono::milliseconds(5));
        // Comes after stop(), which writes a log line of its own; tests comparing the whole log
        // need it empty.
        captured_log().clear();
    }
    void TearDown() override {
        {
            // Under another system name stop() does nothing, so macOS is set here whatever a test
            // has left behind.
            ScopedSystemName darwin("Darwin");
            r().stop();
        }
        // stop() returns without waiting for a check in progress. Without this wait, that check
        // could reach into the next test or outlive the scripted host.
        EXPECT_TRUE(wait_until([] { return !r().is_checking(); }));
        r().set_timer_interval(std::chrono::milliseconds(5000));
    }
    static Reachability& r() { return Reachability::instance(); }
    void learn(const std::string& text = kPushLine + kDnsLine) { r().parse_vpn_ip_setting(text); }
    std::string log() { return captured_log().text(); }

    // Order matters: scoped_host is initialised from host, and members are destroyed in reverse,
    // so the host is uninstalled before this pointer to it goes.
    std::shared_ptr<FakeHostSystem> host = std::make_shared<FakeHostSystem>();
    ksv::ScopedHostSystem scoped_host{host};
    ScopedSystemName mac{"Darwin"};
};

// SetUp has turned both settings on and the text holds both addresses, so the system name alone
// keeps the checker idle.
TEST_F(ReachabilityTest, DoesNothingOutsideMacOS) {
    for (const char* system : {"Linux", "Windows", "FreeBSD"}) {
        SCOPED_TRACE(system);
        // Overrides the fixture's "Darwin" until the end of this pass.
        ScopedSystemName sys(system);
        captured_log().clear();
        Handler handler;
        r().parse_vpn_ip_setting(kPushLine + kDnsLine);
        r().start(handler.fn());
        EXPECT_FALSE(r().is_armed());
        r().stop();
        EXPECT_TRUE(r().vpn_dns().empty());
        EXPECT_EQ(r().vpn_virtual_ip(), "");
        EXPECT_EQ(log(), "");
        // No command may be run at all, not even one whose answer is ignored.
        EXPECT_EQ(host->calls(), 0);
    }
}

// Rows cover the three combinations with a setting off; the one with both on follows the loop. In
// the log line, vpn_dns_server_only shows the value of check_reachability.
TEST_F(ReachabilityTest, StartsOnlyWhenBothSettingsAreOn) {
    struct Case {
        bool reconnect, check;
        std::string log;
    };
    for (const auto& c : std::vector<Case>{
             {true, false,
              "info Reachability Network reachability is not started due to reconnect=True "
              "vpn_dns_server_only=False\n"},
             {false, true,
              "info Reachability Network reachability is not started due to reconnect=False "
              "vpn_dns_server_only=True\n"},
             {false, false,
              "info Reachability Network reachability is not started due to reconnect=False "
              "vpn_dns_server_only=False\n"}}) {
        ksv::CFG_MGR().set_configuration("reconnect", c.reconnect);
        ksv::CFG_MGR().set_configuration("check_reachability", c.check);
        captured_log().clear();
        r().start([](const std::string&) {});
        EXPECT_EQ(log(), c.log);
        EXPECT_FALSE(r().is_armed());
    }
    ksv::CFG_MGR().set_configuration("reconnect", true);
    ksv::CFG_MGR().set_configuration("check_reachability", true);
    // A minute is long enough that no check runs between start and stop, which would add lines to
    // the exact log compared below.
    r().set_timer_interval(std::chrono::milliseconds(60000));
    captured_log().clear();
    r().start([](const std::string&) {});
    EXPECT_TRUE(r().is_armed());
    r().stop();
    r().stop();  // a second stop is harmless
    EXPECT_FALSE(r().is_armed());
    EXPECT_EQ(log(),
              "info Reachability Start timer \ninfo Reachability Stop timer \ninfo Reachability "
              "Stop timer \n");
}

TEST_F(ReachabilityTest, LearnsTheRequiredDnsServersFromCompleteLines) {
    struct Case {
        // Passed on one at a time, as program output arrives: a piece may end anywhere in a line,
        // and the unfinished part has to be kept for the next one.
        std::vector<std::string> chunks;
        Words dns;
        // Kept apart from the list because an empty list has two causes: "to ''" is a complete
        // message naming no servers and is logged, while a line without the " to " part is no
        // message and is not.
        bool logged;
    };
    const std::string m = "up.sh: Changed DNS ServerAddresses setting from ";
    for (const auto& c : std::vector<Case>{
             {{kDnsLine}, {"10.0.0.2", "10.0.0.3"}, true},
             // A carriage return ending the chunk ends the line too.
             {{m + "'192.168.1.1' to '10.0.0.2 10.0.0.3'\r"}, {"10.0.0.2", "10.0.0.3"}, true},
             // Split in the middle of the line: read once the line is complete.
             {{m + "'192.168.1.1' to '10.0.0.2 10", ".0.0.3'\n"}, {"10.0.0.2", "10.0.0.3"}, true},
             {{m + "'192.168.1.1' to '10.0.0.2 10"}, {}, false},
             // " to " elsewhere in the chunk is not the list.
             {{"Attempting to establish TCP connection with [AF_INET]1.2.3.4:443\n" + m +
               "'' to '10.0.0.9'\n"},
              {"10.0.0.9"},
              true},
             {{"connecting to 1.2.3.4\n" + m + "'192.168.1.1'\n"}, {}, false},
             // Empty pieces are dropped.
             {{m + "'a' to '10.0.0.2  10.0.0.3 '\n"}, {"10.0.0.2", "10.0.0.3"}, true},
             {{m + "'a' to ''\n"}, {}, true},
             {{"no markers here\n"}, {}, false},
         }) {
        SCOPED_TRACE(c.chunks.front());
        // Forgets the servers of the row before, so an expected empty list cannot be met or
        // spoiled by old data.
        r().stop();
        captured_log().clear();
        for (const auto& chunk : c.chunks) {
            r().parse_vpn_ip_setting(chunk);
        }
        EXPECT_EQ(r().vpn_dns(), c.dns);
        EXPECT_EQ(captured_log().contains("info Reachability VPN DNS servers required: "),
                  c.logged);
    }
    r().stop();
    captured_log().clear();
    learn(kDnsLine);
    EXPECT_TRUE(captured_log().contains(
        "info Reachability VPN DNS servers required: ['10.0.0.2', '10.0.0.3']\n"));
    // A later piece without the marker leaves the list as it was.
    learn("Initialization Sequence Completed\n");
    EXPECT_EQ(r().vpn_dns(), (Words{"10.0.0.2", "10.0.0.3"}));
}

TEST_F(ReachabilityTest, LearnsTheTunnelAddressOnlyAsAnIPv4Address) {
    learn(kPushLine);
    EXPECT_EQ(r().vpn_virtual_ip(), "10.8.0.6");
    EXPECT_TRUE(captured_log().contains("info Reachability VPN virtual IP 10.8.0.6\n"));
    for (const std::string bad : {"$(touch /tmp/x)", "`id`", "10.8.0.6;rm", "10.8.0.256",
                                  "010.8.0.6", "10.8.0", "", "fd00::2"}) {
        SCOPED_TRACE(bad);
        captured_log().clear();
        // The address after route-gateway is well-formed but comes before "ifconfig", so it must
        // not be used.
        learn("PUSH_REPLY,route-gateway 10.8.0.1,ifconfig " + bad + " 255.255.255.0\n");
        EXPECT_EQ(r().vpn_virtual_ip(), "10.8.0.6");
        EXPECT_TRUE(captured_log().contains(
            "warning Reachability VPN virtual IP ignored, not an IPv4 address: "));
    }
    // What the server sent is quoted as log_text gives it, cut at 80 bytes.
    const std::string long_address(100, '1');
    for (const auto& [bad, quoted] : std::vector<std::pair<std::string, std::string>>{
             {"10.8.\x01\xff", "10.8.\\x01\\xff"},
             {long_address, long_address.substr(0, 80) + "...(100 bytes)"},
         }) {
        captured_log().clear();
        learn("PUSH_REPLY,ifconfig " + bad + " 255.255.255.0\n");
        EXPECT_TRUE(captured_log().contains(
            "warning Reachability VPN virtual IP ignored, not an IPv4 address: " + quoted + "\n"))
            << captured_log().text();
    }
    // Only complete lines: "10.8.0.6" of a line still being written may be "10.8.0.64".
    r().stop();
    // Nothing may be learned yet; the next piece starts with "4", which makes the address
    // 10.8.0.64.
    learn("PUSH_REPLY,ifconfig 10.8.0.6");
    EXPECT_EQ(r().vpn_virtual_ip(), "");
    learn("4 255.255.255.0\n");
    EXPECT_EQ(r().vpn_virtual_ip(), "10.8.0.64");
}

TEST(DottedIPv4, AcceptsOnlyFourDecimalOctets) {
    for (const std::string good : {"0.0.0.0", "10.8.0.6", "255.255.255.255", "192.168.100.1"}) {
        EXPECT_TRUE(ksv::is_dotted_ipv4(good)) << good;
    }
    // The near misses cover wrong counts of parts, 256, leading zeros, signs, hex and blanks. The
    // trailing newline matters too, since some pattern matchers let "$" match before it.
    for (const std::string bad :
         {"", "10.8.0", "10.8.0.6.1", "256.1.1.1", "01.2.3.4", "1..2.3", "1.2.3.4 ", " 1.2.3.4",
          "+1.2.3.4", "1.2.3.-4", "0x1.2.3.4", "1.2.3.4\n", "1234.1.1.1", "1.2.3.", ".1.2.3"}) {
        EXPECT_FALSE(ksv::is_dotted_ipv4(bad)) << bad;
    }
}

TEST_F(ReachabilityTest, RestartsOnceWithTheSevenLineReasonWhenARequiredServerIsGone) {
    host->on_program("ifconfig", kIfconfigWithTunnel);
    host->on_program("scutil", scutil({"192.168.1.1"}));
    learn(kPushLine +
          "up.sh: Changed DNS ServerAddresses setting from '192.168.1.1' to '10.0.0.2'\n");
    Handler handler;
    // By the time of the call the checker is disarmed and its list is empty, so the reason, which
    // names the servers, has to be put together before they are cleared.
    handler.also = [] {
        // Called outside the checker's lock: the checker can be used from here.
        EXPECT_FALSE(r().is_armed());
        EXPECT_TRUE(r().vpn_dns().empty());
    };
    captured_log().clear();
    r().start(handler.fn());
    // Waits for the end of the check as well as the call, because the handler runs inside the
    // check and the log may still grow until it is over.
    ASSERT_TRUE(wait_until([&] { return handler.count() == 1 && !r().is_checking(); }));
    EXPECT_FALSE(r().is_armed());  // no check after a restart

    const std::string reason =
        "Reachability vpn virtual ip: 10.8.0.6\n"
        "Reachability name servers in OS: ['192.168.1.1']\n"
        "Reachability name servers required by VPN: ['10.0.0.2']\n"
        "Reachability Need to reconnect due to this DNS issue. If it keeps reconnecting, please:\n"
        "Reachability 1. Disconnect VPN\n"
        "Reachability 2. Reconnect network\n"
        "Reachability 3. Connect VPN again\n";
    EXPECT_EQ(handler.reasons, std::vector<std::string>{reason});
    // The whole log is compared, so order counts too: the reason's seven lines are logged one by
    // one as errors, between the notice and the closing line.
    EXPECT_EQ(log(),
              "info Reachability Start timer \n"
              "info Reachability Going to reconnect VPN\n"
              "error Reachability vpn virtual ip: 10.8.0.6\n"
              "error Reachability name servers in OS: ['192.168.1.1']\n"
              "error Reachability name servers required by VPN: ['10.0.0.2']\n"
              "error Reachability Need to reconnect due to this DNS issue. If it keeps "
              "reconnecting, please:\n"
              "error Reachability 1. Disconnect VPN\n"
              "error Reachability 2. Reconnect network\n"
              "error Reachability 3. Connect VPN again\n"
              "error Reachability is to trigger a new vpn connection\n");
    EXPECT_EQ(r().vpn_virtual_ip(), "");
    // One check, and none after the restart; it asked only ifconfig and
    // "scutil --dns".
    EXPECT_EQ(host->runs_of("ifconfig"), 1);
    // A lower bound only, so the checker is free to ask scutil more than once in a check.
    EXPECT_GE(host->runs_of("scutil"), 1);
    for (const auto& run : host->runs()) {
        EXPECT_TRUE(run == Words{"ifconfig"} || run == (Words{"scutil", "--dns"}))
            << ::testing::PrintToString(run);
    }
}

TEST_F(ReachabilityTest, KeepsCheckingWhileNoRestartIsNeeded) {
    struct Case {
        std::string name;
        std::string learned;
        std::string ifconfig;
        std::string scutil;
        // False where the check ends before the name servers matter: no address was learned, or
        // ifconfig no longer shows it.
        bool asks_scutil;
    };
    // "all servers in use" lists them in another order with an extra one between, so neither order
    // nor extras may count as a loss. In the last row the second line alone would lack both
    // required servers; the broken line before it has to keep the check from asking for a restart.
    for (const auto& c : std::vector<Case>{
             {"nothing learned", "", kIfconfigWithTunnel, scutil({"192.168.1.1"}), false},
             {"address gone", kPushLine + kDnsLine, kIfconfigWithoutTunnel, scutil({"192.168.1.1"}),
              false},
             {"no name servers", kPushLine + kDnsLine, kIfconfigWithTunnel, scutil({}), true},
             {"all servers in use", kPushLine + kDnsLine, kIfconfigWithTunnel,
              scutil({"10.0.0.3", "192.168.1.1", "10.0.0.2"}), true},
             {"none required", kPushLine, kIfconfigWithTunnel, scutil({"192.168.1.1"}), true},
             {"colon-less line first", kPushLine + kDnsLine, kIfconfigWithTunnel,
              "  nameserver broken\n  nameserver[0] : 192.168.1.1\n", true},
         }) {
        SCOPED_TRACE(c.name);
        // A host of its own for each row, so the run counts start at 0.
        auto fresh = std::make_shared<FakeHostSystem>();
        ksv::ScopedHostSystem scoped(fresh);
        fresh->on_program("ifconfig", c.ifconfig);
        fresh->on_program("scutil", c.scutil);
        r().stop();
        learn(c.learned);
        Handler handler;
        r().start(handler.fn());
        // Three checks in a row, none of which asks for a restart.
        if (c.learned.empty()) {
            // With nothing learned the check has no address to look for, so progress is read from
            // the checker's own count and not from runs of ifconfig.
            ASSERT_TRUE(wait_until([&] { return r().checks_done() >= 3; }));
        } else {
            // A third run proves that the first two checks ended without a restart, as no check
            // follows one.
            ASSERT_TRUE(wait_until([&] { return fresh->runs_of("ifconfig") >= 3; }));
        }
        r().stop();
        // The last check may still be using this row's host and handler, which go away at the end
        // of the pass.
        ASSERT_TRUE(wait_until([] { return !r().is_checking(); }));
        EXPECT_EQ(handler.count(), 0u);
        // The cases with an address and servers to compare did compare them.
        if (c.asks_scutil) {
            EXPECT_GT(fresh->runs_of("scutil"), 0);
        }
        EXPECT_FALSE(captured_log().contains("Going to reconnect VPN"));
    }
    // The log is not cleared between rows, so the line written for the broken nameserver entry is
    // still there after the loop.
    EXPECT_TRUE(
        captured_log().contains("error name server line without a colon:   nameserver broken"));
}

TEST_F(ReachabilityTest, AnIPv6NameServerNeverMatchesARequiredAddress) {
    host->on_program("ifconfig", kIfconfigWithTunnel);
    host->on_program("scutil", scutil({"fe80::1%en0", "fd00::53"}));
    learn(kPushLine + "up.sh: Changed DNS ServerAddresses setting from '' to '10.0.0.2'\n");
    Handler handler;
    r().start(handler.fn());
    // ASSERT, because reasons[0] below must not be read from an empty list.
    ASSERT_TRUE(wait_until([&] { return handler.count() == 1; }));
    EXPECT_NE(handler.reasons[0].find("name servers in OS: ['fe80', 'fd00']"), std::string::npos)
        << handler.reasons[0];
}

TEST_F(ReachabilityTest, AFailingCommandEndsTheChecksUntilTheNextStart) {
    // No "ifconfig" in the fake: it cannot be started.
    learn();
    Handler handler;
    r().start(handler.fn());
    // The run is counted before the check is over, so both conditions are needed before the state
    // is judged.
    ASSERT_TRUE(wait_until([&] { return host->runs_of("ifconfig") == 1 && !r().is_checking(); }));
    EXPECT_FALSE(r().is_armed());
    EXPECT_EQ(handler.count(), 0u);
    EXPECT_TRUE(captured_log().contains("error ifconfig: No such file or directory"));

    // Output that is not UTF-8 ends them the same way.
    host->on_program("ifconfig", kIfconfigWithTunnel);
    host->on_program("scutil", "  nameserver[0] : 10.0.0.\xff\n");
    // Started without learning again: scutil is asked only when an address is known, so this also
    // shows that the failed check kept what was learned.
    r().start(handler.fn());
    ASSERT_TRUE(wait_until([&] { return host->runs_of("scutil") == 1 && !r().is_checking(); }));
    EXPECT_FALSE(r().is_armed());
    EXPECT_EQ(handler.count(), 0u);
    EXPECT_TRUE(captured_log().contains("not UTF-8"));
}

// The scripted ifconfig holds the check in the middle until the test lets it go, which makes the
// order certain: check begins, stop(), check ends. The scripted answers would otherwise call for a
// restart.
TEST_F(ReachabilityTest, AStopDuringACheckCallsNothingAndSchedulesNothing) {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    // Refers to the test's local variables, so the test must not return while the check is still
    // inside this function.
    host->on_program("ifconfig", [&](const Words&) {
        std::unique_lock lock(mutex);
        entered = true;
        cv.notify_all();
        // Waiting gives up the mutex, which lets the test thread see entered and later set
        // release.
        cv.wait(lock, [&] { return release; });
        return ksv::ChildProcess::Result{kIfconfigWithTunnel, "", 0};
    });
    host->on_program("scutil", scutil({"192.168.1.1"}));
    learn();
    Handler handler;
    r().start(handler.fn());
    {
        std::unique_lock lock(mutex);
        // Bounded, so a checker that never begins a check fails the test after 10 seconds and does
        // not hang it.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    }
    // Must return while the check is blocked: release is set only afterwards, so a stop() that
    // waited for the check would wait for ever.
    r().stop();  // while the check waits for ifconfig
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(wait_until([] { return !r().is_checking(); }));
    EXPECT_EQ(handler.count(), 0u);
    EXPECT_FALSE(r().is_armed());
    // With checks 5 milliseconds apart, a check scheduled in spite of the stop would soon ask
    // ifconfig a second time.
    EXPECT_EQ(host->runs_of("ifconfig"), 1);
}

// The old check is held in ifconfig while the checker is stopped and started again. When it goes
// on, it has to notice that its connection is over; seeing the checker armed is not enough, since
// the new start has armed it.
TEST_F(ReachabilityTest, ACheckOfTheLastConnectionDoesNotRestartTheNextOne) {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    host->on_program("ifconfig", [&](const Words&) {
        std::unique_lock lock(mutex);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return ksv::ChildProcess::Result{kIfconfigWithTunnel, "", 0};
    });
    host->on_program("scutil", scutil({"192.168.1.1"}));
    learn();
    Handler first;
    r().start(first.fn());
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    }
    // The next connection starts while the old check still runs; it has
    // learned nothing yet, so nothing may restart it.
    r().stop();
    Handler second;
    // Puts the new connection's first check a minute away, so whatever happens after the release
    // comes from the old check.
    r().set_timer_interval(std::chrono::milliseconds(60000));
    r().start(second.fn());
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(wait_until([] { return !r().is_checking(); }));
    EXPECT_EQ(first.count(), 0u);
    EXPECT_EQ(second.count(), 0u);
    // The old check must not disarm the timer that now belongs to the new connection.
    EXPECT_TRUE(r().is_armed());  // the new connection's own check
    EXPECT_FALSE(captured_log().contains("is to trigger a new vpn connection"));
}

TEST_F(ReachabilityTest, TheHandlerMayStartTheCheckerAgain) {
    host->on_program("ifconfig", kIfconfigWithTunnel);
    host->on_program("scutil", scutil({"192.168.1.1"}));
    learn();
    Handler handler;
    // Lets only the first call start the checker again; without it each restart would lead to
    // another and the count would not settle at 2.
    std::atomic<int> restarted{0};
    handler.also = [&] {
        // The main window's reconnection: a new connection learns and starts again.
        if (restarted.fetch_add(1) == 0) {
            // All three calls are made on the timer thread from inside the handler, so the checker
            // must not hold its lock during the call. The addresses are learned again because they
            // were cleared before the handler was called.
            r().stop();
            r().parse_vpn_ip_setting(kPushLine + kDnsLine);
            r().start(handler.fn());
        }
    };
    r().start(handler.fn());
    // Two calls: the first check's restart, and that of the check started by the handler.
    ASSERT_TRUE(wait_until([&] { return handler.count() == 2 && !r().is_checking(); }));
    EXPECT_FALSE(r().is_armed());
}

}  // namespace
