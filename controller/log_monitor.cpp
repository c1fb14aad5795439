#include "controller/log_monitor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <vector>

#include "log/log.h"
#include "platform/text.h"

namespace ksv {

namespace {

// The part of a restart line written to the client log.
constexpr std::size_t STATUS_EXCERPT_MAX = 512;

// Which file an offset belongs to (device and inode; 0/0 for none yet).
struct FileIdentity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool known() const { return dev != 0 || ino != 0; }
    bool operator==(const FileIdentity&) const = default;
};

struct Chunk {
    bool opened = false;
    std::string error;          // why the file could not be opened
    std::string text;           // decoded new text
    bool more = false;          // the file goes on after this piece
    bool restarted = false;     // reading started again at the file's beginning
    std::uint64_t skipped = 0;  // bytes passed over (tail only)
};

// Reads one piece of the log from offset: at most max_read bytes, or with
// tail_max the last tail_max bytes when more is left (starting after a line
// break). A file shorter than offset was truncated, and a file that
// vanished or is not the one read before was made anew: reading restarts at
// its beginning. offset moves by the bytes used; without final, an
// incomplete UTF-8 sequence at the end is left for the next read.
Chunk read_from(const std::string& path, std::uint64_t& offset, FileIdentity& identity, bool final,
                std::uint64_t max_read, std::uint64_t tail_max = 0) {
    Chunk chunk;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        chunk.error = "cannot open " + path + ": " + std::strerror(err);
        if (err == ENOENT) {
            // Gone: whatever file appears next is a new one.
            offset = 0;
            identity = {};
        }
        return chunk;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    chunk.opened = true;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return chunk;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t from = offset;
    const FileIdentity now{static_cast<std::uint64_t>(st.st_dev),
                           static_cast<std::uint64_t>(st.st_ino)};
    if (size < from || (identity.known() && identity != now)) {
        KLOG_INFO("OpenVPN log was truncated or made anew; reading it from the start");
        from = 0;
        chunk.restarted = true;
        offset = 0;
    }
    identity = now;
    const bool skip_to_tail = tail_max > 0 && size - from > tail_max;
    if (skip_to_tail) {
        chunk.skipped = size - tail_max - from;
        from = size - tail_max;
    }
    const std::uint64_t count = std::min(size - from, max_read);
    if (count == 0) {
        offset = from;
        return chunk;
    }
    std::string bytes(static_cast<std::size_t>(count), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n =
            ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    std::size_t lead = 0;
    if (skip_to_tail) {
        // Start the tail at a line of its own when one begins early enough,
        // and never inside a character.
        const auto nl = bytes.find('\n');
        if (nl != std::string::npos && nl + 1 < bytes.size() && nl < 4096) {
            lead = nl + 1;
        }
        while (lead < bytes.size() && (static_cast<unsigned char>(bytes[lead]) & 0xC0) == 0x80) {
            ++lead;
        }
        chunk.skipped += lead;
    }
    std::size_t used = 0;
    chunk.more = from + bytes.size() < size;
    // A piece that stopped short of the end is never the final one.
    const bool last = final && !chunk.more;
    chunk.text = utf8_decode_replace(bytes.substr(lead), last, &used);
    offset = from + lead + used;
    return chunk;
}

bool contains(const std::string& text, const char* word) {
    return text.find(word) != std::string::npos;
}

// The end of text that may hold the start of a word found only with the
// next piece.
std::string carry_of(const std::string& text, std::size_t longest_word) {
    return text.substr(text.size() - std::min(text.size(), longest_word - 1));
}

const std::size_t LONGEST_WORD = std::max(std::char_traits<char>::length(CONNECTED_STRING),
                                          std::char_traits<char>::length(LDAP_DISCONNECT_STRING));

const std::size_t LONGEST_RESTART_WORD = [] {
    std::size_t n = 0;
    for (const char* word : DISCONNECTED_STRING_LIST) {
        n = std::max(n, std::char_traits<char>::length(word));
    }
    return n;
}();

// The line of text around pos, at most STATUS_EXCERPT_MAX bytes of it.
std::string line_around(const std::string& text, std::size_t pos) {
    const auto begin_nl = text.rfind('\n', pos);
    std::size_t begin = begin_nl == std::string::npos ? 0 : begin_nl + 1;
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos)
        end = text.size();
    if (pos - begin > STATUS_EXCERPT_MAX / 2)
        begin = pos - STATUS_EXCERPT_MAX / 2;
    end = std::min(end, begin + STATUS_EXCERPT_MAX);
    return text.substr(begin, end - begin);
}

bool can_open(const std::string& path, std::string& reason) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    ::close(fd);
    return true;
}

void call(const std::function<void()>& fn) {
    if (fn)
        fn();
}
void call(const std::function<void(const std::string&)>& fn, const std::string& text) {
    if (fn)
        fn(text);
}

}  // namespace

LogMonitor::LogMonitor(std::string path, LogMonitorTiming timing, LogMonitorReports reports)
    : path_(std::move(path)), timing_(timing), reports_(std::move(reports)) {}

LogMonitor::~LogMonitor() {
    stop();
}

void LogMonitor::start() {
    thread_ = std::thread([this] { run(); });
}

void LogMonitor::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

bool LogMonitor::wait(double seconds) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping_; });
    return !stopping_;
}

std::uint64_t LogMonitor::shown_offset() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

void LogMonitor::run() {
    try {
        follow();
    } catch (...) {
        KLOG_EXCEPTION("Log thread failed");
    }
}

void LogMonitor::follow() {
    KLOG_DEBUG("Entering log thread");
    // OpenVPN has just been started: its first lines come a moment later.
    if (!wait(3 * timing_.log_delay))
        return;
    // The service made the log before it started OpenVPN: a log that stays
    // unreadable means the client can never learn the tunnel's state
    // (another folder, no read access).
    double waited = 0;
    for (;;) {
        std::string reason;
        if (can_open(path_, reason))
            break;
        KLOG_DEBUG("OpenVPN log not readable yet: {}", reason);
        if (waited >= timing_.log_open_limit) {
            KLOG_ERROR("Cannot read the OpenVPN log {}: {}", path_, reason);
            call(reports_.unreadable, reason);
            return;
        }
        if (!wait(timing_.log_delay))
            return;
        waited += timing_.log_delay;
    }
    call(reports_.opened);
    // The end of the previous pass, so that a word split between two passes
    // is still found.
    std::string carry;
    int auth_line_waits = 0;  // passes waited for the end of the AUTH_FAILED line
    for (;;) {
        // One pass: every piece up to the end of the file.
        Chunk chunk;
        do {
            {
                std::lock_guard lock(mutex_);
                if (stopping_)
                    return;
                FileIdentity identity{shown_dev_, shown_ino_};
                chunk = read_from(path_, shown_, identity, false, timing_.max_read_bytes);
                shown_dev_ = identity.dev;
                shown_ino_ = identity.ino;
            }
            if (!chunk.opened)
                KLOG_DEBUG("OpenVPN log not readable: {}", chunk.error);
            if (chunk.restarted)
                carry.clear();
            if (!chunk.text.empty()) {
                KLOG_INFO("{}", chunk.text);
                call(reports_.text, chunk.text);
            }
            const std::string window = carry + chunk.text;
            if (const auto at = window.find(LDAP_DISCONNECT_STRING); at != std::string::npos) {
                // The rest of the line may name a server's challenge: it is
                // waited for while OpenVPN has not written it yet.
                const auto end = window.find('\n', at);
                if (end == std::string::npos && auth_line_waits < AUTH_LINE_WAITS &&
                    window.size() - at < AUTH_LINE_MAX) {
                    carry = window.substr(at);
                    if (!chunk.more)
                        ++auth_line_waits;
                    continue;
                }
                const std::size_t stop = end == std::string::npos ? window.size() : end;
                call(reports_.auth_failure_line,
                     window.substr(at, std::min(stop - at, AUTH_LINE_MAX)));
                call(reports_.auth_failed);
                KLOG_DEBUG("Exiting Log Thread");
                return;
            }
            if (contains(window, CONNECTED_STRING)) {
                KLOG_INFO("CONNECTED");
                call(reports_.tunnel_up);
                watch(shown_offset());
                return;
            }
            carry = carry_of(window, LONGEST_WORD);
        } while (chunk.more);
        call(reports_.passed);
        if (!wait(timing_.log_delay))
            return;
    }
}

void LogMonitor::watch(std::uint64_t from) {
    KLOG_DEBUG("disconnect thread started");
    // Each pass reads only what is new since the last one; the end of the
    // text before it is kept, so a word split between two reads is still
    // found. Once OpenVPN has restarted, every later pass reports it again,
    // until the monitor is stopped.
    std::uint64_t position = from;
    FileIdentity identity;
    std::string carry;
    std::size_t characters = 0;  // read since the tunnel came up
    std::string restart_line;    // the line with the first restart word
    for (;;) {
        while (restart_line.empty()) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_)
                    return;
            }
            const Chunk chunk = read_from(path_, position, identity, false, timing_.max_read_bytes);
            if (chunk.restarted) {
                carry.clear();
                characters = 0;
            }
            characters += utf8_length(chunk.text);
            const std::string window = carry + chunk.text;
            if (characters > DISCONN_THRESH_BUF) {
                for (const char* word : DISCONNECTED_STRING_LIST) {
                    const auto at = window.find(word);
                    if (at != std::string::npos) {
                        restart_line = line_around(window, at);
                        break;
                    }
                }
            }
            // Until the threshold is passed everything read is kept.
            carry =
                characters > DISCONN_THRESH_BUF ? carry_of(window, LONGEST_RESTART_WORD) : window;
            if (!chunk.more)
                break;
        }
        if (!restart_line.empty())
            call(reports_.restarted, restart_line);
        call(reports_.passed);
        if (!wait(timing_.disconnect_check_delay))
            return;
    }
}

LogMonitor::Tail LogMonitor::read_tail() {
    Tail tail;
    std::lock_guard lock(mutex_);
    FileIdentity identity{shown_dev_, shown_ino_};
    const Chunk chunk =
        read_from(path_, shown_, identity, true, timing_.max_read_bytes, timing_.tail_max_bytes);
    shown_dev_ = identity.dev;
    shown_ino_ = identity.ino;
    tail.opened = chunk.opened;
    tail.text = chunk.text;
    tail.skipped = chunk.skipped;
    return tail;
}

std::string openvpn_log_auth_failure_line(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    const std::string word = LDAP_DISCONNECT_STRING;
    std::string found;     // the latest line found, perhaps still incomplete
    bool complete = true;  // found reached its line break
    std::string window;
    std::vector<char> block(64 * 1024);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0)
            break;
        std::string_view piece(block.data(), got);
        if (!complete) {
            const auto nl = piece.find('\n');
            const std::size_t take =
                std::min(nl == std::string_view::npos ? piece.size() : nl,
                         AUTH_LINE_MAX - std::min(AUTH_LINE_MAX, found.size()));
            found.append(piece.substr(0, take));
            complete = nl != std::string_view::npos || found.size() >= AUTH_LINE_MAX;
        }
        window.append(piece);
        for (auto at = window.find(word); at != std::string::npos; at = window.find(word, at + 1)) {
            const auto nl = window.find('\n', at);
            const std::size_t stop = nl == std::string::npos ? window.size() : nl;
            found = window.substr(at, std::min(stop - at, AUTH_LINE_MAX));
            complete = nl != std::string::npos || found.size() >= AUTH_LINE_MAX;
        }
        window.erase(0, window.size() - std::min(window.size(), word.size() - 1));
    }
    return found;
}

bool openvpn_log_has_auth_failed(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    const std::string word = LDAP_DISCONNECT_STRING;
    std::string window;
    std::vector<char> block(64 * 1024);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0)
            break;
        window.append(block.data(), got);
        if (window.find(word) != std::string::npos)
            return true;
        window.erase(0, window.size() - std::min(window.size(), word.size() - 1));
    }
    return false;
}

}  // namespace ksv
