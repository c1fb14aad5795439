// What the connection looks for in the pieces of OpenVPN's log beyond the
// monitor's own findings: a server's demand for a newer client, and the
// Windows hint for a missing TAP adapter.
#pragma once

#include <optional>
#include <string>

namespace ksv {

// What a profile's VPN server writes into OpenVPN's log to ask for a newer client.
inline constexpr const char* MIN_VERSION_MARKER = "required_mini_ksvc_ver=";

// The version a piece of log text asks for: what follows the marker's first
// occurrence up to the end of that line (and up to a further marker),
// carriage returns removed; nullopt when the text holds no marker.
std::optional<std::string> minimum_version_in(const std::string& text);

// True when OpenVPN wrote that it found no TAP adapter (Windows).
bool tap_adapter_missing(const std::string& text);
// What the connection log adds then: where to get the driver.
std::string tap_driver_hint();

}  // namespace ksv
