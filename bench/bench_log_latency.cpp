// How soon the client sees what OpenVPN writes: from the moment
// "Initialization Sequence Completed" is written to OpenVPN's log until the
// window's status line reads "Status:Connected", against a plain watcher of
// the same log in the same process (inotify on the file, a read of what is
// new, a search for the line) that sees the same write.
//
// The window runs with its real connection, log monitor and connection log
// (offscreen platform); the command service is a stand-in that answers a
// connect at once (bench/window_harness.h), so nothing but the client is on
// the path. Each cycle: Connect is clicked, OpenVPN's first lines are
// written, then the line of the tunnel; then Disconnect, whose time from the
// click to "Status:Disconnected" is shown as well (the stand-in service ends
// OpenVPN and reports its end at once).
//
//   KSV_LATENCY_CYCLES   cycles (100)
//   KSV_BENCH_CPUS       processors to pin to ("2,3")
//   KSV_LATENCY_POLL=1   the log monitor without change watching (it polls)
//   KSV_LATENCY_TAIL_MS  the connection's wait before it reads the log's end
//                        after OpenVPN's exit (its own 300 ms otherwise)
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QPushButton>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/window_harness.h"
#include "controller/servervpn.h"

using namespace ksv::bench;

namespace {

constexpr const char* CONNECTED_LINE = "2026-01-01 00:00:01 Initialization Sequence Completed\n";
constexpr const char* FIRST_LINES =
    "2026-01-01 00:00:00 OpenVPN 2.6.14 x86_64-pc-linux-gnu [SSL (OpenSSL)] [LZO] [LZ4]\n"
    "2026-01-01 00:00:00 TCP/UDP: Preserving recently used remote address: "
    "[AF_INET]10.99.0.1:1194\n"
    "2026-01-01 00:00:00 UDPv4 link remote: [AF_INET]10.99.0.1:1194\n"
    "2026-01-01 00:00:00 TLS: Initial packet from [AF_INET]10.99.0.1:1194\n"
    "2026-01-01 00:00:01 net_iface_up: set tun0 up\n";

// The yardstick: a watcher of the log that wakes on its changes and reads
// what is new, looking for the line.
class Watcher {
  public:
    explicit Watcher(const std::string& path) : path_(path) {
        inotify_ = ::inotify_init1(IN_CLOEXEC);
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        if (inotify_ < 0 || ::inotify_add_watch(inotify_, path.c_str(), IN_MODIFY) < 0)
            throw std::runtime_error("the watcher cannot watch the log");
        thread_ = std::thread([this] { run(); });
    }
    ~Watcher() {
        const std::uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
        thread_.join();
        ::close(inotify_);
        ::close(stop_);
    }
    // The time the watcher saw the line since the last reset (0 until then).
    Clock::time_point seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        seen_ = {};
    }

  private:
    void run() {
        std::uint64_t offset = 0;
        std::string carry;
        char events[4096];
        std::vector<char> block(1 << 16);
        for (;;) {
            pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0)
                continue;
            if (fds[1].revents != 0)
                return;
            (void)!::read(inotify_, events, sizeof events);
            const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            const auto size = static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_END));
            if (size < offset) {
                offset = 0;
                carry.clear();
            }
            while (offset < size) {
                const ssize_t n =
                    ::pread(fd, block.data(), block.size(), static_cast<off_t>(offset));
                if (n <= 0)
                    break;
                offset += static_cast<std::uint64_t>(n);
                carry.append(block.data(), static_cast<std::size_t>(n));
                if (carry.find("Initialization Sequence Completed") != std::string::npos) {
                    std::lock_guard lock(mutex_);
                    if (seen_ == Clock::time_point{})
                        seen_ = Clock::now();
                    carry.clear();
                }
                if (carry.size() > 64)
                    carry.erase(0, carry.size() - 64);
            }
            ::close(fd);
        }
    }
    std::string path_;
    int inotify_ = -1;
    int stop_ = -1;
    std::mutex mutex_;
    Clock::time_point seen_{};
    std::thread thread_;
};

void append(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("cannot write the log");
    ::close(fd);
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

int main() {
    const std::string pinned = pin_from_env();
    const int cycles = env_int("KSV_LATENCY_CYCLES", 100);
    const ClientWork work = make_client_work("ksvlatency", "client.log");
    int rc = 0;
    try {
        WindowHarness w(work.folder);
        if (const char* poll = std::getenv("KSV_LATENCY_POLL"); poll && std::string(poll) == "1") {
            ksv::ConnectionTiming timing = w.connection().timing();
            timing.log.watch_changes = false;
            w.connection().set_timing(timing);
        }
        if (const char* tail = std::getenv("KSV_LATENCY_TAIL_MS"); tail && *tail) {
            ksv::ConnectionTiming timing = w.connection().timing();
            timing.exit_tail_delay = std::atof(tail) / 1000.0;
            w.connection().set_timing(timing);
        }
        // The service empties the log before it starts OpenVPN.
        w.before_answer = [&w] { std::ofstream(w.openvpn_log(), std::ios::trunc).flush(); };
        Watcher watcher(w.openvpn_log());
        std::vector<double> watched, shown, disconnected;
        const double load_before = load_average();
        for (int i = 0; i < cycles; ++i) {
            if (!w.click_connect())
                throw std::runtime_error("the connection did not start");
            append(w.openvpn_log(), FIRST_LINES);
            // OpenVPN's first lines have reached the window's log.
            if (!w.pump_until([&] { return w.status() == ksv::STATUS_CONNECTING; }))
                throw std::runtime_error("not connecting");
            w.pump_for(std::chrono::milliseconds(20));
            watcher.reset();
            const auto written = Clock::now();
            append(w.openvpn_log(), CONNECTED_LINE);
            if (!w.pump_until([&] { return w.status() == ksv::STATUS_CONNECTED; }))
                throw std::runtime_error("the window did not show Status:Connected");
            const auto up = w.status_time(ksv::STATUS_CONNECTED);
            if (!wait_for([&] { return watcher.seen() != Clock::time_point{}; }))
                throw std::runtime_error("the watcher did not see the line");
            watched.push_back(ms_between(written, watcher.seen()));
            shown.push_back(ms_between(written, up));
            const auto stop_click = Clock::now();
            if (!w.click_disconnect())
                throw std::runtime_error("the window did not show Status:Disconnected");
            disconnected.push_back(ms_between(stop_click, w.status_time(ksv::STATUS_DISCONNECTED)));
        }
        std::fprintf(work.out, "%s (load %.2f before, %.2f after)\n",
                     conditions_line(pinned).c_str(), load_before, load_average());
        std::fprintf(work.out, "%d cycles; ms, min / median / max\n", cycles);
        std::fprintf(work.out, "  line written -> seen by a watcher of the log:      %s\n",
                     min_med_max(watched, 2).c_str());
        std::fprintf(work.out, "  line written -> status line \"Status:Connected\":   %s\n",
                     min_med_max(shown, 2).c_str());
        std::fprintf(work.out, "  Disconnect click -> \"Status:Disconnected\":        %s\n",
                     min_med_max(disconnected, 1).c_str());
        std::fprintf(work.out,
                     "  (the stand-in service ends OpenVPN and reports its end at once; the "
                     "connection waits %.0f ms before it reads the log's end)\n",
                     w.connection().timing().exit_tail_delay * 1000);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_log_latency: %s\n", e.what());
        rc = 1;
    }
    std::error_code ec;
    std::filesystem::remove_all(work.folder, ec);
    return rc;
}
