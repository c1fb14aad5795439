// Constants shared by the desktop client and the command service.
#pragma once

#include <array>

namespace ksv {

// Loopback endpoints.
inline constexpr const char* TCP_IP = "127.0.0.1";
inline constexpr int DEF_CMD_PORT = 5006;    // command service, HTTPS with mutual TLS
inline constexpr int DEF_HTTP_PORT = 15395;  // client callback listener, HTTP
inline constexpr int TCP_PORT = 5005;        // legacy HTTPS listener of the client

// Time limits, in seconds.
inline constexpr double REQUEST_TIMEOUT = 3.0;          // start-up probes
inline constexpr double SERVICE_REQUEST_TIMEOUT = 3.0;  // every service request

// Settings defaults.
inline constexpr bool DEFAULT_RECONNECT = true;
inline constexpr bool DEFAULT_OVERRIDE_MANUALLY_SET_DNS = true;
inline constexpr bool DEFAULT_SHOW_NOTIFICATION = true;
inline constexpr bool SHOW_CONNECTION_WINDOW = true;
inline constexpr bool PROFILES_REVERSE_SORT_FLAG = false;
inline constexpr bool DEFAULT_LEGACY_HTTPS = true;
inline constexpr bool DEFAULT_HIDE_SYS_USE_NOTIF = false;
inline constexpr bool DEFAULT_VPN_DNS_SERVER = true;

// Settings beyond the ten keys of a new settings file: read with these
// defaults until the settings window stores them.
// Connect the profile stopped for the computer's sleep again once it wakes.
inline constexpr const char* RECONNECT_AFTER_WAKE_KEY = "reconnect_after_wake";
inline constexpr bool DEFAULT_RECONNECT_AFTER_WAKE = true;
// The profile connected when the client starts ("" or absent: none).
inline constexpr const char* CONNECT_AT_START_KEY = "connect_at_start";

// Disconnect behaviours: the "disconnect" setting and the disconnect task's argument.
inline constexpr int DISCONNECT_AUTO = 0;
inline constexpr int DISCONNECT_SOFT = 1;
inline constexpr int DISCONNECT_FORCE = 2;
inline constexpr std::array<const char*, 3> DISCONNECT_OPT = {"Automatic", "Soft", "Force"};

}  // namespace ksv
