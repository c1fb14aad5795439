#include "controller/log_monitor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace ksv {

namespace {

// The part of a restart line written to the client log.
constexpr std::size_t STATUS_EXCERPT_MAX = 512;

// Which file an offset belongs to: device and inode, and the file's birth
// time where the file system keeps one, so that a new file that got the
// inode number of a removed one is told apart (0/0 for none yet).
struct FileIdentity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint64_t born = 0;  // nanoseconds since the epoch; 0: not known
    bool known() const { return dev != 0 || ino != 0; }
    bool operator==(const FileIdentity&) const = default;
};

// The identity and size of an open file; false when they cannot be read.
bool identify(int fd, FileIdentity& identity, std::uint64_t& size) {
    struct statx stx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &stx) == 0) {
        identity.dev = (static_cast<std::uint64_t>(stx.stx_dev_major) << 32) | stx.stx_dev_minor;
        identity.ino = stx.stx_ino;
        identity.born = (stx.stx_mask & STATX_BTIME) != 0
                            ? static_cast<std::uint64_t>(stx.stx_btime.tv_sec) * 1000000000u +
                                  stx.stx_btime.tv_nsec
                            : 0;
        size = stx.stx_size;
        return true;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), 0};
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

struct Chunk {
    bool opened = false;
    std::string error;          // why the file could not be opened
    std::string text;           // decoded new text
    bool more = false;          // the file goes on after this piece
    bool restarted = false;     // reading started again at the file's beginning
    std::uint64_t skipped = 0;  // bytes passed over (tail only)
    std::uint64_t size = 0;     // the file's size when it was read
};

// Searches text that comes in pieces for fixed words (ASCII): a word split
// between two pieces is found too. Raw bytes and their decoded text give
// the same findings, since decoding keeps every ASCII byte as it is.
class WordSearch {
  public:
    explicit WordSearch(std::vector<std::string_view> words) : words_(std::move(words)) {
        for (const auto w : words_)
            longest_ = std::max(longest_, w.size());
        found_.assign(words_.size(), false);
    }
    void feed(std::string_view piece) {
        if (piece.empty())
            return;
        // The rest of a line being taken.
        if (line_started_ && !line_complete_)
            take_line(piece);
        // Where a word may straddle the end of the last piece and this one.
        std::string joint = carry_;
        joint.append(piece.substr(0, std::min(piece.size(), longest_ - 1)));
        for (std::size_t i = 0; i < words_.size(); ++i) {
            if (found_[i])
                continue;
            const auto in_joint = joint.find(words_[i]);
            const char* in_piece =
                in_joint != std::string::npos
                    ? nullptr
                    : static_cast<const char*>(
                          ::memmem(piece.data(), piece.size(), words_[i].data(), words_[i].size()));
            found_[i] = in_joint != std::string::npos || in_piece != nullptr;
            // The first finding of word 0 begins its line.
            if (i != 0 || !found_[i] || line_max_ == 0 || line_started_)
                continue;
            line_started_ = true;
            if (in_piece != nullptr) {
                take_line(piece.substr(static_cast<std::size_t>(in_piece - piece.data())));
            } else if (in_joint >= carry_.size()) {
                take_line(piece.substr(in_joint - carry_.size()));
            } else {
                take_line(std::string_view(carry_).substr(in_joint));
                if (!line_complete_)
                    take_line(piece);
            }
        }
        const std::size_t keep = longest_ - 1;
        if (piece.size() >= keep) {
            carry_.assign(piece.substr(piece.size() - keep));
        } else {
            carry_.append(piece);
            carry_.erase(0, carry_.size() - std::min(carry_.size(), keep));
        }
    }
    bool found(std::size_t i) const { return found_[i]; }
    // Forgets what was found (a new pass); the carry stays, and so does a
    // line being taken.
    void next_pass() { found_.assign(words_.size(), false); }
    // The log was made anew: what was found in the old one, and its end,
    // count no more.
    void restart() {
        carry_.clear();
        next_pass();
        line_.clear();
        line_started_ = false;
        line_complete_ = false;
    }
    // From now on, the first finding of word 0 takes its line: from the word
    // to the line's end, at most `max` bytes.
    void take_line_of_first_word(std::size_t max) { line_max_ = max; }
    bool line_started() const { return line_started_; }
    bool line_complete() const { return line_complete_; }
    const std::string& line() const { return line_; }

  private:
    // Takes the line of word 0 from `text` on, up to its end.
    void take_line(std::string_view text) {
        const auto nl = text.find('\n');
        const std::size_t room = line_max_ - std::min(line_max_, line_.size());
        line_.append(
            text.substr(0, std::min(nl == std::string_view::npos ? text.size() : nl, room)));
        line_complete_ = nl != std::string_view::npos || line_.size() >= line_max_;
    }
    std::vector<std::string_view> words_;
    std::size_t longest_ = 1;
    std::vector<bool> found_;
    std::string carry_;
    std::size_t line_max_ = 0;
    std::string line_;
    bool line_started_ = false;
    bool line_complete_ = false;
};

// Feeds the bytes [from, to) of fd to search, in blocks.
void search_range(int fd, std::uint64_t from, std::uint64_t to, WordSearch& search) {
    std::string block(static_cast<std::size_t>(std::min<std::uint64_t>(to - from, 1u << 20)), '\0');
    while (from < to) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(to - from, block.size()));
        const ssize_t n = ::pread(fd, block.data(), want, static_cast<off_t>(from));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        search.feed(std::string_view(block.data(), static_cast<std::size_t>(n)));
        from += static_cast<std::uint64_t>(n);
    }
}

// Reads one piece of the log from offset: at most max_read bytes, or with
// tail_max the last tail_max bytes when more is left (starting after a line
// break), the bytes before them only fed to `skipped_search` when one is
// given. Nothing at or beyond `limit` is read. A file shorter than offset
// was truncated, and a file that vanished or is not the one read before was
// made anew: reading restarts at its beginning. offset moves by the bytes
// used; without final, an incomplete UTF-8 sequence at the end is left for
// the next read. `replaced`: the file at the path is known to have been made
// anew since the last read (its inode number may be the old file's).
Chunk read_from(const std::string& path, std::uint64_t& offset, FileIdentity& identity, bool final,
                std::uint64_t max_read, std::uint64_t tail_max = 0,
                WordSearch* skipped_search = nullptr,
                std::uint64_t limit = std::numeric_limits<std::uint64_t>::max(),
                bool replaced = false) {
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
    FileIdentity now;
    std::uint64_t file_size = 0;
    if (!identify(fd, now, file_size))
        return chunk;
    std::uint64_t from = offset;
    // Where the file system keeps no birth time, a file made anew with the
    // old one's inode number is known only from the watch.
    const bool made_anew = replaced && now.born == 0 && (offset > 0 || identity.known());
    if (file_size < from || (identity.known() && identity != now) || made_anew) {
        KLOG_INFO("OpenVPN log was truncated or made anew; reading it from the start");
        from = 0;
        chunk.restarted = true;
        offset = 0;
        if (skipped_search != nullptr)
            skipped_search->restart();
    }
    identity = now;
    chunk.size = file_size;
    const std::uint64_t size = chunk.restarted ? file_size : std::min(file_size, limit);
    const bool skip_to_tail = tail_max > 0 && size > from && size - from > tail_max;
    if (skip_to_tail) {
        chunk.skipped = size - tail_max - from;
        if (skipped_search != nullptr)
            search_range(fd, from, size - tail_max, *skipped_search);
        from = size - tail_max;
    }
    const std::uint64_t count = size > from ? std::min(size - from, max_read) : 0;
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
        if (skipped_search != nullptr)
            skipped_search->feed(std::string_view(bytes).substr(0, lead));
    }
    std::size_t used = 0;
    chunk.more = from + bytes.size() < size;
    // A piece that stopped short of the end is never the final one.
    const bool last = final && !chunk.more;
    chunk.text = utf8_decode_replace(std::string_view(bytes).substr(lead), last, &used);
    offset = from + lead + used;
    return chunk;
}

// The end of text that may hold the start of a word found only with the
// next piece.
std::string carry_of(const std::string& text, std::size_t longest_word) {
    return text.substr(text.size() - std::min(text.size(), longest_word - 1));
}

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

std::chrono::nanoseconds seconds_of(double seconds) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(std::max(0.0, seconds)));
}

}  // namespace

double default_log_start_delay() {
    return platform::is_windows() ? 3 * LOG_DELAY : 0.0;
}

std::string left_out_line(std::uint64_t bytes) {
    return "[" + std::to_string(bytes) +
           " bytes of the OpenVPN log are left out here; the client shows the end of what "
           "OpenVPN wrote at once]\n";
}

LogMonitor::LogMonitor(std::string path, LogMonitorTiming timing, LogMonitorReports reports)
    : path_(std::move(path)),
      timing_(timing),
      reports_(std::move(reports)),
      watch_(make_file_watch(path_, timing_.watch_changes)) {}

LogMonitor::~LogMonitor() {
    stop();
}

void LogMonitor::start() {
    thread_ = std::thread([this] { run(); });
}

void LogMonitor::stop() {
    stopping_ = true;
    watch_->stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

bool LogMonitor::sees_changes() const {
    return watch_->sees_changes();
}

bool LogMonitor::wait(double seconds) {
    if (stopping_)
        return false;
    return watch_->wait(seconds_of(seconds)) != FileWatch::Wake::Stopped && !stopping_;
}

bool LogMonitor::sleep(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + seconds_of(seconds);
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero())
            return !stopping_;
        if (!wait(std::chrono::duration<double>(left).count()))
            return false;
    }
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
    if (timing_.start_delay > 0 && !sleep(timing_.start_delay))
        return;
    // The service made the log before it started OpenVPN: a log that stays
    // unreadable means the client can never learn the tunnel's state
    // (another folder, no read access).
    const auto open_deadline =
        std::chrono::steady_clock::now() + seconds_of(timing_.log_open_limit);
    for (;;) {
        watch_->prepare();
        std::string reason;
        if (can_open(path_, reason))
            break;
        KLOG_DEBUG("OpenVPN log not readable yet: {}", reason);
        if (std::chrono::steady_clock::now() >= open_deadline) {
            KLOG_ERROR("Cannot read the OpenVPN log {}: {}", path_, reason);
            call(reports_.unreadable, reason);
            return;
        }
        const auto left = open_deadline - std::chrono::steady_clock::now();
        if (!wait(std::min(timing_.log_delay, std::chrono::duration<double>(left).count())))
            return;
    }
    call(reports_.opened);
    // The words, searched across the pieces and passes (a word split between
    // two passes is still found), "AUTH_FAILED" first, with its line.
    WordSearch search({LDAP_DISCONNECT_STRING, CONNECTED_STRING});
    search.take_line_of_first_word(AUTH_LINE_MAX);
    bool auth_failed = false;
    int auth_line_waits = 0;  // passes waited for the end of the AUTH_FAILED line
    for (;;) {
        // One pass: every piece up to the end the file had when it began.
        // Of more new text than show_max_bytes only the end is shown; the
        // rest is searched all the same.
        search.next_pass();
        std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
        bool first = true;
        Chunk chunk;
        bool replaced = watch_->prepare();
        do {
            if (stopping_)
                return;
            {
                std::lock_guard lock(mutex_);
                FileIdentity identity{shown_dev_, shown_ino_, shown_born_};
                chunk = read_from(path_, shown_, identity, false, timing_.max_read_bytes,
                                  timing_.show_max_bytes, &search, limit, replaced);
                replaced = false;
                shown_dev_ = identity.dev;
                shown_ino_ = identity.ino;
                shown_born_ = identity.born;
            }
            if (!chunk.opened)
                KLOG_DEBUG("OpenVPN log not readable: {}", chunk.error);
            // (A restarted log has restarted the search as well.)
            if (chunk.restarted) {
                // What an older log said counts no more.
                auth_failed = false;
                auth_line_waits = 0;
            }
            if (first || chunk.restarted)
                limit = chunk.size;
            first = false;
            std::string shown = chunk.text;
            if (chunk.skipped > 0) {
                KLOG_INFO(
                    "{} bytes of the OpenVPN log are not shown (only the end of a long "
                    "piece is)",
                    chunk.skipped);
                shown.insert(0, left_out_line(chunk.skipped));
            }
            search.feed(chunk.text);
            if (!shown.empty()) {
                KLOG_INFO("{}", shown);
                call(reports_.text, shown);
            }
        } while (chunk.more);
        auth_failed = auth_failed || search.found(0);
        if (auth_failed) {
            // The rest of the line may name a server's challenge: it is
            // waited for while OpenVPN has not written it yet.
            if (!search.line_complete() && auth_line_waits < AUTH_LINE_WAITS) {
                ++auth_line_waits;
                call(reports_.passed);
                if (!wait(timing_.log_delay))
                    return;
                continue;
            }
            call(reports_.auth_failure_line, utf8_decode_replace(search.line()));
            call(reports_.auth_failed);
            KLOG_DEBUG("Exiting Log Thread");
            return;
        }
        if (search.found(1)) {
            KLOG_INFO("CONNECTED");
            call(reports_.tunnel_up);
            watch(shown_offset());
            return;
        }
        call(reports_.passed);
        if (!wait(timing_.log_delay))
            return;
    }
}

void LogMonitor::watch(std::uint64_t from) {
    KLOG_DEBUG("disconnect thread started");
    // Each pass reads only what is new since the last one; the end of the
    // text before it is kept, so a word split between two reads is still
    // found.
    std::uint64_t position = from;
    FileIdentity identity;
    std::string carry;
    std::size_t characters = 0;  // read since the tunnel came up
    std::string restart_line;    // the line with the first restart word
    while (restart_line.empty()) {
        bool replaced = watch_->prepare();
        for (;;) {
            if (stopping_)
                return;
            const Chunk chunk =
                read_from(path_, position, identity, false, timing_.max_read_bytes, 0, nullptr,
                          std::numeric_limits<std::uint64_t>::max(), replaced);
            replaced = false;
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
            if (!chunk.more || !restart_line.empty())
                break;
        }
        if (!restart_line.empty())
            break;
        call(reports_.passed);
        if (!wait(timing_.disconnect_check_delay))
            return;
    }
    // Once OpenVPN has restarted, the restart is reported once per poll
    // interval until the monitor is stopped, whatever else OpenVPN writes.
    for (;;) {
        call(reports_.restarted, restart_line);
        call(reports_.passed);
        if (!sleep(timing_.disconnect_check_delay))
            return;
    }
}

LogMonitor::Tail LogMonitor::read_tail() {
    Tail tail;
    std::lock_guard lock(mutex_);
    FileIdentity identity{shown_dev_, shown_ino_, shown_born_};
    const Chunk chunk =
        read_from(path_, shown_, identity, true, timing_.max_read_bytes, timing_.tail_max_bytes);
    shown_dev_ = identity.dev;
    shown_ino_ = identity.ino;
    shown_born_ = identity.born;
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

bool file_contains(const std::string& path, std::string_view text) {
    if (text.empty())
        return true;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    std::string block(1u << 20, '\0');
    std::size_t kept = 0;  // the end of the last block, where the text may begin
    for (;;) {
        const ssize_t n = ::read(fd, block.data() + kept, block.size() - kept);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        const std::size_t have = kept + static_cast<std::size_t>(n);
        if (::memmem(block.data(), have, text.data(), text.size()) != nullptr)
            return true;
        kept = std::min(have, text.size() - 1);
        std::memmove(block.data(), block.data() + have - kept, kept);
    }
}

bool openvpn_log_has_auth_failed(const std::string& path) {
    return file_contains(path, LDAP_DISCONNECT_STRING);
}

}  // namespace ksv
