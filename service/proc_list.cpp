/*
 * Turns the system's process list into ProcessEntry values and picks out the OpenVPN processes
 * that belong to the service. On Linux the entries come from /proc and carry an argument vector;
 * elsewhere they are parsed from ps text and carry only the command line, so the matching has one
 * branch for each form. The final answer starts from the recorded pids, and the process list can
 * only narrow that set, never add to it. A mutex-guarded replacement lister, when set, takes
 * precedence over both sources.
 */
#include "service/proc_list.h"

#include "exec/proc.h"
#include "log/log.h"
#include "platform/platform.h"
#include "service/openvpn_record.h"
#include "service/vpn_cfg_mgr.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace ksv {

namespace fs = std::filesystem;

namespace {

struct Lister {
    std::mutex mutex;
    // An empty function means that the platform's own source is used.
    std::function<std::vector<ProcessEntry>()> fake;
};

Lister& lister() {
    // Allocated once and never destroyed, so it stays usable while other static objects are torn
    // down at exit.
    static auto* l = new Lister;
    return *l;
}

bool all_digits(const std::string& s) {
    return !s.empty() && s.size() <= 19 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string join(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) {
        // The blank goes in only once there is text, so an empty first argument leaves no leading
        // blank.
        if (!out.empty()) {
            out.push_back(' ');
        }
        out += a;
    }
    return out;
}

std::string base_name(const std::string& program) {
    const auto slash = program.find_last_of('/');
    return slash == std::string::npos ? program : program.substr(slash + 1);
}

// A profile file of this service: <dir>/<OVPN_TEMPLATE...>, nothing between.
bool is_own_profile(const std::string& path, const std::string& dir) {
    // The comparison is purely textual: dir must come without a trailing slash, and a path spelled
    // with a doubled slash or ".." after dir does not match. The prefix alone is no profile
    // either; at least one more character has to follow it.
    const std::string head = dir + "/" + OVPN_TEMPLATE;
    return path.size() > head.size() && path.compare(0, head.size(), head) == 0 &&
           path.find('/', head.size()) == std::string::npos;
}

}  // namespace

std::vector<ProcessEntry> list_processes_proc(const std::string& proc_root) {
    std::vector<ProcessEntry> out;
    DIR* dir = ::opendir(proc_root.c_str());
    if (dir == nullptr) {
        return out;
    }
    std::vector<std::string> pids;
    while (const dirent* e = ::readdir(dir)) {
        if (all_digits(e->d_name)) {
            pids.emplace_back(e->d_name);
        }
    }
    ::closedir(dir);
    for (const auto& pid : pids) {
        std::ifstream in(proc_root + "/" + pid + "/cmdline", std::ios::binary);
        if (!in) {
            continue;  // ended meanwhile
        }
        // The stream is read to its end instead of sizing the file first, because files under
        // /proc report a size of zero.
        std::stringstream buf;
        buf << in.rdbuf();
        const std::string raw = buf.str();
        if (raw.empty()) {
            continue;  // kernel threads and zombies have no command line
        }
        ProcessEntry entry;
        entry.pid = std::stoll(pid);
        std::size_t start = 0;
        // Each argument ends with a NUL: "openvpn\0--config\0/x\0" gives three entries, and the
        // last NUL adds no empty fourth. Empty arguments in between are kept, so positions stay
        // true; text without a final NUL runs to the end.
        while (start < raw.size()) {
            auto end = raw.find('\0', start);
            if (end == std::string::npos) {
                end = raw.size();
            }
            entry.args.push_back(raw.substr(start, end - start));
            start = end + 1;
        }
        entry.command = join(entry.args);
        out.push_back(std::move(entry));
    }
    return out;
}

std::vector<ProcessEntry> parse_ps_output(const std::string& output) {
    std::vector<ProcessEntry> out;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t i = 0;
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])) != 0) {
            ++i;
        }
        std::size_t j = i;
        while (j < line.size() && line[j] >= '0' && line[j] <= '9') {
            ++j;
        }
        // A pid must be followed by a blank, so headings, "12ab" and a lone number are skipped.
        // For "  412 openvpn", i is 2 and j is 5, which gives "412".
        if (j == i || j >= line.size() || std::isspace(static_cast<unsigned char>(line[j])) == 0) {
            continue;
        }
        const std::string pid = line.substr(i, j - i);
        if (!all_digits(pid)) {
            continue;
        }
        while (j < line.size() && std::isspace(static_cast<unsigned char>(line[j])) != 0) {
            ++j;
        }
        std::string command = line.substr(j);
        while (!command.empty() && (command.back() == '\r' || command.back() == ' ')) {
            command.pop_back();
        }
        if (command.empty()) {
            continue;
        }
        // args stays empty here, which is what sends is_own_openvpn to its text branch.
        ProcessEntry entry;
        entry.pid = std::stoll(pid);
        entry.command = std::move(command);
        out.push_back(std::move(entry));
    }
    return out;
}

std::vector<ProcessEntry> list_processes() {
    {
        // The replacement runs with this mutex held, so it must not call list_processes or
        // set_process_lister itself. The platform's source below is read after the lock is
        // released.
        std::lock_guard lock(lister().mutex);
        if (lister().fake) {
            return lister().fake();
        }
    }
    if (platform::is_linux()) {
        return list_processes_proc();
    }
    try {
        // The empty headings ("pid=", "command=") suppress the title line, and "ww" keeps long
        // command lines from being cut before their --config path.
        const auto r = run_captured({"ps", "-axww", "-o", "pid=", "-o", "command="});
        return parse_ps_output(r.out);
    } catch (const std::exception&) {
        KLOG_EXCEPTION("Cannot list the processes");
        // A failed listing looks the same to callers as a machine without processes.
        return {};
    }
}

bool is_own_openvpn(const ProcessEntry& entry, const std::string& secure_dir) {
    if (entry.pid <= 0 || secure_dir.empty()) {
        return false;
    }
    if (!entry.args.empty()) {
        if (base_name(entry.args.front()) != "openvpn") {
            return false;
        }
        // Starts after the program name and stops one short of the end, so a trailing "--config"
        // without a value is never read past.
        for (std::size_t i = 1; i + 1 < entry.args.size(); ++i) {
            if (entry.args[i] == "--config" && is_own_profile(entry.args[i + 1], secure_dir)) {
                return true;
            }
        }
        return false;
    }
    // Only the command text: the program is its first word (the product's
    // own executable paths hold no blank), the profile follows "--config ".
    const std::string& cmd = entry.command;
    if (base_name(cmd.substr(0, cmd.find(' '))) != "openvpn") {
        return false;
    }
    // Searching for the whole directory, not splitting at blanks, matters because the macOS
    // directory itself contains blanks. The leading blank makes "--config" a word of its own.
    const std::string needle = " --config " + secure_dir + "/" + OVPN_TEMPLATE;
    for (auto at = cmd.find(needle); at != std::string::npos; at = cmd.find(needle, at + 1)) {
        const auto name_start = at + needle.size();
        const auto name_end = cmd.find(' ', name_start);
        const std::string name = cmd.substr(
            name_start, name_end == std::string::npos ? std::string::npos : name_end - name_start);
        // With directory D and prefix P, "--config D/Pab --verb 3" yields the name "ab" and
        // matches, while "D/Pab/x" is refused for its slash and the search goes on to the next
        // "--config".
        if (!name.empty() && name.find('/') == std::string::npos) {
            return true;
        }
    }
    return false;
}

std::vector<std::int64_t> own_openvpn_pids(const std::string& secure_dir) {
    // Only what the service recorded when it started them; the arguments a
    // process shows prove nothing (anyone can start a program named
    // openvpn with any arguments).
    const auto recorded = recorded_openvpn_pids(secure_dir);
    if (platform::is_linux() || recorded.empty()) {
        return recorded;  // checked against the start times in /proc
    }
    // Without start times, a recorded identifier counts only while the
    // process carrying it is still one of its OpenVPNs.
    std::vector<std::int64_t> pids;
    for (const auto& entry : list_processes()) {
        // Both tests are needed: the record rules out processes the service did not start, and the
        // command line rules out a recorded pid that now belongs to some other program.
        if (std::find(recorded.begin(), recorded.end(), entry.pid) != recorded.end() &&
            is_own_openvpn(entry, secure_dir)) {
            pids.push_back(entry.pid);
        }
    }
    return pids;
}

namespace proc_list_testing {
void set_process_lister(std::function<std::vector<ProcessEntry>()> lister_fn) {
    std::lock_guard lock(lister().mutex);
    lister().fake = std::move(lister_fn);
}
}  // namespace proc_list_testing

}  // namespace ksv
