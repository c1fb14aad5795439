// Latency of one request to the command service (mutual-TLS handshake,
// POST, dispatch, answer) through the real remote executor, against a bare
// mutual-TLS handshake with the same service, for one sender and for four
// concurrent senders. Starts its own service program with a fresh
// certificate set (port KSV_BENCH_PORT, default 15906).
//
// Each run reports p50 and p99 over every timed request of all its threads;
// failed requests are counted apart (not timed) and make the program exit 1.
// At the end it prints the median p50 of each benchmark over its runs and
// the ratio request / handshake; run it with
//   --benchmark_repetitions=N --benchmark_enable_random_interleaving=true
// to interleave the runs on a busy machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "exec/command_exec.h"

namespace fs = std::filesystem;
using namespace ksv::bench;

namespace {

OwnService g_own;
const int g_port = bench_port(15906);

// One complete mutual-TLS handshake that the service accepted. Under TLS 1.3
// SSL_connect returns as soon as the client has sent its certificate and
// Finished, before the service has checked them; so the client then closes
// (close_notify) and waits for the service's reaction, which comes only after
// it has read and verified everything the client sent: the service closing
// the connection (accepted) or a fatal alert (refused).
bool accepted_handshake(SSL_CTX* ctx) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(g_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    // As the service client does: the close_notify must not wait for an ACK.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1 && SSL_shutdown(ssl) >= 0) {
            char byte = 0;
            const int n = SSL_read(ssl, &byte, 1);
            // A clean end (the context ignores a missing close_notify); any
            // alert, reset or stray data is a failure.
            ok = n <= 0 && SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
        }
        SSL_free(ssl);
    }
    ERR_clear_error();
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

SSL_CTX* make_client_ctx() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, (g_own.certs + "/service-ca.crt").c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_use_certificate_file(ctx, (g_own.certs + "/client.crt").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, (g_own.certs + "/client.key").c_str(), SSL_FILETYPE_PEM);
    // The service ends a connection without a request by closing the socket.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    return ctx;
}

void start_service() {
    g_own.work = make_work_folder("ksvbench");
    g_own.certs = g_own.work + "/certs";
    if (run_and_wait({"bash", ksv::bench::source_dir() + "/scripts/make-certs.sh", g_own.certs},
                     ChildOptions{}) != 0) {
        throw std::runtime_error("make-certs.sh failed");
    }
    fs::create_directories(g_own.work + "/log");
    fs::create_directories(g_own.work + "/install");
    // KSV_BENCH_SERVICE_BINARY: another build of the service (to compare builds).
    const char* other = std::getenv("KSV_BENCH_SERVICE_BINARY");
    const std::string binary =
        other != nullptr && *other != '\0' ? other : ksv::bench::service_binary();
    ChildOptions quiet;
    quiet.out = "/dev/null";
    quiet.stdout_only = true;
    g_own.pid = spawn(
        service_command(binary, g_port, g_own.work, g_own.certs, g_own.work + "/install"), quiet);
    SSL_CTX* ctx = make_client_ctx();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!accepted_handshake(ctx)) {
        if (std::chrono::steady_clock::now() > deadline) {
            SSL_CTX_free(ctx);
            throw std::runtime_error("the service did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    SSL_CTX_free(ctx);

    // The client side of this process.
    set_up_client_side(g_own.work, g_own.certs, g_port);
}

void stop_service() {
    stop_child(g_own.pid, SIGTERM);
    std::error_code ec;
    fs::remove_all(g_own.work, ec);
}

constexpr int kMaxThreads = 64;

// The timings and failures of each sender thread of the current run. Each
// thread writes only its own slot inside the timed loop; the loop's closing
// barrier orders those writes before thread 0 reads every slot.
std::vector<double> g_samples[kMaxThreads];
int g_thread_failures[kMaxThreads];

std::atomic<int> g_failures{0};

// p50 of every reported run, by benchmark and thread count (several with
// repetitions; the runs that only size the iteration count are not reported).
std::map<std::pair<std::string, int>, std::vector<double>> g_p50s;

class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            const auto p50 = run.counters.find("p50_us");
            if (run.run_type == Run::RT_Iteration && !run.error_occurred &&
                p50 != run.counters.end()) {
                g_p50s[{run.run_name.function_name, static_cast<int>(run.threads)}].push_back(
                    p50->second.value);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

double percentile(const std::vector<double>& sorted, double q) {
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))];
}

// Called by every thread after its timed loop: thread 0 reports the
// percentiles of all requests of all threads together, and the failures.
void finish_run(benchmark::State& state) {
    if (state.thread_index() != 0) {
        return;
    }
    std::vector<double> all;
    int failures = 0;
    for (int t = 0; t < state.threads(); ++t) {
        all.insert(all.end(), g_samples[t].begin(), g_samples[t].end());
        failures += g_thread_failures[t];
    }
    state.counters["failed"] = failures;
    if (failures > 0) {
        g_failures += failures;
        state.SkipWithError("requests failed (not timed); the service did not answer them");
    }
    if (all.empty()) {
        return;
    }
    std::sort(all.begin(), all.end());
    state.counters["p50_us"] = percentile(all, 0.50);
    state.counters["p99_us"] = percentile(all, 0.99);
    state.counters["requests"] = static_cast<double>(all.size());
}

// Runs `once` in the timed loop: times the successes, counts the failures apart.
template <typename Fn>
void timed_loop(benchmark::State& state, Fn once) {
    const int t = state.thread_index();
    if (t >= kMaxThreads) {
        state.SkipWithError("too many threads");
        return;
    }
    g_samples[t].clear();
    g_thread_failures[t] = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = once();
        const auto t1 = std::chrono::steady_clock::now();
        if (ok) {
            g_samples[t].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        } else {
            ++g_thread_failures[t];
        }
    }
    finish_run(state);
}

void BM_CommandRequest(benchmark::State& state) {
    timed_loop(state, [] {
        // An operation that is not in the task table: the full protocol, no
        // child process. The service answers it with -1; no answer, or any
        // other, is a failure.
        const auto answer = ksv::CommandExecutor().request("bench_noop", nlohmann::json::array(),
                                                           std::chrono::seconds(3));
        return answer.answered && answer.value == -1;
    });
}

void BM_BareTlsHandshake(benchmark::State& state) {
    SSL_CTX* ctx = make_client_ctx();
    timed_loop(state, [ctx] { return accepted_handshake(ctx); });
    SSL_CTX_free(ctx);
}

// The medians of the runs' p50s and the ratio request / handshake.
void print_summary() {
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    for (int threads : {1, 4}) {
        const auto req = g_p50s.find({"BM_CommandRequest", threads});
        const auto hs = g_p50s.find({"BM_BareTlsHandshake", threads});
        if (req == g_p50s.end() || hs == g_p50s.end()) {
            continue;
        }
        const double r = median(req->second);
        const double h = median(hs->second);
        std::printf(
            "senders %d: request p50 %.0f us, accepted handshake p50 %.0f us, ratio %.2f "
            "(medians of %zu and %zu runs)\n",
            threads, r, h, h > 0 ? r / h : 0.0, req->second.size(), hs->second.size());
    }
}

BENCHMARK(BM_CommandRequest)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareTlsHandshake)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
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
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    stop_service();
    print_summary();
    if (g_failures > 0) {
        std::fprintf(stderr, "bench_command_latency: %d requests or handshakes failed\n",
                     g_failures.load());
        return 1;
    }
    return 0;
}
