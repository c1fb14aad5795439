/*
 * Learns the VPN's DNS servers and tunnel address from log text and, on a timer thread, compares
 * them with what ifconfig and scutil print. start sets a one-shot deadline; the timer loop takes
 * it, runs the check with the lock released, and the check either sets the next deadline or stops
 * itself and calls the restart handler. All of this state is guarded by mutex_, which is not
 * recursive: functions ending in _locked expect the caller to hold it. Each stop raises epoch_, by
 * which a check still under way finds out that its result no longer counts. stop also clears the
 * learned values while start keeps them, so the stop for a new connection must come before that
 * connection's log text.
 */
#include "reachability/reachability.h"

#include "exec/host_system.h"
#include "log/log.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "settings/config_mgr.h"

#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

namespace ksv {

namespace {

// Longest piece of log text quoted in a warning.
constexpr std::size_t QUOTE_LIMIT = 80;

const char* py_bool(bool value) {
    return value ? "True" : "False";
}

// Anything but a JSON true counts as off, including the string "true". The type is tested first
// because get<bool> throws on other types.
bool setting_on(const char* key) {
    const auto value = CFG_MGR().get_configuration(key);
    return value.is_boolean() && value.get<bool>();
}

std::string trim(const std::string& text) {
    const char* blanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Splits at '\n' only, so a '\r' stays in its line. Text that ends with a break yields a last
// empty entry: "a\nb\n" gives "a", "b" and "".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

}  // namespace

bool is_dotted_ipv4(const std::string& text) {
    int parts = 0;
    std::size_t pos = 0;
    while (true) {
        std::size_t end = pos;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
            ++end;
        }
        const std::size_t len = end - pos;
        if (len == 0 || len > 3 || (len > 1 && text[pos] == '0') ||
            std::stoi(text.substr(pos, len)) > 255) {
            return false;
        }
        ++parts;
        if (end == text.size()) {
            return parts == 4;
        }
        if (text[end] != '.' || parts == 4) {
            return false;
        }
        pos = end + 1;
    }
}

// ---- learning from the log ----------------------------------------------------------

void Reachability::parse_vpn_ip_setting(const std::string& buf) {
    if (!platform::is_macos()) {
        return;
    }
    std::lock_guard lock(mutex_);
    const std::string text = partial_line_ + buf;
    const auto last_break = text.find_last_of("\r\n");
    std::string rest = last_break == std::string::npos ? text : text.substr(last_break + 1);
    // Bounds the memory used by a log that sends no line break; the end of the line is kept and
    // its beginning dropped.
    if (rest.size() > MAX_PARTIAL_LOG_LINE) {
        rest.erase(0, rest.size() - MAX_PARTIAL_LOG_LINE);
    }
    partial_line_ = std::move(rest);
    if (last_break == std::string::npos) {
        return;
    }
    std::size_t pos = 0;
    // A break exists at last_break, so the search below cannot fail while pos is before it. "\r\n"
    // counts as two breaks, and the empty line between them matches no marker.
    while (pos < last_break) {
        const auto end = text.find_first_of("\r\n", pos);
        parse_line_locked(text.substr(pos, end - pos));
        pos = end + 1;
    }
}

void Reachability::parse_line_locked(const std::string& line) {
    if (const auto marker = line.find(VPN_DNS_MARKER); marker != std::string::npos) {
        // The search starts behind the marker, so a " to " earlier in the line is not taken for
        // the one before the new servers.
        const auto to = line.find(" to ", marker + std::string(VPN_DNS_MARKER).size());
        if (to != std::string::npos) {
            std::vector<std::string> servers;
            std::string piece;
            for (const char c : line.substr(to + 4) + " ") {
                if (c == '\r' || c == '\'') {
                    continue;
                }
                if (c == ' ') {
                    if (!piece.empty()) {
                        servers.push_back(piece);
                    }
                    piece.clear();
                } else {
                    piece.push_back(c);
                }
            }
            _vpn_dns = std::move(servers);
            KLOG_INFO("{} VPN DNS servers required: {}", tag,
                      escape_control_chars(quoted_list(_vpn_dns)));
        }
    }
    if (const auto marker = line.find(VPN_IFCONFIG_MARKER); marker != std::string::npos) {
        const std::string after = line.substr(marker + std::string(VPN_IFCONFIG_MARKER).size());
        const std::string address = trim(after.substr(0, after.find(' ')));
        // The address comes from the server; only a plain IPv4 address is used.
        if (is_dotted_ipv4(address)) {
            _vpn_virtual_ip = address;
            KLOG_INFO("{} VPN virtual IP {}", tag, _vpn_virtual_ip);
        } else {
            KLOG_WARNING("{} VPN virtual IP ignored, not an IPv4 address: {}", tag,
                         log_text(address, QUOTE_LIMIT));
        }
    }
}

// ---- start and stop -----------------------------------------------------------------

void Reachability::start(RestartHandler vpn_restart_handler) {
    if (!platform::is_macos()) {
        return;
    }
    // Read before taking the checker's lock: no lock is held while another is taken.
    const bool reconnect = setting_on("reconnect");
    const bool check_reachability = setting_on("check_reachability");
    if (!reconnect || !check_reachability) {
        KLOG_INFO(
            "{} Network reachability is not started due to reconnect={} vpn_dns_server_only={}",
            tag, py_bool(reconnect), py_bool(check_reachability));
        return;
    }
    std::lock_guard lock(mutex_);
    KLOG_INFO("{} Start timer ", tag);
    // Calling start again while a check is scheduled replaces the handler and moves the deadline.
    _vpn_restart_handler = std::move(vpn_restart_handler);
    arm_locked();
    _stop_timer = false;
}

// Does not wait for a check in progress, so a caller may return from here while ifconfig or scutil
// is still running.
void Reachability::stop() {
    if (!platform::is_macos()) {
        return;
    }
    std::lock_guard lock(mutex_);
    KLOG_INFO("{} Stop timer ", tag);
    internal_stop_locked();
    _vpn_restart_handler = nullptr;
}

void Reachability::internal_stop_locked() {
    _timer.reset();
    // Keeps the check that called this from scheduling a successor.
    _stop_timer = true;
    _vpn_virtual_ip.clear();
    _vpn_dns.clear();
    partial_line_.clear();
    ++epoch_;
    wake_.notify_all();
}

void Reachability::arm_locked() {
    _timer = std::chrono::steady_clock::now() + _timer_interval;
    if (!thread_started_) {
        // One timer thread serves every armed check for the life of the process.
        std::thread([this] { timer_loop(); }).detach();
        // Set only once the thread exists: if std::thread throws, the next call tries again.
        thread_started_ = true;
    }
    wake_.notify_all();
}

void Reachability::timer_loop() {
    std::unique_lock lock(mutex_);
    while (true) {
        // The state is read afresh after every wake-up, so spurious wake-ups, a stop and a moved
        // deadline need no handling of their own.
        if (!_timer) {
            wake_.wait(lock);
            continue;
        }
        // A copy, because wait_until releases the lock while it waits and a stop may then reset
        // _timer.
        const auto due = *_timer;
        if (std::chrono::steady_clock::now() < due) {
            wake_.wait_until(lock, due);
            continue;
        }
        _timer.reset();
        // Read under the same lock that took the deadline, so the check belongs to the start that
        // scheduled it.
        const std::uint64_t epoch = epoch_;
        checking_ = true;
        // check locks mutex_ itself, and its commands would otherwise block log parsing and stop.
        lock.unlock();
        check(epoch);
        lock.lock();
        checking_ = false;
        // Checks that were dropped or failed are counted too.
        ++checks_done_;
    }
}

// ---- the check ----------------------------------------------------------------------

void Reachability::check(std::uint64_t epoch) {
    try {
        std::string virtual_ip;
        std::vector<std::string> vpn_dns;
        {
            std::lock_guard lock(mutex_);
            // A stop can slip in between the loop's unlock and this lock.
            if (epoch != epoch_) {
                return;
            }
            virtual_ip = _vpn_virtual_ip;
            vpn_dns = _vpn_dns;
        }
        const std::optional<std::string> reason = restart_reason(virtual_ip, vpn_dns);
        RestartHandler handler;
        {
            std::lock_guard lock(mutex_);
            if (epoch != epoch_) {
                // Stopped (and perhaps started again) while the check ran.
                return;
            }
            if (reason && _vpn_restart_handler) {
                KLOG_ERROR("{} is to trigger a new vpn connection", tag);
                // Copied under the lock, since a stop may clear the member before the call below.
                handler = _vpn_restart_handler;
                internal_stop_locked();
            }
            // Reached with a reason but no handler as well; the checks then go on.
            if (!_stop_timer) {
                arm_locked();
            }
        }
        // Outside the lock: the handler waits for the disconnection and calls
        // back into the connection controller.
        if (handler) {
            handler(*reason);
        }
    } catch (const std::exception& e) {
        // Exceptions from the commands or the handler end here instead of terminating the process
        // from the timer thread. This path schedules no further check.
        KLOG_EXCEPTION("{}", e.what());
    }
}

std::optional<std::string> Reachability::restart_reason(const std::string& virtual_ip,
                                                        const std::vector<std::string>& vpn_dns) {
    if (virtual_ip.empty()) {
        return std::nullopt;
    }
    // The address with a blank on either side, as ifconfig prints it.
    const std::string framed = " " + virtual_ip + " ";
    bool present = false;
    for (const auto& line : lines_of(host_system()->run({"ifconfig"}).out)) {
        if (line.find(framed) != std::string::npos) {
            present = true;
            break;
        }
    }
    if (!present) {
        return std::nullopt;
    }
    const std::vector<std::string> servers = system_name_servers();
    // With no name server listed there is nothing to compare, so this is not taken as a lost
    // server.
    if (servers.empty()) {
        return std::nullopt;
    }
    for (const auto& required : vpn_dns) {
        bool found = false;
        for (const auto& server : servers) {
            found = found || server == required;
        }
        if (!found) {
            return diagnosis(virtual_ip, vpn_dns);
        }
    }
    return std::nullopt;
}

std::vector<std::string> Reachability::system_name_servers() {
    const auto result = host_system()->run({"scutil", "--dns"});
    std::vector<std::string> kept;
    for (auto& line : lines_of(result.out)) {
        if (line.find("nameserver") != std::string::npos) {
            kept.push_back(std::move(line));
        }
    }
    std::vector<std::string> servers;
    for (const auto& line : kept) {
        if (!is_valid_utf8(line)) {
            // Ends the whole check through the handler in check.
            throw std::runtime_error("scutil printed a name server line that is not UTF-8");
        }
        const auto first = line.find(':');
        if (first == std::string::npos) {
            KLOG_ERROR("name server line without a colon: {}", log_text(line, QUOTE_LIMIT));
            if (!result.err.empty()) {
                KLOG_ERROR("{}", escape_control_chars(result.err));
            }
            // Servers read before this line are still returned.
            break;
        }
        const auto second = line.find(':', first + 1);
        const std::string server = trim(line.substr(
            first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
        if (!server.empty()) {
            servers.push_back(server);
        }
    }
    return servers;
}

// Queries scutil again for the text, so the servers listed are those at this moment and may differ
// from the ones just compared.
std::string Reachability::diagnosis(const std::string& virtual_ip,
                                    const std::vector<std::string>& vpn_dns) {
    KLOG_INFO("{} Going to reconnect VPN", tag);
    const std::vector<std::string> lines{
        "vpn virtual ip: " + virtual_ip,
        "name servers in OS: " + quoted_list(system_name_servers()),
        "name servers required by VPN: " + quoted_list(vpn_dns),
        "Need to reconnect due to this DNS issue. If it keeps reconnecting, please:",
        "1. Disconnect VPN",
        "2. Reconnect network",
        "3. Connect VPN again",
    };
    std::string reason;
    for (const auto& line : lines) {
        KLOG_ERROR("{} {}", tag, escape_control_chars(line));
        reason += tag + " " + line + "\n";
    }
    return reason;
}

// ---- state --------------------------------------------------------------------------

std::vector<std::string> Reachability::vpn_dns() const {
    std::lock_guard lock(mutex_);
    return _vpn_dns;
}

std::string Reachability::vpn_virtual_ip() const {
    std::lock_guard lock(mutex_);
    return _vpn_virtual_ip;
}

// False while a check runs, unless a start has meanwhile set a new deadline: the loop clears it
// first.
bool Reachability::is_armed() const {
    std::lock_guard lock(mutex_);
    return _timer.has_value();
}

bool Reachability::is_checking() const {
    std::lock_guard lock(mutex_);
    return checking_;
}

std::uint64_t Reachability::checks_done() const {
    std::lock_guard lock(mutex_);
    return checks_done_;
}

void Reachability::set_timer_interval(std::chrono::milliseconds interval) {
    std::lock_guard lock(mutex_);
    // Takes effect when the next check is scheduled; a deadline already set stays.
    _timer_interval = interval;
}

}  // namespace ksv
