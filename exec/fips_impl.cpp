#include "exec/fips_impl.h"

#include "exec/host_system.h"
#include "log/log.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace ksv {

namespace {

enum class Layout { mac, lin, win, other_posix };

// Told apart by the lower-cased system name; every system that is neither
// macOS, Linux nor Windows is a POSIX system and gets forward slashes.
Layout layout() {
    std::string name = platform::system_name();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name.find("darwin") != std::string::npos) {
        return Layout::mac;
    }
    if (name.find("linux") != std::string::npos) {
        return Layout::lin;
    }
    return platform::is_windows() ? Layout::win : Layout::other_posix;
}

std::mutex& bin_dir_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

std::optional<std::string>& bin_dir_override() {
    static std::optional<std::string> dir;
    return dir;
}

std::string linux_bin_dir() {
    std::lock_guard lock(bin_dir_mutex());
    return bin_dir_override().value_or(LINUX_BIN_DIR);
}

// A missing file and a file that cannot be tested are both "not there".
bool file_present(const std::string& path) {
    try {
        return host_system()->is_file(path);
    } catch (const std::exception& e) {
        KLOG_WARNING("FIPS: cannot test {}: {}", path, e.what());
        return false;
    }
}

std::string resolve_res_path(const std::optional<std::string>& res_path) {
    if (res_path) {
        return *res_path;
    }
    // Linux takes fixed locations and needs no resource path.
    return layout() == Layout::lin ? std::string() : fips_detail::default_res_path();
}

bool is_word(unsigned char c) {
    // Bytes of multi-byte characters count as word characters, so "active"
    // followed by a letter of another script is not the word "active".
    return std::isalnum(c) != 0 || c == '_' || c >= 0x80;
}

bool is_name_char(unsigned char c) {
    return std::isalnum(c) != 0 || c == '_' || c == '-';
}

bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool starts_with_at(std::string_view text, std::size_t at, std::string_view prefix) {
    return text.size() >= at && text.substr(at).substr(0, prefix.size()) == prefix;
}

// From a line break at `at`: further "    name:..." lines, then the line
// "    status:" + white space + the word "active".
bool status_active_from(std::string_view text, std::size_t at) {
    while (at < text.size() && text[at] == '\n') {
        if (starts_with_at(text, at, "\n    status:")) {
            std::size_t p = at + 12;
            while (p < text.size() && is_space(static_cast<unsigned char>(text[p]))) {
                ++p;
            }
            if (starts_with_at(text, p, "active") &&
                (p + 6 == text.size() || !is_word(static_cast<unsigned char>(text[p + 6])))) {
                return true;
            }
        }
        if (!starts_with_at(text, at, "\n    ")) {
            return false;
        }
        std::size_t p = at + 5;
        const std::size_t name_start = p;
        while (p < text.size() && is_name_char(static_cast<unsigned char>(text[p]))) {
            ++p;
        }
        if (p == name_start || p >= text.size() || text[p] != ':') {
            return false;
        }
        at = text.find('\n', p);
        if (at == std::string_view::npos) {
            return false;
        }
    }
    return false;
}

}  // namespace

#ifdef KSV_ENABLE_FIPS
const bool ENABLE_FIPS = true;
#else
const bool ENABLE_FIPS = false;
#endif

std::string fips_version_suffix() {
    return FIPSImpl::is_fips() ? FIPS_VERSION_SUFFIX : "";
}

bool FIPSImpl::is_fips() {
    return ENABLE_FIPS;
}

std::optional<std::map<std::string, std::string>> FIPSImpl::fips_env_vars(
    const std::optional<std::string>& res_path) {
    if (!is_fips()) {
        return std::nullopt;
    }
    return fips_detail::env_vars(res_path);
}

bool FIPSImpl::check_fips_env_ready(bool log, const std::optional<std::string>& res_path) {
    if (!is_fips()) {
        return false;
    }
    return fips_detail::env_ready(log, res_path);
}

namespace fips_detail {

std::string default_res_path() {
    if (platform::is_windows()) {
        const std::string exe = host_system()->executable_path();
        const auto sep = exe.find_last_of("\\/");
        const std::string folder = sep == std::string::npos ? std::string(".") : exe.substr(0, sep);
        return folder + platform::path_sep();
    }
    if (file_present(DEFAULT_APP_EXE)) {
        return DEFAULT_APP_RES_PATH;
    }
    return std::filesystem::current_path().string() + "/";
}

FipsPaths fips_paths(const std::string& res_path) {
    FipsPaths p;
    std::string module_name;
    switch (layout()) {
        case Layout::mac:
            p.module_dir = res_path + "bin/mac/ossl-modules";
            p.config_dir = res_path + "bin/mac";
            p.config = p.config_dir + "/openssl.cnf";
            p.tool = p.config_dir + "/openssl";
            p.module_file = p.module_dir + "/fips.dylib";
            break;
        case Layout::lin: {
            const std::string bin = linux_bin_dir();
            p.module_dir = bin + "/ossl-modules";
            p.config_dir = bin;
            p.config = bin + "/openssl.cnf";
            p.tool = bin + "/openssl";
            p.module_file = p.module_dir + "/fips.so";
            break;
        }
        case Layout::win:
            p.module_dir = res_path + "bin\\win\\ossl-modules";
            p.config_dir = res_path + "bin\\win";
            p.config = p.config_dir + "\\openssl.cnf";
            p.tool = p.config_dir + "\\openssl.exe";
            p.module_file = p.module_dir + "\\fips.dll";
            break;
        case Layout::other_posix:
            p.module_dir = res_path + "bin/win/ossl-modules";
            p.config_dir = res_path + "bin/win";
            p.config = p.config_dir + "/openssl.cnf";
            p.tool = p.config_dir + "/openssl.exe";
            p.module_file = p.module_dir + "/fips.so";
            break;
    }
    return p;
}

namespace {

std::optional<std::map<std::string, std::string>> env_vars_at(const FipsPaths& p) {
    if (!file_present(p.module_file)) {
        KLOG_ERROR("FIPS: provider module not found at {}", p.module_file);
        return std::nullopt;
    }
    if (!file_present(p.config)) {
        KLOG_ERROR("FIPS: openssl.cnf not found at {}", p.config);
        return std::nullopt;
    }
    KLOG_INFO("FIPS: OPENSSL_CONF={} OPENSSL_MODULES={} OPENSSL_CONF_INCLUDE={}", p.config,
              p.module_dir, p.config_dir);
    std::map<std::string, std::string> env{
        {"OPENSSL_CONF", p.config},
        {"OPENSSL_MODULES", p.module_dir},
        {"OPENSSL_CONF_INCLUDE", p.config_dir},
    };
    if (layout() == Layout::lin) {
        std::string path = linux_bin_dir();
        const char* own = std::getenv("LD_LIBRARY_PATH");
        if (own != nullptr && *own != '\0') {
            path += ":";
            path += own;
        }
        env["LD_LIBRARY_PATH"] = path;
    }
    return env;
}

}  // namespace

std::optional<std::map<std::string, std::string>> env_vars(
    const std::optional<std::string>& res_path) {
    try {
        return env_vars_at(fips_paths(resolve_res_path(res_path)));
    } catch (const std::exception&) {
        KLOG_EXCEPTION("FIPS: cannot form the OpenSSL environment");
        return std::nullopt;
    }
}

bool env_ready(bool log, const std::optional<std::string>& res_path) {
    try {
        const FipsPaths paths = fips_paths(resolve_res_path(res_path));
        const auto env = env_vars_at(paths);
        if (!env) {
            return false;
        }
        if (!file_present(paths.tool)) {
            KLOG_ERROR("FIPS: openssl CLI not found at {}", paths.tool);
            return false;
        }
        const auto result = host_system()->run({paths.tool, "list", "-providers"}, env);
        const bool ready = provider_active(drop_invalid_utf8(result.out));
        if (log) {
            KLOG_INFO("FIPS provider {}", ready ? "ACTIVE" : "NOT active");
        }
        return ready;
    } catch (const std::exception& e) {
        KLOG_EXCEPTION("FIPS provider probe failed: {}", e.what());
        return false;
    }
}

bool provider_active(std::string_view text) {
    for (std::size_t line = 0; line < text.size();) {
        if (starts_with_at(text, line, "  fips")) {
            // "\s*$": white space (line breaks included) up to a line break
            // from which the status lines follow.
            for (std::size_t p = line + 6;
                 p < text.size() && is_space(static_cast<unsigned char>(text[p])); ++p) {
                if (text[p] == '\n' && status_active_from(text, p)) {
                    return true;
                }
            }
        }
        const auto next = text.find('\n', line);
        if (next == std::string_view::npos) {
            break;
        }
        line = next + 1;
    }
    return false;
}

}  // namespace fips_detail

namespace fips_testing {

void set_linux_bin_dir(std::optional<std::string> dir) {
    std::lock_guard lock(bin_dir_mutex());
    bin_dir_override() = std::move(dir);
}

}  // namespace fips_testing

}  // namespace ksv
