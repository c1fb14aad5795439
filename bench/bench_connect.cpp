// Connect and disconnect through the command service against bare OpenVPN
// with the same profile, on a real OpenVPN server (scripts/demo-server.sh in
// its own network namespace, joined by a veth pair).
//
//   connect, bare:       fork of `openvpn --config P --log L` to
//                        "Initialization Sequence Completed" in L
//   connect, service:    the "connect_openvpn" request sent to
//                        "Initialization Sequence Completed" in the log the
//                        service gives OpenVPN
//   disconnect, bare:    kill(pid, SIGTERM) to the process having ended
//   disconnect, service: the "disconnect_openvpn" request sent to the process
//                        having ended
//   scripts:             as bare, but with OpenVPN's command line as the
//                        service gave it (its up and down script and options,
//                        this program's profile and log), to tell the cost of
//                        the scripts from the cost of the service itself
//
//   connect, window:     a click (QTest, offscreen platform) on the Connect
//                        button of the profile's row in the client's real
//                        MainWindow to its status text "Status:Connected"
//   disconnect, window:  a click on the same button to "Status:Disconnected"
//                        and the process having ended
//
// The window runs in this process with the client's real connection and
// callback listener (port 5005), against the same service. It is left out
// when the client is not built or KSV_CONNECT_WINDOW=0.
//
// The runs alternate (bare, service, scripts, window, bare, ...); one untimed warm-up
// round goes first. KSV_CONNECT_RUNS sets the number of timed runs of each (10).
// A process counts as ended when /proc no longer shows it or shows it as a
// zombie (its parent has not reaped it yet), for both paths alike; the logs
// are polled every 0.2 ms.
//
// Needs root, /dev/net/tun and `ip netns`. It starts its own service on port
// KSV_BENCH_PORT (15907), whose secure folder /var/lib/ksvc it shares with
// any other service on the machine: run it inside a private mount and
// network namespace (scripts/isolate.sh).
// The namespace of the server is "ksvbench". KSV_BENCH_KEEP=1 keeps the
// work folder with every log.
//
// KSV_CONNECT_CYCLES=N then runs the window's connect and disconnect N more
// times (1000 is the figure to read) and shows the resident memory of the
// client, the service and a bare Qt program every tenth of them.
// KSV_CONNECT_TAIL_MS sets the connection's wait before it reads the end of
// OpenVPN's log after its exit (its own 300 ms otherwise), to show what that
// wait costs the disconnect. KSV_BENCH_CPUS pins the benchmark.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#ifdef KSV_BENCH_WITH_CLIENT
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "controller/saml_handler.h"
#include "controller/servervpn.h"
#include "log/log.h"
#include "settings/config_mgr.h"
#include "settings/constants.h"
#include "ui/main_sub_uis.h"
#include "ui/main_window.h"
#endif
#include "bench/bench_support.h"
#include "exec/command_exec.h"
#include "log/log.h"

namespace fs = std::filesystem;
using namespace ksv::bench;

namespace {

constexpr const char* OPENVPN = "/usr/sbin/openvpn";
constexpr const char* CONNECTED = "Initialization Sequence Completed";
constexpr auto DEADLINE = std::chrono::seconds(30);

std::string g_work;
std::string g_server_dir;
pid_t g_service = -1;
const int g_port = bench_port(15907);
bool g_server_started = false;
// The table goes here; the logging of the client code in this process, which
// also writes to the standard output, goes to a file in the work folder.
FILE* g_out = stdout;

// Polls cond every 0.2 ms until it holds; false at the deadline.
bool wait_for(const std::function<bool()>& cond) {
    return ksv::bench::wait_for(cond, DEADLINE, std::chrono::microseconds(200));
}

bool log_says_connected(const std::string& log) {
    return read_file(log).find(CONNECTED) != std::string::npos;
}

void set_up() {
    // This process's own log (the client side, and the window's) is client.log.
    const ClientWork work = make_client_work("ksvconnect", "client.log");
    g_work = work.folder;
    g_out = work.out;
    const std::string script_log = g_work + "/scripts.txt";
    g_server_dir = g_work + "/server";
    const std::vector<std::string> ns_env = {"KSV_DEMO_NETNS=ksvbench"};
    g_server_started = true;
    if (run_and_wait(
            {"bash", ksv::bench::source_dir() + "/scripts/demo-server.sh", "start", g_server_dir},
            script_log, ns_env) != 0) {
        throw std::runtime_error("the demo server did not start: " + read_file(script_log));
    }
    const std::string profile = g_work + "/profile.ovpn";
    if (run_and_wait(
            {"bash", ksv::bench::source_dir() + "/scripts/demo-server.sh", "profile", g_server_dir},
            profile, ns_env) != 0) {
        throw std::runtime_error("no profile from the demo server");
    }

    const std::string certs = g_work + "/certs";
    if (run_and_wait({"bash", ksv::bench::source_dir() + "/scripts/make-certs.sh", certs},
                     script_log, {"KSV_INSTALL_DIR=" + ksv::bench::source_dir()}) != 0) {
        throw std::runtime_error("make-certs.sh failed: " + read_file(script_log));
    }
    fs::create_directories(g_work + "/log");
    // The repository is the installation folder: the service runs its
    // scripts/linux.sh as OpenVPN's up and down script.
    g_service = spawn(service_command(ksv::bench::service_binary(), g_port, g_work, certs,
                                      ksv::bench::source_dir()),
                      g_work + "/service-stdout.txt");
    set_up_client_side(g_work, certs, g_port);
    const bool up = wait_for([] { return service_answers() && !process_ended(g_service); });
    if (!up || process_ended(g_service)) {
        throw std::runtime_error("the service did not start: " +
                                 read_file(g_work + "/log/server.log"));
    }
}

void tear_down() {
    stop_child(g_service, SIGTERM);
    if (g_server_started) {
        run_and_wait(
            {"bash", ksv::bench::source_dir() + "/scripts/demo-server.sh", "stop", g_server_dir},
            "/dev/null", {"KSV_DEMO_NETNS=ksvbench"});
    }
    remove_client_auth_files();
    // KSV_BENCH_KEEP=1 keeps the work folder (logs of the client, service and OpenVPN).
    if (const char* keep = std::getenv("KSV_BENCH_KEEP"); keep != nullptr && *keep == '1') {
        std::fprintf(g_out, "work folder kept: %s\n", g_work.c_str());
        return;
    }
    std::error_code ec;
    fs::remove_all(g_work, ec);
}

struct Times {
    double connect = 0;
    double disconnect = 0;
};

// The service path's request round trips (mutual-TLS handshake, request and
// answer), the part of its figures that bare OpenVPN has no counterpart for.
std::vector<double> g_connect_answered;
std::vector<double> g_disconnect_answered;

// OpenVPN's command line as the service gave it (its up and down script and
// options), with this program's profile and log; taken from the first service run.
std::vector<std::string> g_service_argv;
std::string g_service_cwd;

void take_service_command_line(pid_t pid) {
    if (!g_service_argv.empty()) {
        return;
    }
    const std::string raw = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> argv;
    for (std::size_t at = 0; at < raw.size();) {
        const std::size_t end = raw.find('\0', at);
        argv.push_back(raw.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? raw.size() : end + 1;
    }
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] == "--config") {
            argv[i + 1] = g_work + "/profile.ovpn";
        } else if (argv[i] == "--log") {
            argv[i + 1] = g_work + "/scripted.log";
        }
    }
    std::error_code ec;
    g_service_cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec).string();
    g_service_argv = argv;
}

Times bare_run(bool with_service_options = false) {
    const std::string log = g_work + (with_service_options ? "/scripted.log" : "/bare.log");
    std::error_code ec;
    fs::remove(log, ec);
    const std::vector<std::string> argv =
        with_service_options
            ? g_service_argv
            : std::vector<std::string>{OPENVPN, "--config", g_work + "/profile.ovpn", "--log", log};
    const auto t0 = Clock::now();
    const pid_t pid =
        spawn(argv, g_work + "/bare-stdout.txt", {}, with_service_options ? g_service_cwd : "");
    if (!wait_for([&] { return log_says_connected(log) || process_ended(pid); }) ||
        !log_says_connected(log)) {
        stop_child(pid, SIGKILL);
        // What OpenVPN printed before it opened its log (option errors) is in
        // its standard output.
        throw std::runtime_error(
            "bare OpenVPN did not connect: " + read_file(log) +
            "\nits standard output: " + read_file(g_work + "/bare-stdout.txt"));
    }
    Times t;
    t.connect = ms_since(t0);
    const auto t1 = Clock::now();
    ::kill(pid, SIGTERM);
    if (!wait_for([&] { return process_ended(pid); })) {
        ::kill(pid, SIGKILL);
    }
    t.disconnect = ms_since(t1);
    ::waitpid(pid, nullptr, 0);
    return t;
}

Times service_run() {
    const std::string log = g_work + "/log/ksvopenvpn.log";
    std::error_code ec;
    fs::remove(log, ec);
    const std::string profile = read_file(g_work + "/profile.ovpn");
    const auto t0 = Clock::now();
    const auto answer = ksv::CommandExecutor().request(
        "connect_openvpn", nlohmann::json::array({profile, nullptr, true}),
        std::chrono::seconds(30));
    const double connect_answered = ms_since(t0);
    if (!answer.answered || answer.value <= 0) {
        throw std::runtime_error("the service refused the connection: " +
                                 read_file(g_work + "/log/server.log"));
    }
    const pid_t pid = answer.value;
    take_service_command_line(pid);
    if (!wait_for([&] { return log_says_connected(log) || process_ended(pid); }) ||
        !log_says_connected(log)) {
        throw std::runtime_error("OpenVPN did not connect through the service: " + read_file(log));
    }
    Times t;
    t.connect = ms_since(t0);
    const auto t1 = Clock::now();
    const auto stopped = ksv::CommandExecutor().request(
        "disconnect_openvpn", nlohmann::json::array({0}), std::chrono::seconds(30));
    const double disconnect_answered = ms_since(t1);
    if (!stopped.answered) {
        throw std::runtime_error("no answer to disconnect_openvpn");
    }
    if (!wait_for([&] { return process_ended(pid); })) {
        throw std::runtime_error("OpenVPN did not end after disconnect_openvpn");
    }
    t.disconnect = ms_since(t1);
    g_connect_answered.push_back(connect_answered);
    g_disconnect_answered.push_back(disconnect_answered);
    // The service's own exit handling (and its secure files) settle before the next run.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return t;
}

#ifdef KSV_BENCH_WITH_CLIENT
// The client's window (with its connection) and listener in this process.
struct Window {
    std::unique_ptr<QApplication> app;
    std::unique_ptr<ksv::MainWindow> window;
    std::unique_ptr<ksv::SAMLHandler> listener;

    Window() {
        static int argc = 1;
        static char arg0[] = "bench_connect";
        static char* argv[] = {arg0, nullptr};
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app = std::make_unique<QApplication>(argc, argv);
        app->setQuitOnLastWindowClosed(false);
        ksv::set_service_log_folder_override(g_work + "/log");
        ksv::CFG_MGR().set_configuration("reconnect", false);
        ksv::CFG_MGR().set_configuration("allow_legacy_https", false);
        ksv::CFG_MGR().set_prev_ovpn_file(g_work + "/profile.ovpn", "Demo");
        ksv::init_ui_resources();
        window = std::make_unique<ksv::MainWindow>();
        // The service's exit callbacks reach the window's connection through it.
        listener = std::make_unique<ksv::SAMLHandler>(&window->connection());
        if (listener->start(ksv::TCP_IP, "", "") != ksv::CallbackServer::StartResult::Listening) {
            throw std::runtime_error("the callback listener did not start");
        }
        if (const char* tail = std::getenv("KSV_CONNECT_TAIL_MS"); tail != nullptr && *tail) {
            ksv::ConnectionTiming timing = window->connection().timing();
            timing.exit_tail_delay = std::atof(tail) / 1000.0;
            window->connection().set_timing(timing);
        }
        window->show();
    }
    ~Window() {
        // No callback reaches the connection while it goes.
        if (listener)
            listener->stop();
        listener.reset();
        window.reset();
        ksv::set_service_log_folder_override(std::nullopt);
    }
    ksv::Connection& connection() { return window->connection(); }
    QPushButton* button() {
        return window->list_connection_profiles()->button_of("Demo")->button();
    }
    QString status() { return window->list_connection_profiles()->stat_text->text(); }
    // Processes events every 0.2 ms until cond holds.
    bool pump_until(const std::function<bool()>& cond) {
        return wait_for([&] {
            QApplication::processEvents(QEventLoop::AllEvents);
            // Outside an event loop's exec() nothing else deletes what
            // deleteLater() left (the client's own loop does).
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return cond();
        });
    }
};

std::unique_ptr<Window> g_window;

Times window_run() {
    Window& w = *g_window;
    const std::string log = g_work + "/log/ksvopenvpn.log";
    std::error_code ec;
    fs::remove(log, ec);
    if (!w.pump_until([&] { return w.button()->isEnabled() && w.button()->text() == "Connect"; })) {
        throw std::runtime_error("the Connect button is not ready");
    }
    const auto t0 = Clock::now();
    QTest::mouseClick(w.button(), Qt::LeftButton);
    if (!w.pump_until([&] { return w.status() == ksv::STATUS_CONNECTED; })) {
        throw std::runtime_error("the window did not show Status:Connected: " +
                                 w.status().toStdString() + "\n" + read_file(log));
    }
    Times t;
    t.connect = ms_since(t0);
    const pid_t pid = w.connection().GetUnipid();
    if (!w.pump_until([&] { return w.button()->isEnabled(); })) {
        throw std::runtime_error("the Disconnect button stays disabled");
    }
    const auto t1 = Clock::now();
    QTest::mouseClick(w.button(), Qt::LeftButton);
    if (!w.pump_until([&] {
            return w.status() == ksv::STATUS_DISCONNECTED && (pid <= 0 || process_ended(pid));
        })) {
        throw std::runtime_error("the window did not show Status:Disconnected");
    }
    t.disconnect = ms_since(t1);
    w.pump_until([&] { return w.connection().running_jobs() == 0; });
    return t;
}
#endif

#ifdef KSV_BENCH_WITH_CLIENT
// The window's connect and disconnect `cycles` times over, with the resident
// memory of this process (the client's window and connection), the service
// and a bare Qt program (the yardstick of a flat figure) every tenth of the
// cycles. A figure that keeps growing in the second half is a leak.
void memory_over_cycles(int cycles) {
    const pid_t bare = spawn({ksv::bench::bare_qt_binary(), "--stay"}, g_work + "/bare.out");
    if (!wait_for(
            [&] { return read_file(g_work + "/bare.out").find("shown") != std::string::npos; })) {
        stop_child(bare, SIGKILL);
        throw std::runtime_error("the bare Qt program did not start");
    }
    struct Sample {
        int cycle;
        long client, service, bare;
    };
    std::vector<Sample> samples;
    const auto sample = [&](int cycle) {
        samples.push_back({cycle, rss_kib(::getpid()), rss_kib(g_service), rss_kib(bare)});
    };
    const int step = std::max(1, cycles / 10);
    const auto t0 = Clock::now();
    const auto anon_file = [] {
        const std::string status = read_file("/proc/self/status");
        const auto field = [&](const char* name) {
            const auto at = status.find(name);
            return at == std::string::npos ? 0L
                                           : std::atol(status.c_str() + at + std::strlen(name));
        };
        return std::make_pair(field("RssAnon:"), field("RssFile:"));
    };
    const auto first = anon_file();
    sample(0);
    for (int i = 1; i <= cycles; ++i) {
        window_run();
        if (i % step == 0 || i == cycles)
            sample(i);
    }
    stop_child(bare, SIGKILL);
    const auto end = anon_file();
    std::fprintf(g_out, "client: anonymous memory %.2f -> %.2f MiB, file-backed %.2f -> %.2f MiB\n",
                 first.first / 1024.0, end.first / 1024.0, first.second / 1024.0,
                 end.second / 1024.0);
    std::fprintf(
        g_out,
        "\nresident memory over %d connect/disconnect cycles of the window (%.0f s, load %.2f)\n",
        cycles, ms_since(t0) / 1000.0, load_average());
    std::fprintf(g_out, "%8s %12s %12s %12s\n", "cycle", "client MiB", "service MiB", "bare MiB");
    for (const auto& x : samples) {
        std::fprintf(g_out, "%8d %12.2f %12.2f %12.2f\n", x.cycle, x.client / 1024.0,
                     x.service / 1024.0, x.bare / 1024.0);
    }
    // The growth per cycle over the second half, after the pools have filled.
    const Sample& mid = samples[samples.size() / 2];
    const Sample& last = samples.back();
    const double n = std::max(1, last.cycle - mid.cycle);
    std::fprintf(g_out,
                 "growth per cycle from cycle %d to %d: client %+.2f kB, service %+.2f kB, bare "
                 "%+.2f kB\n",
                 mid.cycle, last.cycle, (last.client - mid.client) / n,
                 (last.service - mid.service) / n, (last.bare - mid.bare) / n);
}
#endif

void print_row(const char* what, const char* path, const std::vector<double>& bare,
               const std::vector<double>& other) {
    if (other.empty()) {
        return;
    }
    const double b = median(bare);
    const double o = median(other);
    std::fprintf(g_out,
                 "%-10s bare median %7.1f ms, %-7s median %7.1f ms, difference %+7.1f ms, "
                 "ratio %.2f; %s min / median / max %s ms\n",
                 what, b, path, o, o - b, b > 0 ? o / b : 0.0, path, min_med_max(other).c_str());
}

}  // namespace

int main() {
    const std::string pinned = pin_from_env();
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_connect: needs root (network namespace, tun device)\n");
        return 1;
    }
    const int runs = env_int("KSV_CONNECT_RUNS", 10);
    [[maybe_unused]] bool with_window = false;
#ifdef KSV_BENCH_WITH_CLIENT
    const char* w = std::getenv("KSV_CONNECT_WINDOW");
    with_window = w == nullptr || std::string(w) != "0";
#endif
    ::signal(SIGPIPE, SIG_IGN);
    int rc = 0;
    try {
        set_up();
#ifdef KSV_BENCH_WITH_CLIENT
        if (with_window) {
            g_window = std::make_unique<Window>();
        }
#endif
        const auto round = [&]() {
            std::vector<Times> r = {bare_run()};
            r.push_back(service_run());
            r.push_back(bare_run(true));
#ifdef KSV_BENCH_WITH_CLIENT
            if (with_window) {
                r.push_back(window_run());
            }
#endif
            return r;
        };
        round();
        constexpr std::size_t PATHS = 4;
        std::vector<double> conn[PATHS], disc[PATHS];
        std::fprintf(g_out, "%s\n", conditions_line(pinned).c_str());
        std::fprintf(g_out, "%-14s%8s%8s%8s%8s | %-16s%8s%8s%8s%8s\n", "connect (ms)", "bare",
                     "service", "scripts", "window", "disconnect (ms)", "bare", "service",
                     "scripts", "window");
        for (int i = 0; i < runs; ++i) {
            const auto r = round();
            std::fprintf(g_out, "run %-10d", i + 1);
            for (std::size_t k = 0; k < PATHS; ++k) {
                if (k < r.size()) {
                    conn[k].push_back(r[k].connect);
                    disc[k].push_back(r[k].disconnect);
                    std::fprintf(g_out, "%8.1f", r[k].connect);
                } else {
                    std::fprintf(g_out, "%8s", "-");
                }
            }
            std::fprintf(g_out, " | %-16s", "");
            for (std::size_t k = 0; k < PATHS; ++k) {
                if (k < r.size()) {
                    std::fprintf(g_out, "%8.1f", r[k].disconnect);
                } else {
                    std::fprintf(g_out, "%8s", "-");
                }
            }
            std::fprintf(g_out, "\n");
            std::fflush(g_out);
        }
        print_row("connect", "service", conn[0], conn[1]);
        print_row("connect", "scripts", conn[0], conn[2]);
        print_row("connect", "window", conn[0], conn[3]);
        print_row("disconnect", "service", disc[0], disc[1]);
        print_row("disconnect", "scripts", disc[0], disc[2]);
        print_row("disconnect", "window", disc[0], disc[3]);
        // The warm-up round's answers are left out, as its times are.
        g_connect_answered.erase(g_connect_answered.begin());
        g_disconnect_answered.erase(g_disconnect_answered.begin());
        std::fprintf(g_out,
                     "service requests answered after (median): connect_openvpn %.1f ms, "
                     "disconnect_openvpn %.1f ms\n",
                     median(g_connect_answered), median(g_disconnect_answered));
        std::fprintf(g_out, "scripts: OpenVPN started directly with the service's options: %s\n",
                     nlohmann::json(g_service_argv).dump().c_str());
#ifdef KSV_BENCH_WITH_CLIENT
        if (with_window && std::getenv("KSV_CONNECT_CYCLES") != nullptr)
            memory_over_cycles(env_int("KSV_CONNECT_CYCLES", 1000));
#endif
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_connect: %s\n", e.what());
        rc = 1;
    }
#ifdef KSV_BENCH_WITH_CLIENT
    g_window.reset();
#endif
    tear_down();
    return rc;
}
