#include "settings/file_utils.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "app/log.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "service/command_exec.h"
#include "service/shell_words.h"
#include "settings/install_config.h"

namespace fs = std::filesystem;

namespace ksv {

namespace {

// Windows: start the editor in a new console.
constexpr std::int64_t CREATE_NEW_CONSOLE = 0x00000010;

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

void sleep_seconds(double delay) {
    if (delay > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    }
}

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

std::string describe_names(const std::vector<std::string>& names) {
    if (names.size() == 1) {
        return names.front();
    }
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        text += (i == 0 ? "'" : ", '") + names[i] + "'";
    }
    return text + "]";
}

bool is_local_executor(BaseCommandExec* cmd_exec) {
    return cmd_exec != nullptr && dynamic_cast<LocalExec*>(cmd_exec) != nullptr;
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

void delete_server_cert_files(BaseCommandExec* cmd_exec, double delay, bool threaded) {
    sleep_seconds(delay);
    KLOG_DEBUG("Deleting cert files");
    const AppRole& role = AppRole::instance();
    delete_file(role.CRT_FILE_NAME(), cmd_exec, threaded);
    delete_file(role.KEY_FILE_NAME(), cmd_exec, threaded);
}

void create_back_server_cert_files() {
    const InstallConfig cfg = load_install_config();
    std::string cert_content = read_pem_file(cfg.service.cert, "service_cert");
    cert_content += read_pem_file(cfg.service.ca, "service_ca");
    const std::string key_content = read_pem_file(cfg.service.key, "service_key");
    const std::string client_ca = read_pem_file(cfg.client_auth.ca, "client_auth_ca");
    write_file_replacing(BACK_CRT_FILE_NAME, cert_content, 0644);
    write_file_replacing(BACK_KEY_FILE_NAME, key_content, 0600);
    write_file_replacing(CL_AUTH_CA_FILE_NAME, client_ca, 0644);
    KLOG_DEBUG("Writing cert done");
}

void delete_back_server_cert_files(BaseCommandExec* cmd_exec, double delay) {
    sleep_seconds(delay);
    KLOG_DEBUG("Deleting cert files");
    for (const char* name : {BACK_CRT_FILE_NAME, BACK_KEY_FILE_NAME, CL_AUTH_CA_FILE_NAME}) {
        delete_file(std::string(name), cmd_exec);
    }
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

std::vector<std::string> expand_delete_patterns(const std::vector<std::string>& filenames) {
    std::vector<std::string> out;
    for (const std::string& name : filenames) {
        const fs::path p(name);
        const std::string last = p.filename().string();
        if (last.empty() || last.back() != '*') {
            out.push_back(name);
            continue;
        }
        const std::string prefix = last.substr(0, last.size() - 1);
        const fs::path folder = p.has_parent_path() ? p.parent_path() : fs::path(".");
        std::vector<std::string> matches;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string entry = it->path().filename().string();
            if (entry.compare(0, prefix.size(), prefix) == 0) {
                matches.push_back(p.has_parent_path() ? (folder / entry).string() : entry);
            }
        }
        std::sort(matches.begin(), matches.end());
        out.insert(out.end(), matches.begin(), matches.end());
    }
    return out;
}

std::optional<int> delete_file(const std::vector<std::string>& filenames, BaseCommandExec* cmd_exec,
                               bool threaded) {
    KLOG_DEBUG("Trying to delete file {}", describe_names(filenames));
    if (!is_local_executor(cmd_exec)) {
        // The command service (or the given executor) deletes one name per request.
        BaseCommandExec& exec = cmd_exec != nullptr ? *cmd_exec : CommandExecutor();
        std::optional<int> result;
        for (const std::string& name : filenames) {
            result = exec.perform("delete", nlohmann::json::array({name}), threaded);
        }
        return result;
    }
    const std::vector<std::string> paths = expand_delete_patterns(filenames);
    if (platform::is_windows()) {
        for (const std::string& path : paths) {
            _delete_file(path);
        }
        return std::nullopt;
    }
    if (paths.empty()) {
        return std::nullopt;
    }
    CommandDesc desc;
    std::vector<std::string> argv = {"rm", "-rf"};
    argv.insert(argv.end(), paths.begin(), paths.end());
    desc.cmd = std::move(argv);
    desc.shell = false;
    desc.threaded = threaded;
    return static_cast<LocalExec*>(cmd_exec)->execute(std::move(desc), threaded);
}

std::optional<int> delete_file(const std::string& filename, BaseCommandExec* cmd_exec,
                               bool threaded) {
    return delete_file(std::vector<std::string>{filename}, cmd_exec, threaded);
}

void _delete_file(const std::string& filename) {
    struct stat st {};
    if (::lstat(filename.c_str(), &st) != 0) {
        KLOG_DEBUG("{} no file name is found", filename);
        return;
    }
    if (::unlink(filename.c_str()) == 0) {
        KLOG_DEBUG("deleted {}", filename);
        return;
    }
    const int err = errno;
    if (err == EPERM) {
        KLOG_ERROR("Operation not permitted to delete a file");
    } else if (err == ENOENT) {
        KLOG_ERROR("No such file or directory when deleting a file");
    } else {
        KLOG_ERROR("{}", err);
    }
}

int open_file_gui(const std::string& fname) {
    KLOG_INFO("Trying to open {}", shell_quote(fname));
    CommandDesc desc;
    desc.shell = false;
    desc.threaded = true;
    if (platform::is_windows()) {
        desc.cmd = std::vector<std::string>{"notepad", fname};
        desc.creation_flags = CREATE_NEW_CONSOLE;
    } else if (platform::is_macos()) {
        desc.cmd = std::vector<std::string>{"open", "-a", "TextEdit", fname};
    } else {
        desc.cmd = std::vector<std::string>{"gedit", fname};
    }
    return LocalExecutor().execute(std::move(desc));
}

}  // namespace ksv
