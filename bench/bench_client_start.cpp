// Start-up cost of the desktop client: process start to the main window's
// first frame painted, taken from the client's own log line ("Main window
// shown N ms after the process started"), against a bare Qt Widgets program
// with a tray icon (bare_qt_tray) measured the same way on the same display.
// Each run starts both, in alternating order; the table at the end shows the
// runs side by side and the medians. Goal: the client's median within 30 ms
// of the bare program's ("over_bare_ms"). KSV_START_RUNS sets the number of
// runs (21). Then the same with many stored profiles (KSV_START_PROFILES,
// "1 100 1000 10000"; KSV_START_PROFILE_RUNS runs each, 9), with the
// client's resident memory once its window is shown: the goal is 1,000
// profiles within 1.5 times the start with one, and memory that grows
// linearly and little per profile. Starts the command service on port 5006
// and needs port 15395 free. Uses DISPLAY when set, the offscreen platform
// otherwise; scripts/bench-start.sh runs it under Xvfb with a tray host.
// KSV_BENCH_CPUS pins it (and the programs it starts).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "settings/config_mgr.h"

namespace fs = std::filesystem;

namespace {

std::string g_work;
pid_t g_service = -1;
constexpr int kGoalMs = 30;

std::vector<std::string> base_env() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string kv(*e);
        if (kv.rfind("HOME=", 0) != 0 && kv.rfind("QT_QPA_PLATFORM=", 0) != 0)
            env.push_back(kv);
    }
    if (std::getenv("DISPLAY") == nullptr)
        env.push_back("QT_QPA_PLATFORM=offscreen");
    return env;
}

// A child with `env` as its whole environment, its output and error in `out`
// written afresh.
ksv::bench::ChildOptions child_options(std::vector<std::string> env, const std::string& out) {
    ksv::bench::ChildOptions options;
    options.out = out;
    options.truncate = true;
    options.env = std::move(env);
    options.env_only = true;
    return options;
}

pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, const std::string& out) {
    return ksv::bench::spawn(std::move(argv), child_options(std::move(env), out));
}

void stop(pid_t pid) {
    ksv::bench::stop_child(pid, SIGKILL);
}

// Waits for regex in the file; gives its first group as a number, or -1.
long long wait_for_number(const std::string& file, const std::regex& re,
                          std::chrono::seconds limit) {
    long long number = -1;
    ksv::bench::wait_for(
        [&] {
            std::smatch m;
            const std::string text = ksv::bench::read_file(file);
            if (!std::regex_search(text, m, re))
                return false;
            number = std::stoll(m[1].str());
            return true;
        },
        limit, std::chrono::milliseconds(5));
    return number;
}

void start_service() {
    g_work = ksv::bench::make_work_folder("ksvstartbench", "/tmp");
    const std::string certs = g_work + "/certs";
    if (ksv::bench::run_and_wait(
            {"/bin/bash", ksv::bench::source_dir() + "/scripts/make-certs.sh", certs},
            child_options(base_env(), g_work + "/make-certs.out")) != 0)
        throw std::runtime_error("make-certs.sh");
    fs::create_directories(g_work + "/log");
    fs::create_directories(g_work + "/install");
    g_service = spawn({ksv::bench::service_binary(), "--log-dir", g_work + "/log", "--install-conf",
                       certs + "/install.conf", "--install-dir", g_work + "/install"},
                      base_env(), g_work + "/service.out");
    if (wait_for_number(g_work + "/log/server.log",
                        std::regex("Command service listening on.*?(\\d+)"),
                        std::chrono::seconds(15)) < 0) {
        throw std::runtime_error("the service did not start");
    }
}

double median(const std::vector<double>& v) {
    return ksv::bench::median(v, -1);
}

// One start of the bare program: milliseconds to its first frame, or -1.
long long start_bare() {
    const std::string out = g_work + "/bare.out";
    const pid_t pid = spawn({ksv::bench::bare_qt_binary()}, base_env(), out);
    const long long ms = wait_for_number(out, std::regex("shown (\\d+)"), std::chrono::seconds(30));
    ::waitpid(pid, nullptr, 0);
    return ms;
}

// A settings file with `count` profiles (their files need not exist for the list).
std::string settings_with_profiles(int count) {
    nlohmann::ordered_json profiles = nlohmann::ordered_json::object();
    for (int i = 0; i < count; ++i) {
        char name[48];
        std::snprintf(name, sizeof name, "Office %05d", i);
        profiles[name] = ksv::base64_encode(g_work + "/profiles/" + name + ".ovpn");
    }
    return nlohmann::ordered_json{{"profile", profiles}}.dump();
}

// The resident memory (KiB) of the last client start once its window was shown.
long g_client_rss_kib = 0;

// One start of the client in a fresh HOME (with `settings` as its settings
// file when given): milliseconds to its first frame, or -1.
long long start_client(int n, const std::string& settings = "") {
    const std::string home = g_work + "/home" + std::to_string(n);
    fs::remove_all(home);
    fs::create_directories(home);
    if (!settings.empty())
        std::ofstream(home + "/.KesProf.conf") << settings;
    fs::create_directories(g_work + "/run");
    fs::permissions(g_work + "/run", fs::perms::owner_all);
    auto env = base_env();
    env.push_back("HOME=" + home);
    env.push_back("XDG_RUNTIME_DIR=" + g_work + "/run");
    env.push_back("TMPDIR=" + g_work);
    env.push_back("KESTROVA_INSTALL_CONF=" + g_work + "/certs/install.conf");
    const pid_t pid = spawn({ksv::bench::client_binary()}, env, g_work + "/client.out");
    const long long ms =
        wait_for_number(home + "/.KestrovaZEDU/commandlog.log",
                        std::regex("Main window shown (\\d+) ms after the process started"),
                        std::chrono::seconds(30));
    g_client_rss_kib = ksv::bench::rss_kib(pid);
    stop(pid);
    return ms;
}

struct Pair {
    long long bare_ms;
    long long client_ms;
};
std::vector<Pair> g_pairs;

// Each iteration starts both programs, one after the other, in alternating
// order, so that a change of the machine's load falls on both alike. The
// iteration's time is the client's; the counters are medians.
void BM_ClientStartAgainstBare(benchmark::State& state) {
    g_pairs.clear();
    for (auto _ : state) {
        const int n = static_cast<int>(g_pairs.size());
        Pair p{};
        if (n % 2 == 0) {
            p.bare_ms = start_bare();
            p.client_ms = start_client(n);
        } else {
            p.client_ms = start_client(n);
            p.bare_ms = start_bare();
        }
        if (p.bare_ms < 0 || p.client_ms < 0) {
            state.SkipWithError(p.bare_ms < 0
                                    ? "the bare program did not show its window"
                                    : "the client did not show its window (is the port free?)");
            return;
        }
        state.SetIterationTime(static_cast<double>(p.client_ms) / 1000.0);
        g_pairs.push_back(p);
    }
    std::vector<double> bare, client;
    for (const auto& p : g_pairs) {
        bare.push_back(static_cast<double>(p.bare_ms));
        client.push_back(static_cast<double>(p.client_ms));
    }
    state.counters["bare_median_ms"] = median(bare);
    state.counters["client_median_ms"] = median(client);
    state.counters["over_bare_ms"] = median(client) - median(bare);
}

// The runs side by side, then the medians and the goal.
void print_pairs() {
    if (g_pairs.empty())
        return;
    std::printf("\n%5s %10s %12s %14s\n", "run", "bare_ms", "client_ms", "client-bare");
    std::vector<double> bare, client;
    for (std::size_t i = 0; i < g_pairs.size(); ++i) {
        const auto& p = g_pairs[i];
        std::printf("%5zu %10lld %12lld %14lld\n", i + 1, p.bare_ms, p.client_ms,
                    p.client_ms - p.bare_ms);
        bare.push_back(static_cast<double>(p.bare_ms));
        client.push_back(static_cast<double>(p.client_ms));
    }
    const double over = median(client) - median(bare);
    std::printf("%5s %10.0f %12.0f %14.0f\n", "med", median(bare), median(client), over);
    const char* display = std::getenv("DISPLAY");
    std::printf("goal: the client within %d ms of the bare program: %s (%s%s)\n", kGoalMs,
                over <= kGoalMs ? "met" : "NOT met",
                display != nullptr ? "display " : "offscreen platform",
                display != nullptr ? display : "");
}

// Starts with many profiles, each count against the bare program in the same runs.
void profile_counts() {
    const char* spec = std::getenv("KSV_START_PROFILES");
    std::istringstream counts(spec != nullptr ? spec : "1 100 1000 10000");
    const int runs = ksv::bench::env_int("KSV_START_PROFILE_RUNS", 9);
    std::printf(
        "\nstart with many profiles (%d runs each, alternating with the bare program; "
        "load %.2f)\n",
        runs, ksv::bench::load_average());
    std::printf("%9s %24s %24s %12s %14s\n", "profiles", "bare ms min/med/max",
                "client ms min/med/max", "client MiB", "KiB/profile");
    double one_median = -1;
    double one_rss = -1;
    int n = 1000;
    for (int count = 0; counts >> count;) {
        const std::string settings = settings_with_profiles(count);
        std::vector<double> bare, client, rss;
        for (int i = 0; i < runs; ++i) {
            const long long b = i % 2 == 0 ? start_bare() : -1;
            const long long c = start_client(n++, settings);
            const long long b2 = i % 2 == 1 ? start_bare() : b;
            if (c < 0 || b2 < 0)
                throw std::runtime_error("a program did not show its window");
            bare.push_back(static_cast<double>(b2));
            client.push_back(static_cast<double>(c));
            rss.push_back(static_cast<double>(g_client_rss_kib));
        }
        const double med = median(client);
        const double mem = ksv::bench::median(rss);
        if (one_median < 0) {
            one_median = med;
            one_rss = mem;
        }
        std::printf("%9d %24s %24s %12.1f %14.2f   (%.2f x the first count's start)\n", count,
                    ksv::bench::min_med_max(bare, 0).c_str(),
                    ksv::bench::min_med_max(client, 0).c_str(), mem / 1024.0,
                    count > 1 ? (mem - one_rss) / count : 0.0,
                    one_median > 0 ? med / one_median : 0.0);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string pinned = ksv::bench::pin_from_env();
    std::printf("%s\n", ksv::bench::conditions_line(pinned).c_str());
    benchmark::Initialize(&argc, argv);
    try {
        start_service();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_client_start: %s\n", e.what());
        stop(g_service);
        return 1;
    }
    benchmark::RegisterBenchmark("BM_ClientStartAgainstBare", BM_ClientStartAgainstBare)
        ->UseManualTime()
        ->Iterations(ksv::bench::env_int("KSV_START_RUNS", 21))
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    print_pairs();
    try {
        profile_counts();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_client_start: %s\n", e.what());
    }
    ::kill(g_service, SIGTERM);
    ::waitpid(g_service, nullptr, 0);
    std::error_code ec;
    fs::remove_all(g_work, ec);
    return 0;
}
