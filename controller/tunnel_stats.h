// What the tunnel is doing: the device OpenVPN opened (named in its log), its
// byte counters as the kernel keeps them (/sys/class/net/<device>/statistics,
// readable by every user), and the texts the window and the tray show of
// them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace ksv {

// The kernel's folder of network devices.
inline constexpr const char* SYS_CLASS_NET = "/sys/class/net";

// A network device's name as the kernel allows it: 1 to 15 characters of
// letters, digits, '.', '_' and '-', and neither "." nor "..". Anything
// else (a path, a blank) is refused.
bool is_device_name(const std::string& name);

// The device of OpenVPN's "TUN/TAP device tun0 opened" (or, with data
// channel offload, "DCO device tun0 opened") in a piece of its log; nullopt
// when the piece names none or the name is not a device name.
std::optional<std::string> tunnel_device_in(const std::string& log_text);

struct TunnelCounters {
    std::uint64_t sent = 0;      // tx_bytes
    std::uint64_t received = 0;  // rx_bytes
    bool operator==(const TunnelCounters&) const = default;
};

// The device's byte counters; nullopt when the device is gone or the name is
// not a device name. Reads two small files of the kernel's.
std::optional<TunnelCounters> read_tunnel_counters(
    const std::string& device, const std::string& sys_class_net = SYS_CLASS_NET);

// "0 B", "999 B", "1.0 kB", "8.4 MB", "12.3 GB" (powers of 1000).
std::string format_bytes(std::uint64_t bytes);
// "0 s", "59 s", "1 min", "59 min", "1 h 00 min", "25 h 03 min".
std::string format_duration(std::chrono::seconds elapsed);

// The tunnel as the window's line shows it: "Connected since 09:14:05
// (1 h 02 min) · Sent 1.2 MB · Received 8.4 MB" (local time; without the
// counters when they cannot be read).
std::string tunnel_line(std::chrono::system_clock::time_point since,
                        std::chrono::system_clock::time_point now,
                        const std::optional<TunnelCounters>& counters);
// The same for the tray's tooltip, on lines of their own, naming the profile.
std::string tunnel_tooltip(const std::string& title, const std::string& profile,
                           std::chrono::system_clock::time_point since,
                           std::chrono::system_clock::time_point now,
                           const std::optional<TunnelCounters>& counters);

}  // namespace ksv
