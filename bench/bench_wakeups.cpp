// How often the client and the command service wake while nothing happens,
// against programs that do the least of the same: each thread's voluntary
// and involuntary context switches (each one a wake of the thread), counted
// over the same time in the same run.
//
// Idle, disconnected: the real client program (its window shown and left
// alone, then closed to the tray) and the real command service, against a
// bare Qt program with a window and a tray icon (bench/bare_qt_tray --stay).
//
// Connected (root, /dev/net/tun, an X display with xdotool): bare OpenVPN
// connected to the demo server (scripts/demo-server.sh, network namespace
// "ksvwake"), then the client connected to the same server through the
// service (its Connect button clicked through the X server), with the
// client, the service and the OpenVPN the service started counted, with the
// client's window shown and then closed to the tray. Closing the window
// needs a window manager (the script starts openbox; KSV_BENCH_WM says one
// runs); without one those counts are left out.
//
// Run it as scripts/bench-wakeups.sh (Xvfb and a tray host, inside
// scripts/isolate.sh: ports 5006 and 15395 and /var/lib/ksvc of its own).
//   KSV_WAKEUP_SECONDS   how long each count runs (60)
//   KSV_BENCH_CPUS       processors to pin to
//   KSV_X_FIRST_CONNECT  the first row's Connect button in the window ("608 86")
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "settings/config_mgr.h"

namespace fs = std::filesystem;
using namespace ksv::bench;

namespace {

std::string g_work;
FILE* g_out = stdout;
int g_seconds = 60;

std::vector<std::string> child_env(const std::string& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string kv(*e);
        if (kv.rfind("HOME=", 0) != 0)
            env.push_back(kv);
    }
    if (std::getenv("DISPLAY") == nullptr)
        env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("HOME=" + home);
    return env;
}

pid_t start(std::vector<std::string> argv, const std::vector<std::string>& env,
            const std::string& out) {
    ChildOptions o;
    o.out = out;
    o.truncate = true;
    o.env = env;
    o.env_only = true;
    return spawn(std::move(argv), o);
}

bool file_says(const std::string& file, const std::string& text,
               std::chrono::seconds limit = std::chrono::seconds(30)) {
    return wait_for([&] { return read_file(file).find(text) != std::string::npos; }, limit,
                    std::chrono::milliseconds(5));
}

// The wakeups of each process over g_seconds, counted over the same time.
struct Counted {
    Counted(std::string n, pid_t p) : name(std::move(n)), pid(p) {}
    std::string name;
    pid_t pid;
    long long start = 0;
    std::vector<ThreadWakeups> threads_start;
};

void count(const std::string& title, std::vector<Counted> processes) {
    for (auto& p : processes) {
        p.start = wakeups(p.pid);
        p.threads_start = thread_wakeups(p.pid);
    }
    std::this_thread::sleep_for(std::chrono::seconds(g_seconds));
    std::fprintf(g_out, "%s, %d s (load %.2f):\n", title.c_str(), g_seconds, load_average());
    for (const auto& p : processes) {
        const long long n = wakeups(p.pid) - p.start;
        std::fprintf(g_out, "  %-34s %6lld wakeups, %6.2f per second\n", p.name.c_str(), n,
                     static_cast<double>(n) / g_seconds);
        // What woke, thread by thread.
        std::map<long long, long long> before;
        for (const auto& t : p.threads_start)
            before[t.tid] = t.switches;
        for (const auto& t : thread_wakeups(p.pid)) {
            const long long d = t.switches - (before.count(t.tid) ? before[t.tid] : 0);
            if (d > 0)
                std::fprintf(g_out, "      thread %lld %-16s %lld\n", t.tid, t.name.c_str(), d);
        }
    }
    std::fflush(g_out);
}

// A window manager runs (scripts/bench-wakeups.sh starts openbox where it can).
bool g_window_manager = false;

// Closes the client's main window as its close button would (through the
// window manager).
void close_client_window() {
    if (run_and_wait({"wmctrl", "-F", "-c", "Kestrova VPN Client"}, g_work + "/wmctrl.out") != 0)
        throw std::runtime_error("wmctrl could not close the window");
}

// The pid of the first process whose command line begins with `program`
// and is a child of `parent`.
pid_t child_running(pid_t parent, const std::string& program) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = read_file(entry.path() / "stat");
        const auto paren = stat.rfind(')');
        if (paren == std::string::npos)
            continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + paren + 2, "%c %d", &state, &ppid) != 2 || ppid != parent)
            continue;
        const std::string cmd = read_file(entry.path() / "cmdline");
        if (cmd.rfind(program, 0) == 0)
            return static_cast<pid_t>(std::atoi(name.c_str()));
    }
    return -1;
}

}  // namespace

int main() {
    const std::string pinned = pin_from_env();
    g_seconds = env_int("KSV_WAKEUP_SECONDS", 60);
    g_window_manager = std::getenv("KSV_BENCH_WM") != nullptr;
    ::signal(SIGPIPE, SIG_IGN);
    g_work = make_work_folder("ksvwakeups", "/tmp");
    std::fprintf(g_out, "%s\n", conditions_line(pinned).c_str());
    pid_t service = -1, client = -1, bare = -1, openvpn = -1;
    bool server_started = false;
    const std::string server_dir = g_work + "/server";
    const std::vector<std::string> ns_env = {"KSV_DEMO_NETNS=ksvwake"};
    int rc = 0;
    try {
        const std::string certs = g_work + "/certs";
        if (run_and_wait({"/bin/bash", source_dir() + "/scripts/make-certs.sh", certs},
                         g_work + "/make-certs.out", {"KSV_INSTALL_DIR=" + source_dir()}) != 0)
            throw std::runtime_error("make-certs.sh failed");
        fs::create_directories(g_work + "/log");
        // The client follows OpenVPN's log in the service's log folder.
        std::ofstream(certs + "/install.conf", std::ios::app)
            << "service_log_dir=" << g_work << "/log\n";
        // The repository as installation folder: OpenVPN gets its up and down script.
        service = start({service_binary(), "--log-dir", g_work + "/log", "--install-conf",
                         certs + "/install.conf", "--install-dir", source_dir()},
                        child_env(g_work), g_work + "/service.out");
        if (!file_says(g_work + "/log/server.log", "Command service listening on"))
            throw std::runtime_error("the service did not start");

        // A demo server and its profile, when this machine can have one.
        const bool demo =
            ::geteuid() == 0 && fs::exists("/dev/net/tun") && std::getenv("DISPLAY") != nullptr;
        std::string profile;
        if (demo) {
            server_started = true;
            if (run_and_wait(
                    {"bash", source_dir() + "/scripts/demo-server.sh", "start", server_dir},
                    g_work + "/demo.out", ns_env) != 0)
                throw std::runtime_error("the demo server did not start: " +
                                         read_file(g_work + "/demo.out"));
            profile = g_work + "/profile.ovpn";
            if (run_and_wait(
                    {"bash", source_dir() + "/scripts/demo-server.sh", "profile", server_dir},
                    profile, ns_env) != 0)
                throw std::runtime_error("no profile from the demo server");
        }

        // The client program with the demo profile stored, in a home of its own.
        const std::string home = g_work + "/home";
        fs::create_directories(home);
        fs::create_directories(g_work + "/run");
        fs::permissions(g_work + "/run", fs::perms::owner_all);
        if (demo) {
            nlohmann::ordered_json settings = {{"profile", {{"Demo", ksv::base64_encode(profile)}}},
                                               {"reconnect", false},
                                               {"show_notification", false}};
            std::ofstream(home + "/.KesProf.conf") << settings.dump();
        }
        auto env = child_env(home);
        env.push_back("XDG_RUNTIME_DIR=" + g_work + "/run");
        env.push_back("TMPDIR=" + g_work);
        env.push_back(std::string("KESTROVA_INSTALL_CONF=") + certs + "/install.conf");
        const std::string client_log = home + "/.KestrovaZEDU/commandlog.log";
        const auto start_client = [&] {
            fs::remove(client_log);
            client = start({client_binary()}, env, g_work + "/client.out");
            if (!file_says(client_log, "Main window shown"))
                throw std::runtime_error("the client did not show its window");
        };
        start_client();
        bare = start({bare_qt_binary(), "--stay"}, child_env(g_work), g_work + "/bare.out");
        if (!file_says(g_work + "/bare.out", "shown"))
            throw std::runtime_error("the bare program did not show its window");
        std::this_thread::sleep_for(std::chrono::seconds(2));
        count("idle, disconnected", {{"bare Qt program (window, tray icon)", bare},
                                     {"client (window shown, untouched)", client},
                                     {"command service", service}});
        // Closed, the window hides and the client goes on in the tray (a
        // window manager passes the close on).
        if (g_window_manager) {
            close_client_window();
            if (!file_says(client_log, "Minimise event"))
                throw std::runtime_error("the client's window did not close");
            std::this_thread::sleep_for(std::chrono::seconds(2));
            count("idle, disconnected, the window closed to the tray",
                  {{"bare Qt program (window, tray icon)", bare},
                   {"client (window hidden)", client},
                   {"command service", service}});
            // A fresh client, its window shown, for the connected part.
            stop_child(client, SIGKILL);
            client = -1;
            std::this_thread::sleep_for(std::chrono::seconds(1));
            start_client();
        }

        // Its window would lie over the client's.
        stop_child(bare, SIGKILL);
        bare = -1;
        if (!demo) {
            std::fprintf(g_out, "connected: left out (needs root, /dev/net/tun and a display)\n");
        } else {
            // Bare OpenVPN, connected.
            const std::string bare_log = g_work + "/bare-openvpn.log";
            openvpn = spawn({"/usr/sbin/openvpn", "--config", profile, "--log", bare_log},
                            g_work + "/bare-openvpn.out");
            if (!file_says(bare_log, "Initialization Sequence Completed"))
                throw std::runtime_error("bare OpenVPN did not connect");
            std::this_thread::sleep_for(std::chrono::seconds(2));
            count("connected, bare OpenVPN", {{"OpenVPN", openvpn}});
            stop_child(openvpn, SIGTERM);
            openvpn = -1;

            // The client, connected through the service: its Connect button
            // clicked through the X server.
            const char* at = std::getenv("KSV_X_FIRST_CONNECT");
            const std::string where = at != nullptr ? at : "608 86";
            const std::string click =
                "id=$(xdotool search --onlyvisible --name '^Kestrova VPN Client$' | head -n1); "
                "eval \"$(xdotool getwindowgeometry --shell \"$id\")\"; set -- " +
                where + "; xdotool mousemove --sync $((X + $1)) $((Y + $2)) click 1";
            if (run_and_wait({"bash", "-c", click}, g_work + "/xdotool.out") != 0)
                throw std::runtime_error("cannot click Connect: " +
                                         read_file(g_work + "/xdotool.out"));
            if (!file_says(client_log, "CONNECTED"))
                throw std::runtime_error("the client did not connect");
            const pid_t ovpn = child_running(service, "/usr/sbin/openvpn");
            std::this_thread::sleep_for(std::chrono::seconds(2));
            std::vector<Counted> connected = {{"client (connected)", client},
                                              {"command service (OpenVPN running)", service}};
            if (ovpn > 0)
                connected.push_back({"OpenVPN started by the service", ovpn});
            count("connected, the client (window shown)", connected);
            if (g_window_manager) {
                close_client_window();
                std::this_thread::sleep_for(std::chrono::seconds(2));
                std::vector<Counted> hidden = {{"client (connected, window hidden)", client},
                                               {"command service (OpenVPN running)", service}};
                if (ovpn > 0)
                    hidden.push_back({"OpenVPN started by the service", ovpn});
                count("connected, the client with its window closed to the tray", hidden);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_wakeups: %s\n", e.what());
        rc = 1;
    }
    stop_child(openvpn, SIGTERM);
    stop_child(client, SIGKILL);
    stop_child(bare, SIGKILL);
    stop_child(service, SIGTERM);
    if (server_started)
        run_and_wait({"bash", source_dir() + "/scripts/demo-server.sh", "stop", server_dir},
                     "/dev/null", ns_env);
    if (const char* keep = std::getenv("KSV_BENCH_KEEP"); keep == nullptr || *keep != '1') {
        std::error_code ec;
        fs::remove_all(g_work, ec);
    } else {
        std::fprintf(g_out, "work folder kept: %s\n", g_work.c_str());
    }
    return rc;
}
