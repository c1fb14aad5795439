// The demo's two parts: kestrova-vpn-profile, which adds and removes a
// profile of the user's list in the client's settings file, and
// scripts/demo-server.sh, a real OpenVPN server in its own network namespace
// (those cases need root, `ip netns` and /dev/net/tun, and run inside a
// private network namespace: scripts/isolate.sh --server-netns, as CTest runs them).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "settings/config_mgr.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace ksv {
namespace {

using test::read_file;
using test::run_program;
using test::write_file;

// ---- kestrova-vpn-profile ----------------------------------------------------------------

class ProfileTool : public ::testing::Test {
  protected:
    // Must stay the first member: the ones below are initialised from it, and as members are
    // destroyed in reverse order the HOME override ends before the folder object does.
    test::TempDir dir;
    // The tool runs as a child process and inherits this HOME, so it works on the same
    // .KesProf.conf that profiles() opens.
    test::ScopedEnv home{"HOME", dir.path()};
    std::string a = dir.file("a.ovpn");
    std::string b = dir.file("b.ovpn");

    void SetUp() override {
        write_file(a, "client\n");
        write_file(b, "client\n");
    }
    static std::string tool() { return test::binary_dir() + "/app/kestrova-vpn-profile"; }
    // Gives back only the exit status; what the tool prints is dropped, so the cases judge it by
    // status and by the stored list.
    int run(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {tool()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, true).first;
    }
    // The list as the client reads it: name -> file.
    std::vector<std::pair<std::string, std::string>> profiles() {
        // Opened anew on each call, after the tool's process has ended, so the list comes from
        // what that process left in the file.
        ConfigManager store(dir.file(".KesProf.conf"));
        std::vector<std::pair<std::string, std::string>> out;
        const auto list = store.get_profile_list();
        // No stored list gives an empty result, the same as a list without entries.
        if (list) {
            for (const auto& [name, value] : list->items()) {
                out.emplace_back(name, store.get_previous_ovpn_file(name));
            }
        }
        // Entries stay in the order items() yields, and vectors compare in order. The expected
        // lists put Demo before Work, which is both the order of adding and the alphabetical one.
        return out;
    }
    using List = std::vector<std::pair<std::string, std::string>>;
};

TEST_F(ProfileTool, AddsAndRemovesOnlyWhatNamesItsFile) {
    // The steps share one settings file, so each builds on the one before, and `after` is the
    // whole list, not the change. Work, added at step 3, is therefore expected up to step 11. The
    // status is 0 when the wish is met or there is nothing to do, 1 when the file or a taken name
    // is refused, 2 when the call itself is malformed.
    struct Step {
        std::vector<std::string> args;
        int status;
        List after;
    };
    const std::vector<Step> steps = {
        {{"add", "Demo", a}, 0, {{"Demo", a}}},
        {{"add", "Demo", a}, 0, {{"Demo", a}}},                  // again: no change
        {{"add", "Demo", b}, 1, {{"Demo", a}}},                  // another file: refused
        {{"add", "Work", b}, 0, {{"Demo", a}, {"Work", b}}},     // other profiles stay
        {{"remove", "Demo", b}, 0, {{"Demo", a}, {"Work", b}}},  // not its file: kept
        {{"remove", "Gone", a}, 0, {{"Demo", a}, {"Work", b}}},  // not there: nothing
        {{"remove", "Demo", a}, 0, {{"Work", b}}},
        {{"add", "X", dir.file("missing.ovpn")}, 1, {{"Work", b}}},
        {{"add", "X", dir.path()}, 1, {{"Work", b}}},  // a folder is no profile
        {{"add", "", a}, 2, {{"Work", b}}},
        {{"rename", "Work", b}, 2, {{"Work", b}}},
        {{"add", "Demo"}, 2, {{"Work", b}}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // Names the step in a failure message; because state carries over, the first step reported
        // is the one to look at.
        SCOPED_TRACE("step " + std::to_string(i));
        EXPECT_EQ(run(steps[i].args), steps[i].status);
        EXPECT_EQ(profiles(), steps[i].after);
    }
    // The settings file stays its user's alone.
    struct stat st {};
    ASSERT_EQ(::stat(dir.file(".KesProf.conf").c_str(), &st), 0);
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600, while any right
    // for group or others would show.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ProfileTool, KeepsTheOtherSettingsAndARelativePathIsStoredWhole) {
    {
        // The block destroys this store before the tool opens the same file, and the check below
        // uses a new one.
        ConfigManager store(dir.file(".KesProf.conf"));
        store.set_configuration("reconnect", false);
        store.set_configuration("disconnect", 2);
    }
    const fs::path cwd = fs::current_path();
    // The child inherits the working directory, so "a.ovpn" names the file behind `a` only while
    // it is set to this folder.
    fs::current_path(dir.path());
    const int status = run({"add", "Demo", "a.ovpn"});
    // The directory belongs to the whole process, so it is put back before any check, not at the
    // end of the case.
    fs::current_path(cwd);
    EXPECT_EQ(status, 0);
    // The outer parentheses are needed: braces do not shield the comma in {"Demo", a} from the
    // macro, which would see three arguments.
    EXPECT_EQ(profiles(), (List{{"Demo", a}}));
    ConfigManager store(dir.file(".KesProf.conf"));
    EXPECT_EQ(store.get_configuration("reconnect"), false);
    EXPECT_EQ(store.get_configuration("disconnect"), 2);
}

// ---- scripts/demo-server.sh ---------------------------------------------------------------

constexpr const char* OPENVPN = "/usr/sbin/openvpn";

class DemoServer : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip returns from SetUp at once and the test body is not run, but TearDown still is;
        // that is why active_ is set last, after every condition has passed.
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root (private namespaces, a VPN server)";
        if (std::getenv("KSV_E2E_NETNS") == nullptr)
            GTEST_SKIP() << "runs only inside its own namespaces (scripts/isolate.sh "
                            "--server-netns; CTest runs it there)";
        if (!fs::exists(OPENVPN))
            GTEST_SKIP() << "needs " << OPENVPN;
        active_ = true;
    }
    // Whatever a failed case left: its OpenVPN client, the server and namespace.
    void TearDown() override {
        if (!active_)
            return;
        // The test for a positive pid matters: client_pid_ starts at -1, and kill(-1, SIGKILL)
        // would hit every process that root may signal. Signal 0 sends nothing and only asks
        // whether the process exists.
        if (client_pid_ > 0 && ::kill(client_pid_, 0) == 0) {
            ::kill(client_pid_, SIGKILL);
        }
        demo("stop");
    }
    bool active_ = false;
    pid_t client_pid_ = -1;
    test::TempDir work;
    // Its own names and subnets, apart from a demo the user may run.
    test::ScopedEnv ns{"KSV_DEMO_NETNS", "ksvtdemo"};
    test::ScopedEnv net{"KSV_DEMO_NET", "10.98.0"};
    test::ScopedEnv pool{"KSV_DEMO_POOL", "10.98.8.0"};
    // A subfolder of `work`, because stop is expected to remove it whole; the profile, log and pid
    // file lie beside it and outlive the stop.
    std::string dir = work.file("demo");

    static std::string script() { return test::source_dir() + "/scripts/demo-server.sh"; }
    // Returns the exit status and the output. The script sees the KSV_DEMO_* values through the
    // inherited environment.
    std::pair<int, std::string> demo(const std::string& command) {
        return run_program({"/bin/bash", script(), command, dir}, true);
    }
    static std::string links() { return run_program({"/sbin/ip", "-o", "link"}, true).second; }
    static std::string namespaces() {
        return run_program({"/sbin/ip", "netns", "list"}, true).second;
    }
    static std::string addresses() {
        return run_program({"/sbin/ip", "-o", "-4", "addr"}, true).second;
    }
};

TEST_F(DemoServer, ServesARealTunnelAndStopLeavesNothing) {
    // Taken before the start, since the end of the case compares the full text of both listings
    // with these.
    const std::string links_before = links();
    const std::string addresses_before = addresses();
    const auto started = demo("start");
    ASSERT_EQ(started.first, 0) << started.second;
    EXPECT_NE(started.second.find("OpenVPN server on 10.98.0.1:1194/udp (namespace ksvtdemo)"),
              std::string::npos)
        << started.second;
    EXPECT_EQ(demo("status").first, 0);
    EXPECT_NE(namespaces().find("ksvtdemo"), std::string::npos);

    // A second start refuses and changes nothing.
    const auto again = demo("start");
    EXPECT_EQ(again.first, 1);
    EXPECT_EQ(demo("status").first, 0);

    // The profile passes the service's screening and brings a tunnel up.
    const auto profile = demo("profile");
    ASSERT_EQ(profile.first, 0);
    const std::string profile_file = work.file("Demo.ovpn");
    // The profile command prints the profile, so its output is the file's content.
    write_file(profile_file, profile.second);
    const auto checked = run_program(
        {test::binary_dir() + "/service/kestrova-vpn-service", "--check-profile", profile_file},
        true);
    EXPECT_EQ(checked.first, 0) << checked.second;

    const std::string log = work.file("client.log");
    // With --daemon the first process returns early, so status 0 does not yet mean a tunnel; the
    // log polled below tells that.
    const auto client = run_program({OPENVPN, "--config", profile_file, "--log", log, "--daemon",
                                     "ksvtdemo-client", "--writepid", work.file("client.pid")},
                                    true);
    ASSERT_EQ(client.first, 0) << client.second;
    // The daemon writes its pid after the parent has returned.
    ASSERT_TRUE(test::wait_until(
        [&] { return read_file(work.file("client.pid")).find('\n') != std::string::npos; }));
    // The newline awaited above marks a complete number. Without it a half-written "12" of "1234"
    // would parse as some other process's pid.
    const pid_t client_pid = std::stoi(read_file(work.file("client.pid")));
    // Stored in the fixture before the next check that can fail, so that TearDown can end the
    // client.
    client_pid_ = client_pid;
    EXPECT_TRUE(test::wait_until(
        [&] {
            return read_file(log).find("Initialization Sequence Completed") != std::string::npos;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(20)))
        << read_file(log);
    // The prefix tells the tunnel's address from the 10.98.0.x ones of the server link.
    EXPECT_NE(addresses().find("inet 10.98.8."), std::string::npos) << addresses();
    ::kill(client_pid, SIGTERM);
    // The client has to be gone before the stop, or its tunnel interface could still appear in the
    // listings compared below.
    EXPECT_TRUE(
        test::wait_until([&] { return ::kill(client_pid, 0) != 0; }, std::chrono::seconds(30)));

    const auto stopped = demo("stop");
    EXPECT_EQ(stopped.first, 0) << stopped.second;
    EXPECT_NE(demo("status").first, 0);
    EXPECT_EQ(namespaces().find("ksvtdemo"), std::string::npos) << namespaces();
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(links(), links_before);
    EXPECT_EQ(addresses(), addresses_before);
    // Stopping again is harmless.
    EXPECT_EQ(demo("stop").first, 0);
}

// The namespace is made here under the very name the script would use: start must refuse it, and
// stop must report success yet leave it alone.
TEST_F(DemoServer, StopLeavesANamespaceItDidNotMake) {
    ASSERT_EQ(run_program({"/sbin/ip", "netns", "add", "ksvtdemo"}, true).first, 0);
    const auto started = demo("start");
    EXPECT_EQ(started.first, 1);
    EXPECT_NE(started.second.find("the network namespace ksvtdemo exists already"),
              std::string::npos)
        << started.second;
    EXPECT_EQ(demo("stop").first, 0);
    EXPECT_NE(namespaces().find("ksvtdemo"), std::string::npos);
    // The stop in TearDown would keep this namespace too, so the case deletes it itself; left
    // behind, it would break the next case, which expects none of that name.
    run_program({"/sbin/ip", "netns", "del", "ksvtdemo"}, true);
}

TEST_F(DemoServer, RefusesASubnetInUse) {
    // The veth subnet already lives on an interface of this machine.
    ASSERT_EQ(run_program({"/sbin/ip", "link", "add", "ksvtbusy0", "type", "veth", "peer", "name",
                           "ksvtbusy1"},
                          true)
                  .first,
              0);
    run_program({"/sbin/ip", "addr", "add", "10.98.0.7/24", "dev", "ksvtbusy0"}, true);
    const auto started = demo("start");
    EXPECT_EQ(started.first, 1);
    EXPECT_NE(started.second.find("already in use on this machine"), std::string::npos)
        << started.second;
    // A refused start must leave neither a namespace nor server files.
    EXPECT_EQ(namespaces().find("ksvtdemo"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir + "/server"));
    // Deleting one end of a veth pair removes its peer as well.
    run_program({"/sbin/ip", "link", "del", "ksvtbusy0"}, true);
}

}  // namespace
}  // namespace ksv
