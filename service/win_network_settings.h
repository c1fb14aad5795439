// Windows preparations for a connection: stray OpenVPN processes and the VPN
// adapters' priority. Outside Windows every operation returns at once.
#pragma once

#include <string>

namespace ksv {

// The metric given to VPN adapters.
inline constexpr const char* VPN_NETWORK_ADAPTER_PRIORITY = "15";

// "..\" when "KSVC_RP.exe" lies in the parent of the working directory,
// otherwise the empty text (the installation folder is the working directory).
std::string get_exe_root_path();

// Ends every running OpenVPN process (this product's and other vendors').
void kill_win_openvpn();

// Gives the VPN adapters priority over the others.
void prioritize_vpn_adapter();

}  // namespace ksv
