#include "exec/file_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>

#include "exec/command_exec.h"
#include "exec/shell_words.h"
#include "log/log.h"
#include "platform/platform.h"
#include "settings/classes.h"
#include "settings/file_utils.h"

namespace fs = std::filesystem;

namespace ksv {

namespace {

// Windows: start the editor in a new console.
constexpr std::int64_t CREATE_NEW_CONSOLE = 0x00000010;

void sleep_seconds(double delay) {
    if (delay > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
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

void delete_server_cert_files(BaseCommandExec* cmd_exec, double delay, bool threaded) {
    sleep_seconds(delay);
    KLOG_DEBUG("Deleting cert files");
    const AppRole& role = AppRole::instance();
    delete_file(role.CRT_FILE_NAME(), cmd_exec, threaded);
    delete_file(role.KEY_FILE_NAME(), cmd_exec, threaded);
}

void delete_back_server_cert_files(BaseCommandExec* cmd_exec, double delay) {
    sleep_seconds(delay);
    KLOG_DEBUG("Deleting cert files");
    for (const char* name : {BACK_CRT_FILE_NAME, BACK_KEY_FILE_NAME, CL_AUTH_CA_FILE_NAME}) {
        delete_file(back_server_file(name), cmd_exec);
    }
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
