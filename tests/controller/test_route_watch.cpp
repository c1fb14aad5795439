// The machine's default routes as the kernel's routing socket gives them,
// changed for real with `ip` in the case's own network namespace
// (scripts/isolate.sh, through CTest): which route is a usable network, a
// change that settles, and a flap that restarts nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QCoreApplication>
#include <cstdlib>

#include "controller/controller_test_support.h"
#include "controller/route_watch.h"

namespace ksv::test {
namespace {

bool ip(const std::string& args) {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(p, X_OK) == 0) {
            std::vector<std::string> argv = {p};
            std::string word;
            for (const char c : args + " ") {
                if (c == ' ') {
                    if (!word.empty())
                        argv.push_back(word);
                    word.clear();
                } else {
                    word += c;
                }
            }
            const auto [rc, out] = run_program(argv, true);
            if (rc != 0)
                ADD_FAILURE() << "ip " << args << ": " << out;
            return rc == 0;
        }
    }
    ADD_FAILURE() << "no ip tool";
    return false;
}

class RouteWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        core_app();
        if (::geteuid() != 0 || std::getenv("KSV_E2E_NETNS") == nullptr)
            GTEST_SKIP() << "changes routes: runs only as root in a network namespace of its own "
                            "(scripts/isolate.sh, as CTest runs it)";
        // Two networks a laptop could be on, the first one in use: each a
        // link whose other end is up (so it has its carrier).
        ASSERT_TRUE(link("ksvnet0", "10.31.0.2/24"));
        ASSERT_TRUE(link("ksvnet1", "10.32.0.2/24"));
        ASSERT_TRUE(ip("route add default via 10.31.0.1 dev ksvnet0"));
    }
    // A veth link name (its peer name + "p", up unless carrier is false)
    // with an address unless it is "".
    static bool link(const std::string& name, const std::string& address, bool carrier = true) {
        return ip("link add " + name + " type veth peer name " + name + "p") &&
               (address.empty() || ip("addr add " + address + " dev " + name)) &&
               (!carrier || ip("link set " + name + "p up")) && ip("link set " + name + " up");
    }
    // Waits for the watch's next finished read after this moment.
    bool next_pass(RouteWatch& watch, int after) {
        return process_until([&] { return watch.passes() > after && !watch.settling(); });
    }
};

TEST_F(RouteWatchTest, TheUsableDefaultRouteIsTheNetwork) {
    NetworkView view = read_network();
    ASSERT_TRUE(view.read) << view.problem;
    ASSERT_EQ(view.routes.size(), 1u) << view.describe();
    EXPECT_EQ(view.routes[0].device, "ksvnet0");
    EXPECT_EQ(view.routes[0].gateway, "10.31.0.1");
    EXPECT_EQ(view.routes[0].address, "10.31.0.2");
    EXPECT_EQ(view.describe(), "via 10.31.0.1 dev ksvnet0 src 10.31.0.2");

    // A better default route through a tunnel is not the machine's network.
    ASSERT_TRUE(ip("tuntap add dev ksvtun0 mode tun"));
    ASSERT_TRUE(ip("addr add 10.77.0.2/24 dev ksvtun0"));
    ASSERT_TRUE(ip("link set ksvtun0 up"));
    ASSERT_TRUE(ip("route add default dev ksvtun0 metric 1"));
    // Nor one on a link without its carrier, nor one on a device without an address.
    ASSERT_TRUE(link("ksvva", "10.33.0.2/24", false));
    ASSERT_TRUE(ip("route add default via 10.33.0.1 dev ksvva metric 2 onlink"));
    ASSERT_TRUE(link("ksvnet2", ""));
    ASSERT_TRUE(ip("route add default dev ksvnet2 metric 3"));
    view = read_network();
    ASSERT_EQ(view.routes.size(), 1u) << view.describe();
    EXPECT_EQ(view.routes[0].device, "ksvnet0");

    // The carrier comes, and the first network goes: the one of the next
    // metric is the network now.
    ASSERT_TRUE(ip("link set ksvvap up"));
    ASSERT_TRUE(ip("route del default dev ksvnet0"));
    ASSERT_TRUE(wait_until([] {
        const NetworkView v = read_network();
        return v.routes.size() == 1 && v.routes[0].device == "ksvva";
    }));
    // No default route at all: no usable network.
    ASSERT_TRUE(ip("link del ksvva"));
    for (const char* dev : {"ksvtun0", "ksvnet2"})
        ASSERT_TRUE(ip(std::string("route del default dev ") + dev));
    view = read_network();
    EXPECT_TRUE(view.read);
    EXPECT_FALSE(view.usable());
    EXPECT_EQ(view.describe(), "no usable network");
}

TEST_F(RouteWatchTest, AChangeIsReportedOnceTheRoutesHaveSettled) {
    RouteWatch watch;
    watch.set_settle(std::chrono::milliseconds(300));
    std::vector<std::string> changes;
    QObject::connect(&watch, &RouteWatch::changed,
                     [&](const QString& what) { changes.push_back(what.toStdString()); });
    ASSERT_TRUE(watch.start());
    ASSERT_TRUE(next_pass(watch, 0));
    EXPECT_EQ(watch.network().describe(), "via 10.31.0.1 dev ksvnet0 src 10.31.0.2");
    EXPECT_TRUE(changes.empty());

    // The laptop moves to the other network.
    const int before = watch.passes();
    ASSERT_TRUE(ip("route replace default via 10.32.0.1 dev ksvnet1"));
    ASSERT_TRUE(process_until([&] { return !changes.empty(); }));
    ASSERT_TRUE(next_pass(watch, before));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0],
              "via 10.31.0.1 dev ksvnet0 src 10.31.0.2 -> via 10.32.0.1 dev ksvnet1 "
              "src 10.32.0.2");

    // A new address on the same gateway (another lease) is another network.
    ASSERT_TRUE(ip("addr flush dev ksvnet1"));
    ASSERT_TRUE(ip("addr add 10.32.0.9/24 dev ksvnet1"));
    ASSERT_TRUE(ip("route replace default via 10.32.0.1 dev ksvnet1"));
    ASSERT_TRUE(process_until([&] { return changes.size() == 2; }));
    EXPECT_NE(changes[1].find("-> via 10.32.0.1 dev ksvnet1 src 10.32.0.9"), std::string::npos)
        << changes[1];
}

TEST_F(RouteWatchTest, AFlapOnTheSameRouteIsNoChangeShortOrLong) {
    RouteWatch watch;
    watch.set_settle(std::chrono::milliseconds(300));
    int changes = 0;
    QObject::connect(&watch, &RouteWatch::changed, [&](const QString&) { ++changes; });
    ASSERT_TRUE(watch.start());
    ASSERT_TRUE(next_pass(watch, 0));

    // Down and back at once: the routes settle where they were.
    int before = watch.passes();
    ASSERT_TRUE(ip("route del default"));
    ASSERT_TRUE(ip("route add default via 10.31.0.1 dev ksvnet0"));
    ASSERT_TRUE(next_pass(watch, before));
    EXPECT_EQ(changes, 0);

    // Down for longer than the settle time (a pass sees no usable network),
    // then back on the same route.
    before = watch.passes();
    ASSERT_TRUE(ip("link set ksvnet0 down"));
    ASSERT_TRUE(next_pass(watch, before));
    EXPECT_EQ(watch.network().describe(), "via 10.31.0.1 dev ksvnet0 src 10.31.0.2");
    before = watch.passes();
    ASSERT_TRUE(ip("link set ksvnet0 up"));
    ASSERT_TRUE(ip("route replace default via 10.31.0.1 dev ksvnet0"));
    ASSERT_TRUE(next_pass(watch, before));
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(watch.network().describe(), "via 10.31.0.1 dev ksvnet0 src 10.31.0.2");
}

}  // namespace
}  // namespace ksv::test
