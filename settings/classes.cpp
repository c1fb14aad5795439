#include "settings/classes.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "app/log.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace ksv {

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
    return std::string("/tmp/");
}

AppRole::AppRole() {
    std::lock_guard lock(mutex_);
    recompute_locked();
}

void AppRole::recompute_locked() {
    auto folder = get_tmp_folder(role_);
    if (!folder) {
        throw std::runtime_error("no temporary folder for role " + role_);
    }
    folder_ = *folder;
    if (platform::is_macos() && role_ == "ui") {
        std::error_code ec;
        const fs::path dir = fs::path(folder_).parent_path();
        if (!fs::exists(dir, ec)) {
            fs::create_directory(dir);
        }
    }
}

std::string AppRole::role() const {
    std::lock_guard lock(mutex_);
    return role_;
}

void AppRole::set_role(const std::string& role) {
    KLOG_INFO("Set the new role = {}", role);
    std::lock_guard lock(mutex_);
    role_ = role;
    recompute_locked();
}

std::string AppRole::tmp_folder() const {
    std::lock_guard lock(mutex_);
    return folder_;
}
std::string AppRole::CRT_FILE_NAME() const { return tmp_folder() + "ksvserver.crt"; }
std::string AppRole::KEY_FILE_NAME() const { return tmp_folder() + "ksvserver.key"; }
std::string AppRole::BACK_CA_FILE_NAME() const { return tmp_folder() + "ksvbgca.crt"; }

}  // namespace ksv
