// A very large OpenVPN log before the tunnel comes up (OpenVPN at a high
// verbosity, or a server that floods it): from the connect's answer, with
// the whole log already written, until the window's status line reads
// "Status:Connected", and the client's peak memory meanwhile; against
// `grep -m1 -F "Initialization Sequence Completed"` over the same file (its
// run time and peak memory) in the same run.
//
// The window runs with its real connection, log monitor and connection log
// (offscreen platform) over a stand-in command service
// (bench/window_harness.h). The log is made once; at each connect the
// stand-in service puts a copy in place (the line of the tunnel at its end,
// or in its middle), so the monitor finds it whole at its first look.
//
//   KSV_BIG_LOG_MB     size of the log (100)
//   KSV_BIG_LOG_RUNS   runs of each (5)
//   KSV_BIG_LOG_AT     "end" (default) or "middle": where the line is; or
//                      "written": the log is written while the client follows
//                      it (64 KiB at a time, as fast as the disk takes it), the
//                      time counted from the first write
//   KSV_BIG_LOG_PAUSE_US  with "written": a pause after each write (0)
//   KSV_BENCH_CPUS     processors to pin to
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/window_harness.h"
#include "controller/servervpn.h"

namespace fs = std::filesystem;
using namespace ksv::bench;

namespace {

constexpr const char* CONNECTED = "Initialization Sequence Completed";

// A log of `mb` MiB of OpenVPN's debugging lines with the line of the tunnel
// at its end or in its middle.
void make_log(const std::string& path, int mb, bool middle) {
    const std::string line =
        "2026-01-01 00:00:00 us=123456 UDPv4 WRITE [101] to [AF_INET]10.99.0.1:1194: "
        "P_DATA_V2 kid=0 DATA len=85\n";
    std::string block;
    while (block.size() < (1u << 20))
        block += line;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < mb; ++i) {
        if (middle && i == mb / 2)
            out << "2026-01-01 00:00:01 " << CONNECTED << "\n";
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    if (!middle)
        out << "2026-01-01 00:00:01 " << CONNECTED << "\n";
}

struct Run {
    double ms = 0;
    double peak_mib = 0;
};

// grep over the file: wall time, and its own peak memory.
Run grep_run(const std::string& file) {
    const auto t0 = Clock::now();
    const pid_t pid = spawn({"grep", "-m1", "-F", CONNECTED, file}, "/dev/null");
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Run r;
    r.ms = ms_since(t0);
    r.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("grep did not find the line");
    return r;
}

}  // namespace

int main() {
    const std::string pinned = pin_from_env();
    const int mb = env_int("KSV_BIG_LOG_MB", 100);
    const int runs = env_int("KSV_BIG_LOG_RUNS", 5);
    const char* at = std::getenv("KSV_BIG_LOG_AT");
    const bool middle = at != nullptr && std::string(at) == "middle";
    const bool written = at != nullptr && std::string(at) == "written";
    const ClientWork work = make_client_work("ksvbiglog", "client.log");
    int rc = 0;
    try {
        const std::string source = work.folder + "/big.log";
        make_log(source, mb, middle);
        WindowHarness w(work.folder);
        Clock::time_point answered{};
        // The connect's answer finds the whole log in place; or an empty one,
        // which a writer then fills.
        std::thread writer;
        w.before_answer = [&] {
            if (written) {
                std::ofstream(w.openvpn_log(), std::ios::trunc).flush();
                if (writer.joinable())
                    writer.join();
                writer = std::thread([&] {
                    std::ifstream in(source, std::ios::binary);
                    const int fd = ::open(w.openvpn_log().c_str(), O_WRONLY | O_APPEND);
                    std::vector<char> block(64 * 1024);
                    const int pause = env_int("KSV_BIG_LOG_PAUSE_US", 0);
                    answered = Clock::now();
                    while (in) {
                        in.read(block.data(), static_cast<std::streamsize>(block.size()));
                        const auto n = static_cast<std::size_t>(in.gcount());
                        if (n == 0 || ::write(fd, block.data(), n) != static_cast<ssize_t>(n))
                            break;
                        if (pause > 0)
                            std::this_thread::sleep_for(std::chrono::microseconds(pause));
                    }
                    ::close(fd);
                });
                return;
            }
            fs::copy_file(source, w.openvpn_log() + ".new", fs::copy_options::overwrite_existing);
            fs::rename(w.openvpn_log() + ".new", w.openvpn_log());
            answered = Clock::now();
        };
        std::vector<double> grep_ms, grep_peak, client_ms, client_peak, client_growth, held;
        const double load_before = load_average();
        for (int i = 0; i < runs; ++i) {
            // Alternating, so that a change of the machine's load falls on both alike.
            if (i % 2 == 0) {
                const Run g = grep_run(source);
                grep_ms.push_back(g.ms);
                grep_peak.push_back(g.peak_mib);
            }
            const long before = rss_kib(::getpid());
            reset_peak_rss(::getpid());
            if (!w.click_connect())
                throw std::runtime_error("the connection did not start");
            if (!w.pump_until([&] { return w.status() == ksv::STATUS_CONNECTED; },
                              std::chrono::minutes(5)))
                throw std::runtime_error("the window did not show Status:Connected");
            client_ms.push_back(std::chrono::duration<double, std::milli>(
                                    w.status_time(ksv::STATUS_CONNECTED) - answered)
                                    .count());
            client_peak.push_back(static_cast<double>(peak_rss_kib(::getpid())) / 1024.0);
            client_growth.push_back(static_cast<double>(peak_rss_kib(::getpid()) - before) /
                                    1024.0);
            if (writer.joinable())
                writer.join();
            if (!w.click_disconnect())
                throw std::runtime_error("the window did not show Status:Disconnected");
            w.pump_for(std::chrono::milliseconds(200));
            held.push_back(static_cast<double>(rss_kib(::getpid()) - before) / 1024.0);
            if (i % 2 == 1) {
                const Run g = grep_run(source);
                grep_ms.push_back(g.ms);
                grep_peak.push_back(g.peak_mib);
            }
        }
        std::fprintf(work.out, "%s (load %.2f before, %.2f after)\n",
                     conditions_line(pinned).c_str(), load_before, load_average());
        std::fprintf(work.out,
                     "a %d MiB OpenVPN log, the line of the tunnel at its %s%s; %d runs\n", mb,
                     middle ? "middle" : "end",
                     written ? ", written while the client follows it" : "", runs);
        std::fprintf(work.out, "  grep -m1 -F, ms:                                  %s\n",
                     min_med_max(grep_ms).c_str());
        std::fprintf(work.out, "  client, answer -> \"Status:Connected\", ms:         %s\n",
                     min_med_max(client_ms).c_str());
        std::fprintf(work.out, "  grep's peak memory, MiB:                          %s\n",
                     min_med_max(grep_peak).c_str());
        std::fprintf(work.out, "  client's peak memory (the whole process), MiB:    %s\n",
                     min_med_max(client_peak).c_str());
        std::fprintf(work.out, "  client's peak over its memory before, MiB:        %s\n",
                     min_med_max(client_growth).c_str());
        std::fprintf(work.out, "  client's memory after the disconnect over before: %s\n",
                     min_med_max(held).c_str());
        std::fprintf(work.out, "  ratio of the medians client / grep: %.2f\n",
                     median(client_ms) / std::max(0.001, median(grep_ms)));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_big_log: %s\n", e.what());
        rc = 1;
    }
    std::error_code ec;
    fs::remove_all(work.folder, ec);
    return rc;
}
