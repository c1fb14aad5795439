/*
 * Decides whether a process has ended, by an installed check if there is one, otherwise by its
 * /proc entry with a null signal as fallback. A caller keeps the value of process_start_time and
 * passes it to process_has_ended later, so that another process under the same pid is not taken
 * for the first. The installed check is shared between threads: it is read and replaced under one
 * mutex, but called on a copy outside the lock.
 */
#include "controller/process_probe.h"

#include <signal.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "platform/proc_stat.h"

namespace ksv {

namespace {

std::mutex& probe_mutex() {
    // Allocated once and not freed, so it stays usable while static objects are destroyed at exit.
    static auto* const m = new std::mutex;
    return *m;
}
ProcessEndProbe& probe() {
    static auto* const p = new ProcessEndProbe;
    return *p;
}

// The state and start time from /proc/<pid>/stat; nullopt without the entry.
std::optional<ProcStat> read_proc_stat(int pid) {
    return ksv::read_proc_stat("/proc/" + std::to_string(pid) + "/stat");
}

bool default_has_ended(int pid, std::optional<std::uint64_t> start_time) {
    // kill() reads 0 and negative numbers as process groups, so they must not get that far.
    if (pid <= 0) {
        return true;
    }
    if (const auto st = read_proc_stat(pid)) {
        if (st->state == 'Z' || st->state == 'X') {
            return true;  // ended, not yet reaped
        }
        // If either start time is unknown this is false, and a live entry counts as running.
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
