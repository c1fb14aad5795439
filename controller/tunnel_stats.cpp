#include "controller/tunnel_stats.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <ctime>
#include <fstream>

namespace ksv {

namespace {

// A counter file holds a decimal number and a line break.
std::optional<std::uint64_t> read_counter(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    char buf[32] = {};
    in.read(buf, sizeof buf - 1);
    const std::size_t n = static_cast<std::size_t>(in.gcount());
    std::size_t end = 0;
    while (end < n && std::isdigit(static_cast<unsigned char>(buf[end])) != 0)
        ++end;
    if (end == 0)
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(buf, buf + end, value);
    if (ec != std::errc())
        return std::nullopt;
    return value;
}

std::string clock_time(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&t, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return buf;
}

std::chrono::seconds elapsed_between(std::chrono::system_clock::time_point since,
                                     std::chrono::system_clock::time_point now) {
    const auto d = std::chrono::duration_cast<std::chrono::seconds>(now - since);
    return d.count() < 0 ? std::chrono::seconds(0) : d;
}

}  // namespace

bool is_device_name(const std::string& name) {
    if (name.empty() || name.size() > 15 || name == "." || name == "..")
        return false;
    for (const char c : name) {
        const bool ok =
            std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

std::optional<std::string> tunnel_device_in(const std::string& log_text) {
    static const char* const prefixes[] = {"TUN/TAP device ", "DCO device "};
    const std::string suffix = " opened";
    for (const char* prefix : prefixes) {
        const std::string p = prefix;
        for (auto at = log_text.find(p); at != std::string::npos; at = log_text.find(p, at + 1)) {
            const std::size_t start = at + p.size();
            const std::size_t end = log_text.find(suffix, start);
            if (end == std::string::npos)
                break;
            const std::string name = log_text.substr(start, end - start);
            if (is_device_name(name))
                return name;
        }
    }
    return std::nullopt;
}

std::optional<TunnelCounters> read_tunnel_counters(const std::string& device,
                                                   const std::string& sys_class_net) {
    if (!is_device_name(device))
        return std::nullopt;
    const std::string folder = sys_class_net + "/" + device + "/statistics/";
    const auto sent = read_counter(folder + "tx_bytes");
    const auto received = read_counter(folder + "rx_bytes");
    if (!sent || !received)
        return std::nullopt;
    return TunnelCounters{*sent, *received};
}

std::string format_bytes(std::uint64_t bytes) {
    if (bytes < 1000)
        return fmt::format("{} B", bytes);
    static const char* const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    // Rounded as shown: 999.96 kB shows as 1.0 MB, not 1000.0 kB.
    while (value >= 999.95 && unit + 1 < std::size(units)) {
        value /= 1000.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, units[unit]);
}

std::string format_duration(std::chrono::seconds elapsed) {
    const long long s = elapsed.count() < 0 ? 0 : elapsed.count();
    if (s < 60)
        return fmt::format("{} s", s);
    if (s < 3600)
        return fmt::format("{} min", s / 60);
    return fmt::format("{} h {:02} min", s / 3600, (s % 3600) / 60);
}

std::string tunnel_line(std::chrono::system_clock::time_point since,
                        std::chrono::system_clock::time_point now,
                        const std::optional<TunnelCounters>& counters) {
    std::string line = fmt::format("Connected since {} ({})", clock_time(since),
                                   format_duration(elapsed_between(since, now)));
    if (counters) {
        line += fmt::format(" \u00b7 Sent {} \u00b7 Received {}", format_bytes(counters->sent),
                            format_bytes(counters->received));
    }
    return line;
}

std::string tunnel_tooltip(const std::string& title, const std::string& profile,
                           std::chrono::system_clock::time_point since,
                           std::chrono::system_clock::time_point now,
                           const std::optional<TunnelCounters>& counters) {
    std::string text = fmt::format("{}\nConnected to {} since {} ({})", title, profile,
                                   clock_time(since), format_duration(elapsed_between(since, now)));
    if (counters) {
        text += fmt::format("\nSent {}, received {}", format_bytes(counters->sent),
                            format_bytes(counters->received));
    }
    return text;
}

}  // namespace ksv
