/*
 * Sends calls to an installed replacement where there is one and to the real part otherwise. The
 * replacements are globals behind one mutex; a call copies them under the lock and runs the copy
 * after releasing it, so a replacement may install others without deadlocking. The reachability
 * calls log an exception and swallow it, while the prompt call lets it through to its caller.
 */
#include "controller/platform_hooks.h"

#include <mutex>

#include "exec/win_network_settings.h"
#include "log/log.h"
#include "reachability/reachability.h"

namespace ksv {

namespace {

std::mutex hooks_mutex;
ReachabilityHooks reachability_hooks;
WinOpenvpnPromptProvider prompt_provider;

ReachabilityHooks current_reachability() {
    std::lock_guard lock(hooks_mutex);
    return reachability_hooks;
}

}  // namespace

// Replaces the whole set at once: a member left empty goes back to the real checker, so a
// default-constructed set undoes an earlier replacement.
void set_reachability_hooks(ReachabilityHooks hooks) {
    std::lock_guard lock(hooks_mutex);
    reachability_hooks = std::move(hooks);
}

void reachability_start(ReachabilityRestartHandler on_restart) {
    const auto hooks = current_reachability();
    try {
        if (hooks.start)
            hooks.start(std::move(on_restart));
        else
            Reachability::instance().start(std::move(on_restart));
    } catch (...) {
        KLOG_EXCEPTION("Could not start the reachability checker");
    }
}

void reachability_stop() {
    const auto hooks = current_reachability();
    try {
        if (hooks.stop)
            hooks.stop();
        else
            Reachability::instance().stop();
    } catch (...) {
        KLOG_EXCEPTION("Could not stop the reachability checker");
    }
}

void reachability_parse_vpn_ip_setting(const std::string& text) {
    const auto hooks = current_reachability();
    try {
        if (hooks.parse_vpn_ip_setting)
            hooks.parse_vpn_ip_setting(text);
        else
            Reachability::instance().parse_vpn_ip_setting(text);
    } catch (...) {
        KLOG_EXCEPTION("Could not read the VPN settings from the OpenVPN log");
    }
}

// An empty provider brings back the real prompt.
void set_win_openvpn_prompt_provider(WinOpenvpnPromptProvider provider) {
    std::lock_guard lock(hooks_mutex);
    prompt_provider = std::move(provider);
}

std::string win_openvpn_prompt(const std::string& profile) {
    WinOpenvpnPromptProvider provider;
    {
        std::lock_guard lock(hooks_mutex);
        provider = prompt_provider;
    }
    return provider ? provider(profile) : get_win_openvpn_prompt(profile);
}

}  // namespace ksv
