// The "zedu" logger: log folders, file names, line format and rotation.
//
// Every module logs through the KLOG_* macros, which take fmt-style "{}"
// placeholders and record the caller's file, function and line.
#pragma once

#include <spdlog/spdlog.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace ksv {

inline constexpr std::size_t MAX_BYTES = 2000000;
inline constexpr int BACKUP_COUNT = 5;
inline constexpr spdlog::level::level_enum LOG_LEVEL = spdlog::level::info;
inline constexpr const char* LOGGER_NAME = "zedu";

inline constexpr const char* UI_LOG_FOLDER_NAME = "KestrovaZEDU";
inline constexpr const char* SERVICE_LOG_FOLDER_NAME = "KestrovaVPNS";

// "ui" gives the client log folder; every other instance type the service's.
std::string get_log_folder(const std::string& instance_type);
std::string get_ui_log_name();
std::string get_server_log_name();
std::string get_openvpn_log_name();
std::string get_post_install_log_name();

// Replaces the service log folder ("/var/log/KestrovaVPNS" and its Windows
// form) for this process; nullopt restores it. Tests and development runs.
void set_service_log_folder_override(std::optional<std::string> folder);

// Who may read a log folder and its files: the files get file_mode and the
// folder dir_mode, whatever the process's umask, and both get the group gid
// when one is given. The command service's logs are readable by root and
// the client group only (0640 files in a 0750 folder).
struct LogFileAccess {
    unsigned file_mode = 0640;
    unsigned dir_mode = 0750;
    std::optional<unsigned> gid;
};
// The access of the service's log folder and files (server.log,
// ksvopenvpn.log); unset until the service sets it at start.
void set_service_log_access(std::optional<LogFileAccess> access);
std::optional<LogFileAccess> service_log_access();
// Gives the open file or folder fd the mode (and group) of access; 0 or errno.
int apply_log_access(int fd, const LogFileAccess& access, bool is_folder);

// The client's log folder and log files are its user's alone.
inline constexpr unsigned CLIENT_LOG_FOLDER_MODE = 0700;
inline constexpr unsigned CLIENT_LOG_FILE_MODE = 0600;
inline constexpr LogFileAccess CLIENT_LOG_ACCESS{CLIENT_LOG_FILE_MODE, CLIENT_LOG_FOLDER_MODE, {}};

// Sets up the "zedu" logger writing to log_fname (default: the client log).
// With access, the file (each new one after rotation too, and the existing
// backups) gets its mode and group. Returns the logger, or null when the
// file cannot be opened.
std::shared_ptr<spdlog::logger> init_logging(const std::string& log_fname = get_ui_log_name(),
                                             std::optional<LogFileAccess> access = std::nullopt);

// The process's "zedu" logger. Before init_logging it has no sinks.
std::shared_ptr<spdlog::logger> zedu();

// Create the client's / the service's log folder when missing (one level).
// Throw std::filesystem::filesystem_error when the creation fails. The
// client's folder is made owner-only (make_owner_only_folder); with a service
// log access set, the service's folder gets its mode and group (a link
// standing there is refused).
void audit_ksvc_log_folder();
void audit_local_backend_log_folder();

// Creates folder (one level) with the mode CLIENT_LOG_FOLDER_MODE; an existing
// one is left as it is. Throws std::filesystem::filesystem_error on failure.
void create_owner_only_folder(const std::string& folder);
// Gives folder the mode CLIENT_LOG_FOLDER_MODE when it is a real folder of
// this user (not a link, not someone else's); anything else is left alone.
void make_owner_only_folder(const std::string& folder);

// Windows only: true when path is a directory carrying the reparse-point attribute.
bool is_win_link(const std::string& path);
// Makes dst a symbolic link to src. Failures are reported, never thrown.
void symlink(const std::string& src, const std::string& dst,
             const std::shared_ptr<spdlog::logger>& logger = nullptr);
// Removes path when it is a symbolic link; real files and folders are left.
void remove_symlink(const std::string& path,
                    const std::shared_ptr<spdlog::logger>& logger = nullptr);

// The text that follows a record logged together with a failure: the
// failure's type and description.
std::string describe_exception(const std::exception& e);
std::string describe_current_exception();

namespace detail {
// Text appended on the lines after the current record (a failure's
// description); set only for the duration of one logging call.
void set_pending_exception_text(std::string text);
std::string take_pending_exception_text();
const std::string* pending_exception_text();

template <typename... Args>
void log_at(spdlog::source_loc loc, spdlog::level::level_enum lvl, fmt::format_string<Args...> fmt,
            Args&&... args) {
    try {
        zedu()->log(loc, lvl, fmt, std::forward<Args>(args)...);
    } catch (...) {
        // Logging never throws into the caller.
    }
}

template <typename... Args>
void log_exception_at(spdlog::source_loc loc, spdlog::level::level_enum lvl,
                      const std::string& exception_text, fmt::format_string<Args...> fmt,
                      Args&&... args) {
    set_pending_exception_text(exception_text);
    log_at(loc, lvl, fmt, std::forward<Args>(args)...);
    take_pending_exception_text();
}
}  // namespace detail

}  // namespace ksv

#define KSV_LOG_LOC                                            \
    ::spdlog::source_loc {                                     \
        __FILE__, __LINE__, static_cast<const char*>(__func__) \
    }

#define KLOG_DEBUG(...) ::ksv::detail::log_at(KSV_LOG_LOC, ::spdlog::level::debug, __VA_ARGS__)
#define KLOG_INFO(...) ::ksv::detail::log_at(KSV_LOG_LOC, ::spdlog::level::info, __VA_ARGS__)
#define KLOG_WARNING(...) ::ksv::detail::log_at(KSV_LOG_LOC, ::spdlog::level::warn, __VA_ARGS__)
#define KLOG_ERROR(...) ::ksv::detail::log_at(KSV_LOG_LOC, ::spdlog::level::err, __VA_ARGS__)
#define KLOG_CRITICAL(...) \
    ::ksv::detail::log_at(KSV_LOG_LOC, ::spdlog::level::critical, __VA_ARGS__)
// Error-level record followed by the failure's description. Use inside a catch block
// (describes std::current_exception()).
#define KLOG_EXCEPTION(...)                                            \
    ::ksv::detail::log_exception_at(KSV_LOG_LOC, ::spdlog::level::err, \
                                    ::ksv::describe_current_exception(), __VA_ARGS__)
