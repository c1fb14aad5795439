// The macOS DNS reachability watchdog. It learns from the OpenVPN connection
// log which DNS servers the VPN set and which virtual address the tunnel has;
// while the connection is up it checks every few seconds that the address is
// still configured and that the VPN's DNS servers are still the system's name
// servers, and asks for a reconnection when the address stays but a server
// has gone. On every other system its operations do nothing.
#pragma once

#include "settings/classes.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ksv {

// The start of the up script's log line that reports the VPN's DNS servers.
inline constexpr const char* VPN_DNS_MARKER = "Changed DNS ServerAddresses setting from ";
// The tunnel address among the options that the server pushed.
inline constexpr const char* VPN_IFCONFIG_MARKER = ",ifconfig ";
// Longest unfinished log line kept for the next piece of log text.
inline constexpr std::size_t MAX_PARTIAL_LOG_LINE = 64 * 1024;

// True for a dotted-decimal IPv4 address: four numbers 0 to 255, no sign,
// no leading zero, nothing else.
bool is_dotted_ipv4(const std::string& text);

class Reachability : public Singleton<Reachability> {
  public:
    // Called on the checker's timer thread with the reason text when the
    // connection must be made again.
    using RestartHandler = std::function<void(const std::string& reason)>;

    // Prefix of the log lines.
    const std::string tag = "Reachability";

    // Learns the VPN's DNS servers and tunnel address from a piece of
    // connection-log text (every text the connection-log window shows). Only
    // complete lines are read; an unfinished last line waits for the next piece.
    void parse_vpn_ip_setting(const std::string& buf);
    // Starts the checks when the settings "reconnect" and
    // "check_reachability" are both on (GUI thread, at "Status:Connected").
    void start(RestartHandler vpn_restart_handler);
    // Ends the checks and forgets what was learned (start of every connection
    // attempt, every user disconnection).
    void stop();

    // What has been learned, and the checker's state.
    std::vector<std::string> vpn_dns() const;
    std::string vpn_virtual_ip() const;
    // A check is scheduled.
    bool is_armed() const;
    // A check is running on the timer thread.
    bool is_checking() const;
    // Checks run since the process started.
    std::uint64_t checks_done() const;

    // Delay between the end of one check and the next (5 s; tests shorten it).
    void set_timer_interval(std::chrono::milliseconds interval);

  private:
    friend class Singleton<Reachability>;
    Reachability() = default;

    void internal_stop_locked();
    void arm_locked();
    void timer_loop();
    void check(std::uint64_t epoch);
    // The reason text when a restart is needed.
    std::optional<std::string> restart_reason(const std::string& virtual_ip,
                                              const std::vector<std::string>& vpn_dns);
    std::vector<std::string> system_name_servers();
    std::string diagnosis(const std::string& virtual_ip, const std::vector<std::string>& vpn_dns);
    void parse_line_locked(const std::string& line);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::string> _vpn_dns;
    std::string _vpn_virtual_ip;
    RestartHandler _vpn_restart_handler;
    bool _stop_timer = true;
    std::chrono::milliseconds _timer_interval{5000};
    // Due time of the armed one-shot check.
    std::optional<std::chrono::steady_clock::time_point> _timer;
    // Bumped by every stop, so that a check that was running meanwhile
    // neither calls the handler nor schedules another check.
    std::uint64_t epoch_ = 0;
    bool thread_started_ = false;
    bool checking_ = false;
    std::uint64_t checks_done_ = 0;
    // The unfinished last line of the previous piece of log text.
    std::string partial_line_;
};

}  // namespace ksv
