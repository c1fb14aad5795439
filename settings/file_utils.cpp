#include "settings/file_utils.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "log/log.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "settings/install_config.h"

namespace fs = std::filesystem;

namespace ksv {

namespace {

void write_all(int fd, const std::string& content, const std::string& path) {
    if (!::ksv::write_all(fd, content)) {
        throw std::system_error(errno, std::generic_category(), "cannot write " + path);
    }
}

// Closes and (unless released) removes a file made with mkstemp.
struct TempFileGuard {
    int fd = -1;
    std::string path;
    bool keep = false;
    ~TempFileGuard() {
        if (fd >= 0) {
            ::close(fd);
        }
        if (!keep && !path.empty()) {
            ::unlink(path.c_str());
        }
    }
    void close_checked() {
        const int f = fd;
        fd = -1;
        if (::close(f) != 0) {
            throw std::system_error(errno, std::generic_category(), "cannot close " + path);
        }
    }
};

// The role's folder must be private again before files are written into it
// (a cleaner may have removed it since the role was set).
void prepare_role_folder() {
    AppRole& role = AppRole::instance();
    // The service's own folder is made on first use (root only, 0700); the
    // client's private folder is checked again.
    const bool service_folder = role.role() == "server" && !platform::is_windows();
    if (!role_uses_private_folder(role.role()) && !service_folder) {
        return;
    }
    try {
        ensure_private_folder(fs::path(role.tmp_folder()).parent_path().string());
    } catch (const std::exception& e) {
        if (service_folder) {
            throw;  // the service's fixed folder is refused, never replaced
        }
        // Taken by someone else after a cleaner removed it: the role's files
        // move to a new folder (setting the role again makes one).
        KLOG_WARNING("The private folder cannot be used ({}); choosing it again", e.what());
        role.set_role(role.role());
    }
}

}  // namespace

std::string system_temp_folder() {
    for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
        if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
            return v;
        }
    }
    return "/tmp";
}

void write_file_replacing(const std::string& path, const std::string& content, unsigned mode) {
    const fs::path target(path);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    TempFileGuard tmp;
    tmp.path = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    tmp.fd = ::mkstemp(tmp.path.data());
    if (tmp.fd < 0) {
        const int err = errno;
        tmp.path.clear();
        throw std::system_error(err, std::generic_category(),
                                "cannot create a file beside " + path);
    }
    if (::fchmod(tmp.fd, static_cast<mode_t>(mode)) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot set the mode of " + path);
    }
    write_all(tmp.fd, content, path);
    tmp.close_checked();
    // rename() replaces whatever name stands at path (a link included) and
    // never writes through it; readers see the old or the new file whole.
    if (::rename(tmp.path.c_str(), path.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot replace " + path);
    }
    tmp.path.clear();
}

void create_server_cert_files() {
    const InstallConfig cfg = load_install_config();
    std::string cert_content = read_pem_file(cfg.legacy.cert, "legacy_cert");
    cert_content += read_pem_file(cfg.legacy.ca, "legacy_ca");
    const std::string key_content = read_pem_file(cfg.legacy.key, "legacy_key");
    prepare_role_folder();
    const AppRole& role = AppRole::instance();
    write_file_replacing(role.CRT_FILE_NAME(), cert_content, 0644);
    write_file_replacing(role.KEY_FILE_NAME(), key_content, 0600);
}

std::string back_server_file(const char* name) {
    const AppRole& role = AppRole::instance();
    return role.role() == "server" ? role.tmp_folder() + name : std::string(name);
}

void create_back_server_cert_files() {
    const InstallConfig cfg = load_install_config();
    if (AppRole::instance().role() == "server") {
        prepare_role_folder();
    }
    std::string cert_content = read_pem_file(cfg.service.cert, "service_cert");
    cert_content += read_pem_file(cfg.service.ca, "service_ca");
    const std::string key_content = read_pem_file(cfg.service.key, "service_key");
    const std::string client_ca = read_pem_file(cfg.client_auth.ca, "client_auth_ca");
    write_file_replacing(back_server_file(BACK_CRT_FILE_NAME), cert_content, 0644);
    write_file_replacing(back_server_file(BACK_KEY_FILE_NAME), key_content, 0600);
    write_file_replacing(back_server_file(CL_AUTH_CA_FILE_NAME), client_ca, 0644);
    KLOG_DEBUG("Writing cert done");
}

std::string create_client_auth_files(bool write_ca) {
    const InstallConfig cfg = load_install_config();
    if (write_ca) {
        const std::string back_ca = read_pem_file(cfg.service.ca, "service_ca");
        prepare_role_folder();
        write_file_replacing(AppRole::instance().BACK_CA_FILE_NAME(), back_ca, 0644);
    }
    std::string content = read_pem_file(cfg.client_auth.key, "client_auth_key");
    content += read_pem_file(cfg.client_auth.cert, "client_auth_cert");
    content += read_pem_file(cfg.client_auth.ca, "client_auth_ca");

    TempFileGuard file;
    file.path =
        (fs::path(system_temp_folder()) / (std::string(TEMPFILE_TEMPLATE) + "XXXXXX")).string();
    // mkstemp: a new unique name, created exclusively, owner read/write only.
    file.fd = ::mkstemp(file.path.data());
    if (file.fd < 0) {
        const int err = errno;
        const std::string tried = file.path;
        file.path.clear();
        throw std::system_error(err, std::generic_category(), "cannot create " + tried);
    }
    write_all(file.fd, content, file.path);
    file.close_checked();
    file.keep = true;
    return file.path;
}

std::optional<std::string> get_all_tempfiles_with_pattern(const std::optional<std::string>& example,
                                                          const std::string& tmpl) {
    if (!example || example->empty()) {
        return std::nullopt;
    }
    const auto pos = tmpl.empty() ? std::string::npos : example->find(tmpl);
    const std::string head = pos == std::string::npos ? *example : example->substr(0, pos);
    return head + tmpl + "*";
}

}  // namespace ksv
