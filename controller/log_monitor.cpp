// The OpenVPN log monitor: follows OpenVPN's log file while a connection is
// set up (log monitor), while it is up (disconnect monitor), and shows the
// tail when OpenVPN has ended (updateProcessLog). Each pass opens the file
// afresh, reads from an offset to the end and closes it again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/log.h"
#include "controller/controller_internal.h"
#include "controller/servervpn.h"
#include "settings/constants.h"
#include "settings/profile_markers.h"

namespace ksv {

namespace {

// One read takes at most this much; a pass goes on reading pieces until it
// has reached the end of the file.
constexpr std::uint64_t MAX_READ_BYTES = 4u * 1024u * 1024u;
// After OpenVPN has ended, at most this much of the end of the log is shown.
constexpr std::uint64_t TAIL_MAX_BYTES = 256u * 1024u;
// The part of a restart line written to the client log.
constexpr std::size_t STATUS_EXCERPT_MAX = 512;

// AlreadyReadLength and its lock: each read-and-advance is one step.
std::mutex offset_mutex;
std::uint64_t already_read_length = 0;

// Which file the offset belongs to (device and inode; 0/0 for none yet).
struct FileIdentity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool known() const { return dev != 0 || ino != 0; }
    bool operator==(const FileIdentity&) const = default;
};
FileIdentity already_read_file;  // guarded by offset_mutex

struct Chunk {
    bool opened = false;
    std::string error;          // why the file could not be opened
    std::string text;           // decoded new text
    bool more = false;          // the file goes on after this piece
    bool restarted = false;     // reading started again at the file's beginning
    std::uint64_t skipped = 0;  // bytes passed over (tail only)
};

// Reads one piece of the OpenVPN log from offset: at most MAX_READ_BYTES,
// or with tail_only the last TAIL_MAX_BYTES when more is left (starting
// after a line break). A file shorter than offset was truncated, and a file
// that vanished or is not the one read before was made anew: reading
// restarts at its beginning. With advance, offset moves by the bytes used;
// without final, an incomplete UTF-8 sequence at the end is left for the
// next read.
Chunk read_from(std::uint64_t& offset, FileIdentity* identity, bool final, bool advance,
                bool tail_only = false) {
    Chunk chunk;
    const std::string path = get_openvpn_log_name();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        chunk.error = "cannot open " + path + ": " + std::strerror(err);
        if (err == ENOENT && advance) {
            // Gone: whatever file appears next is a new one.
            offset = 0;
            if (identity != nullptr)
                *identity = {};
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
    const bool replaced = identity != nullptr && identity->known() && *identity != now;
    if (size < from || replaced) {
        KLOG_INFO("OpenVPN log was truncated or made anew; reading it from the start");
        from = 0;
        chunk.restarted = true;
        if (advance)
            offset = 0;
    }
    if (identity != nullptr && advance)
        *identity = now;
    const bool skip_to_tail = tail_only && size - from > TAIL_MAX_BYTES;
    if (skip_to_tail) {
        chunk.skipped = size - TAIL_MAX_BYTES - from;
        from = size - TAIL_MAX_BYTES;
    }
    const std::uint64_t count = std::min(size - from, MAX_READ_BYTES);
    if (count == 0) {
        if (advance)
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
    if (advance)
        offset = from + lead + used;
    return chunk;
}

// The shared read-and-advance of the log monitor and updateProcessLog.
Chunk read_new_text(bool final, bool tail_only = false) {
    std::lock_guard lock(offset_mutex);
    return read_from(already_read_length, &already_read_file, final, true, tail_only);
}

bool can_open_log(std::string& reason) {
    const std::string path = get_openvpn_log_name();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    ::close(fd);
    return true;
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

double log_delay() {
    return servervpn_testing::timing().log_delay;
}

}  // namespace

namespace controller_detail {
void reset_log_offset() {
    std::lock_guard lock(offset_mutex);
    already_read_length = 0;
    already_read_file = {};
}
}  // namespace controller_detail

std::uint64_t GetAlreadyReadLength() {
    std::lock_guard lock(offset_mutex);
    return already_read_length;
}

// The offset is set back to 0 by connect_with_auth before this thread starts,
// so that an early exit callback never races with the reset.
void LogThread() {
    try {
        InterfBase& ui = CBPointer();
        KLOG_DEBUG("Entering log thread");
        controller_detail::sleep_seconds(3 * log_delay());
        bool opened = false;
        // The service made the log before it started OpenVPN: a log that
        // stays unreadable means the client can never learn the tunnel's
        // state (another folder, no read access). The user is told, and the
        // connection nobody could follow is stopped.
        const double open_limit = servervpn_testing::timing().log_open_limit;
        double waited = 0;
        while (ui.GetStatus() != STATUS_DISCONNECTED) {
            std::string reason;
            if (can_open_log(reason)) {
                opened = true;
                break;
            }
            KLOG_DEBUG("OpenVPN log not readable yet: {}", reason);
            if (waited >= open_limit) {
                const std::string path = get_openvpn_log_name();
                KLOG_ERROR("Cannot read the OpenVPN log {}: {}", path, reason);
                ui.ShowError(
                    fmt::format(fmt::runtime(OPENVPN_LOG_UNREADABLE_MESSAGE), path, reason), false);
                Disconnect();
                break;
            }
            controller_detail::sleep_seconds(log_delay());
            waited += log_delay();
        }
        if (opened) {
            ui.ShowPopup();
            ui.SetPopupText("");
            // The end of the previous pass, so that a word split between
            // two passes is still found.
            std::string carry;
            bool done = false;
            while (!done && ui.GetStatus() != STATUS_DISCONNECTED) {
                // One pass: every piece up to the end of the file.
                Chunk chunk;
                do {
                    chunk = read_new_text(false);
                    if (!chunk.opened)
                        KLOG_DEBUG("OpenVPN log not readable: {}", chunk.error);
                    if (chunk.restarted)
                        carry.clear();
                    if (!chunk.text.empty()) {
                        KLOG_INFO("{}", chunk.text);
                        ui.AppendPopupText(chunk.text);
                    }
                    const std::string window = carry + chunk.text;
                    if (contains(window, LDAP_DISCONNECT_STRING)) {
                        ui.ReconnectLDAP();
                        done = true;
                    } else if (contains(window, CONNECTED_STRING)) {
                        ui.SetStatus(STATUS_CONNECTED);
                        KLOG_INFO("CONNECTED");
                        ui.HidePopup();
                        ui.ChangeStatusIcon(ICON_CONN);
                        const std::uint64_t offset = GetAlreadyReadLength();
                        controller_detail::start_thread("disconnect monitor",
                                                        [offset] { DisconnectThread(offset); });
                        done = true;
                    } else {
                        carry = carry_of(window, LONGEST_WORD);
                    }
                } while (!done && chunk.more);
                if (!done)
                    controller_detail::sleep_seconds(log_delay());
            }
        }
        KLOG_DEBUG("Exiting Log Thread");
    } catch (...) {
        KLOG_EXCEPTION("Log thread failed");
    }
}

void DisconnectThread(std::uint64_t offset) {
    try {
        InterfBase& ui = CBPointer();
        KLOG_DEBUG("disconnect thread started");
        std::string reason;
        if (!can_open_log(reason)) {
            KLOG_DEBUG("OpenVPN log not readable: {}", reason);
            return;
        }
        // Each pass reads only what is new since the last one; the end of
        // the text before it is kept, so a word split between two reads is
        // still found. Once OpenVPN has restarted, every later pass asks for
        // the stop again, until the status changes.
        std::uint64_t position = offset;
        FileIdentity identity;
        std::string carry;
        std::size_t characters = 0;  // read since the tunnel came up
        std::string restart_line;    // the line with the first restart word
        while (ui.GetStatus() == STATUS_CONNECTED) {
            while (restart_line.empty()) {
                const Chunk chunk = read_from(position, &identity, false, true);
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
                carry = characters > DISCONN_THRESH_BUF ? carry_of(window, LONGEST_RESTART_WORD)
                                                        : window;
                if (!chunk.more || ui.GetStatus() != STATUS_CONNECTED)
                    break;
            }
            if (!restart_line.empty() && ui.GetStatus() == STATUS_CONNECTED) {
                KLOG_INFO("Openvpn Status::{}", restart_line);
                SetReconnectTriggered(
                    controller_detail::setting_bool("reconnect", DEFAULT_RECONNECT));
                Disconnect();
            }
            controller_detail::sleep_seconds(servervpn_testing::timing().disconnect_check_delay);
        }
    } catch (...) {
        KLOG_EXCEPTION("Disconnect thread failed");
    }
}

void updateProcessLog() {
    try {
        InterfBase& ui = CBPointer();
        controller_detail::sleep_seconds(3 * log_delay());
        // The end of the log: what OpenVPN wrote since the last read, or its
        // last part when that is more than the window can usefully show.
        const Chunk chunk = read_new_text(true, true);
        if (!chunk.opened) {
            KLOG_ERROR("Unable to open Ovpn log: {}", get_openvpn_log_name());
            return;
        }
        if (chunk.skipped > 0) {
            KLOG_INFO("Showing the end of the OpenVPN log; {} bytes before it are left out",
                      chunk.skipped);
        }
        if (!chunk.text.empty()) {
            KLOG_INFO("{}", chunk.text);
            ui.AppendPopupText(chunk.text);
        }
        if (contains(chunk.text, TAP_MISSING_STRING)) {
            ui.AppendPopupText(
                std::string("It appears that TAP drivers are not present on this windows PC\n"
                            "Please install them from \n ") +
                TAP_DRIVER_URL);
        }
    } catch (...) {
        KLOG_EXCEPTION("Could not show the end of the OpenVPN log");
    }
}

}  // namespace ksv
