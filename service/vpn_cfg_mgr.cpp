#include "service/vpn_cfg_mgr.h"

#include "log/log.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

namespace ksv {

namespace fs = std::filesystem;

namespace {

constexpr mode_t DIR_MODE = 0700;
constexpr mode_t FILE_MODE = 0600;
constexpr int NAME_SUFFIX_LEN = 8;
constexpr int CREATE_ATTEMPTS = 100;

std::string errno_text(int err) {
    return std::system_category().message(err);
}

// Closes a descriptor when it leaves scope.
class Fd {
  public:
    // Takes ownership of fd. A negative value is accepted and simply never closed.
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // A copy would close the same number twice, and the second close could hit a descriptor opened
    // in between.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Draws 8 characters from 37, about 3.5 million million combinations. Uniqueness does not rest on
// this: create_unique_file detects a collision and draws again.
std::string random_suffix() {
    static constexpr std::string_view chars = "abcdefghijklmnopqrstuvwxyz0123456789_";
    thread_local std::mt19937_64 gen{std::random_device{}()};
    // Both bounds are inclusive, hence size() - 1: with 37 characters the index runs from 0 to 36.
    std::uniform_int_distribution<std::size_t> pick(0, chars.size() - 1);
    std::string out;
    for (int i = 0; i < NAME_SUFFIX_LEN; ++i) {
        out.push_back(chars[pick(gen)]);
    }
    return out;
}

// Creates a new file "<folder>/<prefix><8 random characters>" with mode
// 0600 from the start and writes content into it through the same
// descriptor; never reuses or follows an existing path. Nothing is left
// behind when it fails.
std::string create_unique_file(const std::string& folder, const std::string& prefix,
                               const std::string& content) {
    // Only a name that is already taken leads to another attempt; any other open error, such as a
    // full disk or a missing folder, is thrown at once.
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
        const std::string path = (fs::path(folder) / (prefix + random_suffix())).string();
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            throw std::system_error(errno, std::system_category(), "Cannot create " + path);
        }
        Fd guard(fd);
        // The umask can take bits away from the mode given to open, and this sets exactly 0600. A
        // failure is only logged because open could not have granted more than 0600 anyway.
        if (::fchmod(fd, FILE_MODE) != 0) {
            KLOG_WARNING("Failed to chmod 0600 on tempfile: {}", errno_text(errno));
        }
        if (!write_all(fd, content)) {
            // Saved first, since unlink may overwrite errno before the exception is built.
            const int err = errno;
            ::unlink(path.c_str());
            throw std::system_error(err, std::system_category(), "Cannot write " + path);
        }
        return path;
    }
    throw std::system_error(EEXIST, std::system_category(), "No free file name in " + folder);
}

// Names in folder that start with one of the prefixes.
std::vector<std::string> names_with_prefixes(int dir_fd,
                                             std::initializer_list<const char*> prefixes) {
    std::vector<std::string> names;
    // fdopendir takes over the descriptor it gets and closedir closes it, so it is handed a
    // duplicate and dir_fd stays open for the caller. The duplicate shares its read position with
    // dir_fd: a second listing through the same dir_fd would start where the first one ended.
    const int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) {
        return names;
    }
    DIR* dir = ::fdopendir(dup_fd);
    if (dir == nullptr) {
        ::close(dup_fd);
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        for (const char* prefix : prefixes) {
            // substr stops at the end of a name shorter than the prefix, so such a name just
            // compares unequal.
            if (name.substr(0, std::string_view(prefix).size()) == prefix) {
                // Copies the name, because the entry's buffer may be reused by the next readdir.
                names.emplace_back(name);
                break;
            }
        }
    }
    ::closedir(dir);
    return names;
}

// Removes the files of a folder whose names start with one of the
// prefixes. A link is removed itself, never followed. With only_own_files
// (a folder that everybody may write to, such as /tmp), only regular files
// of this process's user are removed: another user's file, a link or
// anything else stays.
void unlink_matching(const std::string& folder, std::initializer_list<const char*> prefixes,
                     bool only_own_files) {
    // A folder that cannot be opened ends the sweep quietly; the caller is not told.
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) {
        return;
    }
    Fd guard(dir_fd);
    // The names are collected completely before anything is removed, so the listing does not run
    // over a folder that is changing.
    for (const auto& name : names_with_prefixes(dir_fd, prefixes)) {
        // Used for the log message only; checks and removal go through dir_fd and the bare name.
        const std::string path = (fs::path(folder) / name).string();
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            continue;
        }
        if (only_own_files && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) {
            continue;
        }
        // ENOENT means the file has gone since it was listed, which is the wanted result.
        if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            KLOG_WARNING("Failed to unlink {}: {}", path, errno_text(errno));
        }
    }
}

// Removes every entry but folders from a folder (not following links).
void unlink_all_files(int dir_fd) {
    const int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) {
        return;
    }
    DIR* dir = ::fdopendir(dup_fd);
    if (dir == nullptr) {
        ::close(dup_fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name(entry->d_name);
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISDIR(st.st_mode)) {
            ::unlinkat(dir_fd, name.c_str(), 0);
        }
    }
}

// Empties path in place (never through a link) and removes it; 0 or errno.
int empty_and_remove(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging on a named pipe without a reader; it fails instead.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    int err = 0;
    if (fd < 0) {
        err = errno;
    } else {
        Fd guard(fd);
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
            err = errno;
        }
    }
    // Runs even when opening or emptying failed, and the first error is the one reported. For a
    // link, open fails with ELOOP, unlink removes the link itself, and the result is ELOOP
    // although the path is gone.
    if (::unlink(path.c_str()) != 0 && err == 0) {
        err = errno;
    }
    return err;
}

}  // namespace

// Creates the folder if needed, then checks and adjusts it through a single descriptor, so
// ownership test, chmod and emptying all concern the same directory. Throws SecureConfigDirError
// on failure.
std::string VPNCfgMgr::establish_dir_locked() const {
    std::string dir;
    if (dir_override_) {
        dir = *dir_override_;
    } else {
        dir = platform::is_macos() ? SECURE_CONFIG_DIR_DARWIN : SECURE_CONFIG_DIR_POSIX;
    }
    std::error_code ec;
    fs::create_directories(fs::path(dir).parent_path(), ec);
    if (ec) {
        throw SecureConfigDirError(
            fmt::format("Cannot create/chmod secure config dir {}: {}", dir, ec.message()));
    }
    // An existing entry is accepted here whatever it is; the open and the checks below decide
    // whether it can be used.
    if (::mkdir(dir.c_str(), DIR_MODE) != 0 && errno != EEXIST) {
        throw SecureConfigDirError(
            fmt::format("Cannot create/chmod secure config dir {}: {}", dir, errno_text(errno)));
    }
    // Opened without following a link in its last component: a link, a file or
    // anything else that is not a directory is refused.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        throw SecureConfigDirError(
            fmt::format("Cannot create/chmod secure config dir {}: {}", dir, errno_text(errno)));
    }
    Fd guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        throw SecureConfigDirError(
            fmt::format("Cannot stat secure config dir {}: {}", dir, errno_text(errno)));
    }
    // Tested before the mode, because an owner other than root could loosen the permissions again
    // after they were tightened.
    if (st.st_uid != 0) {
        throw SecureConfigDirError(fmt::format("Secure config dir {} is not root-owned (uid={})",
                                               dir, static_cast<unsigned long>(st.st_uid)));
    }
    // Mode 0775 has the group write bit, so the folder is tightened and emptied; 0755 has neither
    // bit, so it only becomes 0700 and keeps its files. Tightening comes before emptying, or
    // others could add files after the listing.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // Others could have planted files here (on macOS the up and down
        // scripts run whatever scripts they find in this folder): tighten it
        // and keep nothing that was in it.
        if (::fchmod(fd, DIR_MODE) != 0) {
            throw SecureConfigDirError(fmt::format("Cannot create/chmod secure config dir {}: {}",
                                                   dir, errno_text(errno)));
        }
        unlink_all_files(fd);
        KLOG_WARNING(
            "SECURITY: secure config dir {} was group/other-writable (mode={:o}); tightened to "
            "700 and emptied",
            dir, static_cast<unsigned>(st.st_mode & 07777));
    } else if (::fchmod(fd, DIR_MODE) != 0) {
        throw SecureConfigDirError(
            fmt::format("Cannot create/chmod secure config dir {}: {}", dir, errno_text(errno)));
    }
    return dir;
}

// Answers from the settings alone, without touching the disk or needing initialize.
std::optional<std::string> VPNCfgMgr::configured_dir() const {
    std::lock_guard lock(mutex_);
    if (platform::is_windows()) {
        return std::nullopt;
    }
    if (dir_override_) {
        return dir_override_;
    }
    return std::string(platform::is_macos() ? SECURE_CONFIG_DIR_DARWIN : SECURE_CONFIG_DIR_POSIX);
}

void VPNCfgMgr::initialize() {
    std::lock_guard lock(mutex_);
    if (initialized_) {
        return;
    }
    std::string folder;
    if (platform::is_windows()) {
        // On Windows secure_dir_ stays empty even though folder_ gets a value.
        secure_dir_.reset();
        folder = dir_override_ ? *dir_override_ : fs::temp_directory_path().string();
    } else {
        try {
            folder = establish_dir_locked();
            secure_dir_ = folder;
        } catch (const SecureConfigDirError& e) {
            // Kept for get_secure_dir_error. As initialized_ stays false, a later call of
            // initialize tries again.
            secure_dir_error_ = e.what();
            KLOG_ERROR("SECURITY: refusing to initialize VPN config manager: {}", e.what());
            return;
        }
        // Files that builds keeping them in /tmp left behind: only our own
        // regular files, never another user's file or a link.
        const std::string sweep = sweep_override_ ? *sweep_override_ : std::string("/tmp");
        unlink_matching(sweep, {OVPN_TEMPLATE, AUTH_FILE_TEMPLATE}, true);
    }
    // Leftovers of earlier runs of the service in the folder in use.
    unlink_matching(folder, {AUTH_FILE_TEMPLATE, OVPN_TEMPLATE}, platform::is_windows());
    KLOG_INFO("Ovpn configuration manager cleanup complete initialization started");
    // set_ovpn_content dereferences folder_ after testing only initialized_, so the two must be
    // set together here and cleared together in reset_locked.
    folder_ = folder;
    KLOG_INFO("Ovpn configuration manager initialization complete");
    initialized_ = true;
}

bool VPNCfgMgr::is_ready() const {
    std::lock_guard lock(mutex_);
    return initialized_;
}

std::optional<std::string> VPNCfgMgr::get_secure_dir_error() const {
    std::lock_guard lock(mutex_);
    return secure_dir_error_;
}

std::optional<std::string> VPNCfgMgr::secure_dir() const {
    std::lock_guard lock(mutex_);
    return secure_dir_;
}

std::uint64_t VPNCfgMgr::set_ovpn_content(const std::string& cfg_content,
                                          const std::optional<std::string>& credential_content) {
    std::lock_guard lock(mutex_);
    if (!initialized_) {
        KLOG_ERROR("Attempted to set cfg file without initializing");
        return 0;
    }
    // An earlier connection that never got an OpenVPN has no more use.
    if (current_ && !connections_.at(*current_).pid) {
        remove_locked(*current_, "unused");
    }
    // A connection with a pid stays in connections_ and merely stops being current. If connection
    // 1 runs as pid 500, the new one becomes 2, and release_process(500) later removes the files
    // of 1 only.
    current_.reset();
    Connection conn;
    conn.ovpn_file = create_unique_file(*folder_, OVPN_TEMPLATE, cfg_content);
    if (credential_content) {
        try {
            conn.auth_file = create_unique_file(*folder_, AUTH_FILE_TEMPLATE, *credential_content);
        } catch (...) {
            // Never leave half of a connection's secrets on disk.
            empty_and_remove(conn.ovpn_file);
            throw;
        }
    }
    // The number is taken only once the files exist. Counting starts at 1, so 0 remains free to
    // mean "not initialized".
    const std::uint64_t id = next_id_++;
    connections_.emplace(id, std::move(conn));
    current_ = id;
    return id;
}

std::pair<std::optional<std::string>, std::optional<std::string>>
VPNCfgMgr::get_ovpn_cfg_file_names() const {
    std::lock_guard lock(mutex_);
    if (!initialized_) {
        KLOG_ERROR("Attempted to get cfg file without initializing");
        return {std::nullopt, std::nullopt};
    }
    if (!current_) {
        return {std::nullopt, std::nullopt};
    }
    const Connection& conn = connections_.at(*current_);
    return {conn.ovpn_file, conn.auth_file};
}

// Erases the entry even when a file could not be removed; such a file is left to the prefix sweep
// of a later initialize. Does nothing for an unknown id.
void VPNCfgMgr::remove_locked(std::uint64_t id, const char* why) {
    const auto it = connections_.find(id);
    if (it == connections_.end()) {
        return;
    }
    std::vector<std::string> files{it->second.ovpn_file};
    if (it->second.auth_file) {
        files.push_back(*it->second.auth_file);
    }
    for (const auto& file : files) {
        const int err = empty_and_remove(file);
        if (err != 0 && err != ENOENT) {
            KLOG_WARNING("{}: {}: {}", why, file, errno_text(err));
        }
    }
    connections_.erase(it);
    if (current_ == id) {
        current_.reset();
    }
}

void VPNCfgMgr::cleanup_current_files() {
    std::lock_guard lock(mutex_);
    if (!initialized_ || !current_) {
        return;
    }
    if (connections_.at(*current_).pid) {
        // Its OpenVPN runs and may read the files again; its end removes them.
        return;
    }
    remove_locked(*current_, "cleanup_current_files");
    KLOG_INFO("Cleared ovpn config/credential files after disconnect");
}

void VPNCfgMgr::attach_process(std::int64_t pid, std::optional<std::uint64_t> connection) {
    std::lock_guard lock(mutex_);
    // Without an explicit number the pid goes to whichever connection is current at this moment.
    const std::optional<std::uint64_t> id = connection ? connection : current_;
    if (!id) {
        return;
    }
    const auto it = connections_.find(*id);
    // The first pid recorded stays; a second attach to the same connection is ignored.
    if (it != connections_.end() && !it->second.pid) {
        it->second.pid = pid;
    }
}

bool VPNCfgMgr::release_process(std::int64_t pid) {
    std::lock_guard lock(mutex_);
    for (const auto& [id, conn] : connections_) {
        // An empty pid never equals a number, so a connection without an OpenVPN is not matched.
        if (conn.pid == pid) {
            // This erases the element the loop stands on, so the loop must not go on afterwards.
            // The id is passed by value and thus outlives the map entry it comes from.
            remove_locked(id, "cleanup_current_files");
            KLOG_INFO("Cleared ovpn config/credential files after disconnect");
            return true;
        }
    }
    return false;
}

void VPNCfgMgr::destroy() {
    std::lock_guard lock(mutex_);
    if (!initialized_) {
        return;
    }
    // Ends even if removals fail, since remove_locked erases the entry each time. Connections that
    // still have a pid are included.
    while (!connections_.empty()) {
        remove_locked(connections_.begin()->first, "destroy");
    }
    // The next connection, if any, starts over.
    reset_locked();
    KLOG_INFO("Cleaned up ovpn cfg");
}

// Leaves next_id_ alone, so a number handed out earlier cannot match a connection made after a
// restart.
void VPNCfgMgr::reset_locked() {
    initialized_ = false;
    connections_.clear();
    current_.reset();
    folder_.reset();
}

void VPNCfgMgr::set_dir_override_for_tests(std::optional<std::string> dir,
                                           std::optional<std::string> sweep_dir) {
    std::lock_guard lock(mutex_);
    dir_override_ = std::move(dir);
    sweep_override_ = std::move(sweep_dir);
    // Drops the connection entries without removing their files, unlike destroy.
    reset_locked();
    secure_dir_.reset();
    secure_dir_error_.reset();
}

}  // namespace ksv
