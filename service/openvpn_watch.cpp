/*
 * Follows the OpenVPN child through its life by way of three hooks given to the runner. started
 * ties the process to its connection's files, writes it to the on-disk record, keeps the child
 * handle and publishes its pid; ended undoes these steps for that process alone, and restores DNS
 * if no other pid has been published. stop_recorded_openvpn uses the kept handle to end the child.
 * The handle and the replaceable test settings each have their own mutex, and the pid is atomic.
 */
#include "service/openvpn_watch.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "exec/proc.h"
#include "log/log.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "service/base_tasks.h"
#include "service/openvpn_record.h"
#include "service/vpn_cfg_mgr.h"

namespace ksv {

namespace {

// ---- test seams -------------------------------------------------------------------

struct Seams {
    std::mutex mutex;
    std::optional<std::chrono::milliseconds> stop_grace;
    std::optional<DnsRestore> dns_restore;
};

Seams& seams() {
    static Seams* s = new Seams;
    return *s;
}

// Returns a copy, so the caller runs the restore program without holding the lock.
DnsRestore dns_restore() {
    std::lock_guard lock(seams().mutex);
    if (seams().dns_restore) {
        return *seams().dns_restore;
    }
    return DnsRestore{DNS_PENDING_FILE, {"scripts/linux.sh", "restore"}};
}

std::chrono::milliseconds stop_grace() {
    std::lock_guard lock(seams().mutex);
    return seams().stop_grace.value_or(OPENVPN_STOP_GRACE);
}

// The secure folder, when it exists (the record of OpenVPN processes lies there).
std::optional<std::string> record_dir() {
    auto dir = VPNCfgMgr::instance().configured_dir();
    std::error_code ec;
    // Without an existing folder the hooks skip the on-disk record but still track the child in
    // memory.
    if (dir && std::filesystem::is_directory(*dir, ec)) {
        return dir;
    }
    return std::nullopt;
}

// ---- the recorded OpenVPN child ---------------------------------------------------

struct RecordedChild {
    std::mutex mutex;
    std::shared_ptr<ChildProcess> child;
};

RecordedChild& recorded() {
    static auto* r = new RecordedChild;
    return *r;
}

// Polls every 10 ms and tests for the exit before the deadline, so a child that has already ended
// gives true even with a limit of zero.
bool wait_ended(ChildProcess& child, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!child.has_exited()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// ---- the runner's hooks -----------------------------------------------------------

void start_failed() {
    VPNCfgMgr::instance().cleanup_current_files();
}

void started(const std::shared_ptr<ChildProcess>& child, std::optional<std::uint64_t> connection) {
    const std::int64_t pid = child->pid();
    VPNCfgMgr::instance().attach_process(pid, connection);
    if (const auto dir = record_dir()) {
        record_openvpn_start(*dir, pid);
    }
    {
        std::lock_guard lock(recorded().mutex);
        recorded().child = child;
    }
    // Published last, so whoever sees this pid finds the steps above already done.
    Tasks::openvpn_pid.store(pid);
}

void ended(const std::shared_ptr<ChildProcess>& process) {
    const std::int64_t pid = process->pid();
    if (const auto dir = record_dir()) {
        record_openvpn_end(*dir, pid);
    }
    // Clears the slot only if it still holds this pid: when 100 ends after 200 was published, the
    // exchange fails and 200 stays.
    std::int64_t expected = pid;
    Tasks::openvpn_pid.compare_exchange_strong(expected, 0);
    {
        std::lock_guard lock(recorded().mutex);
        // Compares handles, not pids, so a newer child is never dropped here.
        if (recorded().child == process) {
            recorded().child.reset();
        }
    }
    // Only this OpenVPN's own files: a later connection's stay as they are.
    try {
        // An exception here is only logged, because it must not keep the DNS restore below from
        // running.
        VPNCfgMgr::instance().release_process(pid);
    } catch (const std::exception& e) {
        KLOG_WARNING("cleanup_current_files after openvpn exit: {}", e.what());
    }
    // A newer OpenVPN owns the DNS settings now; its own scripts handle them.
    if (Tasks::openvpn_pid.load() == 0) {
        restore_dns_after_openvpn(pid);
    }
}

}  // namespace

void install_openvpn_watch() {
    set_watched_child_hooks({start_failed, started, ended});
}

bool stop_recorded_openvpn() {
    // The handle is copied and the lock released before the waits: ended takes the same mutex and
    // would otherwise be blocked for up to five seconds (3000 ms after SIGTERM, 2000 ms after
    // SIGKILL).
    std::shared_ptr<ChildProcess> child;
    {
        std::lock_guard lock(recorded().mutex);
        child = recorded().child;
    }
    if (!child || child->has_exited()) {
        return true;
    }
    KLOG_INFO("Stopping OpenVPN {} of the earlier connection", child->pid());
    child->send_signal(SIGTERM);
    if (wait_ended(*child, stop_grace())) {
        return true;
    }
    KLOG_WARNING("OpenVPN {} did not end after SIGTERM; sending SIGKILL", child->pid());
    child->send_signal(SIGKILL);
    if (wait_ended(*child, OPENVPN_KILL_WAIT)) {
        return true;
    }
    KLOG_ERROR("OpenVPN {} did not end after SIGKILL", child->pid());
    return false;
}

void restore_dns_after_openvpn(std::int64_t pid) {
    if (!platform::is_linux()) {
        return;  // only the Linux script leaves a note
    }
    const DnsRestore restore = dns_restore();
    struct stat st {};
    // lstat does not follow a link, so a symbolic link at this path does not count as the note.
    if (::lstat(restore.pending_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return;  // its down script ran (or no DNS was set)
    }
    KLOG_WARNING("OpenVPN {} ended without running its down script; restoring DNS", pid);
    try {
        const auto r = run_captured(restore.argv);
        if (r.code != 0 || !r.err.empty() || !r.out.empty()) {
            // Output of a child: escaped, so that it can never forge log lines.
            KLOG_INFO("DNS restore: R: {} E: {} C: {}", escape_control_chars(r.out),
                      escape_control_chars(r.err), r.code);
        }
    } catch (const std::exception& e) {
        KLOG_ERROR("Cannot run the down script to restore DNS: {}", e.what());
    }
}

namespace openvpn_watch_testing {

void set_dns_restore(std::optional<DnsRestore> restore) {
    std::lock_guard lock(seams().mutex);
    seams().dns_restore = std::move(restore);
}

// Takes effect at the next stop; a wait already running keeps the limit it was given.
void set_stop_grace(std::optional<std::chrono::milliseconds> grace) {
    std::lock_guard lock(seams().mutex);
    seams().stop_grace = grace;
}

}  // namespace openvpn_watch_testing

}  // namespace ksv
