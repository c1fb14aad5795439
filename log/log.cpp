/*
 * Turns log records into text lines for a size-limited file with numbered backups and for standard
 * output, and settles where logs live and who may read them. init_logging hooks both sinks to the
 * one logger that zedu makes; until then its records go nowhere. The sinks run in the logging
 * thread and add the exception text that thread left pending. The folder override and the service
 * access settings are process-wide and share one mutex. The audit functions must prepare a folder
 * before a log is opened in it, because opening a log creates no folder.
 */
#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cxxabi.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <system_error>

#include "log/log_sinks.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace ksv {

// ---- formatting ------------------------------------------------------------

const char* level_word(spdlog::level::level_enum lvl) {
    switch (lvl) {
        // Trace has no word of its own and is written as DEBUG; values outside the listed levels
        // fall through to INFO.
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        default:
            return "INFO";
    }
}

// Cuts the folder, then the last extension: "/src/log/log.cpp" gives "log" and "a.tar.gz" gives
// "a.tar". A dot in first place is kept, so ".profile" stays whole instead of becoming empty.
std::string module_name(const char* filename) {
    if (filename == nullptr) {
        return "unknown";
    }
    std::string_view f(filename);
    if (auto slash = f.find_last_of("/\\"); slash != std::string_view::npos) {
        f.remove_prefix(slash + 1);
    }
    if (auto dot = f.rfind('.'); dot != std::string_view::npos && dot != 0) {
        f = f.substr(0, dot);
    }
    return std::string(f);
}

// Builds the record without its final newline, which the file sink adds. The pending exception
// text is read but not cleared, so that the console sink can append the same text to the same
// record.
std::string format_log_line(const spdlog::details::log_msg& msg, const std::string& suffix) {
    using namespace std::chrono;
    const auto since_epoch = msg.time.time_since_epoch();
    const auto secs = duration_cast<seconds>(since_epoch);
    // The part left after whole seconds: 1700000000.042 s after the epoch gives 42, which is
    // printed as ",042".
    const auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
    const std::time_t t = secs.count();
    std::tm tm{};
    localtime_r(&t, &tm);

    std::string line = fmt::format(
        "{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d},{:03d} {} {} {} {} {} {} ", tm.tm_year + 1900,
        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis),
        static_cast<long>(getpid()), msg.thread_id, level_word(msg.level),
        module_name(msg.source.filename),
        msg.source.funcname != nullptr ? msg.source.funcname : "unknown", msg.source.line);
    // The payload is a view with a length and need not end in a zero byte, so it is appended by
    // size.
    line.append(msg.payload.data(), msg.payload.size());
    line.push_back(' ');
    line += suffix;
    if (const std::string* exc = detail::pending_exception_text(); exc != nullptr) {
        line.push_back('\n');
        line += *exc;
    }
    return line;
}

// ---- sinks -----------------------------------------------------------------

RotatingFileSink::RotatingFileSink(std::string path, std::string suffix, std::size_t max_bytes,
                                   int backup_count, std::optional<LogFileAccess> access)
    : path_(std::move(path)),
      suffix_(std::move(suffix)),
      max_bytes_(max_bytes),
      backup_count_(backup_count),
      access_(access) {
    if (access_) {
        // Backups written under an earlier mode get the current one.
        for (int i = 1; i <= backup_count_; ++i) {
            // Missing backups fail to open and are skipped, and a failed mode change is ignored.
            // O_NONBLOCK keeps the open from hanging if a FIFO sits at that name.
            const std::string backup = path_ + "." + std::to_string(i);
            const int fd = ::open(backup.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            if (fd >= 0) {
                apply_log_access(fd, *access_, false);
                ::close(fd);
            }
        }
    }
    open_file();
    // open_file returns right after a failed open, so errno still tells why. init_logging catches
    // this exception and returns null.
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "open " + path_);
    }
}

RotatingFileSink::~RotatingFileSink() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Opens or creates the live file and sets fd_ and size_; on failure fd_ stays negative and the
// caller must check it. kept_from is the state of the file just rotated away, whose group and mode
// the new file takes over when no access_ is set.
void RotatingFileSink::open_file(const struct stat* kept_from) {
    // O_NOFOLLOW: a link planted at the path is never written through.
    const mode_t create_mode = access_ ? static_cast<mode_t>(access_->file_mode) : 0666;
    fd_ =
        ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, create_mode);
    size_ = 0;
    if (fd_ < 0) {
        return;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        return;
    }
    // The file may already hold records from an earlier run, so counting starts at its present
    // size and the limit holds across restarts.
    size_ = static_cast<std::size_t>(st.st_size);
    if (st.st_uid != ::geteuid()) {
        return;  // someone else's file: its mode is not ours to change
    }
    // Explicit access settings win: with them set, the old file's group and mode are not
    // consulted.
    if (access_) {
        apply_log_access(fd_, *access_, false);
        return;
    }
    if (kept_from != nullptr && kept_from->st_gid != st.st_gid) {
        // Best effort: a group the installer gave the log stays with it.
        (void)!::fchown(fd_, static_cast<uid_t>(-1), kept_from->st_gid);
    }
    // The umask narrows the mode at creation: 0666 under umask 022 gives 0644. If the previous
    // file had 0640, this brings the new one back to 0640.
    if (kept_from != nullptr && (st.st_mode & 07777) != (kept_from->st_mode & 07777)) {
        (void)::fchmod(fd_, kept_from->st_mode & 07777);
    }
}

// Shifts the backups up by one and starts a new live file. File system errors are collected in ec
// and not raised, so a failed step does not throw into the code that logs.
void RotatingFileSink::rotate() {
    struct stat previous {};
    // Read from the open descriptor before it is closed, because after the renames the path no
    // longer leads to this file.
    const bool have_previous = fd_ >= 0 && ::fstat(fd_, &previous) == 0;
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    std::error_code ec;
    // Goes from the highest number down so that no backup is overwritten before it has moved. With
    // three backups .2 becomes .3, then .1 becomes .2, and the live file becomes .1 below; the old
    // .3 is lost.
    for (int i = backup_count_ - 1; i > 0; --i) {
        const std::string src = path_ + "." + std::to_string(i);
        const std::string dst = path_ + "." + std::to_string(i + 1);
        // symlink_status looks at the entry itself, so a link whose target is gone still counts as
        // present and is moved along.
        if (fs::exists(fs::symlink_status(src, ec))) {
            fs::remove(dst, ec);
            fs::rename(src, dst, ec);
        }
    }
    if (backup_count_ > 0) {
        const std::string first = path_ + ".1";
        fs::remove(first, ec);
        fs::rename(path_, first, ec);
    } else {
        // Without backups the live file is simply started again.
        fs::resize_file(path_, 0, ec);
    }
    open_file(have_previous ? &previous : nullptr);
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    std::string record = format_log_line(msg, suffix_);
    record.push_back('\n');
    // Rotates before the write that would reach the limit: with a limit of 1000 and 900 bytes
    // present, a record of 100 rotates and one of 99 does not. An empty file is not rotated, so a
    // record larger than the limit is written whole into a fresh file.
    if (fd_ >= 0 && size_ > 0 && size_ + record.size() >= max_bytes_) {
        rotate();
    }
    // A rotation may have failed to reopen the file. Each later record tries again, and is dropped
    // without an error if the open still fails.
    if (fd_ < 0) {
        open_file();
        if (fd_ < 0) {
            return;
        }
    }
    if (write_all(fd_, record)) {
        size_ += record.size();
    } else if (struct stat st{}; ::fstat(fd_, &st) == 0) {
        size_ = static_cast<std::size_t>(st.st_size);  // part of the record may be there
    }
}

void RotatingFileSink::flush_() {
    // Every record goes to the file with one write(2); nothing is buffered here.
}

// Prints the bare message, without time, level or source, followed by the pending exception text
// if there is one.
void ConsoleMessageSink::sink_it_(const spdlog::details::log_msg& msg) {
    std::string text(msg.payload.data(), msg.payload.size());
    if (const std::string* exc = detail::pending_exception_text(); exc != nullptr) {
        text.push_back('\n');
        text += *exc;
    }
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void ConsoleMessageSink::flush_() {
    std::fflush(stdout);
}

// ---- pending failure text ----------------------------------------------------

namespace detail {
namespace {
// Kept per thread, so a failure noted by one thread is not attached to a record that another
// thread logs at the same moment.
thread_local std::optional<std::string> t_exception_text;
}
void set_pending_exception_text(std::string text) {
    t_exception_text = std::move(text);
}
// Hands the text over and clears it, so that later records of this thread go without it. Gives an
// empty string when nothing was pending.
std::string take_pending_exception_text() {
    std::string s = t_exception_text.value_or("");
    t_exception_text.reset();
    return s;
}
// The pointer leads into this thread's own storage and holds until the thread next sets or takes
// the text.
const std::string* pending_exception_text() {
    return t_exception_text ? &*t_exception_text : nullptr;
}
}  // namespace detail

// typeid on the reference gives the thrown type, not the base: a runtime_error saying "disk full"
// reads "std::runtime_error: disk full".
std::string describe_exception(const std::exception& e) {
    int status = 0;
    const char* mangled = typeid(e).name();
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string type = (status == 0 && demangled != nullptr) ? demangled : mangled;
    // __cxa_demangle allocates its result with malloc, so it is released with free, after the name
    // was copied into type. On failure the pointer is null, which free accepts.
    std::free(demangled);
    return type + ": " + e.what();
}

// Meant to be called inside a catch block; elsewhere there is no current exception and a fixed
// text is returned. Rethrowing is the way to get from the exception_ptr back to a typed object.
std::string describe_current_exception() {
    const std::exception_ptr ep = std::current_exception();
    if (!ep) {
        return "no active exception";
    }
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return describe_exception(e);
    } catch (...) {
        return "unknown exception";
    }
}

// ---- folders and file names --------------------------------------------------

namespace {
// Never destroyed, like the logger: threads that outlive main read them.
std::mutex& folder_mutex() {
    // Guards both the folder override and the access settings below; take it before touching
    // either reference.
    static auto* const m = new std::mutex;
    return *m;
}
std::optional<std::string>& service_folder_override() {
    static auto* const folder = new std::optional<std::string>;
    return *folder;
}
std::optional<LogFileAccess>& service_log_access_value() {
    static auto* const access = new std::optional<LogFileAccess>;
    return *access;
}

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

std::string join(const std::string& folder, const std::string& name) {
    return folder + platform::path_sep() + name;
}
}  // namespace

void set_service_log_access(std::optional<LogFileAccess> access) {
    std::lock_guard lock(folder_mutex());
    service_log_access_value() = access;
}

std::optional<LogFileAccess> service_log_access() {
    // Returns a copy made under the lock, so the caller can go on using it while another thread
    // sets a new value.
    std::lock_guard lock(folder_mutex());
    return service_log_access_value();
}

// Works on an open descriptor, so the change lands on the object that was opened even if its path
// is replaced meanwhile. Returns 0 or the first errno met; the mode is still set when the group
// change failed.
int apply_log_access(int fd, const LogFileAccess& access, bool is_folder) {
    int err = 0;
    // The group first: a change of owner or group may clear mode bits.
    if (access.gid && ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(*access.gid)) != 0) {
        err = errno;
    }
    const mode_t mode = static_cast<mode_t>(is_folder ? access.dir_mode : access.file_mode);
    if (::fchmod(fd, mode) != 0 && err == 0) {
        err = errno;
    }
    return err;
}

void set_service_log_folder_override(std::optional<std::string> folder) {
    std::lock_guard lock(folder_mutex());
    service_folder_override() = std::move(folder);
}

// Only "ui" gets a per-user folder; any other instance type, such as "server" or "openvpn", shares
// the service folder. The override is checked after the "ui" branch and so does not affect it. The
// log folder itself is not created here.
std::string get_log_folder(const std::string& instance_type) {
    const std::string sys = platform::system_name();
    if (instance_type == "ui") {
        if (sys == platform::kWindows) {
            return env_or_empty("AppData") + "\\" + UI_LOG_FOLDER_NAME;
        }
        if (sys == platform::kDarwin) {
            return platform::home_dir() + "/Library/Logs/" + UI_LOG_FOLDER_NAME;
        }
        if (sys == platform::kLinux) {
            return platform::home_dir() + "/." + UI_LOG_FOLDER_NAME;
        }
        return std::string("/var/log/") + UI_LOG_FOLDER_NAME;
    }
    {
        std::lock_guard lock(folder_mutex());
        if (const auto& folder = service_folder_override()) {
            return *folder;
        }
    }
    if (sys == platform::kWindows) {
        const std::string logs = env_or_empty("SystemRoot") + "\\Logs";
        std::error_code ec;
        // Makes just the parent folder. A refusal is printed and not thrown, and the path is
        // returned either way.
        if (!fs::exists(logs, ec)) {
            fs::create_directory(logs, ec);
            if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
                std::cout << ec.message() << std::endl;
            }
        }
        return logs + "\\" + SERVICE_LOG_FOLDER_NAME;
    }
    return std::string("/var/log/") + SERVICE_LOG_FOLDER_NAME;
}

std::string get_ui_log_name() {
    return join(get_log_folder("ui"), "commandlog.log");
}
std::string get_server_log_name() {
    return join(get_log_folder("server"), "server.log");
}
std::string get_openvpn_log_name() {
    return join(get_log_folder("openvpn"), "ksvopenvpn.log");
}
std::string get_post_install_log_name() {
    return join(get_log_folder("post_install"), "post_install.log");
}

void audit_ksvc_log_folder() {
    const std::string folder = get_log_folder("ui");
    if (!fs::exists(folder)) {
        create_owner_only_folder(folder);
    }
    // Runs for a new folder too, since the umask may have narrowed the mode given to mkdir, and it
    // corrects folders made earlier with a different mode.
    make_owner_only_folder(folder);
}

void create_owner_only_folder(const std::string& folder) {
    if (platform::is_windows()) {
        fs::create_directory(folder);
        return;
    }
    // EEXIST counts as success: another process may have made the folder since the caller looked.
    if (::mkdir(folder.c_str(), CLIENT_LOG_FOLDER_MODE) != 0 && errno != EEXIST) {
        throw fs::filesystem_error("cannot create the folder", folder,
                                   std::error_code(errno, std::generic_category()));
    }
}

void make_owner_only_folder(const std::string& folder) {
    if (platform::is_windows()) {
        return;  // the folder inherits the user profile's access list
    }
    struct stat st {};
    // lstat does not follow a link, so a link, a plain file or another user's folder is left as it
    // is, without an error.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        return;
    }
    if ((st.st_mode & 07777) != CLIENT_LOG_FOLDER_MODE) {
        ::chmod(folder.c_str(), CLIENT_LOG_FOLDER_MODE);
    }
}

void audit_local_backend_log_folder() {
    const std::string folder = get_log_folder("server");
    const auto access = service_log_access();
    // Without access settings the folder is made with default permissions, and one that exists is
    // left untouched.
    if (!access || platform::is_windows()) {
        if (!fs::exists(folder)) {
            fs::create_directory(folder);
        }
        return;
    }
    // EEXIST also comes back when a file or a link has this name; the open below then refuses it
    // through O_DIRECTORY and O_NOFOLLOW.
    if (::mkdir(folder.c_str(), static_cast<mode_t>(access->dir_mode)) != 0 && errno != EEXIST) {
        throw fs::filesystem_error("cannot create the log folder", folder,
                                   std::error_code(errno, std::generic_category()));
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        throw fs::filesystem_error("cannot open the log folder (a link or not a folder)", folder,
                                   std::error_code(errno, std::generic_category()));
    }
    // Sets group and mode on the opened folder, whether it is new or old. The error comes back as
    // a value, so the close that follows cannot overwrite it as it could errno.
    const int err = apply_log_access(fd, *access, true);
    ::close(fd);
    if (err != 0) {
        throw fs::filesystem_error("cannot set the mode of the log folder", folder,
                                   std::error_code(err, std::generic_category()));
    }
}

// ---- the logger ------------------------------------------------------------------

std::shared_ptr<spdlog::logger> zedu() {
    // Made once and never destroyed: a detached thread (a background request,
    // a child's waiter) may still log while the process exits, after the
    // static objects and spdlog's registry are gone. The registry's reference
    // is only for look-ups by name; this one keeps the logger alive.
    static const std::shared_ptr<spdlog::logger>* const logger = [] {
        auto l = std::make_shared<spdlog::logger>(LOGGER_NAME);
        l->set_level(LOG_LEVEL);
        // Flushes after each record of any level, so nothing waits in a buffer if the process
        // dies.
        l->flush_on(spdlog::level::trace);
        try {
            spdlog::register_logger(l);
        } catch (const spdlog::spdlog_ex&) {
            // Already registered by someone else; keep ours as the one we use.
        }
        return new std::shared_ptr<spdlog::logger>(std::move(l));
    }();
    return *logger;
}

// Gives the shared logger its two sinks. When the file cannot be opened it returns null and leaves
// the logger's present sinks alone. Call it before other threads log, because the sink list is
// changed without a lock.
std::shared_ptr<spdlog::logger> init_logging(const std::string& log_fname,
                                             std::optional<LogFileAccess> access) {
    // A link planted at the log file's path is removed, never written through.
    remove_symlink(log_fname);

    std::shared_ptr<RotatingFileSink> file_sink;
    const char* info = std::getenv("PROCESS_INFO");
    // Read once here and fixed for the life of the sink: PROCESS_INFO set to "7" ends the first
    // line of each file record with "[7]".
    const std::string suffix =
        (info != nullptr && *info != '\0') ? std::string("[") + info + "]" : std::string();
    try {
        file_sink =
            std::make_shared<RotatingFileSink>(log_fname, suffix, MAX_BYTES, BACKUP_COUNT, access);
    } catch (const std::exception&) {
        return nullptr;
    }
    auto console = std::make_shared<ConsoleMessageSink>();
    console->set_level(LOG_LEVEL);

    auto logger = zedu();
    logger->sinks().clear();
    logger->sinks().push_back(console);
    logger->sinks().push_back(file_sink);
    logger->set_level(LOG_LEVEL);
    return logger;
}

// ---- links -------------------------------------------------------------------------

namespace {
template <typename... Args>
void report(const std::shared_ptr<spdlog::logger>& logger, spdlog::source_loc loc,
            fmt::format_string<Args...> fmt, Args&&... args) {
    // Formatted first and then passed as an argument to "{}", so braces in a path are not taken
    // for placeholders. Without a logger the text goes to standard output.
    const std::string text = fmt::format(fmt, std::forward<Args>(args)...);
    if (logger) {
        logger->log(loc, spdlog::level::info, "{}", text);
    } else {
        std::cout << text << std::endl;
    }
}

bool is_permission_error(const std::error_code& ec) {
    // File systems that do not support links are counted here as well, so symlink reports them
    // with its "no permission" text.
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
           ec == std::errc::function_not_supported || ec == std::errc::operation_not_supported;
}
}  // namespace

bool is_win_link(const std::string& path) {
    // Directory links carry the reparse-point attribute (1024); on this build they are
    // ordinary symbolic links to directories.
    std::error_code ec;
    // The first test looks at the link itself, the second follows it, so a link to a file or to a
    // missing target gives false.
    return fs::is_symlink(fs::symlink_status(path, ec)) && fs::is_directory(path, ec);
}

// Creates dst as a link pointing to src. Failures are reported and not thrown; an existing dst is
// not replaced and ends in the "Failed symlink" text. The Windows branch links folders only and
// returns quietly on an error.
void symlink(const std::string& src, const std::string& dst,
             const std::shared_ptr<spdlog::logger>& logger) {
    std::error_code ec;
    if (platform::is_windows()) {
        if (!fs::is_directory(src, ec)) {
            return;
        }
        report(logger, KSV_LOG_LOC, "Creating link {} -> {}", dst, src);
        fs::create_directory_symlink(src, dst, ec);
        return;
    }
    fs::create_symlink(src, dst, ec);
    if (!ec) {
        return;
    }
    if (is_permission_error(ec)) {
        report(logger, KSV_LOG_LOC, "no permission symlink({} {})", src, dst);
    } else {
        report(logger, KSV_LOG_LOC, "Failed symlink({} {}): {}", src, dst, ec.message());
    }
}

// Removes the link and leaves its target alone. Ordinary files and missing paths are not touched,
// so it can be called on a log path before each start.
void remove_symlink(const std::string& path, const std::shared_ptr<spdlog::logger>& logger) {
    std::error_code ec;
    const bool is_link =
        platform::is_windows() ? is_win_link(path) : fs::is_symlink(fs::symlink_status(path, ec));
    if (!is_link) {
        return;
    }
    if (::unlink(path.c_str()) == 0) {
        return;
    }
    // Saved at once, because the formatting and logging in report may change errno.
    const int err = errno;
    if (err == EACCES || err == EPERM) {
        report(logger, KSV_LOG_LOC, "no permission unlink {}", path);
    } else {
        report(logger, KSV_LOG_LOC, "Failed to unlink {}: {}", path, std::strerror(err));
    }
}

}  // namespace ksv
