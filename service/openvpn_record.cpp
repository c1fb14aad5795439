/*
 * Keeps a small text file of process ids and start times, one pair per line, and answers which of
 * those processes still run. Adding and removing go through the same cycle under one mutex:
 * read_record loads the entries, the list is edited in memory, and write_record replaces the file,
 * or removes it when the list is empty. On Linux an entry counts only while /proc reports its
 * recorded start time. The mutex covers the threads of this process only.
 */
#include "service/openvpn_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>
#include <utility>

#include "log/log.h"
#include "platform/platform.h"
#include "platform/proc_stat.h"

namespace ksv {

namespace {

// The record holds a few lines; anything longer was not written by us.
constexpr std::size_t RECORD_MAX_BYTES = 64 * 1024;

struct Entry {
    std::int64_t pid = 0;
    std::uint64_t start = 0;
};

// Allocated once and never freed, so a thread still running during process exit never locks a
// destroyed mutex.
std::mutex& record_mutex() {
    static auto* const m = new std::mutex;
    return *m;
}

std::string record_path(const std::string& dir) {
    return dir + "/" + OPENVPN_RECORD_FILE;
}

// Accepts only text that is a number from end to end: "12x", "-5" and a value beyond 64 bits all
// give false.
bool parse_number(const std::string& text, std::uint64_t& out) {
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size() && !text.empty();
}

// The entries of the record: a regular file of this process's user, read
// without following a link; malformed lines are skipped.
std::vector<Entry> read_record(const std::string& dir) {
    std::vector<Entry> entries;
    const int fd = ::open(record_path(dir).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return entries;
    }
    struct stat st {};
    std::string text;
    // Checked on the open descriptor, so the file examined is the one that is read even if the
    // path is replaced meanwhile.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        static_cast<std::uint64_t>(st.st_size) <= RECORD_MAX_BYTES) {
        char block[4096];
        ssize_t n = 0;
        // Bounded again because the file may grow after fstat; the text can pass the limit by at
        // most one block.
        while (text.size() <= RECORD_MAX_BYTES && (n = ::read(fd, block, sizeof block)) > 0) {
            text.append(block, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    std::istringstream lines(text);
    std::string pid_text;
    std::string start_text;
    while (lines >> pid_text >> start_text) {
        std::uint64_t pid = 0;
        std::uint64_t start = 0;
        if (parse_number(pid_text, pid) && parse_number(start_text, start) && pid > 0 &&
            pid <= 0x7FFFFFFF) {
            entries.push_back({static_cast<std::int64_t>(pid), start});
        }
    }
    return entries;
}

// Replaces the record: a new file under a fresh name, renamed over the old
// one. Without entries there is no record file (the folder holds nothing
// while no OpenVPN of the service runs).
bool write_record(const std::string& dir, const std::vector<Entry>& entries) {
    if (entries.empty()) {
        if (::unlink(record_path(dir).c_str()) != 0 && errno != ENOENT) {
            KLOG_ERROR("Cannot remove the record of OpenVPN processes in {}: {}", dir,
                       std::strerror(errno));
            return false;
        }
        return true;
    }
    std::string text;
    for (const auto& e : entries) {
        text += std::to_string(e.pid) + " " + std::to_string(e.start) + "\n";
    }
    std::random_device rd;
    const std::string temp = record_path(dir) + ".new" + std::to_string(rd());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        KLOG_ERROR("Cannot write the record of OpenVPN processes in {}: {}", dir,
                   std::strerror(errno));
        return false;
    }
    // A failed write gives -1, which as size_t cannot equal the size of the text, so errors and
    // short writes both count as failure.
    bool ok = static_cast<std::size_t>(::write(fd, text.data(), text.size())) == text.size();
    // The calls stand before "&& ok" so that fsync and close run even after a failure. Syncing
    // before the rename keeps a crash from leaving an incomplete file under the final name.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), record_path(dir).c_str()) != 0) {
        KLOG_ERROR("Cannot write the record of OpenVPN processes in {}: {}", dir,
                   std::strerror(errno));
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool still_runs(const Entry& e, const std::string& proc_root) {
    if (!platform::is_linux()) {
        return true;  // no start times to compare: the caller checks the process list
    }
    // An entry "812 5000" matches only while process 812 reports start 5000; if the number was
    // reused and now shows 9000, the entry is stale.
    const auto start = live_process_start(e.pid, proc_root);
    return start && *start == e.start;
}

}  // namespace

std::optional<std::uint64_t> live_process_start(std::int64_t pid, const std::string& proc_root) {
    if (pid <= 0) {
        return std::nullopt;
    }
    const auto st = read_proc_stat(proc_root + "/" + std::to_string(pid) + "/stat");
    if (!st || st->state == 'Z' || st->state == 'X') {
        return std::nullopt;  // gone, or ended and not yet reaped
    }
    return st->start_time;
}

bool record_openvpn_start(const std::string& dir, std::int64_t pid) {
    std::uint64_t start = 0;
    if (platform::is_linux()) {
        const auto s = live_process_start(pid);
        if (!s) {
            return false;  // it has already ended: nothing to record
        }
        start = *s;
    }
    // Held from the read to the write: two starts that interleaved here would each write a list
    // without the other's entry.
    std::lock_guard lock(record_mutex());
    std::vector<Entry> entries = read_record(dir);
    // An older entry with the same pid goes too, since the number now belongs to the new process.
    entries.erase(
        std::remove_if(entries.begin(), entries.end(),
                       [&](const Entry& e) { return e.pid == pid || !still_runs(e, "/proc"); }),
        entries.end());
    entries.push_back({pid, start});
    return write_record(dir, entries);
}

void record_openvpn_end(const std::string& dir, std::int64_t pid) {
    std::lock_guard lock(record_mutex());
    std::vector<Entry> entries = read_record(dir);
    const auto before = entries.size();
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const Entry& e) { return e.pid == pid; }),
                  entries.end());
    if (entries.size() != before) {
        write_record(dir, entries);
    }
}

std::vector<std::int64_t> recorded_openvpn_pids(const std::string& dir,
                                                const std::string& proc_root) {
    // Filled under the lock, then checked after its release, so reading /proc does not hold up a
    // start or an end.
    std::vector<Entry> entries;
    {
        std::lock_guard lock(record_mutex());
        entries = read_record(dir);
    }
    std::vector<std::int64_t> pids;
    for (const auto& e : entries) {
        if (still_runs(e, proc_root) && std::find(pids.begin(), pids.end(), e.pid) == pids.end()) {
            pids.push_back(e.pid);
        }
    }
    return pids;
}

}  // namespace ksv
