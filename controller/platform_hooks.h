// Calls that the connection controller and the user interface make into
// platform-specific parts: the macOS reachability watchdog and the Windows
// stray-OpenVPN prompt. Each call goes to the real part (`Reachability`,
// `get_win_openvpn_prompt`), which does nothing on the other platforms,
// unless a test has installed a replacement.
#pragma once

#include <functional>
#include <string>

namespace ksv {

// ---- the reachability watchdog (macOS) -----------------------------------------------

// Restart handler of the watchdog: receives the reason text.
using ReachabilityRestartHandler = std::function<void(const std::string& reason)>;

struct ReachabilityHooks {
    std::function<void(ReachabilityRestartHandler)> start;
    std::function<void()> stop;
    // Picks the VPN's DNS servers and virtual address out of OpenVPN log text.
    std::function<void(const std::string& text)> parse_vpn_ip_setting;
};
void set_reachability_hooks(ReachabilityHooks hooks);

void reachability_start(ReachabilityRestartHandler on_restart);
void reachability_stop();
void reachability_parse_vpn_ip_setting(const std::string& text);

// ---- the Windows stray-OpenVPN prompt --------------------------------------------------

// Rich text asking whether other OpenVPN connections may be ended before the
// profile connects; the empty text when nothing must be asked.
using WinOpenvpnPromptProvider = std::function<std::string(const std::string& profile)>;
void set_win_openvpn_prompt_provider(WinOpenvpnPromptProvider provider);
std::string win_openvpn_prompt(const std::string& profile);

}  // namespace ksv
