// Marker lines that the client reads from a VPN profile: the SAML sign-in
// URL, OpenVPN's "auth-user-pass" directive and the system-use notice.
// The routines take the whole profile text, read with read_profile_text.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace ksv {

inline constexpr const char* CONTROLLER_STRING = "#KestrovaController";
inline constexpr const char* AUTH_STRING = "\nauth-user-pass";
inline constexpr const char* SYSTEM_USE_STRING = "#KsvSysUse";
inline constexpr const char* CLIENT_PORT_STRING = "#ClientLocalPort";
inline constexpr const char* NOT_FOUND = "NotFound";

// Reads a profile file as UTF-8 text (U+FFFD for invalid bytes) with every
// line ending ("\r\n", "\r", "\n") turned into "\n". Throws
// std::runtime_error when the file cannot be read.
std::string read_profile_text(const std::string& path);

// The sign-in URL after the first "#KestrovaController" (leading white
// space removed, trailing kept), possibly empty; "NotFound" without marker.
std::string check_saml(const std::string& text);

// Position of the first "\nauth-user-pass", or -1.
long long check_auth_enabled(const std::string& text);

// The system-use notice: the pieces after "#KsvSysUse" (one character
// dropped after the marker) joined and parsed as JSON. The empty text ""
// when there is none or it does not parse.
nlohmann::json check_system_use_notification(const std::string& text);

}  // namespace ksv
