// The OpenVPN up/down script of the Linux installation (scripts/linux.sh),
// run as OpenVPN runs it: with "dev", "script_type" and the pushed options
// in "foreign_option_N". Each case runs in a private mount namespace whose
// /run is empty (so no systemd-resolved or resolvconf is found and the
// script writes /etc/resolv.conf itself) and whose /etc/resolv.conf is a
// file of the test.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

using ksv::test::read_file;
using ksv::test::TempDir;
using ksv::test::write_file;

const std::string kScript = ksv::test::source_dir() + "/scripts/linux.sh";
const std::string kMark = "# Kestrova VPN Client: DNS of the tunnel";
// Where the script notes that a tunnel's DNS is applied (the service's DNS_PENDING_FILE).
const std::string kPending = "/run/kestrova-vpn-dns/pending";

// One step of a case: a run of the script with this environment and these
// arguments, or, with `replace_with`, another program writing the file.
struct Step {
    std::map<std::string, std::string> env;
    std::optional<std::string> replace_with;
    std::vector<std::string> args;
    std::optional<std::string> note;  // written as the note of an applied DNS instead
};

struct StepResult {
    int status = -1;
    std::string output;   // standard output and error
    std::string conf;     // /etc/resolv.conf after the step
    std::string pending;  // the note that a tunnel's DNS is applied ("none" without one)
};

std::size_t count_in(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

Step run(std::map<std::string, std::string> env) {
    return {std::move(env), std::nullopt, {}, std::nullopt};
}
Step replace(std::string content) {
    return {{}, std::move(content), {}, std::nullopt};
}
Step note(std::string content) {
    return {{}, std::nullopt, {}, std::move(content)};
}
// The command service's restore after an OpenVPN that ended without its
// down script: no environment, the one argument "restore".
Step restore() {
    return {{}, std::nullopt, {"restore"}, std::nullopt};
}

std::map<std::string, std::string> up(std::vector<std::string> options,
                                      const std::string& dev = "tun0") {
    std::map<std::string, std::string> env{{"script_type", "up"}, {"dev", dev}};
    for (std::size_t i = 0; i < options.size(); ++i) {
        env["foreign_option_" + std::to_string(i + 1)] = options[i];
    }
    return env;
}
std::map<std::string, std::string> down(const std::string& dev = "tun0") {
    return {{"script_type", "down"}, {"dev", dev}};
}

[[noreturn]] void fail(const std::string& out_dir, const std::string& what) {
    write_file(out_dir + "/error", what);
    ::_exit(2);
}

// The child: private namespace, then every step in turn. Results go to
// files of out_dir (the test's folder is the same in both namespaces).
[[noreturn]] void run_steps(const std::string& resolv, const std::vector<Step>& steps,
                            const std::string& out_dir) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fail(out_dir, "no private mount namespace");
    }
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
        fail(out_dir, "cannot mount /run");
    }
    if (::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        fail(out_dir, "cannot bind /etc/resolv.conf");
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::string base = out_dir + "/" + std::to_string(i);
        const Step& step = steps[i];
        int status = 0;
        if (step.replace_with) {
            std::ofstream(resolv, std::ios::binary | std::ios::trunc) << *step.replace_with;
        } else if (step.note) {
            ::mkdir("/run/kestrova-vpn-dns", 0700);
            std::ofstream(kPending, std::ios::binary | std::ios::trunc) << *step.note;
        } else {
            const pid_t pid = ::fork();
            if (pid == 0) {
                const int out = ::open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                ::dup2(out, STDOUT_FILENO);
                ::dup2(out, STDERR_FILENO);
                // OpenVPN gives its scripts no PATH and only its own variables.
                std::vector<std::string> env_text;
                for (const auto& [name, value] : step.env) {
                    env_text.push_back(name + "=" + value);
                }
                std::vector<char*> envp;
                for (auto& e : env_text) {
                    envp.push_back(e.data());
                }
                envp.push_back(nullptr);
                std::vector<char*> argv{const_cast<char*>(kScript.c_str())};
                for (const auto& a : step.args) {
                    argv.push_back(const_cast<char*>(a.c_str()));
                }
                argv.push_back(nullptr);
                ::execve(kScript.c_str(), argv.data(), envp.data());
                ::_exit(127);
            }
            ::waitpid(pid, &status, 0);
        }
        write_file(base + ".status",
                   std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 1000));
        write_file(base + ".conf", read_file("/etc/resolv.conf"));
        write_file(base + ".pending",
                   std::filesystem::exists(kPending) ? read_file(kPending) : std::string("none"));
    }
    ::_exit(0);
}

// Runs the steps; one result per step. Empty (with a test failure) when the
// namespace could not be set up.
std::vector<StepResult> run_case(const std::string& original, const std::vector<Step>& steps) {
    TempDir dir;
    const std::string resolv = dir.file("resolv.conf");
    write_file(resolv, original);
    const std::string out_dir = dir.file("out");
    std::filesystem::create_directories(out_dir);
    const pid_t pid = ::fork();
    if (pid == 0) {
        run_steps(resolv, steps, out_dir);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::vector<StepResult> results;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the case did not run: "
                      << (std::filesystem::exists(out_dir + "/error")
                              ? read_file(out_dir + "/error")
                              : "status " + std::to_string(status));
        return results;
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::string base = out_dir + "/" + std::to_string(i);
        StepResult r;
        r.status = std::stoi(read_file(base + ".status"));
        r.output = std::filesystem::exists(base + ".out") ? read_file(base + ".out") : "";
        r.conf = read_file(base + ".conf");
        r.pending = read_file(base + ".pending");
        results.push_back(std::move(r));
    }
    return results;
}

class LinuxScriptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "a private mount namespace needs root";
        }
        if (!std::filesystem::exists("/etc/resolv.conf")) {
            GTEST_SKIP() << "no /etc/resolv.conf to stand in for";
        }
    }
};

// Bytes a hand-kept file may hold: blanks, tabs, backslashes, an options
// line, and no line break at the end.
const std::string kOriginal =
    "# written by hand\nnameserver 192.168.1.1\n  search  lan \\t\\\\ x\t\noptions edns0 "
    "trust-ad\n\nnameserver 192.168.1.2";

TEST_F(LinuxScriptTest, UpWritesTheTunnelsServersAndDownRestoresTheFileByteForByte) {
    struct Case {
        std::string name;
        std::string original;
        std::string options_kept;  // the original's options lines, as the up file keeps them
    };
    const std::vector<Case> cases = {
        {"hand-kept file without final line break", kOriginal, "options edns0 trust-ad\n"},
        {"ordinary file", "nameserver 9.9.9.9\nsearch home\n", ""},
        {"empty file", "", ""},
    };
    for (const auto& c : cases) {
        const auto r = run_case(
            c.original, {run(up({"dhcp-option DNS 10.8.0.1", "dhcp-option DOMAIN corp.example",
                                 "dhcp-option DNS6 fd00::53", "dhcp-option DOMAIN-SEARCH b.example",
                                 "route 10.0.0.0 255.0.0.0"})),
                         run(down())});
        ASSERT_EQ(r.size(), 2u) << c.name;
        EXPECT_EQ(r[0].status, 0) << c.name << ": " << r[0].output;
        EXPECT_EQ(r[0].conf, kMark +
                                 " tun0 (the previous file comes back when it closes)\n"
                                 "search corp.example b.example\n"
                                 "nameserver 10.8.0.1\nnameserver fd00::53\n" +
                                 c.options_kept)
            << c.name;
        EXPECT_EQ(r[0].output,
                  "linux.sh: DNS for tun0 set in /etc/resolv.conf: 10.8.0.1 fd00::53\n")
            << c.name;
        EXPECT_EQ(r[1].status, 0) << c.name;
        EXPECT_EQ(r[1].conf, c.original) << c.name;
        EXPECT_EQ(r[1].output,
                  "linux.sh: /etc/resolv.conf restored\nlinux.sh: DNS for tun0 restored\n")
            << c.name;
    }
}

TEST_F(LinuxScriptTest, RepeatedUpKeepsTheFirstCopyAndReplacedFileIsLeftAlone) {
    const auto twice = run_case(kOriginal, {run(up({"dhcp-option DNS 10.8.0.1"})),
                                            run(up({"dhcp-option DNS 10.9.0.1"})), run(down())});
    ASSERT_EQ(twice.size(), 3u);
    EXPECT_NE(twice[1].conf.find("nameserver 10.9.0.1\n"), std::string::npos) << twice[1].conf;
    EXPECT_EQ(twice[1].conf.find("10.8.0.1"), std::string::npos) << twice[1].conf;
    EXPECT_EQ(twice[2].conf, kOriginal);

    // Another program wrote the file while the tunnel was up: its file stays.
    const std::string theirs = "nameserver 1.1.1.1\n";
    const auto replaced = run_case(kOriginal, {run(up({"dhcp-option DNS 10.8.0.1"})),
                                               replace(theirs), run(down()), run(down())});
    ASSERT_EQ(replaced.size(), 4u);
    EXPECT_EQ(replaced[2].conf, theirs);
    EXPECT_NE(replaced[2].output.find("was replaced while the tunnel was up; left as it is"),
              std::string::npos)
        << replaced[2].output;
    // The kept copy is used once: a second down changes nothing either.
    EXPECT_EQ(replaced[3].conf, theirs);
    EXPECT_EQ(replaced[3].status, 0);
}

TEST_F(LinuxScriptTest, HostileValuesNeverReachTheFile) {
    const std::vector<std::string> hostile_options = {
        "dhcp-option DNS 10.0.0.1;reboot",
        "dhcp-option DNS $(touch /tmp/ksv-pwned)",
        "dhcp-option DNS `id`",
        "dhcp-option DNS 256.1.1.1",
        "dhcp-option DNS 010.1.1.1",
        "dhcp-option DNS 1.2.3",
        "dhcp-option DNS 1.2.3.4.5",
        "dhcp-option DNS fe80::1%eth0",
        "dhcp-option DNS *",
        "dhcp-option DOMAIN -rf",
        "dhcp-option DOMAIN a..b",
        "dhcp-option DOMAIN evil.example\nnameserver 6.6.6.6",
        "dhcp-option DOMAIN evil.example options ndots:15",
        "dhcp-option DOMAIN " + std::string(254, 'a'),
        "dhcp-option DOMAIN ../../etc",
        "dhcp-option DNS 10.8.0.1",
    };
    const auto r = run_case(kOriginal, {run(up(hostile_options)), run(down())});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].status, 0) << r[0].output;
    EXPECT_EQ(r[0].conf, kMark +
                             " tun0 (the previous file comes back when it closes)\n"
                             "nameserver 10.8.0.1\noptions edns0 trust-ad\n")
        << r[0].output;
    // The values with blanks or line breaks are not three words: not a DNS option at all.
    EXPECT_EQ(count_in(r[0].output, "linux.sh: ignoring a malformed DNS server\n"), 8u)
        << r[0].output;
    EXPECT_EQ(count_in(r[0].output, "linux.sh: ignoring a malformed domain\n"), 4u) << r[0].output;
    EXPECT_FALSE(std::filesystem::exists("/tmp/ksv-pwned"));
    EXPECT_EQ(r[1].conf, kOriginal);

    // A device name that is not one: nothing is touched.
    for (const std::string dev : {"tun0;id", "../../x", "tun0 x", "", "abcdefghijklmnop"}) {
        const auto bad =
            run_case(kOriginal, {run(up({"dhcp-option DNS 10.8.0.1"}, dev)), run(down(dev))});
        ASSERT_EQ(bad.size(), 2u) << dev;
        EXPECT_EQ(bad[0].status, 1) << dev;
        EXPECT_EQ(bad[0].output, "linux.sh: refusing an unexpected device name\n") << dev;
        EXPECT_EQ(bad[0].conf, kOriginal) << dev;
        EXPECT_EQ(bad[1].conf, kOriginal) << dev;
    }
}

TEST_F(LinuxScriptTest, RunsWithoutServersWithoutUpOrWithoutArgumentsChangeNothing) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> env;
        int status;
        std::optional<std::string> output;  // nullopt: whatever the host's resolver cache says
    };
    const std::vector<Case> cases = {
        {"up without DNS servers", up({"dhcp-option DOMAIN corp.example", "route-gateway 1.2.3.4"}),
         0, "linux.sh: no DNS servers pushed for tun0\n"},
        {"down without an up before", down(), 0, "linux.sh: DNS for tun0 restored\n"},
        {"no script type: the cache flush", {}, 0, std::nullopt},
        {"unknown script type", {{"script_type", "route-up"}, {"dev", "tun0"}}, 0, ""},
    };
    for (const auto& c : cases) {
        const auto r = run_case(kOriginal, {run(c.env)});
        ASSERT_EQ(r.size(), 1u) << c.name;
        EXPECT_EQ(r[0].status, c.status) << c.name;
        if (c.output) {
            EXPECT_EQ(r[0].output, *c.output) << c.name;
        } else {
            EXPECT_EQ(r[0].output.rfind("linux.sh: ", 0), 0u) << c.name << ": " << r[0].output;
        }
        EXPECT_EQ(r[0].conf, kOriginal) << c.name;
    }
}

// An OpenVPN that was killed runs no down script: its note stays, and the
// service's "restore" run takes the DNS back as down would, once.
TEST_F(LinuxScriptTest, RestoreAfterAKilledOpenVPNTakesTheDnsBackOnce) {
    const auto killed =
        run_case(kOriginal, {run(up({"dhcp-option DNS 10.8.0.1"}, "tun3")), restore(), restore()});
    ASSERT_EQ(killed.size(), 3u);
    EXPECT_EQ(killed[0].pending, "tun3\n");
    EXPECT_NE(killed[0].conf.find("nameserver 10.8.0.1"), std::string::npos);
    EXPECT_EQ(killed[1].status, 0) << killed[1].output;
    EXPECT_EQ(killed[1].conf, kOriginal);
    EXPECT_EQ(killed[1].pending, "none");
    EXPECT_EQ(killed[1].output,
              "linux.sh: restoring the DNS of tun3: its OpenVPN ended without running its down "
              "script\nlinux.sh: /etc/resolv.conf restored\nlinux.sh: DNS for tun3 restored\n");
    // Nothing is left to restore.
    EXPECT_EQ(killed[2].status, 0);
    EXPECT_EQ(killed[2].output, "");
    EXPECT_EQ(killed[2].conf, kOriginal);

    // After an orderly down there is no note, and restore changes nothing.
    const auto orderly =
        run_case(kOriginal, {run(up({"dhcp-option DNS 10.8.0.1"})), run(down()), restore()});
    ASSERT_EQ(orderly.size(), 3u);
    EXPECT_EQ(orderly[1].pending, "none");
    EXPECT_EQ(orderly[2].output, "");
    EXPECT_EQ(orderly[2].conf, kOriginal);

    // Up without servers leaves no note either.
    const auto quiet = run_case(kOriginal, {run(up({"route-gateway 1.2.3.4"})), restore()});
    ASSERT_EQ(quiet.size(), 2u);
    EXPECT_EQ(quiet[0].pending, "none");
    EXPECT_EQ(quiet[1].output, "");

    // A note naming no device is refused and removed; nothing is touched.
    for (const std::string bad : {"tun0;id\n", "../x\n", "\n", "abcdefghijklmnop\n"}) {
        const auto forged = run_case(kOriginal, {note(bad), restore()});
        ASSERT_EQ(forged.size(), 2u) << bad;
        EXPECT_EQ(forged[1].status, 1) << bad;
        EXPECT_EQ(forged[1].output,
                  "linux.sh: refusing an unexpected device name in /run/kestrova-vpn-dns/pending\n")
            << bad;
        EXPECT_EQ(forged[1].pending, "none") << bad;
        EXPECT_EQ(forged[1].conf, kOriginal) << bad;
    }
}

}  // namespace
