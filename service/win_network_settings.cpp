#include "service/win_network_settings.h"

#include "platform/platform.h"

#include <filesystem>
#include <system_error>

namespace ksv {

std::string get_exe_root_path() {
    std::error_code ec;
    const std::string marker = std::filesystem::current_path(ec).string() + "\\..\\KSVC_RP.exe";
    if (!ec && std::filesystem::is_regular_file(marker, ec)) {
        return "..\\";
    }
    return "";
}

void kill_win_openvpn() {
    if (!platform::is_windows()) {
        return;
    }
    // The process scan needs the Windows process list; this build has none.
}

void prioritize_vpn_adapter() {
    if (!platform::is_windows()) {
        return;
    }
    // Adapter listing and metrics need the Windows tools; this build has none.
}

}  // namespace ksv
