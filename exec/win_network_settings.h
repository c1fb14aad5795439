// Windows preparations for a connection: the Windows version, stray OpenVPN
// processes (this product's and other vendors') and the VPN adapters'
// priority. Outside Windows every operation returns at once with an empty
// result. Processes, file tests and programs are reached through host_system().
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ksv {

// Windows version taken when the real one cannot be read.
inline constexpr double WIN7_PLATFORM_VER = 6.1;
// The metric given to VPN adapters.
inline constexpr const char* VPN_NETWORK_ADAPTER_PRIORITY = "15";
// Windows version from which the service ends stray OpenVPN processes and
// sets the adapter metric when it connects.
inline constexpr double WIN10_PLATFORM_VER = 10.0;
// The product's main program, two folders above its OpenVPN.
inline constexpr const char* KSV_MAIN_EXE_NAME = "KSVC.exe";
// Marker file of a development tree, two folders above its OpenVPN.
inline constexpr const char* KSV_DEV_TREE_MARKER = "KSVC_DEV_TREE";
// Link text of the maker's page on restarting the background service.
inline constexpr const char* WIN_SERVICE_FAQ_TEXT =
    "How to restart Kestrova Windows client background service?";

// Target of that link (build setting KSV_WIN_SERVICE_FAQ_URL).
const char* win_service_faq_url();

// The Windows version number (10.0, 6.3, 6.1, ...), cached after the first
// call; nullopt on other platforms.
std::optional<double> get_win_platform_version();
// The version that get_win_platform_version has cached, without reading it.
std::optional<double> cached_win_platform_version();

// Process identifier (decimal text) to executable path, in the system's order.
using ProcMap = std::vector<std::pair<std::string, std::string>>;

// "{'4242': 'C:\\OpenVPN\\bin\\openvpn.exe'}": each entry the identifier
// and the path in single quotes, every backslash of the path doubled.
std::string format_proc_map(const ProcMap& map);

// The running OpenVPN processes: (this product's, other vendors'); two empty
// maps outside Windows.
std::pair<ProcMap, ProcMap> get_win_openvpn_proc();

// The question shown before connecting new_connection (rich text), or the
// empty text when no OpenVPN runs, outside Windows, and before Windows 10,
// where the service does not end them.
std::string get_win_openvpn_prompt(const std::string& new_connection);

// Ends every running OpenVPN process (this product's, then other vendors').
void kill_win_openvpn();

// "..\" when "KSVC_RP.exe" lies in the parent of the working directory,
// otherwise the empty text (always empty outside Windows).
std::string get_exe_root_path();

// Names of the VPN adapters from "openvpn.exe --show-adapters"; empty when
// none are listed or on failure.
std::vector<std::string> get_network_dapters();

// "netsh interface ip set interface <name> metric=<metric>", each word one
// argument; true when netsh reported the change done.
bool set_network_metric_per_adapter(const std::string& interface_name, const std::string& metric);

// Gives the VPN adapters the metric VPN_NETWORK_ADAPTER_PRIORITY.
void prioritize_vpn_adapter();

namespace win_network_testing {
// Replaces the source of the Windows version text (e.g. "10.0.19045") and
// forgets the cached version; nullptr restores the system's.
void set_win_version_text_source(std::function<std::string()> source);
}  // namespace win_network_testing

}  // namespace ksv
