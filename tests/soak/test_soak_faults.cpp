// Faults under a running client and service: OpenVPN's log removed and
// truncated again and again while the monitors follow it; the settings file
// corrupted, made read-only or left without disk space while the store is in
// use; the disk of the secure configuration directory full when a connect
// arrives. Nothing may crash, no profile may be lost and no credential may
// stay on disk. The disk faults need root: they mount small tmpfs file
// systems in a mount namespace of a child process of their own.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "controller/controller_test_support.h"
#include "exec/command_exec.h"
#include "service/service_fixture.h"
#include "service/vpn_cfg_mgr.h"
#include "settings/config_mgr.h"
#include "soak_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace ksv::test {
namespace {

// ---- OpenVPN's log under the monitors -----------------------------------------------------

class LogFault : public ControllerTest {
  protected:
    // One more pass of the monitor over the file.
    bool next_pass() {
        const int before = passes.load();
        return wait_until([&] { return passes.load() > before + 1; });
    }
    // The log removed, emptied, rewritten shorter or longer, round after round.
    void churn(int rounds) {
        for (int round = 0; round < rounds; ++round) {
            switch (round % 4) {
                case 0:
                    fs::remove(openvpn_log());
                    break;
                case 1:
                    write_log("");
                    break;
                case 2:
                    write_log("OpenVPN 2.6 restarted its log, line " + std::to_string(round) +
                              "\ncaf\xC3");
                    break;
                default:
                    append_log(std::string(3000, 'x') + "\n");
                    break;
            }
            ASSERT_TRUE(next_pass()) << "round " << round;
        }
    }
    std::atomic<int> passes{0};
    std::atomic<int> auth_failed{0};
    std::atomic<int> tunnel_up{0};
    std::atomic<int> restarted{0};
};

TEST_F(LogFault, RemovedAndTruncatedLogNeverStopsTheMonitorOrFakesAnEvent) {
    write_log("OpenVPN 2.6 starting\n");
    LogMonitorReports reports;
    reports.passed = [this] { ++passes; };
    reports.auth_failed = [this] { ++auth_failed; };
    reports.tunnel_up = [this] { ++tunnel_up; };
    reports.restarted = [this](const std::string&) { ++restarted; };
    LogMonitorTiming timing = short_timing().log;
    timing.disconnect_check_delay = 0.005;
    LogMonitor monitor(openvpn_log(), timing, reports);
    monitor.start();
    ASSERT_TRUE(next_pass());
    churn(80);
    // Still connecting, and the tunnel is still recognised when it comes up.
    EXPECT_EQ(tunnel_up.load(), 0);
    EXPECT_EQ(auth_failed.load(), 0);
    append_log("\nInitialization Sequence Completed\n");
    ASSERT_TRUE(wait_until([&] { return tunnel_up.load() == 1; }));

    // The disconnect monitor under the same treatment sees no restart.
    churn(40);
    EXPECT_EQ(restarted.load(), 0);
    // A restart written after all that is still seen.
    write_log(std::string(20000, 'y') +
              "\nSIGUSR1[soft,ping-restart] received, process restarting\n");
    EXPECT_TRUE(wait_until([&] { return restarted.load() > 0; }));
    monitor.stop();
}

// ---- disk faults in a mount namespace of their own ----------------------------------------

// Runs body in a child process with private mounts; its text is a list of
// failures (empty when all held). Skips without root or namespaces.
std::string in_private_mounts(const std::function<std::string()>& body, bool* skipped) {
    *skipped = false;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return "pipe failed";
    }
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(out[0]);
        std::string result;
        if (::getppid() != parent || ::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            result = "\x01";
        } else {
            try {
                result = body();
            } catch (const std::exception& e) {
                result = std::string("exception: ") + e.what();
            }
        }
        std::size_t done = 0;
        while (done < result.size()) {
            const ssize_t n = ::write(out[1], result.data() + done, result.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (text == "\x01") {
        *skipped = true;
        return {};
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        text += "child ended with status " + std::to_string(status);
    }
    return text;
}

bool mount_tmpfs(const std::string& where, const std::string& options) {
    fs::create_directories(where);
    return ::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

// Fills the file system of folder until no byte is left.
void fill(const std::string& folder) {
    const int fd = ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
}

struct Failures {
    std::ostringstream text;
    void check(bool ok, const std::string& what) {
        if (!ok) {
            text << what << "\n";
        }
    }
};

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SettingsFault, CorruptedReadOnlyOrFullSettingsFileLosesNoProfile) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounts file systems: needs root";
    }
    bool skipped = false;
    const std::string failures = in_private_mounts(
        [] {
            Failures f;
            TempDir dir;
            const std::string home = dir.file("home");
            f.check(mount_tmpfs(home, "size=64k,mode=0700"), "tmpfs mount failed");
            const std::string conf = home + "/.KesProf.conf";
            ConfigManager store(conf);
            store.set_prev_ovpn_file("/profiles/a.ovpn", "A");
            store.set_prev_ovpn_file("/profiles/b.ovpn", "B");
            const auto both = [&](const ConfigManager& s) {
                return s.get_previous_ovpn_file("A") == "/profiles/a.ovpn" &&
                       s.get_previous_ovpn_file("B") == "/profiles/b.ovpn";
            };

            // Corrupted under the running store: the store keeps its
            // profiles and the next change writes them all back.
            write_file(conf, "{\"profile\": {\"A\": \"L3By");
            f.check(both(store), "corrupted: profiles gone from the running store");
            store.set_prev_ovpn_file("/profiles/c.ovpn", "C");
            f.check(store.last_save_ok(), "corrupted: the next save failed");
            {
                ConfigManager reread(conf);
                f.check(both(reread) && reread.get_previous_ovpn_file("C") == "/profiles/c.ovpn",
                        "corrupted: profiles lost on disk");
            }

            // Read-only: the change stays in memory, the file stays whole.
            const std::string before = read_file(conf);
            f.check(::mount(nullptr, home.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0,
                    std::string("remount read-only failed: ") + std::strerror(errno));
            store.set_prev_ovpn_file("/profiles/d.ovpn", "D");
            f.check(!store.last_save_ok(), "read-only: the save claimed success");
            f.check(store.get_previous_ovpn_file("D") == "/profiles/d.ovpn",
                    "read-only: the change is lost from memory");
            f.check(read_file(conf) == before, "read-only: the file changed");
            f.check(::mount(nullptr, home.c_str(), nullptr, MS_REMOUNT, nullptr) == 0,
                    "remount read-write failed");

            // Disk full: the same, and no half-written file is left behind.
            fill(home);
            store.set_prev_ovpn_file("/profiles/e.ovpn", "E");
            f.check(!store.last_save_ok(), "full: the save claimed success");
            f.check(read_file(conf) == before, "full: the file changed");
            f.check(names_in(home) == std::vector<std::string>{".KesProf.conf", "filler"},
                    "full: temporary files left behind");
            {
                ConfigManager reread(conf);
                f.check(both(reread), "full: profiles lost on disk");
            }
            fs::remove(home + "/filler");
            store.set_configuration("reconnect", false);
            f.check(store.last_save_ok(), "space again: the save failed");
            {
                ConfigManager reread(conf);
                bool all = both(reread);
                for (const char* p : {"C", "D", "E"}) {
                    all = all &&
                          reread.get_previous_ovpn_file(p) ==
                              std::string("/profiles/") + static_cast<char>(p[0] + 32) + ".ovpn";
                }
                f.check(all, "space again: not every profile reached the disk");
            }
            ::umount2(home.c_str(), MNT_DETACH);
            return f.text.str();
        },
        &skipped);
    if (skipped) {
        GTEST_SKIP() << "no mount namespace here";
    }
    EXPECT_EQ(failures, "");
}

std::string post(const std::string& body) {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(SecureDirFault, FullDiskRefusesTheConnectAndLeavesNoCredential) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounts file systems: needs root";
    }
    bool skipped = false;
    const std::string failures = in_private_mounts(
        [] {
            Failures f;
            // The service's secure directory on a file system of its own,
            // full before the service starts.
            TempDir work;
            const std::string parent = work.file("secure");
            fs::create_directories(parent);
            f.check(mount_tmpfs(parent, "size=32k,mode=0700"), "tmpfs mount failed");
            fill(parent);
            ServiceProcess::Options options;
            options.port = 0;
            ServiceProcess service(work.path(), options);
            f.check(service.secure_dir() == parent, "the service's secure folder is elsewhere");
            const std::string body =
                R"({"request_no": 1, "args": ["client\ndev tun\nremote 127.0.0.1 1194\n", )"
                R"("soak-user\nsoak-secret-disk", false], "operation": "connect_openvpn"})";
            // Round 0: no byte free. Round 1: one page free, so the profile
            // file fits and the credential file does not.
            for (int round = 0; round < 2; ++round) {
                if (round == 1) {
                    const auto size = fs::file_size(parent + "/filler");
                    fs::resize_file(parent + "/filler", size - 4096);
                }
                const std::string r = std::to_string(round) + ": ";
                const auto ex = tls_exchange(service.port(), test_client_credentials(), post(body));
                f.check(http_body(ex.reply) == "-1",
                        r + "the connect was not refused: " + ex.reply);
                f.check(service.running(), r + "the service ended");
                const auto alive = tls_exchange(service.port(), test_client_credentials(),
                                                "GET / HTTP/1.0\r\n\r\n");
                f.check(alive.reply.find(RP_RESPONSE_TEXT) != std::string::npos,
                        r + "the service stopped answering");
                // Nothing of the connection stays: neither file, nor a part.
                f.check(names_in(parent) == std::vector<std::string>{"filler"},
                        r + "files left in the secure directory");
            }
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(parent, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                if (it->is_regular_file() &&
                    read_file(it->path().string()).find("soak-secret-disk") != std::string::npos) {
                    f.check(false, "credential left in " + it->path().string());
                }
            }
            const std::string log = read_file(service.log_file());
            f.check(log.find("soak-secret-disk") == std::string::npos, "credential in the log");
            f.check(log.find("No space left on device") != std::string::npos,
                    "the refusal was not for the full disk:\n" + log);
            f.check(service.stop() == 0, "the service did not stop cleanly");
            ::umount2(parent.c_str(), MNT_DETACH);
            return f.text.str();
        },
        &skipped);
    if (skipped) {
        GTEST_SKIP() << "no mount namespace here";
    }
    EXPECT_EQ(failures, "");
}

}  // namespace
}  // namespace ksv::test
