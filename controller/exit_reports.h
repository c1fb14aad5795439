// Reports of an OpenVPN's end, which any local program can send to the
// listener: the connection acts only on the end of a process that has really
// ended (process_has_ended), and this filter keeps what that needs.
//
// - An OpenVPN may end, and be reported, before the service's answer names
//   its pid: such ends are remembered for a while (remember, take).
// - Reports that are ignored (spoofed, stray, repeated) are logged a few
//   times a minute and otherwise only counted (ignored), so that a flood of
//   them cannot rotate the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <utility>

#include "log/log_limit.h"

namespace ksv {

class ExitReports {
  public:
    using Clock = std::chrono::steady_clock;
    // How many ended pids are remembered at most.
    static constexpr std::size_t REMEMBERED_MAX = 16;

    // window: how long an ended pid is remembered.
    explicit ExitReports(std::chrono::duration<double> window) : window_(window) {}
    void set_window(std::chrono::duration<double> window) { window_ = window; }

    // The process pid was reported and has ended.
    void remember(int pid, Clock::time_point now = Clock::now());
    // True when pid's end was reported within the window; it is forgotten then.
    bool take(int pid, Clock::time_point now = Clock::now());

    // Logs line at error level, unless too many were logged this minute.
    void ignored(const std::string& line);

  private:
    void forget_old(Clock::time_point now);

    std::chrono::duration<double> window_;
    std::deque<std::pair<int, Clock::time_point>> ended_;
    RefusalLogLimit log_limit_{10, std::chrono::seconds(60)};
};

}  // namespace ksv
