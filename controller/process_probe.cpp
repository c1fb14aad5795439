#include "controller/process_probe.h"

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

namespace ksv {

namespace {

std::mutex& probe_mutex() {
    static auto* const m = new std::mutex;
    return *m;
}
ProcessEndProbe& probe() {
    static auto* const p = new ProcessEndProbe;
    return *p;
}

struct ProcStat {
    char state = '?';
    std::optional<std::uint64_t> start_time;
};

// The state and start time from /proc/<pid>/stat; nullopt without the entry.
std::optional<ProcStat> read_proc_stat(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) {
        return std::nullopt;
    }
    std::string line;
    std::getline(in, line);
    // "pid (comm) state ppid ...": the command name may hold blanks and
    // parentheses, so the fields are counted after its last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) {
        return std::nullopt;
    }
    ProcStat st;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    for (int index = 3; fields >> field; ++index) {
        if (index == 3) {
            st.state = field.empty() ? '?' : field[0];
        } else if (index == 22) {
            std::uint64_t value = 0;
            const auto [ptr, ec] =
                std::from_chars(field.data(), field.data() + field.size(), value);
            if (ec == std::errc() && ptr == field.data() + field.size()) {
                st.start_time = value;
            }
            break;
        }
    }
    return st;
}

bool default_has_ended(int pid, std::optional<std::uint64_t> start_time) {
    if (pid <= 0) {
        return true;
    }
    if (const auto st = read_proc_stat(pid)) {
        if (st->state == 'Z' || st->state == 'X') {
            return true;  // ended, not yet reaped
        }
        return start_time && st->start_time && *st->start_time != *start_time;
    }
    if (::kill(pid, 0) == 0) {
        return false;
    }
    // EPERM: it runs, as another user.
    return errno == ESRCH;
}

}  // namespace

std::optional<std::uint64_t> process_start_time(int pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    const auto st = read_proc_stat(pid);
    return st ? st->start_time : std::nullopt;
}

bool process_has_ended(int pid, std::optional<std::uint64_t> start_time) {
    ProcessEndProbe custom;
    {
        std::lock_guard lock(probe_mutex());
        custom = probe();
    }
    return custom ? custom(pid, start_time) : default_has_ended(pid, start_time);
}

void set_process_end_probe(ProcessEndProbe p) {
    std::lock_guard lock(probe_mutex());
    probe() = std::move(p);
}

}  // namespace ksv
