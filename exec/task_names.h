// The tasks of the command service that the client asks for, by the names
// and with the arguments the service's task table reads (service/
// base_tasks.cpp) and the client's requests send (controller/
// service_client.cpp): both programs take them from here.
#pragma once

namespace ksv::task {

// [profile text, credential text ("user\npassword") or null, override DNS (boolean)]
// -> the OpenVPN pid, or -1.
inline constexpr const char* CONNECT_OPENVPN = "connect_openvpn";
// [disconnect mode: 0 automatic, 1 soft, 2 force]
inline constexpr const char* DISCONNECT_OPENVPN = "disconnect_openvpn";
// [] each
inline constexpr const char* INIT_OPENVPN = "init_openvpn";
inline constexpr const char* FLUSH_DNS = "flush_dns";
inline constexpr const char* KILLALL_OPENVPN = "killall_openvpn";
inline constexpr const char* FORCE_KILLALL_OPENVPN = "force_killall_openvpn";
// [the client's log folder] (Windows: the "server" link inside it)
inline constexpr const char* SYMLINK = "symlink";
// [file name] (the local executor's file removal)
inline constexpr const char* DELETE = "delete";

}  // namespace ksv::task
