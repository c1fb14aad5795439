#include "service/base_tasks.h"

#include "exec/fips_impl.h"
#include "exec/host_system.h"
#include "exec/log_text.h"
#include "exec/shell_words.h"
#include "exec/task_names.h"
#include "exec/vpn_profile_checker.h"
#include "exec/win_network_settings.h"
#include "log/log.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "service/openvpn_watch.h"
#include "service/proc_list.h"
#include "service/vpn_cfg_mgr.h"
#include "settings/classes.h"
#include "settings/constants.h"
#include "settings/file_utils.h"
#include "settings/version.h"

#include <sys/stat.h>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

// Installation setting: the distribution's OpenVPN, used on Linux when the
// product's own copy is not installed.
#ifndef KSV_LINUX_OPENVPN_FALLBACK
#define KSV_LINUX_OPENVPN_FALLBACK "/usr/sbin/openvpn"
#endif

namespace ksv {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* LINUX_BIN_OPENVPN = "/usr/bin/KSVC_bin/openvpn";
// The backslash before each blank keeps script and options together as one shell word, so that
// --up and --down each receive a single argument.
constexpr const char* MAC_SCRIPT_OPTS = "-f\\ -m\\ -w\\ -ptADGNWradsgnw";
// Differs from the line above only by the added -o; connect_openvpn swaps one text for the other,
// so the two must stay otherwise equal.
constexpr const char* MAC_SCRIPT_OPTS_OVERRIDE = "-f\\ -m\\ -o\\ -w\\ -ptADGNWradsgnw";
// A refused profile's summary names at most this many directives, each cut short.
constexpr std::size_t SUMMARY_ITEMS = 20;
constexpr std::size_t SUMMARY_WORD_LIMIT = 40;

// ---- platform values --------------------------------------------------------------

enum class Family { win, lin, bsd, mac, other };

// BSD is recognised by a part of the system name, so variants such as FreeBSD share one branch.
Family family() {
    if (platform::is_windows()) {
        return Family::win;
    }
    if (platform::is_linux()) {
        return Family::lin;
    }
    if (platform::system_name().find("BSD") != std::string::npos) {
        return Family::bsd;
    }
    if (platform::is_macos()) {
        return Family::mac;
    }
    return Family::other;
}

// params is text in shell syntax, not a finished list; connect_openvpn splits it into words.
struct PlatformValues {
    std::string openvpn;
    std::string params;
};

std::mutex& values_mutex() {
    // Never destroyed, so a thread still running while the process exits can lock it.
    static std::mutex* m = new std::mutex;
    return *m;
}

// Guarded by values_mutex. Without a value the built-in path applies; an empty text is a value too
// and switches the fallback off.
std::optional<std::string>& linux_fallback_override() {
    static std::optional<std::string> value;
    return value;
}

std::string linux_fallback_locked() {
    return linux_fallback_override().value_or(KSV_LINUX_OPENVPN_FALLBACK);
}

std::optional<std::string>& linux_installed_override() {
    static std::optional<std::string> value;
    return value;
}

std::string linux_installed_locked() {
    return linux_installed_override().value_or(LINUX_BIN_OPENVPN);
}

// Raised when tests ask for the values to be looked up again.
std::uint64_t& values_generation() {
    // Part of the cache key, so raising it makes the next lookup miss while old entries stay in
    // place. Guarded by values_mutex.
    static std::uint64_t value = 0;
    return value;
}

// The leading blank lets the result follow other options directly. The quotes are needed because
// the FIPS suffix holds blanks: "KSVC-1.2 FIPS 140-3" must reach OpenVPN as one argument.
std::string version_tag() {
    std::string ver = version;
    std::erase(ver, ' ');
    return std::string(" --setenv IV_GUI_VER \"KSVC-") + ver +
           (FIPSImpl::is_fips() ? " FIPS 140-3" : "") + "\" --push-peer-info";
}

// Removes line breaks and blanks from the whole output, chiefly the newline at its end. If the
// command cannot be run, the path is empty.
std::string which_openvpn() {
    try {
        auto r = run_captured({"/bin/sh", "-c", "which openvpn"});
        std::string out;
        for (const char c : r.out) {
            if (c != '\n' && c != '\r' && c != ' ') {
                out.push_back(c);
            }
        }
        return out;
    } catch (const std::exception&) {
        KLOG_EXCEPTION("which openvpn failed");
        return "";
    }
}

PlatformValues compute_values(Family f, const std::string& linux_installed,
                              const std::string& linux_fallback) {
    PlatformValues v;
    // With an error code the file tests return false instead of throwing, so an unreadable path
    // counts as absent.
    std::error_code ec;
    switch (f) {
        case Family::win:
            v.openvpn = get_exe_root_path() + "bin\\win\\openvpn.exe";
            v.params = "--setenv IV_PLAT win";
            break;
        case Family::lin:
            // In FIPS mode the installed copy is chosen even when the file is absent, so the
            // distribution's OpenVPN never takes its place.
            if (FIPSImpl::is_fips() || fs::is_regular_file(linux_installed, ec)) {
                v.openvpn = linux_installed;
            } else if (!linux_fallback.empty() && fs::is_regular_file(linux_fallback, ec)) {
                v.openvpn = linux_fallback;
            } else {
                v.openvpn = "openvpn";
            }
            KLOG_INFO("openvpn_path: {}", v.openvpn);
            v.params =
                " --script-security 2 --up-restart --up scripts/linux.sh --down scripts/linux.sh "
                "--setenv IV_PLAT linux";
            break;
        case Family::bsd:
            v.openvpn = which_openvpn();
            v.params =
                " --script-security 2 --up-restart --up scripts/bsd.sh --down scripts/bsd.sh "
                "--setenv IV_PLAT bsd";
            break;
        case Family::mac:
            // A relative path, like the script paths beside it, so it depends on the working
            // directory of the process that is started.
            v.openvpn = "bin/mac/openvpn";
            v.params = std::string(" --script-security 2 --up scripts/up.sh\\ -9\\ -d\\ ") +
                       MAC_SCRIPT_OPTS + " --down scripts/down.sh\\ -9\\ -d\\ " + MAC_SCRIPT_OPTS +
                       " --setenv IV_PLAT mac";
            break;
        case Family::other:
            v.openvpn = "openvpn";
            v.params = "";
            break;
    }
    // Appended for each family, including the one without options of its own.
    v.params += version_tag();
    return v;
}

// Computed once per platform name (and installation setting); entries are
// never removed, so references stay valid.
const PlatformValues& platform_values() {
    std::lock_guard lock(values_mutex());
    static auto* cache = new std::map<std::string, PlatformValues>;
    const std::string installed = linux_installed_locked();
    const std::string fallback = linux_fallback_locked();
    // The line breaks keep neighbouring parts from running together into the same key. FIPS mode
    // and the presence of the files are not part of the key, so an entry keeps what held when it
    // was computed.
    const std::string key = platform::system_name() + '\n' + installed + '\n' + fallback + '\n' +
                            std::to_string(values_generation());
    auto it = cache->find(key);
    if (it == cache->end()) {
        // Computed with the lock held, so two threads asking at once do not both run the lookup.
        it = cache->emplace(key, compute_values(family(), installed, fallback)).first;
    }
    return it->second;
}

// ---- macOS profile folder ---------------------------------------------------------

std::mutex& tunnelblick_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

// Written by connect_openvpn on macOS and read when DNS is flushed, possibly on another thread;
// access it only under tunnelblick_mutex.
std::optional<std::string>& tunnelblick_folder() {
    static std::optional<std::string> folder;
    return folder;
}

// ---- argument checks --------------------------------------------------------------

std::string clip(const std::string& text) {
    return log_text(text);
}

// The argument list must be an array of exactly n entries.
bool has_count(const char* task, const json& args, std::size_t n) {
    // The type comes first because size() also answers for other JSON values: a plain string has
    // size 1 and would pass a count of 1.
    if (!args.is_array()) {
        KLOG_ERROR("{}: refused, arguments are not a list ({})", task, args.type_name());
        return false;
    }
    if (args.size() != n) {
        KLOG_ERROR("{}: refused, expected {} argument(s), got {}", task, n, args.size());
        return false;
    }
    return true;
}

// Logs only the type of the value, never the value, since it may be a profile or credentials. The
// index counts from 0 and the message from 1.
void wrong_type(const char* task, std::size_t index, const char* expected, const json& got) {
    KLOG_ERROR("{}: refused, argument {} must be {}, got {}", task, index + 1, expected,
               got.type_name());
}

// The offending directives of a refused profile, for the log: the first word
// of each line outside inline blocks and each block's tag. Arguments and
// block contents (keys) are never written to the log.
std::string summarize_remainder(const std::string& remainder) {
    // For the lines "up x", "<ca>", key text, "</ca>" and "plugin y" the result is "up, <ca>,
    // plugin".
    std::string out;
    std::string open_tag;
    std::size_t pos = 0;
    std::size_t shown = 0;
    std::size_t left_out = 0;
    while (pos <= remainder.size()) {
        auto end = remainder.find_first_of("\r\n", pos);
        if (end == std::string::npos) {
            end = remainder.size();
        }
        std::string line = remainder.substr(pos, end - pos);
        pos = end + 1;
        const auto first = line.find_first_not_of(" \t");
        // Blank lines, including the empty one inside \r\n, are passed over without being counted.
        if (first == std::string::npos) {
            continue;
        }
        line = line.substr(first);
        const auto word_end = line.find_first_of(" \t");
        const std::string word = line.substr(0, word_end);
        if (!open_tag.empty()) {
            // Only the matching closing tag ends a block. If it never comes, the rest of the text
            // stays hidden, so key text is not logged by mistake.
            if (word == "</" + open_tag + ">") {
                open_tag.clear();
            }
            continue;
        }
        if (word.size() > 2 && word.front() == '<' && word.back() == '>' && word[1] != '/') {
            // Set before the limit test below, so that the contents of a block are skipped even
            // when its tag is no longer shown.
            open_tag = word.substr(1, word.size() - 2);
        }
        if (shown == SUMMARY_ITEMS) {
            ++left_out;
            continue;
        }
        if (!out.empty()) {
            out += ", ";
        }
        out += log_text(word, SUMMARY_WORD_LIMIT);
        ++shown;
    }
    // Counts directives and tags, not lines inside blocks.
    if (left_out > 0) {
        out += fmt::format(" and {} more", left_out);
    }
    return out;
}

}  // namespace

// ---- public helpers ---------------------------------------------------------------

const std::string& OPENVPN() {
    return platform_values().openvpn;
}

const std::string& OPENVPN_PARAMS() {
    return platform_values().params;
}

std::optional<std::string> tunnelblick_config_folder() {
    // Returns a copy, so the caller can use it after the lock is released.
    std::lock_guard lock(tunnelblick_mutex());
    return tunnelblick_folder();
}

// ---- the table --------------------------------------------------------------------

std::mutex& Tasks::connect_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

Tasks::Tasks() {
    task_dict = {
        {task::DELETE, &Tasks::delete_task},
        {task::INIT_OPENVPN, &Tasks::init_openvpn},
        {task::DISCONNECT_OPENVPN, &Tasks::disconnect_openvpn},
        {task::CONNECT_OPENVPN, &Tasks::connect_openvpn},
        {task::FLUSH_DNS, &Tasks::flush_dns},
        {task::KILLALL_OPENVPN, &Tasks::killall_openvpn},
        {task::FORCE_KILLALL_OPENVPN, &Tasks::force_killall_openvpn},
        {task::SYMLINK, &Tasks::symlink_task},
    };
}

std::optional<CommandDesc> Tasks::delete_task(const json& args) {
    if (!has_count("delete", args, 1)) {
        return std::nullopt;
    }
    if (!args[0].is_string()) {
        wrong_type("delete", 0, "a file name", args[0]);
        return std::nullopt;
    }
    std::string name = args[0].get<std::string>();
    const auto& role = AppRole::instance();
    // The TLS working files are asked for by their names; they lie in the
    // service's own folder.
    for (const char* own : {BACK_CRT_FILE_NAME, BACK_KEY_FILE_NAME, CL_AUTH_CA_FILE_NAME}) {
        if (name == own) {
            name = back_server_file(own);
        }
    }
    const std::string allowed[] = {
        role.CRT_FILE_NAME(), role.KEY_FILE_NAME(), back_server_file(BACK_CRT_FILE_NAME),
        back_server_file(BACK_KEY_FILE_NAME), back_server_file(CL_AUTH_CA_FILE_NAME)};
    if (std::find(std::begin(allowed), std::end(allowed), name) == std::end(allowed)) {
        KLOG_ERROR("SECURITY: delete refused for a file outside the service's own files: {}",
                   clip(name));
        return std::nullopt;
    }
    // Only a regular file is removed: never a folder, and never through a
    // link, whatever someone may have put at one of these names.
    if (fs::path(name).has_parent_path()) {
        const std::string folder = fs::path(name).parent_path().string();
        if (const auto problem = private_folder_problem(folder)) {
            KLOG_ERROR("SECURITY: delete refused, the service's folder {} is {}", folder, *problem);
            return std::nullopt;
        }
    }
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        KLOG_ERROR("SECURITY: delete refused, {} is not a regular file", name);
        return std::nullopt;
    }
    CommandDesc d;
    if (platform::is_windows()) {
        // The Windows command interpreter takes only double quotes; these names
        // are the service's own and never hold one.
        const std::string quoted = shell_quote(name) == name ? name : "\"" + name + "\"";
        d.cmd = "del /f " + quoted;
    } else {
        d.cmd = std::vector<std::string>{"rm", "-f", "--", name};
        d.shell = false;
    }
    return d;
}

namespace {

// Ends the OpenVPN processes this service started (never another vendor's
// or another program's OpenVPN): "kill" with the signal word and their
// identifiers, as an argument vector. Nothing when none runs.
std::optional<CommandDesc> kill_own_openvpn(const char* signal_word) {
    // Without a configured folder there is nothing to tell this service's processes by, so none is
    // signalled.
    const auto dir = VPNCfgMgr::instance().configured_dir();
    if (!dir) {
        return std::nullopt;
    }
    const auto pids = own_openvpn_pids(*dir);
    if (pids.empty()) {
        KLOG_DEBUG("No OpenVPN of this service runs");
        return std::nullopt;
    }
    // One kill command covers all the processes found. They are looked up now but signalled only
    // when the command runs.
    std::vector<std::string> argv{"kill", signal_word};
    for (const auto pid : pids) {
        argv.push_back(std::to_string(pid));
    }
    CommandDesc d;
    d.cmd = std::move(argv);
    d.shell = false;
    return d;
}

}  // namespace

// Clears away OpenVPN processes by force. On Windows taskkill selects by program name, elsewhere
// only this service's own processes are chosen; the arguments are ignored.
std::optional<CommandDesc> Tasks::init_openvpn(const json& /*args*/) {
    if (!platform::is_windows()) {
        return kill_own_openvpn("-KILL");
    }
    CommandDesc d;
    d.cmd = "taskkill /f /im openvpn.exe";
    return d;
}

// The gentle form: TERM, or taskkill without /F, lets OpenVPN shut down by itself and run its down
// script.
std::optional<CommandDesc> Tasks::killall_openvpn(const json& /*args*/) {
    if (!platform::is_windows()) {
        return kill_own_openvpn("-TERM");
    }
    CommandDesc d;
    d.cmd = "TASKKILL /IM openvpn.exe";
    return d;
}

// The forced form: KILL cannot be caught, so OpenVPN gets no chance to tidy up.
std::optional<CommandDesc> Tasks::force_killall_openvpn(const json& /*args*/) {
    if (!platform::is_windows()) {
        return kill_own_openvpn("-KILL");
    }
    CommandDesc d;
    d.cmd = "TASKKILL /F /IM openvpn.exe";
    return d;
}

namespace {
std::mutex& hold_file_mutex() {
    static std::mutex m;
    return m;
}
std::optional<std::string>& hold_file() {
    static std::optional<std::string> path;
    return path;
}
}  // namespace

// Passing no value clears the path. Setter and getter share one mutex, and the getter returns a
// copy.
void Tasks::set_connect_hold_file(std::optional<std::string> path) {
    std::lock_guard lock(hold_file_mutex());
    hold_file() = std::move(path);
}

std::optional<std::string> Tasks::connect_hold_file() {
    std::lock_guard lock(hold_file_mutex());
    return hold_file();
}

// Checks the arguments, raises the disconnect count, and builds a command for the recorded
// process. When no process is recorded the count has still gone up, but nothing is returned.
std::optional<CommandDesc> Tasks::disconnect_openvpn(const json& args) {
    if (!has_count("disconnect_openvpn", args, 1)) {
        return std::nullopt;
    }
    // Only Windows chooses between ways of stopping; elsewhere OpenVPN is
    // always signalled, whatever mode the client's settings hold.
    int mode = DISCONNECT_AUTO;
    if (family() == Family::win) {
        // The range is tested on the 64-bit value before it is narrowed to int, so a large number
        // cannot wrap into a permitted mode.
        if (!args[0].is_number_integer() || args[0].get<std::int64_t>() < DISCONNECT_AUTO ||
            args[0].get<std::int64_t>() > DISCONNECT_FORCE) {
            KLOG_ERROR("disconnect_openvpn: refused, the disconnect mode must be 0, 1 or 2");
            return std::nullopt;
        }
        mode = static_cast<int>(args[0].get<std::int64_t>());
    }
    // A connection still being set up is cancelled too.
    disconnect_count.fetch_add(1);
    const std::int64_t pid = openvpn_pid.load();
    // Only a real process: 0 and -1 mean none, and a negative number would
    // name a whole process group.
    if (pid <= 0) {
        return std::nullopt;
    }
    CommandDesc d;
    d.threaded = false;
    switch (family()) {
        case Family::win: {
            if (mode == DISCONNECT_AUTO) {
                // An unknown version counts as Windows 7, which is not above the threshold, so the
                // automatic choice then is the forced stop.
                const auto ver = get_win_platform_version().value_or(WIN7_PLATFORM_VER);
                mode = ver > WIN7_PLATFORM_VER ? DISCONNECT_SOFT : DISCONNECT_FORCE;
            }
            std::string ver_text = "null";
            if (const auto cached = cached_win_platform_version()) {
                ver_text = fmt::format("{}", *cached);
                // A whole number may print without a fraction; 10 is then logged as 10.0. Texts
                // with a point or an exponent stay as they are.
                if (ver_text.find_first_of(".e") == std::string::npos) {
                    ver_text += ".0";
                }
            }
            KLOG_INFO("Platform {} Disconnect {} Ver {}", platform::system_name(),
                      DISCONNECT_OPT.at(static_cast<std::size_t>(mode)), ver_text);
            if (mode == DISCONNECT_SOFT) {
                // For the soft stop cmd holds just the process number, and win_kill tells whoever
                // runs it that this is no command line.
                d.cmd = std::to_string(pid);
                d.win_kill = true;
            } else {
                // /T ends the child processes as well.
                d.cmd = "taskkill /F /T /PID " + std::to_string(pid);
                d.win_kill = false;
            }
            break;
        }
        case Family::mac:
        case Family::bsd:
            // kill without a signal name sends TERM, so this asks for the same as the branch
            // below.
            d.cmd = "kill " + std::to_string(pid);
            break;
        case Family::lin:
        case Family::other:
            d.cmd = "kill -TERM " + std::to_string(pid);
            break;
    }
    return d;
}

namespace {

// connect_openvpn's steps, in the order it takes them.

// Windows 10 and later: no OpenVPN of another program holds the adapter, and
// the VPN adapter comes first.
void prepare_windows_adapter() {
    if (platform::is_windows() && get_win_platform_version().value_or(0.0) >= 10.0) {
        kill_win_openvpn();
        KLOG_INFO("Check and set the VPN adapter priority");
        prioritize_vpn_adapter();
    }
}

// The FIPS edition's provider environment for OpenVPN (nothing outside that
// edition); false, after the log line, when the provider is not ready.
bool fips_environment(std::optional<std::map<std::string, std::string>>& env_extra) {
    if (FIPSImpl::is_fips()) {
        env_extra = FIPSImpl::fips_env_vars();
        if (!env_extra || !FIPSImpl::check_fips_env_ready()) {
            KLOG_ERROR("FIPS required but provider not ready; refusing to connect");
            return false;
        }
    }
    return true;
}

struct ConnectRequest {
    std::string profile;
    std::optional<std::string> credentials;
    bool override_dns = false;
};

// The profile text, the credential text or null, and the DNS override.
std::optional<ConnectRequest> connect_arguments(const json& args) {
    if (!has_count("connect_openvpn", args, 3)) {
        return std::nullopt;
    }
    if (!args[0].is_string()) {
        wrong_type("connect_openvpn", 0, "the profile text", args[0]);
        return std::nullopt;
    }
    if (!args[1].is_string() && !args[1].is_null()) {
        wrong_type("connect_openvpn", 1, "the credential text or null", args[1]);
        return std::nullopt;
    }
    if (!args[2].is_boolean()) {
        wrong_type("connect_openvpn", 2, "a boolean", args[2]);
        return std::nullopt;
    }
    ConnectRequest request;
    request.profile = args[0].get<std::string>();
    request.credentials =
        args[1].is_null() ? std::nullopt : std::optional<std::string>(args[1].get<std::string>());
    request.override_dns = args[2].get<bool>();
    return request;
}

// The secure folder for the connection's files, prepared when it is not yet.
bool secure_dir_ready(VPNCfgMgr& mgr) {
    if (!mgr.is_ready()) {
        mgr.initialize();
    }
    if (!mgr.is_ready()) {
        KLOG_ERROR("SECURITY: refusing VPN connect because secure config dir is unavailable: {}",
                   mgr.get_secure_dir_error().value_or("unknown"));
        return false;
    }
    return true;
}

// Screens the written profile; a refused one is removed again (a failing
// removal is only logged) and true is returned.
bool profile_refused(VPNCfgMgr& mgr, const std::string& ovpn_file) {
    const auto [flagged, remainder] = get_unsupported_params(ovpn_file);
    if (!flagged) {
        return false;
    }
    KLOG_ERROR(
        "SECURITY: refusing VPN connect due to dangerous/unsupported parameters in ovpn "
        "profile: {}",
        summarize_remainder(remainder));
    try {
        mgr.cleanup_current_files();
    } catch (const std::exception& e) {
        KLOG_WARNING("cleanup after profile rejection: {}", e.what());
    }
    return true;
}

// The platform's options, with the profile's remote-cert-tls option added.
std::string openvpn_params(const std::string& ovpn_file) {
    const std::optional<std::string> cert_tls = remote_cert_tls(ovpn_file);
    KLOG_INFO("remote_cert_tls_str: {}", cert_tls.value_or("None"));
    std::string params = OPENVPN_PARAMS();
    if (cert_tls) {
        params += *cert_tls;
    }
    return params;
}

// macOS: remembers the profile's folder for the scripts and names it to
// OpenVPN; with the DNS override, the scripts' options in params say so.
// Nothing elsewhere.
std::vector<std::string> mac_profile_options(const std::string& ovpn_file, bool override_dns,
                                             std::string& params) {
    if (family() != Family::mac) {
        return {};
    }
    const std::string folder = fs::path(ovpn_file).parent_path().string();
    {
        std::lock_guard lock(tunnelblick_mutex());
        tunnelblick_folder() = folder;
    }
    if (override_dns) {
        KLOG_INFO("Override of manually set DNS is enabled");
        const std::string from = MAC_SCRIPT_OPTS;
        for (auto at = params.find(from); at != std::string::npos; at = params.find(from, at + 1)) {
            params.replace(at, from.size(), MAC_SCRIPT_OPTS_OVERRIDE);
        }
    }
    return {"--setenv", "TUNNELBLICK_CONFIG_FOLDER", folder};
}

std::vector<std::string> openvpn_argv(const std::string& ovpn_file,
                                      const std::optional<std::string>& auth_file,
                                      const std::string& params,
                                      const std::vector<std::string>& mac_extra) {
    std::vector<std::string> argv{OPENVPN()};
    if (family() != Family::win) {
        // Profiles exported for Windows carry "block-outside-dns", which
        // OpenVPN knows only there.
        argv.insert(argv.end(), {"--ignore-unknown-option", "block-outside-dns"});
    }
    argv.insert(argv.end(), {"--config", ovpn_file});
    if (auth_file) {
        argv.push_back("--auth-user-pass");
        argv.push_back(*auth_file);
    }
    if (!params.empty()) {
        for (auto& w : split_shell_words(params)) {
            argv.push_back(std::move(w));
        }
    }
    argv.insert(argv.end(), mac_extra.begin(), mac_extra.end());
    argv.push_back("--log");
    argv.push_back(get_openvpn_log_name());
    return argv;
}

CommandDesc openvpn_command(const std::vector<std::string>& argv,
                            const std::optional<std::map<std::string, std::string>>& env_extra,
                            std::uint64_t connection) {
    CommandDesc d;
    d.cmd = argv;
    d.shell = false;
    d.callback = true;
    d.permission_fix = true;
    d.env_extra = env_extra;
    d.connection = connection;
    KLOG_DEBUG("command is {}", json(argv).dump());
    return d;
}

}  // namespace

std::optional<CommandDesc> Tasks::connect_openvpn(const json& args) {
    audit_local_backend_log_folder();
    prepare_windows_adapter();
    std::optional<std::map<std::string, std::string>> env_extra;
    if (!fips_environment(env_extra)) {
        return std::nullopt;
    }
    const auto request = connect_arguments(args);
    if (!request) {
        return std::nullopt;
    }
    auto& mgr = VPNCfgMgr::instance();
    if (!secure_dir_ready(mgr)) {
        return std::nullopt;
    }

    // This connection's own files, under fresh names: no other request can
    // write them, so OpenVPN reads exactly the bytes screened here.
    const std::uint64_t connection = mgr.set_ovpn_content(request->profile, request->credentials);
    try {
        const auto [ovpn_file, auth_file] = mgr.get_ovpn_cfg_file_names();
        if (!ovpn_file) {
            mgr.cleanup_current_files();
            return std::nullopt;
        }
        if (profile_refused(mgr, *ovpn_file)) {
            return std::nullopt;
        }
        std::string params = openvpn_params(*ovpn_file);

        // Never two OpenVPNs at once: the one of an earlier connection ends
        // (and is seen to have ended) before this one starts.
        if (!stop_recorded_openvpn()) {
            KLOG_ERROR("Refusing VPN connect: the OpenVPN of the earlier connection still runs");
            mgr.cleanup_current_files();
            return std::nullopt;
        }

        const auto mac_extra = mac_profile_options(*ovpn_file, request->override_dns, params);
        KLOG_INFO("Started for profile");
        return openvpn_command(openvpn_argv(*ovpn_file, auth_file, params, mac_extra), env_extra,
                               connection);
    } catch (...) {
        // Whatever went wrong, the profile and credentials do not stay on disk.
        mgr.cleanup_current_files();
        throw;
    }
}

// Picks the script that resets DNS for the platform and runs it without further arguments; Windows
// has none here.
std::optional<CommandDesc> Tasks::flush_dns(const json& /*args*/) {
    CommandDesc d;
    switch (family()) {
        case Family::win:
            return std::nullopt;
        case Family::lin:
            d.cmd = "scripts/linux.sh";
            return d;
        case Family::mac: {
            const auto folder = tunnelblick_config_folder();
            if (folder) {
                // This command is a shell line with a variable assignment in front, so the folder
                // must be quoted. Before the first macOS connection no folder is known, and the
                // script runs without the variable.
                d.cmd =
                    "TUNNELBLICK_CONFIG_FOLDER=" + shell_quote_ascii(*folder) + " scripts/down.sh";
                return d;
            }
            d.cmd = "scripts/down.sh";
            return d;
        }
        case Family::bsd:
        case Family::other:
            d.cmd = "scripts/down.sh";
            return d;
    }
    // Each family returns inside the switch; this line serves only a value outside the
    // enumeration.
    return std::nullopt;
}

// Makes the link itself instead of describing a command, so it returns nothing on success as well
// as on refusal; only the log tells the two apart.
std::optional<CommandDesc> Tasks::symlink_task(const json& args) {
    if (!platform::is_windows()) {
        return std::nullopt;
    }
    if (!has_count("symlink", args, 1)) {
        return std::nullopt;
    }
    if (!args[0].is_string()) {
        wrong_type("symlink", 0, "a folder", args[0]);
        return std::nullopt;
    }
    const std::string folder = args[0].get<std::string>();
    if (folder.find('`') != std::string::npos) {
        KLOG_ERROR("SECURITY: symlink refused for a folder holding a backtick");
        return std::nullopt;
    }
    // The link is made with the service's rights, so it goes only into a real
    // folder (not a link) that is a client log folder by name.
    const auto sep = folder.find_last_of("\\/");
    // The part after the last separator of either kind, compared exactly below: "C:\a\b" gives
    // "b".
    const std::string last = sep == std::string::npos ? folder : folder.substr(sep + 1);
    std::error_code ec;
    // symlink_status does not follow a link, so a link that points to a folder is not taken for a
    // folder. A failed lookup is refused too.
    const auto st = fs::symlink_status(folder, ec);
    if (ec || !fs::is_directory(st) || last != UI_LOG_FOLDER_NAME) {
        KLOG_ERROR("SECURITY: symlink refused, not a client log folder: {}", clip(folder));
        return std::nullopt;
    }
    ksv::symlink(get_log_folder("server"), folder + "\\server", zedu());
    return std::nullopt;
}

namespace tasks_testing {

void reset_tunnelblick_config_folder() {
    std::lock_guard lock(tunnelblick_mutex());
    tunnelblick_folder().reset();
}

// No value goes back to the built-in path. The path is part of the cache key, so the next lookup
// uses it without clearing anything.
void set_linux_openvpn_fallback(std::optional<std::string> path) {
    std::lock_guard lock(values_mutex());
    linux_fallback_override() = std::move(path);
}

void set_linux_installed_openvpn(std::optional<std::string> path) {
    std::lock_guard lock(values_mutex());
    linux_installed_override() = std::move(path);
}

// Needed when files appear or vanish, or FIPS mode changes, while the paths stay the same, since
// the key would not notice. Old entries are kept, so references handed out earlier remain valid.
void forget_platform_values() {
    std::lock_guard lock(values_mutex());
    ++values_generation();
}

}  // namespace tasks_testing

}  // namespace ksv
