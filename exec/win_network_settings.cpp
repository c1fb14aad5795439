#include "exec/win_network_settings.h"

#include "exec/host_system.h"
#include "log/log.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#ifndef KSV_WIN_SERVICE_FAQ_URL
#error "KSV_WIN_SERVICE_FAQ_URL is a build setting (see CMakeLists.txt)"
#endif

namespace ksv {

namespace {

// ---- Windows version --------------------------------------------------------------

struct WinVersion {
    std::mutex mutex;
    std::optional<double> cached;
    std::function<std::string()> source;
};

WinVersion& win_version() {
    static auto* w = new WinVersion;
    return *w;
}

double parse_win_version(const std::string& text) {
    if (text.empty()) {
        return WIN7_PLATFORM_VER;
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (parts.size() < 2) {
        const auto dot = text.find('.', start);
        parts.push_back(
            text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    for (auto& p : parts) {
        std::string digits;
        for (const char c : p) {
            if (c >= '0' && c <= '9') {
                digits.push_back(c);
            }
        }
        if (digits.empty()) {
            throw std::invalid_argument("version part without digits: " + p);
        }
        p = digits;
    }
    if (parts.size() == 1) {
        return static_cast<double>(std::stoll(parts[0]));
    }
    return std::stod(parts[0] + "." + parts[1]);
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The folder part of a Windows (or POSIX) path, without its last separator.
std::string folder_of(const std::string& path) {
    const auto sep = path.find_last_of("\\/");
    return sep == std::string::npos ? std::string() : path.substr(0, sep);
}

// True when the file marker_name lies two folders above the folder D;
// failures to test are logged with warning_prefix and count as no.
bool two_levels_up_has(const std::string& folder, const char* marker_name,
                       const char* warning_prefix) {
    try {
        return host_system()->is_file(folder + "\\..\\..\\" + marker_name);
    } catch (const std::exception& e) {
        KLOG_WARNING("{}{}", warning_prefix, e.what());
        return false;
    }
}

// Runs argv and logs like the runner's waiter, under the request name.
ChildProcess::Result run_logged(const std::vector<std::string>& argv, const char* request_name) {
    KLOG_DEBUG("Waiting on RN{}", request_name);
    auto result = host_system()->run(argv);
    KLOG_INFO("RN{}, R: {} E: {} C: {}", request_name, escape_control_chars(result.out),
              escape_control_chars(result.err), result.code);
    return result;
}

// The name on one adapter line: the text before the first "{"; from it the
// text between the first pair of single quotes, then between the first pair
// of double quotes, when there is such a pair. An unquoted name loses the
// blanks around it.
std::string adapter_name(const std::string& line) {
    std::string name = line.substr(0, line.find('{'));
    bool quoted = false;
    for (const char quote : {'\'', '"'}) {
        const auto open = name.find(quote);
        const auto close = open == std::string::npos ? open : name.find(quote, open + 1);
        if (close != std::string::npos) {
            name = name.substr(open + 1, close - open - 1);
            quoted = true;
        }
    }
    if (quoted) {
        return name;
    }
    const auto first = name.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    return name.substr(first, name.find_last_not_of(" \t\r") - first + 1);
}

std::string escape_attribute(std::string_view text) {
    std::string out;
    for (const char c : escape_rich_text(text)) {
        if (c == '"') {
            out += "&quot;";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

const char* win_service_faq_url() {
    return KSV_WIN_SERVICE_FAQ_URL;
}

std::string format_proc_map(const ProcMap& map) {
    std::string out = "{";
    for (std::size_t k = 0; k < map.size(); ++k) {
        if (k > 0) {
            out += ", ";
        }
        out += "'" + map[k].first + "': '";
        for (const char c : map[k].second) {
            out += c == '\\' ? std::string("\\\\") : std::string(1, c);
        }
        out += "'";
    }
    out += "}";
    return out;
}

std::pair<ProcMap, ProcMap> get_win_openvpn_proc() {
    if (!platform::is_windows()) {
        return {};
    }
    ProcMap ours;
    ProcMap others;
    std::vector<HostProcess> processes;
    try {
        processes = host_system()->processes();
    } catch (const std::exception& e) {
        KLOG_ERROR("Cannot list the running processes: {}", e.what());
        return {};
    }
    for (const auto& process : processes) {
        const std::string name = lower(process.name);
        if (name != "openvpn.exe" && name != "openvpn") {
            continue;
        }
        const std::string pid = std::to_string(process.pid);
        std::string exe;
        try {
            exe = host_system()->process_exe(process.pid);
        } catch (const ProcessGone& e) {
            KLOG_INFO("Ignore: {} ended during the scan: {}", pid, e.what());
            continue;
        } catch (const std::exception& e) {
            // Without its path it cannot be told to be ours.
            KLOG_WARNING("Ignore: Failed to detect ksv openvpn.exe {}", e.what());
            others.emplace_back(pid, process.name);
            continue;
        }
        const std::string folder = folder_of(exe);
        if (two_levels_up_has(folder, KSV_DEV_TREE_MARKER,
                              "Ignore: Failed to detect ksv openvpn.exe for debug mode: ") ||
            two_levels_up_has(folder, KSV_MAIN_EXE_NAME,
                              "Ignore: Failed to detect ksv openvpn.exe ")) {
            ours.emplace_back(pid, exe);
        } else {
            others.emplace_back(pid, exe);
        }
    }
    if (!ours.empty() || !others.empty()) {
        KLOG_INFO("Ksv openvpn.exe: {} \nOther vendors' openvpn.exe: {}", format_proc_map(ours),
                  format_proc_map(others));
    }
    return {ours, others};
}

std::optional<double> get_win_platform_version() {
    if (!platform::is_windows()) {
        return std::nullopt;
    }
    auto& w = win_version();
    std::function<std::string()> source;
    {
        std::lock_guard lock(w.mutex);
        if (w.cached) {
            return w.cached;
        }
        source = w.source;
    }
    double value = WIN7_PLATFORM_VER;
    try {
        // The system's version query (tests may set a source of their own).
        const std::string text = source ? source() : host_system()->windows_version_text();
        value = parse_win_version(text);
        KLOG_INFO("Windows version {} read as {:.1f}", text, value);
    } catch (const std::exception&) {
        KLOG_EXCEPTION("Cannot read the Windows version");
        value = WIN7_PLATFORM_VER;
    }
    std::lock_guard lock(w.mutex);
    w.cached = value;
    return value;
}

std::optional<double> cached_win_platform_version() {
    auto& w = win_version();
    std::lock_guard lock(w.mutex);
    return w.cached;
}

std::string get_win_openvpn_prompt(const std::string& new_connection) {
    if (!platform::is_windows()) {
        return "";
    }
    const double version = get_win_platform_version().value_or(WIN7_PLATFORM_VER);
    if (version < WIN10_PLATFORM_VER) {
        // Only Windows 10 and later end them when connecting, so nothing is promised.
        KLOG_INFO("No check for running OpenVPN processes before Windows 10");
        return "";
    }
    const auto [ours, others] = get_win_openvpn_proc();
    if (ours.empty() && others.empty()) {
        return "";
    }
    std::string text = "Kestrova Client has detected existing VPN connection(s):<br><br>";
    if (!ours.empty()) {
        text += "Owned by Kestrova:<br>" + escape_rich_text(format_proc_map(ours)) + "<br><br>";
    }
    if (!others.empty()) {
        text += "Owned by other vendor(s):<br>" + escape_rich_text(format_proc_map(others)) +
                "<br><br>";
    }
    text +=
        "Click \"Yes\" to disconnect the VPN connection(s) above, then create a new connection "
        "for " +
        escape_rich_text(new_connection) +
        ".<br><br>If you still cannot connect to the VPN, please reboot your computer or contact "
        "IT for support.<br>For advanced VPN client usage without rebooting computer, please "
        "click the link below:<br> ";
    text += "<a href=\"" + escape_attribute(win_service_faq_url()) + "\">" + WIN_SERVICE_FAQ_TEXT +
            "</a>";
    return text;
}

void kill_win_openvpn() {
    if (!platform::is_windows()) {
        return;
    }
    const auto [ours, others] = get_win_openvpn_proc();
    for (const ProcMap* map : {&ours, &others}) {
        if (map->empty()) {
            continue;
        }
        KLOG_INFO("Going to kill {}", format_proc_map(*map));
        for (const auto& entry : *map) {
            const std::string command = "taskkill /F /T /PID " + entry.first;
            try {
                const auto result =
                    host_system()->run({"taskkill", "/F", "/T", "/PID", entry.first});
                KLOG_INFO("result={} error={} for {}", escape_control_chars(result.out),
                          escape_control_chars(result.err), command);
            } catch (const std::exception& e) {
                KLOG_ERROR("Cannot run {}: {}", command, e.what());
            }
        }
    }
}

std::string get_exe_root_path() {
    if (!platform::is_windows()) {
        return "";
    }
    try {
        const std::string marker = std::filesystem::current_path().string() + "\\..\\KSVC_RP.exe";
        if (host_system()->is_file(marker)) {
            return "..\\";
        }
    } catch (const std::exception& e) {
        KLOG_WARNING("Cannot look for KSVC_RP.exe above the working directory: {}", e.what());
    }
    return "";
}

std::vector<std::string> get_network_dapters() {
    if (!platform::is_windows()) {
        return {};
    }
    try {
        const std::string prefix = get_exe_root_path();
        KLOG_INFO("exe path = {}", prefix);
        const std::string exe = prefix + "bin\\win\\openvpn.exe";
        KLOG_INFO("get_network_dapters: run cmd: {}", exe + " --show-adapters");
        // Fixed text only; run as an argument list all the same.
        const auto result = run_logged({exe, "--show-adapters"}, "get_network_adapter");
        const std::string& output = result.out;
        if (lower(output).find("available tap") == std::string::npos) {
            KLOG_INFO("Failed to list the win network adapters.");
            return {};
        }
        KLOG_INFO("Listing the network adapters based on:{}", escape_control_chars(output));
        std::vector<std::string> names;
        std::size_t pos = 0;
        while (pos < output.size()) {
            auto end = output.find('\n', pos);
            if (end == std::string::npos) {
                end = output.size();
            }
            const std::string line = output.substr(pos, end - pos);
            pos = end + 1;
            if (line.find('{') == std::string::npos || line.find('}') == std::string::npos) {
                continue;
            }
            std::string name = adapter_name(line);
            if (name.empty()) {
                KLOG_WARNING("Adapter line without a name: {}", escape_control_chars(line));
                continue;
            }
            names.push_back(std::move(name));
        }
        return names;
    } catch (const std::exception&) {
        KLOG_EXCEPTION("Cannot list the win network adapters");
        return {};
    }
}

bool set_network_metric_per_adapter(const std::string& interface_name, const std::string& metric) {
    if (!platform::is_windows()) {
        return false;
    }
    try {
        const std::vector<std::string> argv{
            "netsh", "interface", "ip", "set", "interface", interface_name, "metric=" + metric};
        KLOG_INFO("set_network_metric_per_adapter: run cmd: {}",
                  escape_control_chars(quoted_list(argv)));
        const auto result = run_logged(argv, "set_network");
        if (lower(result.out).find("ok") != std::string::npos) {
            KLOG_INFO("Changed the win network setting.");
            return true;
        }
        KLOG_INFO("Failed to change the win network setting.");
        return false;
    } catch (const std::exception&) {
        KLOG_EXCEPTION("Cannot change the win network setting");
        return false;
    }
}

void prioritize_vpn_adapter() {
    if (!platform::is_windows()) {
        return;
    }
    for (const auto& name : get_network_dapters()) {
        set_network_metric_per_adapter(name, VPN_NETWORK_ADAPTER_PRIORITY);
    }
    KLOG_INFO("VPN Adapter prioritized");
}

namespace win_network_testing {

void set_win_version_text_source(std::function<std::string()> source) {
    auto& w = win_version();
    std::lock_guard lock(w.mutex);
    w.source = std::move(source);
    w.cached.reset();
}

}  // namespace win_network_testing

}  // namespace ksv
