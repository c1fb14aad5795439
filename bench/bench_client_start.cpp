// Start-up cost of the desktop client: process start to main window shown,
// taken from the client's own log line ("Main window shown N ms after the
// process started"), against a bare Qt Widgets program with a tray icon on
// the same display (bare_qt_tray). Goal: the client within 150 ms of the
// bare program ("over_bare_ms"). Starts the command service on port 5006
// and needs port 15395 free: run it inside /work/isolate.sh. Uses DISPLAY
// when set, the offscreen platform otherwise.
#include <fcntl.h>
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
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string g_work;
pid_t g_service = -1;
double g_bare_mean_ms = 0;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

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

pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, const std::string& out) {
    std::vector<char*> av, ev;
    for (auto& a : argv)
        av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env)
        ev.push_back(e.data());
    ev.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::execve(av[0], av.data(), ev.data());
        ::_exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Waits for regex in the file; gives its first group as a number, or -1.
long long wait_for_number(const std::string& file, const std::regex& re,
                          std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::smatch m;
        const std::string text = read_file(file);
        if (std::regex_search(text, m, re))
            return std::stoll(m[1].str());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

void start_service() {
    char tmpl[] = "/tmp/ksvstartbench.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    g_work = tmpl;
    const std::string certs = g_work + "/certs";
    const pid_t mk =
        spawn({"/bin/bash", std::string(KSV_SOURCE_DIR) + "/scripts/make-certs.sh", certs},
              base_env(), g_work + "/make-certs.out");
    int status = 0;
    ::waitpid(mk, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("make-certs.sh");
    fs::create_directories(g_work + "/log");
    fs::create_directories(g_work + "/install");
    g_service = spawn({KSV_SERVICE_BINARY, "--log-dir", g_work + "/log", "--install-conf",
                       certs + "/install.conf", "--install-dir", g_work + "/install"},
                      base_env(), g_work + "/service.out");
    if (wait_for_number(g_work + "/log/server.log",
                        std::regex("Command service listening on.*?(\\d+)"),
                        std::chrono::seconds(15)) < 0) {
        throw std::runtime_error("the service did not start");
    }
}

void BM_BareQtWithTray(benchmark::State& state) {
    double total = 0;
    for (auto _ : state) {
        const std::string out = g_work + "/bare.out";
        const pid_t pid = spawn({KSV_BARE_BINARY}, base_env(), out);
        const long long ms =
            wait_for_number(out, std::regex("shown (\\d+)"), std::chrono::seconds(30));
        ::waitpid(pid, nullptr, 0);
        if (ms < 0) {
            state.SkipWithError("the bare program did not show its window");
            return;
        }
        state.SetIterationTime(static_cast<double>(ms) / 1000.0);
        total += static_cast<double>(ms);
    }
    g_bare_mean_ms = total / static_cast<double>(state.iterations());
    state.counters["shown_ms"] = g_bare_mean_ms;
}

void BM_ClientStart(benchmark::State& state) {
    double total = 0;
    int n = 0;
    for (auto _ : state) {
        const std::string home = g_work + "/home" + std::to_string(n);
        fs::create_directories(home);
        fs::create_directories(g_work + "/run");
        fs::permissions(g_work + "/run", fs::perms::owner_all);
        auto env = base_env();
        env.push_back("HOME=" + home);
        env.push_back("XDG_RUNTIME_DIR=" + g_work + "/run");
        env.push_back("TMPDIR=" + g_work);
        env.push_back("KESTROVA_INSTALL_CONF=" + g_work + "/certs/install.conf");
        const pid_t pid = spawn({KSV_CLIENT_BINARY}, env, g_work + "/client.out");
        const long long ms =
            wait_for_number(home + "/.KestrovaZEDU/commandlog.log",
                            std::regex("Main window shown (\\d+) ms after the process started"),
                            std::chrono::seconds(30));
        stop(pid);
        if (ms < 0) {
            state.SkipWithError("the client did not show its window (is the port free?)");
            return;
        }
        state.SetIterationTime(static_cast<double>(ms) / 1000.0);
        total += static_cast<double>(ms);
        ++n;
    }
    const double mean = total / static_cast<double>(state.iterations());
    state.counters["shown_ms"] = mean;
    state.counters["over_bare_ms"] = mean - g_bare_mean_ms;
}

BENCHMARK(BM_BareQtWithTray)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientStart)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    try {
        start_service();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_client_start: %s\n", e.what());
        stop(g_service);
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    ::kill(g_service, SIGTERM);
    ::waitpid(g_service, nullptr, 0);
    std::error_code ec;
    fs::remove_all(g_work, ec);
    return 0;
}
