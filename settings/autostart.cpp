#include "settings/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "log/log.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace ksv {

namespace {

// The characters for which an Exec argument must be quoted.
constexpr const char* RESERVED = " \t\n\"'\\><~|&;$*?#()`";

std::string failure(const std::string& what, int err) {
    return what + ": " + std::strerror(err);
}

// Makes the missing folders of path, each the user's alone (as the base
// directory specification asks of those it makes).
void make_folders(const fs::path& path) {
    fs::path so_far;
    for (const auto& part : path) {
        so_far /= part;
        if (so_far.empty() || so_far == so_far.root_path())
            continue;
        if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error(failure("cannot make the folder " + so_far.string(), errno));
    }
    if (!fs::is_directory(path))
        throw std::runtime_error(path.string() + " is not a folder");
}

void write_whole(const std::string& path, const std::string& text) {
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        throw std::runtime_error(
            failure("cannot write into " + fs::path(path).parent_path().string(), errno));
    ::fchmod(fd, 0644);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            throw std::runtime_error(failure("cannot write " + temp, err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        throw std::runtime_error(failure("cannot write " + temp, err));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        throw std::runtime_error(failure("cannot replace " + path, err));
    }
}

// A desktop entry's string value: backslashes doubled (the general rule,
// applied before the Exec quoting).
std::string string_value(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::string autostart_folder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute path counts (the base directory specification).
    if (config != nullptr && config[0] == '/')
        return (fs::path(config) / "autostart").string();
    return (fs::path(platform::home_dir()) / ".config" / "autostart").string();
}

std::string autostart_file() {
    return (fs::path(autostart_folder()) / AUTOSTART_FILE_NAME).string();
}

bool autostart_enabled() {
    const std::string path = autostart_file();
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return false;
    std::ifstream in(path);
    std::string line;
    bool in_entry = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line.front() == '[') {
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        if (!in_entry)
            continue;
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false")
            return false;
    }
    return true;
}

std::string desktop_exec_argument(const std::string& arg) {
    std::string out;
    if (arg.find_first_of(RESERVED) == std::string::npos && !arg.empty()) {
        out = arg;
    } else {
        out = "\"";
        for (const char c : arg) {
            if (c == '"' || c == '`' || c == '$' || c == '\\')
                out += '\\';
            out += c;
        }
        out += "\"";
    }
    std::string escaped;
    for (const char c : out) {
        escaped += c;
        if (c == '%')
            escaped += '%';
    }
    return escaped;
}

std::vector<std::string> desktop_exec_arguments(const std::string& exec) {
    // The general string escapes first.
    std::string value;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        if (exec[i] == '\\' && i + 1 < exec.size()) {
            const char next = exec[++i];
            switch (next) {
                case 's':
                    value += ' ';
                    break;
                case 'n':
                    value += '\n';
                    break;
                case 't':
                    value += '\t';
                    break;
                case 'r':
                    value += '\r';
                    break;
                default:
                    value += '\\';
                    value += next;
            }
        } else {
            value += exec[i];
        }
    }
    // Then the quoting, then "%%".
    std::vector<std::string> args;
    std::string current;
    bool have = false;
    bool quoted = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quoted) {
            if (c == '\\' && i + 1 < value.size()) {
                current += value[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                current += c;
            }
        } else if (c == '"') {
            quoted = true;
            have = true;
        } else if (c == ' ' || c == '\t') {
            if (have)
                args.push_back(current);
            current.clear();
            have = false;
        } else {
            current += c;
            have = true;
        }
    }
    if (have)
        args.push_back(current);
    for (std::string& a : args) {
        std::string plain;
        for (std::size_t i = 0; i < a.size(); ++i) {
            plain += a[i];
            if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%')
                ++i;
        }
        a = plain;
    }
    return args;
}

std::string autostart_entry(const std::string& program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Kestrova VPN Client\n"
           "Comment=Connect to your organisation's private networks over OpenVPN\n"
           "Exec=" +
           string_value(desktop_exec_argument(program)) +
           "\n"
           "Icon=kestrova-vpn-client\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::string own_program_path() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.string();
}

void set_autostart(bool on, const std::string& program) {
    const std::string path = autostart_file();
    if (!on) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            throw std::runtime_error(failure("cannot remove " + path, errno));
        KLOG_INFO("Autostart entry removed: {}", path);
        return;
    }
    if (program.empty() || program.front() != '/')
        throw std::runtime_error("the client's own program path is not known");
    if (program.find_first_of("\n\r") != std::string::npos)
        throw std::runtime_error("the client's program path holds a line break");
    make_folders(autostart_folder());
    write_whole(path, autostart_entry(program));
    KLOG_INFO("Autostart entry written: {} (starts {})", path, program);
}

}  // namespace ksv
