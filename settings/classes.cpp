#include "settings/classes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "log/log.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace ksv {

namespace {

// XDG_RUNTIME_DIR when it is an absolute path to a real folder of this user
// that no one else may enter.
std::optional<std::string> private_runtime_dir() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg == nullptr || xdg[0] != '/') {
        return std::nullopt;
    }
    struct stat st {};
    // The mask 077 covers all group and other permission bits: mode 0750 leaves 050 and is
    // refused, while 0700 leaves 0 and passes.
    if (::lstat(xdg, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
        return std::nullopt;
    }
    std::string dir(xdg);
    // Callers append "/kestrova/", so "/run/user/1000/" is cut to "/run/user/1000" to avoid a
    // double slash. The size test keeps a bare "/" from becoming empty.
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    return dir;
}

// Never destroyed, like the rest of the folder state.
std::mutex& work_folder_mutex() {
    static auto* const m = new std::mutex;
    return *m;
}
// Hands out a reference to shared state, so work_folder_mutex() must be held for as long as the
// reference is used.
std::optional<std::string>& work_folder_override() {
    static auto* const folder = new std::optional<std::string>;
    return *folder;
}

bool is_own_private_folder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

// Guards the string behind made_folder(), which is returned by reference just like the override.
std::mutex& made_folder_mutex() {
    static auto* const m = new std::mutex;
    return *m;
}
// Never destroyed: threads that outlive main may still ask for the folder.
std::string& made_folder() {
    static auto* const folder = new std::string;
    return *folder;
}

// The folder of this process under the system's temporary folder: made by
// mkdtemp, so its name cannot be known, let alone taken, before it exists.
// It is made again when it has vanished or is no longer this user's alone.
std::string process_private_folder() {
    // Held across both the check and mkdtemp, so two threads asking for the first time end up with
    // one folder between them.
    std::lock_guard lock(made_folder_mutex());
    std::string& made = made_folder();
    if (!made.empty() && is_own_private_folder(made)) {
        return made;
    }
    const char* tmpdir = std::getenv("TMPDIR");
    // A relative TMPDIR is ignored, because the result would then depend on the current directory.
    std::string base = (tmpdir != nullptr && tmpdir[0] == '/') ? tmpdir : "/tmp";
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    // mkdtemp overwrites the six X characters in place, which is why path is a modifiable string
    // and holds the real name afterwards.
    std::string path = base + "/kestrova-" + std::to_string(::geteuid()) + "-XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot create a private folder in " + base);
    }
    // Stored only after mkdtemp succeeded; a failed attempt throws above and the next call tries
    // again.
    made = path;
    return made;
}

}  // namespace

void set_service_work_folder_override(std::optional<std::string> folder) {
    std::lock_guard lock(work_folder_mutex());
    work_folder_override() = std::move(folder);
}

// Checks in the order link, type, owner and reports the first that fails. The mode is not looked
// at, since ensure_private_folder tightens it on a folder the user owns.
std::optional<std::string> private_folder_problem(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    if (S_ISLNK(st.st_mode)) {
        return "a symbolic link";
    }
    if (!S_ISDIR(st.st_mode)) {
        return "not a folder";
    }
    if (st.st_uid != ::geteuid()) {
        return "owned by user " + std::to_string(st.st_uid);
    }
    return std::nullopt;
}

// Empty until process_private_folder has run once. The name is returned as remembered, without
// checking that the folder is still there.
std::optional<std::string> made_private_folder() {
    std::lock_guard lock(made_folder_mutex());
    const std::string& made = made_folder();
    return made.empty() ? std::nullopt : std::optional<std::string>(made);
}

bool role_uses_private_folder(const std::string& role) {
    return role == "ui" && (platform::is_linux() || platform::is_other_unix());
}

void ensure_private_folder(const std::string& path) {
    // An existing entry is no error here; what it really is gets settled on the descriptor opened
    // next.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot create the private folder " + path);
    }
    // Opening first and then using fstat and fchmod on the descriptor ties the checks and the mode
    // change to one and the same folder, even if the path is renamed meanwhile. O_NOFOLLOW refuses
    // a link as the last path component.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Copied at once, as building the message strings may change errno.
        const int err = errno;
        if (err == ELOOP || err == ENOTDIR) {
            throw std::runtime_error("refusing the private folder " + path +
                                     ": a symbolic link or not a folder");
        }
        throw std::system_error(err, std::generic_category(),
                                "cannot open the private folder " + path);
    }
    struct stat st {};
    // Refusals are collected rather than thrown on the spot, so the single close below runs on
    // every outcome.
    std::string refusal;
    if (::fstat(fd, &st) != 0) {
        refusal = "cannot be examined";
    } else if (!S_ISDIR(st.st_mode)) {
        refusal = "not a folder";
    } else if (st.st_uid != ::geteuid()) {
        // fchmod is reached only after the owner check passed. Mode 0755 leaves 055 under the mask
        // and is set to 0700; a folder already at 0700 is not touched.
        refusal = "owned by user " + std::to_string(st.st_uid);
    } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        refusal = "its mode cannot be made private";
    }
    ::close(fd);
    if (!refusal.empty()) {
        throw std::runtime_error("refusing the private folder " + path + ": " + refusal);
    }
}

std::optional<std::string> get_tmp_folder(const std::string& role) {
    if (platform::is_windows()) {
        const char* temp = std::getenv("TEMP");
        if (temp == nullptr) {
            return std::nullopt;
        }
        return std::string(temp) + "\\";
    }
    if (platform::is_macos() && role == "ui") {
        const char* home = std::getenv("HOME");
        if (home == nullptr) {
            return std::nullopt;
        }
        return std::string(home) + "/Library/Kestrova/";
    }
    if (role_uses_private_folder(role)) {
        if (auto runtime = private_runtime_dir()) {
            return *runtime + "/kestrova/";
        }
        return process_private_folder() + "/";
    }
    if (role == "server") {
        std::lock_guard lock(work_folder_mutex());
        if (work_folder_override()) {
            return *work_folder_override() + "/";
        }
        return std::string(platform::is_linux() ? SERVICE_WORK_FOLDER_LINUX
                                                : SERVICE_WORK_FOLDER_BSD_MAC) +
               "/";
    }
    // Reached on Unix by roles that matched none of the branches above.
    return std::string("/tmp/");
}

AppRole::AppRole() {
    std::lock_guard lock(mutex_);
    recompute_locked();
}

// The caller holds mutex_. folder_ is assigned before the folder is created or checked, so a throw
// can leave the new path behind; set_role relies on its saved copies to undo that.
void AppRole::recompute_locked() {
    auto folder = get_tmp_folder(role_);
    if (!folder) {
        throw std::runtime_error("no temporary folder for role " + role_);
    }
    folder_ = *folder;
    if (platform::is_macos() && role_ == "ui") {
        std::error_code ec;
        // folder_ ends in a separator, so parent_path merely strips it: "/a/b/" becomes "/a/b",
        // not "/a".
        const fs::path dir = fs::path(folder_).parent_path();
        if (!fs::exists(dir, ec)) {
            fs::create_directory(dir);
        }
    }
    if (role_uses_private_folder(role_)) {
        ensure_private_folder(fs::path(folder_).parent_path().string());
    }
}

std::string AppRole::role() const {
    std::lock_guard lock(mutex_);
    return role_;
}

void AppRole::set_role(const std::string& role) {
    KLOG_INFO("Set the new role = {}", role);
    std::lock_guard lock(mutex_);
    const std::string previous_role = role_;
    const std::string previous_folder = folder_;
    role_ = role;
    try {
        recompute_locked();
    } catch (...) {
        // A refused folder leaves the role as it was.
        role_ = previous_role;
        folder_ = previous_folder;
        throw;
    }
}

std::string AppRole::tmp_folder() const {
    std::lock_guard lock(mutex_);
    return folder_;
}
// This getter and the two below lock through tmp_folder(), so they must not be called with mutex_
// held: it is not recursive.
std::string AppRole::CRT_FILE_NAME() const {
    return tmp_folder() + "ksvserver.crt";
}
std::string AppRole::KEY_FILE_NAME() const {
    return tmp_folder() + "ksvserver.key";
}
std::string AppRole::BACK_CA_FILE_NAME() const {
    return tmp_folder() + "ksvbgca.crt";
}

}  // namespace ksv
