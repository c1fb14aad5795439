/*
 * Keeps recently ended pids in a queue, oldest first, so expiry only looks at the front. Both
 * remember and take drop expired entries before doing their own work.
 */
#include "controller/exit_reports.h"

#include <algorithm>
#include <cstdint>

#include "log/log.h"

namespace ksv {

void ExitReports::forget_old(Clock::time_point now) {
    while (!ended_.empty() && now - ended_.front().second > window_)
        ended_.pop_front();
}

void ExitReports::remember(int pid, Clock::time_point now) {
    forget_old(now);
    ended_.emplace_back(pid, now);
    while (ended_.size() > REMEMBERED_MAX)
        ended_.pop_front();
}

bool ExitReports::take(int pid, Clock::time_point now) {
    forget_old(now);
    const auto it =
        std::find_if(ended_.begin(), ended_.end(), [pid](const auto& e) { return e.first == pid; });
    if (it == ended_.end())
        return false;
    // Removes one entry only, so a pid remembered twice can be taken twice.
    ended_.erase(it);
    return true;
}

void ExitReports::ignored(const std::string& line) {
    std::uint64_t held = 0;
    if (!log_limit_.allow(held))
        return;
    // Held-back lines are reported once logging is allowed again.
    if (held > 0)
        KLOG_ERROR("{} more ignored callbacks were not logged", held);
    KLOG_ERROR("{}", line);
}

}  // namespace ksv
