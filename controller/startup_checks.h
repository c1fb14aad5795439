// The client's start-up checks: its own command service answers, the
// loopback alias host name resolves to the loopback address, no other
// instance or program holds the callback port; then OpenVPN's leftovers are
// cleared and the callback listener starts.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

#include "controller/service_client.h"
#include "listener/https_server.h"

namespace ksv {

// Kinds and messages of start_listening's result.
inline constexpr const char* START_SUCCESS = "Success";
inline constexpr const char* START_CONNECTION_ERROR = "ConnectionError";
inline constexpr const char* START_SOCKET_ERROR = "SocketError";
inline constexpr const char* START_WIN_MULTI_ERROR = "WinMultiError";

inline constexpr const char* BACKEND_MISSING_MESSAGE =
    "Could not connect to backend. Please try re-launching the app or reboot your PC";
inline constexpr const char* SOCKET_USED_MESSAGE = "Socket is being used by another application";
inline constexpr const char* DUPLICATE_INSTANCE_MESSAGE =
    "Another instance of KSV Client is already running";
inline constexpr const char* SOCKET_STILL_IN_USE_MESSAGE =
    "Socket exception.Socket is still in use. Please close previous instances of the app or "
    "reboot your PC";
inline constexpr const char* SOCKET_EXCEPTION_MESSAGE =
    "Caught socket exception. Please close other instances of the app or reboot your PC";

// The message when a fixed port of the client is held by a program of
// another user (holder: that user's name, or its number when the system
// knows no name), for example "Port 15395 on 127.0.0.1 is held by a program
// of user nobody (uid 65534), not by this client. ...".
std::string port_held_message(int port, uid_t holder);

// Most of a probe's answer that is read (the identity texts come first).
inline constexpr std::size_t PROBE_BODY_LIMIT = 64 * 1024;

// Runs the checks in order and starts the listener. Returns (kind, message);
// kind "Success" with an empty message when the client can work.
//
// The duplicate-instance probe of the callback port runs before the
// "init_openvpn" task is sent: that task ends every OpenVPN on the machine,
// and a second launch of the client must not drop the first one's tunnel.
// A listener on one of the client's fixed ports (15395, and 5005 with the
// legacy listener on) that belongs to another user is not this user's
// other instance, whatever it answers: the result names the port and the
// user (port_held_message) instead.
// handler: the listener's request handler; show_closing_error: shows the
// closing error window (called from any thread); sender: where
// "init_openvpn" goes (waited for), instead of a background request through
// CommandExecutor() (tests).
std::pair<std::string, std::string> start_listening(CallbackServer& handler,
                                                    FatalErrorHandler show_closing_error,
                                                    const ServiceSender& sender = nullptr);

// True when the command service on 127.0.0.1:5006 (verified over mutual
// TLS with AUTH_KEY_FILE) answers with its identity text.
bool verify_rp_exec_server();

// Resolves the installation's loopback alias host name and shows the
// closing error window when it does not give 127.0.0.1 (start_listening
// runs it on a thread of its own).
void verify_localhost_resolution(const FatalErrorHandler& show_closing_error);

namespace startup_checks_testing {
// Replaces REQUEST_TIMEOUT (seconds) for the probes; nullopt restores it.
void set_request_timeout(std::optional<double> seconds);
double request_timeout();
// Name checks started by start_listening that have not finished.
int name_checks_running();
}  // namespace startup_checks_testing

}  // namespace ksv
