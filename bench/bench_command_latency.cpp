// Latency of one request to the command service (mutual-TLS handshake,
// POST, dispatch, answer) through the real remote executor, against a bare
// mutual-TLS handshake with the same service, for one sender and for four
// concurrent senders. Starts its own service program with a fresh
// certificate set (port KSV_BENCH_PORT, default 15906).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "service/command_exec.h"
#include "settings/classes.h"
#include "settings/file_utils.h"
#include "settings/install_config.h"

namespace fs = std::filesystem;

namespace {

std::string g_work;
std::string g_certs;
pid_t g_service = -1;
int g_port = 15906;

std::string make_temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "ksvbench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return tmpl;
}

int run_and_wait(std::vector<std::string> argv) {
    std::vector<char*> av;
    for (auto& a : argv) {
        av.push_back(a.data());
    }
    av.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execvp(av[0], av.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One mutual-TLS handshake with the service, then close.
bool bare_handshake(SSL_CTX* ctx) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(g_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        ok = SSL_connect(ssl) == 1;
        if (ok) {
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
    }
    ERR_clear_error();
    ::close(fd);
    return ok;
}

SSL_CTX* make_client_ctx() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, (g_certs + "/service-ca.crt").c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_use_certificate_file(ctx, (g_certs + "/client.crt").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, (g_certs + "/client.key").c_str(), SSL_FILETYPE_PEM);
    return ctx;
}

void start_service() {
    g_work = make_temp_dir();
    g_certs = g_work + "/certs";
    if (run_and_wait({"bash", std::string(KSV_SOURCE_DIR) + "/scripts/make-certs.sh", g_certs}) !=
        0) {
        throw std::runtime_error("make-certs.sh failed");
    }
    fs::create_directories(g_work + "/log");
    fs::create_directories(g_work + "/install");
    std::vector<std::string> argv = {KSV_SERVICE_BINARY,
                                     "--port",
                                     std::to_string(g_port),
                                     "--log-dir",
                                     g_work + "/log",
                                     "--install-conf",
                                     g_certs + "/install.conf",
                                     "--install-dir",
                                     g_work + "/install"};
    std::vector<char*> av;
    for (auto& a : argv) {
        av.push_back(a.data());
    }
    av.push_back(nullptr);
    g_service = ::fork();
    if (g_service == 0) {
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, STDOUT_FILENO);
        ::execv(av[0], av.data());
        ::_exit(127);
    }
    SSL_CTX* ctx = make_client_ctx();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!bare_handshake(ctx)) {
        if (std::chrono::steady_clock::now() > deadline) {
            SSL_CTX_free(ctx);
            throw std::runtime_error("the service did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    SSL_CTX_free(ctx);

    // The client side of this process.
    ::setenv(ksv::INSTALL_CONF_ENV, (g_certs + "/install.conf").c_str(), 1);
    const std::string runtime = g_work + "/runtime";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("TMPDIR", g_work.c_str(), 1);
    ksv::AppRole::instance().set_role("ui");
    ksv::CommandExecutor().set_service_port(g_port);
    ksv::set_AUTH_KEY_FILE(ksv::create_client_auth_files());
}

void stop_service() {
    if (g_service > 0) {
        ::kill(g_service, SIGTERM);
        ::waitpid(g_service, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(g_work, ec);
}

void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) {
        return;
    }
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) {
        return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
    };
    state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
}

void BM_CommandRequest(benchmark::State& state) {
    std::vector<double> micros;
    int failures = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        // An operation that is not in the task table: the full protocol, no child process.
        const auto r = ksv::CommandExecutor().perform("bench_noop", nlohmann::json::array(), false);
        const auto t1 = std::chrono::steady_clock::now();
        if (r != -1) {
            ++failures;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    report_percentiles(state, micros);
    state.counters["unexpected"] = failures;
}

void BM_BareTlsHandshake(benchmark::State& state) {
    SSL_CTX* ctx = make_client_ctx();
    std::vector<double> micros;
    int failures = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!bare_handshake(ctx)) {
            ++failures;
        }
        const auto t1 = std::chrono::steady_clock::now();
        micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    SSL_CTX_free(ctx);
    report_percentiles(state, micros);
    state.counters["unexpected"] = failures;
}

BENCHMARK(BM_CommandRequest)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareTlsHandshake)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (const char* p = std::getenv("KSV_BENCH_PORT"); p != nullptr && *p != '\0') {
        g_port = std::atoi(p);
    }
    // A peer closing first must not end the benchmark.
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    try {
        start_service();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_command_latency: %s\n", e.what());
        stop_service();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stop_service();
    return 0;
}
