// Cost of watching the OpenVPN log while a tunnel is up: the disconnect
// monitor of a connected client reads what OpenVPN added once a second for
// as long as the tunnel lasts. One simulated hour is 3,600 passes of the real
// monitor over a real log file, with OpenVPN's writing between two passes
// done by the benchmark (its cost is kept out of the figures). Two rates:
//   quiet  - what OpenVPN 2.6 at verb 3 writes on a connected tunnel in an
//            hour: one TLS renegotiation, under 1 KB in one burst;
//   chatty - an 80-byte line every second (verb 4, or a server that keeps
//            pushing messages): about 290 KB an hour.
// Counters: the monitor's CPU time for the simulated hour ("cpu_ms_per_hour")
// and its share of one core over a real hour ("core_share_ppm", parts per
// million), and the CPU time of one pass. A pass includes the monitor's
// wait between two passes: zero here, but still a condition-variable wait,
// which puts the thread to sleep and wakes it as the real one-second wait
// does.
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_support.h"
#include "controller/log_monitor.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPassesPerHour = 3600;

const char* const kRenegotiation =
    "2026-12-14 10:00:00 TLS: soft reset sec=3600/3600 bytes=0/-1 pkts=0/0\n"
    "2026-12-14 10:00:00 VERIFY OK: depth=1, CN=Kestrova Test CA\n"
    "2026-12-14 10:00:00 VERIFY KU OK\n"
    "2026-12-14 10:00:00 Validating certificate extended key usage\n"
    "2026-12-14 10:00:00 ++ Certificate has EKU (str) TLS Web Server Authentication, "
    "expects TLS Web Server Authentication\n"
    "2026-12-14 10:00:00 VERIFY EKU OK\n"
    "2026-12-14 10:00:00 VERIFY OK: depth=0, CN=vpn.example.org\n"
    "2026-12-14 10:00:00 Control Channel: TLSv1.3, cipher TLSv1.3 TLS_AES_256_GCM_SHA384, "
    "peer certificate: 2048 bits RSA, signature: RSA-SHA256, peer temporary key: 253 bits "
    "X25519\n"
    "2026-12-14 10:00:00 Outgoing Data Channel: Cipher 'AES-256-GCM' initialized with 256 bit "
    "key\n"
    "2026-12-14 10:00:00 Incoming Data Channel: Cipher 'AES-256-GCM' initialized with 256 bit "
    "key\n";

const std::string kChattyLine =
    "2026-12-14 10:00:00 us=123456 PUSH: Received control message: 'INFO,status-ok'   \n";

// OpenVPN's side of the simulated hour: what it writes before each of the
// monitor's passes. The writing runs on the monitor's thread (in its pass
// report) and its CPU time is counted apart, so that it can be taken out.
class HourOfTunnel {
  public:
    HourOfTunnel(int log_fd, bool chatty) : fd_(log_fd), chatty_(chatty) {}
    // OpenVPN's writing before pass number `pass` (0 to kPassesPerHour - 1).
    void write_before(int pass) {
        const long long before = thread_cpu_ns();
        if (chatty_) {
            write_all(kChattyLine);
        } else if (pass == kPassesPerHour / 2) {
            write_all(kRenegotiation);
        }
        writer_ns_ += thread_cpu_ns() - before;
    }
    long long writer_ns() const { return writer_ns_; }
    // A write fell short (the hour does not count).
    bool failed() const { return failed_; }

    static long long thread_cpu_ns() {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
    }

  private:
    void write_all(const std::string& text) {
        if (::write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            failed_ = true;
    }
    int fd_;
    bool chatty_;
    bool failed_ = false;
    long long writer_ns_ = 0;
};

// One simulated hour of a connected tunnel: the real monitor finds the
// tunnel up on its first read and then watches the log for kPassesPerHour
// passes back to back. Its CPU time over the watching passes, without
// OpenVPN's writing, in nanoseconds; -1 when the hour did not run to its end.
long long watch_one_hour(const std::string& log, int fd, bool chatty) {
    HourOfTunnel tunnel(fd, chatty);
    ksv::LogMonitorTiming timing;
    timing.log_delay = 0;               // no wait before the first read
    timing.disconnect_check_delay = 0;  // the hour's passes back to back
    ksv::LogMonitor* self = nullptr;
    bool watching = false;
    long long watch_begin_ns = 0;
    long long watch_ns = -1;
    int passes = 0;
    std::atomic<bool> done{false};
    ksv::LogMonitorReports reports;
    reports.tunnel_up = [&] {
        // The watching starts now; OpenVPN writes before its first pass.
        watching = true;
        watch_begin_ns = HourOfTunnel::thread_cpu_ns();
        tunnel.write_before(0);
    };
    reports.passed = [&] {
        if (!watching || done.load())
            return;
        if (++passes < kPassesPerHour && !tunnel.failed()) {
            tunnel.write_before(passes);
            return;
        }
        if (!tunnel.failed())
            watch_ns = HourOfTunnel::thread_cpu_ns() - watch_begin_ns - tunnel.writer_ns();
        done.store(true);
        self->stop();  // on the monitor's own thread: ends it after this pass
    };
    reports.unreadable = [&](const std::string&) { done.store(true); };
    {
        ksv::LogMonitor monitor(log, timing, reports);
        self = &monitor;
        monitor.start();
        // An hour takes well under a second of real time.
        ksv::bench::wait_for([&] { return done.load(); }, std::chrono::seconds(120),
                             std::chrono::milliseconds(1));
        monitor.stop();
    }
    return watch_ns;
}

void BM_MonitorOneHour(benchmark::State& state) {
    const bool chatty = state.range(0) == 1;
    std::string folder;
    try {
        folder = ksv::bench::make_work_folder("ksvlogbench", "/tmp");
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }

    double cpu_ms_total = 0;
    std::int64_t bytes_total = 0;
    for (auto _ : state) {
        const std::string log = folder + "/ksvopenvpn.log";
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        const std::string start = "2026-12-14 09:59:59 Initialization Sequence Completed\n";
        (void)!::write(fd, start.data(), start.size());
        const long long monitor_ns = watch_one_hour(log, fd, chatty);
        bytes_total += static_cast<std::int64_t>(fs::file_size(log) - start.size());
        ::close(fd);
        if (monitor_ns < 0) {
            state.SkipWithError("the monitor did not watch the whole hour");
            break;
        }
        cpu_ms_total += static_cast<double>(monitor_ns) / 1e6;
        state.SetIterationTime(static_cast<double>(monitor_ns) / 1e9);
    }
    const double per_hour = cpu_ms_total / static_cast<double>(state.iterations());
    state.counters["cpu_ms_per_hour"] = per_hour;
    state.counters["core_share_ppm"] = per_hour / 3600e3 * 1e6;
    state.counters["us_per_pass"] = per_hour * 1e3 / kPassesPerHour;
    state.counters["log_kb_per_hour"] =
        static_cast<double>(bytes_total) / 1024.0 / static_cast<double>(state.iterations());
    fs::remove_all(folder);
}
BENCHMARK(BM_MonitorOneHour)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("chatty")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
