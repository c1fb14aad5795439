#include "service/vpn_cfg_mgr.h"

#include "app/log.h"
#include "platform/platform.h"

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
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

std::string random_suffix() {
    static constexpr std::string_view chars = "abcdefghijklmnopqrstuvwxyz0123456789_";
    thread_local std::mt19937_64 gen{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, chars.size() - 1);
    std::string out;
    for (int i = 0; i < NAME_SUFFIX_LEN; ++i) {
        out.push_back(chars[pick(gen)]);
    }
    return out;
}

// Creates a new empty file "<folder>/<prefix><8 random characters>" with mode
// 0600 from the start; never reuses or follows an existing path.
std::string create_unique_file(const std::string& folder, const std::string& prefix) {
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
        const std::string path = (fs::path(folder) / (prefix + random_suffix())).string();
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE);
        if (fd >= 0) {
            Fd guard(fd);
            if (::fchmod(fd, FILE_MODE) != 0) {
                KLOG_WARNING("Failed to chmod 0600 on tempfile: {}", errno_text(errno));
            }
            return path;
        }
        if (errno != EEXIST) {
            throw std::system_error(errno, std::system_category(), "Cannot create " + path);
        }
    }
    throw std::system_error(EEXIST, std::system_category(), "No free file name in " + folder);
}

// Unlinks every entry of folder whose name starts with prefix. Links are
// removed themselves, never followed.
void unlink_matching(const std::string& folder, const std::string& prefix) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name.substr(0, prefix.size()) == prefix) {
            names.emplace_back(name);
        }
    }
    ::closedir(dir);
    for (const auto& name : names) {
        const std::string path = (fs::path(folder) / name).string();
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            KLOG_WARNING("Failed to unlink {}: {}", path, errno_text(errno));
        }
    }
}

// Replaces the content of path (created 0600 when missing, never through a link).
void write_whole_file(const std::string& path, const std::string& content) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, FILE_MODE);
    if (fd < 0) {
        throw std::system_error(errno, std::system_category(), "Cannot open " + path);
    }
    Fd guard(fd);
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::system_category(), "Cannot write " + path);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, FILE_MODE) != 0) {
        KLOG_WARNING("Failed to chmod 0600 on {}: {}", path, errno_text(errno));
    }
}

// Truncates path to length 0 in place and sets 0600; returns 0 or errno.
int truncate_in_place(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    Fd guard(fd);
    if (::ftruncate(fd, 0) != 0) {
        return errno;
    }
    if (::fchmod(fd, FILE_MODE) != 0) {
        return errno;
    }
    return 0;
}

}  // namespace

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
    if (st.st_uid != 0) {
        throw SecureConfigDirError(fmt::format("Secure config dir {} is not root-owned (uid={})",
                                               dir, static_cast<unsigned long>(st.st_uid)));
    }
    // A directory that others could write to may already hold planted files,
    // so it is refused as found rather than tightened and trusted.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw SecureConfigDirError(
            fmt::format("Secure config dir {} is group/other-writable (mode={:o})", dir,
                        static_cast<unsigned>(st.st_mode & 07777)));
    }
    if (::fchmod(fd, DIR_MODE) != 0) {
        throw SecureConfigDirError(
            fmt::format("Cannot create/chmod secure config dir {}: {}", dir, errno_text(errno)));
    }
    return dir;
}

void VPNCfgMgr::initialize() {
    std::lock_guard lock(mutex_);
    if (initialized_) {
        return;
    }
    std::string folder;
    if (platform::is_windows()) {
        secure_dir_.reset();
        folder = dir_override_ ? *dir_override_ : fs::temp_directory_path().string();
    } else {
        try {
            folder = establish_dir_locked();
            secure_dir_ = folder;
        } catch (const SecureConfigDirError& e) {
            secure_dir_error_ = e.what();
            KLOG_ERROR("SECURITY: refusing to initialize VPN config manager: {}", e.what());
            return;
        }
        // Files that builds keeping them in /tmp left behind.
        const std::string sweep = sweep_override_ ? *sweep_override_ : std::string("/tmp");
        unlink_matching(sweep, OVPN_TEMPLATE);
        unlink_matching(sweep, AUTH_FILE_TEMPLATE);
    }
    // Leftovers of earlier runs of the service in the folder in use.
    unlink_matching(folder, AUTH_FILE_TEMPLATE);
    unlink_matching(folder, OVPN_TEMPLATE);
    KLOG_INFO("Ovpn configuration manager cleanup complete initialization started");

    std::string ovpn = create_unique_file(folder, OVPN_TEMPLATE);
    std::string auth;
    try {
        auth = create_unique_file(folder, AUTH_FILE_TEMPLATE);
    } catch (...) {
        ::unlink(ovpn.c_str());
        throw;
    }
    ovpn_file_ = std::move(ovpn);
    auth_file_ = std::move(auth);
    has_credentials_ = true;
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

void VPNCfgMgr::set_ovpn_content(const std::string& cfg_content,
                                 const std::optional<std::string>& credential_content) {
    std::lock_guard lock(mutex_);
    if (!initialized_) {
        KLOG_ERROR("Attempted to set cfg file without initializing");
        return;
    }
    try {
        write_whole_file(*ovpn_file_, cfg_content);
        if (credential_content) {
            write_whole_file(*auth_file_, *credential_content);
        }
    } catch (...) {
        // Never leave half of a connection's secrets on disk.
        truncate_in_place(*ovpn_file_);
        truncate_in_place(*auth_file_);
        throw;
    }
    has_credentials_ = credential_content.has_value();
}

std::pair<std::optional<std::string>, std::optional<std::string>>
VPNCfgMgr::get_ovpn_cfg_file_names() const {
    std::lock_guard lock(mutex_);
    if (!initialized_) {
        KLOG_ERROR("Attempted to get cfg file without initializing");
        return {std::nullopt, std::nullopt};
    }
    if (!has_credentials_) {
        return {ovpn_file_, std::nullopt};
    }
    return {ovpn_file_, auth_file_};
}

void VPNCfgMgr::cleanup_current_files() {
    std::lock_guard lock(mutex_);
    if (!initialized_) {
        return;
    }
    for (const auto* name : {&ovpn_file_, &auth_file_}) {
        if (!*name) {
            continue;
        }
        const int err = truncate_in_place(**name);
        if (err != 0 && err != ENOENT) {
            KLOG_WARNING("cleanup_current_files: {}: {}", **name, errno_text(err));
        }
    }
    has_credentials_ = true;
    KLOG_INFO("Cleared ovpn config/credential files after disconnect");
}

void VPNCfgMgr::destroy() {
    std::lock_guard lock(mutex_);
    if (!initialized_) {
        return;
    }
    for (const auto* name : {&ovpn_file_, &auth_file_}) {
        if (*name && ::unlink((*name)->c_str()) != 0 && errno != ENOENT) {
            KLOG_WARNING("destroy: {}: {}", **name, errno_text(errno));
        }
    }
    // The next connection, if any, starts over with new files.
    reset_locked();
    KLOG_INFO("Cleaned up ovpn cfg");
}

void VPNCfgMgr::reset_locked() {
    initialized_ = false;
    ovpn_file_.reset();
    auth_file_.reset();
    has_credentials_ = true;
}

void VPNCfgMgr::set_dir_override_for_tests(std::optional<std::string> dir,
                                           std::optional<std::string> sweep_dir) {
    std::lock_guard lock(mutex_);
    dir_override_ = std::move(dir);
    sweep_override_ = std::move(sweep_dir);
    reset_locked();
    secure_dir_.reset();
    secure_dir_error_.reset();
}

}  // namespace ksv
