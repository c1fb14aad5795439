/*
 * Locates the installation settings, parses their key=value lines into an InstallConfig, and reads
 * the PEM files those settings point to. A load picks the path (override, then environment, then
 * built-in default), reads the whole file under a size cap and parses it against the file's own
 * folder. Nothing is cached, so each load sees the file as it is then, and an override affects
 * only loads that start after it is set. Loading and PEM reading throw on failure, while the
 * single-setting helpers at the end catch the error, log it and return a fallback.
 */
#include "settings/install_config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "log/log.h"

namespace fs = std::filesystem;

namespace ksv {

namespace {

// Checked after each block is appended, so a file of exactly this size still passes.
constexpr std::size_t MAX_INSTALL_FILE_BYTES = 1024 * 1024;

std::mutex g_override_mutex;
// An engaged but empty string still counts as an override; only nullopt lets the environment and
// the default through.
std::optional<std::string> g_override;

// Stripping "\r" lets files with CRLF line ends parse the same. Text of blanks alone gives "".
std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// With base "/etc/app", "certs/../ca.pem" becomes "/etc/app/ca.pem". An empty value stays empty
// instead of turning into the folder, which read_pem_file relies on to report an unset path.
std::string resolve(const std::string& value, const std::string& base_dir) {
    if (value.empty() || fs::path(value).is_absolute() || base_dir.empty()) {
        return value;
    }
    return (fs::path(base_dir) / value).lexically_normal().string();
}

// Reads a whole small file; throws std::runtime_error naming what failed.
std::string read_small_file(const std::string& path, const std::string& what) {
    std::error_code ec;
    // Follows links, so a link to a regular file is accepted; folders and pipes are refused before
    // the open, which could block on a pipe.
    const auto status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status)) {
        throw std::runtime_error(what + " is not a readable file: " + path);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error(what + " cannot be opened: " + path);
    }
    std::string data;
    char buf[8192];
    // The last short read fails but still delivers bytes, hence the gcount test: 10000 bytes
    // arrive as 8192, then 1808, then 0, which ends the loop.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        data.append(buf, static_cast<std::size_t>(in.gcount()));
        if (data.size() > MAX_INSTALL_FILE_BYTES) {
            throw std::runtime_error(what + " is too large: " + path);
        }
    }
    if (in.bad()) {
        throw std::runtime_error(what + " cannot be read: " + path);
    }
    return data;
}

}  // namespace

std::string install_config_path() {
    {
        std::lock_guard lock(g_override_mutex);
        if (g_override) {
            return *g_override;
        }
    }
    if (const char* env = std::getenv(INSTALL_CONF_ENV); env != nullptr && *env != '\0') {
        return env;
    }
    return DEFAULT_INSTALL_CONF;
}

void set_install_config_override(std::optional<std::string> path) {
    std::lock_guard lock(g_override_mutex);
    g_override = std::move(path);
}

// Unknown keys are ignored and the last of duplicate keys wins. An empty value clears a path,
// keeps the current alias host or group, and is an error for remember_passwords.
InstallConfig parse_install_config(const std::string& text, const std::string& base_dir) {
    InstallConfig cfg;
    const std::map<std::string, std::string*> paths = {
        {"install_dir", &cfg.install_dir},
        {"service_log_dir", &cfg.service_log_dir},
        {"legacy_cert", &cfg.legacy.cert},
        {"legacy_key", &cfg.legacy.key},
        {"legacy_ca", &cfg.legacy.ca},
        {"service_cert", &cfg.service.cert},
        {"service_key", &cfg.service.key},
        {"service_ca", &cfg.service.ca},
        {"client_auth_cert", &cfg.client_auth.cert},
        {"client_auth_key", &cfg.client_auth.key},
        {"client_auth_ca", &cfg.client_auth.ca},
    };
    std::istringstream in(text);
    std::string line;
    int line_no = 0;
    while (std::getline(in, line)) {
        ++line_no;
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#') {
            continue;
        }
        // Splits at the first '=', so "legacy_key = a=b.pem" gives the value "a=b.pem". A '#'
        // after the start of a line belongs to the value.
        const auto eq = t.find('=');
        if (eq == std::string::npos) {
            throw std::runtime_error("installation settings line " + std::to_string(line_no) +
                                     " has no '='");
        }
        const std::string key = trim(t.substr(0, eq));
        const std::string value = trim(t.substr(eq + 1));
        if (key == "loopback_alias_host") {
            if (!value.empty()) {
                cfg.loopback_alias_host = value;
            }
        } else if (key == "remember_passwords") {
            if (value == "no" || value == "false" || value == "0") {
                cfg.remember_passwords = false;
            } else if (value == "yes" || value == "true" || value == "1") {
                cfg.remember_passwords = true;
            } else {
                throw std::runtime_error("installation settings line " + std::to_string(line_no) +
                                         ": remember_passwords takes yes or no");
            }
        } else if (key == "client_group") {
            if (!value.empty()) {
                cfg.client_group = value;
            }
        } else if (auto it = paths.find(key); it != paths.end()) {
            *it->second = resolve(value, base_dir);
        }
    }
    return cfg;
}

InstallConfig load_install_config() {
    const std::string path = install_config_path();
    const std::string text = read_small_file(path, "installation settings");
    InstallConfig cfg = parse_install_config(text, fs::path(path).parent_path().string());
    cfg.source = path;
    return cfg;
}

bool password_storage_allowed() {
    const std::string path = install_config_path();
    std::error_code ec;
    // The link itself is examined, so a dangling link counts as present and goes on to the load,
    // which fails and gives false.
    if (!fs::exists(fs::symlink_status(path, ec))) {
        return true;
    }
    try {
        return load_install_config().remember_passwords;
    } catch (const std::exception& e) {
        KLOG_WARNING("Installation settings unavailable ({}); passwords are not remembered",
                     e.what());
        return false;
    }
}

std::string loopback_alias_host() {
    try {
        return load_install_config().loopback_alias_host;
    } catch (const std::exception& e) {
        KLOG_WARNING("Installation settings unavailable ({}); alias host {}", e.what(),
                     DEFAULT_LOOPBACK_ALIAS_HOST);
        return DEFAULT_LOOPBACK_ALIAS_HOST;
    }
}

std::string apply_install_log_folder() {
    std::string folder;
    try {
        folder = load_install_config().service_log_dir;
    } catch (const std::exception& e) {
        KLOG_WARNING("Installation settings unavailable ({}); the service's log folder is {}",
                     e.what(), get_log_folder("server"));
        return "";
    }
    // Without a configured folder, an override set earlier stays in place. Absolute values pass
    // through resolve unchanged, so they are normalised here.
    if (!folder.empty()) {
        set_service_log_folder_override(fs::path(folder).lexically_normal().string());
    }
    return folder;
}

std::string read_pem_file(const std::string& path, const char* setting_name) {
    if (path.empty()) {
        throw std::runtime_error(std::string("installation setting ") + setting_name +
                                 " is not set in " + install_config_path());
    }
    std::string text = read_small_file(path, std::string("installed file ") + setting_name);
    // Callers join several PEM texts; without the final newline one END line would run into the
    // next BEGIN line.
    if (!text.empty() && text.back() != '\n') {
        text.push_back('\n');
    }
    return text;
}

}  // namespace ksv
