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

// At most this much is read in one pass; the rest comes with the next.
constexpr std::uint64_t MAX_READ_BYTES = 4u * 1024u * 1024u;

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
    std::string error;  // why the file could not be opened
    std::string text;   // decoded new text
};

// Reads the OpenVPN log from offset to its end. A file shorter than offset
// was truncated, and a file that vanished or is not the one read before was
// made anew: reading restarts at its beginning. With advance, offset moves by the bytes
// used; without final, an incomplete UTF-8 sequence at the end is left for
// the next pass.
Chunk read_from(std::uint64_t& offset, FileIdentity* identity, bool final, bool advance) {
    Chunk chunk;
    const std::string path = get_openvpn_log_name();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        chunk.error = "cannot open " + path + ": " + std::strerror(err);
        if (err == ENOENT && advance) {
            // Gone: whatever file appears next is a new one.
            offset = 0;
            if (identity != nullptr) *identity = {};
        }
        return chunk;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    chunk.opened = true;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return chunk;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t from = offset;
    const FileIdentity now{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    const bool replaced = identity != nullptr && identity->known() && *identity != now;
    if (size < from || replaced) {
        KLOG_INFO("OpenVPN log was truncated or made anew; reading it from the start");
        from = 0;
        if (advance) offset = 0;
    }
    if (identity != nullptr && advance) *identity = now;
    const std::uint64_t count = std::min(size - from, MAX_READ_BYTES);
    if (count == 0) return chunk;
    std::string bytes(static_cast<std::size_t>(count), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got,
                                  static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    std::size_t used = 0;
    // A read that stopped at the size limit is never the final one.
    const bool last = final && from + bytes.size() >= size;
    chunk.text = utf8_decode_replace(bytes, last, &used);
    if (advance) offset = from + used;
    return chunk;
}

// The shared read-and-advance of the log monitor and updateProcessLog.
Chunk read_new_text(bool final) {
    std::lock_guard lock(offset_mutex);
    return read_from(already_read_length, &already_read_file, final, true);
}

bool can_open_log(std::string& reason) {
    const std::string path = get_openvpn_log_name();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        reason = "cannot open " + path;
        return false;
    }
    return true;
}

bool contains(const std::string& text, const char* word) {
    return text.find(word) != std::string::npos;
}

const std::size_t LONGEST_WORD =
    std::max(std::char_traits<char>::length(CONNECTED_STRING),
             std::char_traits<char>::length(LDAP_DISCONNECT_STRING));

double log_delay() { return servervpn_testing::timing().log_delay; }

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
        while (ui.GetStatus() != STATUS_DISCONNECTED) {
            std::string reason;
            if (can_open_log(reason)) {
                opened = true;
                break;
            }
            KLOG_DEBUG("OpenVPN log not readable yet: {}", reason);
            controller_detail::sleep_seconds(log_delay());
        }
        if (opened) {
            ui.ShowPopup();
            ui.SetPopupText("");
            // The end of the previous pass, so that a word split between
            // two passes is still found.
            std::string carry;
            while (ui.GetStatus() != STATUS_DISCONNECTED) {
                const Chunk chunk = read_new_text(false);
                if (!chunk.opened) KLOG_DEBUG("OpenVPN log not readable: {}", chunk.error);
                if (!chunk.text.empty()) {
                    KLOG_INFO("{}", chunk.text);
                    ui.AppendPopupText(chunk.text);
                }
                const std::string window = carry + chunk.text;
                if (contains(window, LDAP_DISCONNECT_STRING)) {
                    ui.ReconnectLDAP();
                    break;
                }
                if (contains(window, CONNECTED_STRING)) {
                    ui.SetStatus(STATUS_CONNECTED);
                    KLOG_INFO("CONNECTED");
                    ui.HidePopup();
                    ui.ChangeStatusIcon(ICON_CONN);
                    const std::uint64_t offset = GetAlreadyReadLength();
                    controller_detail::start_thread("disconnect monitor",
                                                    [offset] { DisconnectThread(offset); });
                    break;
                }
                carry = window.substr(window.size() - std::min(window.size(), LONGEST_WORD - 1));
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
        while (ui.GetStatus() == STATUS_CONNECTED) {
            std::uint64_t from = offset;  // never advanced: every pass reads it all
            const Chunk chunk = read_from(from, nullptr, false, false);
            if (utf8_length(chunk.text) > DISCONN_THRESH_BUF) {
                for (const char* word : DISCONNECTED_STRING_LIST) {
                    if (contains(chunk.text, word)) {
                        KLOG_INFO("Openvpn Status::{}", chunk.text);
                        SetReconnectTriggered(
                            controller_detail::setting_bool("reconnect", DEFAULT_RECONNECT));
                        Disconnect();
                        break;
                    }
                }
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
        const Chunk chunk = read_new_text(true);
        if (!chunk.opened) {
            KLOG_ERROR("Unable to open Ovpn log: {}", get_openvpn_log_name());
            return;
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
