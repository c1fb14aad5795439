// The OpenVPN log monitor: one thread per connection that follows OpenVPN's
// log file, first showing what OpenVPN writes until the tunnel is up or the
// authentication failed (the log monitor), then watching for a restart of
// OpenVPN (the disconnect monitor). Each pass opens the file afresh, reads
// from an offset to the end and closes it again.
//
// The monitor owns no connection state: it reports what it reads through
// the callbacks it was given, which hand each report to the connection's
// thread, and it runs until it is stopped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace ksv {

inline constexpr const char* CONNECTED_STRING = "Initialization Sequence Completed";
inline constexpr const char* LDAP_DISCONNECT_STRING = "AUTH_FAILED";
inline constexpr const char* DISCONNECTED_STRING_LIST[] = {"SIGUSR1", "process restarting"};
inline constexpr double LOG_DELAY = 0.1;               // seconds
inline constexpr std::size_t DISCONN_THRESH_BUF = 10;  // characters
inline constexpr double DISCONNECT_CHECK_DELAY = 1.0;  // seconds
// How long the log monitor tries to open OpenVPN's log after the service
// accepted a connect, before it reports the log unreadable.
inline constexpr double LOG_OPEN_LIMIT = 3.0;  // seconds
// The longest AUTH_FAILED line reported, and the passes waited for its end.
inline constexpr std::size_t AUTH_LINE_MAX = 8192;
inline constexpr int AUTH_LINE_WAITS = 5;
inline constexpr const char* TAP_MISSING_STRING =
    "There are no TAP\\-Windows adapters on this system";
// Installation setting KSV_TAP_DRIVER_URL (CMakeLists.txt).
inline constexpr const char* TAP_DRIVER_URL = KSV_TAP_DRIVER_URL;

// The monitor's waits and read sizes; tests shorten them.
struct LogMonitorTiming {
    double log_delay = LOG_DELAY;
    double disconnect_check_delay = DISCONNECT_CHECK_DELAY;
    double log_open_limit = LOG_OPEN_LIMIT;
    // One read takes at most this much; a pass reads pieces until the end.
    std::uint64_t max_read_bytes = 4u * 1024u * 1024u;
    // After OpenVPN has ended, at most this much of the end of the log is shown.
    std::uint64_t tail_max_bytes = 256u * 1024u;
};

// What the monitor reports; each callback may be called from its thread.
struct LogMonitorReports {
    std::function<void()> opened;                  // the log could be opened
    std::function<void(const std::string&)> text;  // a new piece of the log
    std::function<void()> auth_failed;             // "AUTH_FAILED" was read
    // Just before auth_failed: the text from "AUTH_FAILED" to the end of its
    // line (a server's challenge stands there), waited for while OpenVPN
    // has not written the whole line yet (at most AUTH_LINE_WAITS passes).
    std::function<void(const std::string&)> auth_failure_line;
    std::function<void()> tunnel_up;                     // the tunnel came up
    std::function<void(const std::string&)> restarted;   // OpenVPN restarts (the line)
    std::function<void(const std::string&)> unreadable;  // no log after the limit (why)
    std::function<void()> passed;  // a pass over the file has ended (tests count them)
};

class LogMonitor {
  public:
    LogMonitor(std::string path, LogMonitorTiming timing, LogMonitorReports reports);
    // Stops and joins the thread.
    ~LogMonitor();
    LogMonitor(const LogMonitor&) = delete;
    LogMonitor& operator=(const LogMonitor&) = delete;

    void start();
    // Asks the thread to end (it ends within one wait) and joins it.
    void stop();

    // The end of the log after OpenVPN has ended: what it wrote since the
    // monitor last showed text, or its last part when that is more than the
    // window can usefully show (a line of its own, never a split character).
    // Call after stop(). opened is false when the file cannot be opened.
    struct Tail {
        bool opened = false;
        std::string text;
        std::uint64_t skipped = 0;  // bytes left out before the text
    };
    Tail read_tail();

    // The byte offset up to which the log has been shown.
    std::uint64_t shown_offset() const;

  private:
    void run();
    void follow();
    void watch(std::uint64_t from);
    bool wait(double seconds);  // false once stopped

    const std::string path_;
    const LogMonitorTiming timing_;
    const LogMonitorReports reports_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::uint64_t shown_ = 0;      // guarded by mutex_
    std::uint64_t shown_dev_ = 0;  // the file the offset belongs to
    std::uint64_t shown_ino_ = 0;
    std::thread thread_;
};

// True when the log file holds "AUTH_FAILED" anywhere (read in blocks).
bool openvpn_log_has_auth_failed(const std::string& path);
// The text from the last "AUTH_FAILED" of the log file to the end of its
// line (at most AUTH_LINE_MAX bytes), or "" when there is none.
std::string openvpn_log_auth_failure_line(const std::string& path);

}  // namespace ksv
