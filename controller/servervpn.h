// The connection controller: the state of the client's one VPN connection,
// the operations that start and stop it, the exit callback of the command
// service, the OpenVPN log monitor and the SAML sign-in flow.
//
// The controller never touches a widget. Everything the user sees goes
// through the registered `InterfBase` object (the main window), whose
// operations may be called from any thread. Until an object is registered,
// the base class itself answers every call with one error line.
//
// Threads: the GUI thread (Connect-button events), the listener's workers
// (exit callback, sign-in payload, reopen request), the sign-in time-out
// thread, the log monitor and the disconnect monitor. `can_connect_lock`
// guards the sign-in gate and its generation; the log offset has a lock of
// its own; every other value is atomic. No lock is held across a call into
// the user interface or a service request.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <tuple>

#include "listener/https_server.h"

namespace ksv {

// ---- status texts, icon names, button captions -------------------------------

inline constexpr const char* STATUS_CONNECTING = "Status:Connecting";
inline constexpr const char* STATUS_WAITING_FOR_CONTROLLER =
    "Status:Connecting..Waiting for Controller";
inline constexpr const char* STATUS_CONNECTED = "Status:Connected";
inline constexpr const char* STATUS_DISCONNECTED = "Status:Disconnected";
inline constexpr const char* STATUS_TIMED_OUT = "Status:Timed Out";
inline constexpr const char* STATUS_PARSE_FAILED = "Status:Could not parse token paramters";
inline constexpr const char* STATUS_TRYING_TO_DISCONNECT = "Status:Trying to Disconnect";
inline constexpr const char* STATUS_DISCONNECT = "Status:Disconnect";

inline constexpr const char* ICON_CONN = "Conn";
inline constexpr const char* ICON_DISCONN = "Disconn";
inline constexpr const char* ICON_BUSY = "Busy";

inline constexpr const char* LABEL_CONNECT = "Connect";
inline constexpr const char* LABEL_DISCONNECT = "Disconnect";

inline constexpr const char* CONNECT_REFUSED_MESSAGE =
    "Could not start the VPN connection. Check the client log for details.";

// ---- the user-interface callback interface ----------------------------------

// Every operation may be called from any thread. SetStatus/GetStatus take
// effect at once; the rest may be queued to the GUI thread. Each base
// version logs one error line and returns an empty value.
class InterfBase {
  public:
    InterfBase() = default;
    virtual ~InterfBase() = default;
    InterfBase(const InterfBase&) = delete;
    InterfBase& operator=(const InterfBase&) = delete;

    virtual void ChangeLabel(const std::string& text);       // "Connect" / "Disconnect"
    virtual void SetStatus(const std::string& text);         // status text
    virtual void ChangeStatusIcon(const std::string& name);  // "Conn", "Disconn", other: busy
    virtual std::string GetStatus();                         // the text last set
    virtual void ChangeButnEnable(bool enabled);             // active Connect button
    virtual void ShowPopup();                                // connection-log window
    virtual void SetPopupText(const std::string& text);
    virtual void HidePopup();
    virtual void AppendPopupText(const std::string& text);
    virtual void ShowError(const std::string& text, bool exit);
    virtual void Reconnect();
    virtual void ReconnectLDAP();
    virtual void ReopenPage(const std::string& profile_path);  // see ReopenSAMLPage
    virtual void ChangeProfileText(const std::string& text);
};

// Makes target the registered callback object (the start-up calls it once
// with the main window, before the listener starts). The object must live
// as long as the process.
void RegisterButtonCallback(InterfBase* target);
// The registered object, or the base instance before registration.
InterfBase& CBPointer();

// ---- connection state ----------------------------------------------------------

// 0 idle, 1 from the moment a connection is asked for until it is torn down.
int GetState();
// ChangeLabel("Connect") for 0, ChangeLabel("Disconnect") otherwise; then stores val.
void SetState(int val);

// The SAML exit flag: 1 ends every running sign-in time-out wait. The exit
// routine calls SetExitVar() (i.e. SetExitVar(1)).
void SetExitVar(int val = 1);
int GetExitVar();

// Starts OpenVPN through the command service ("connect_openvpn" with
// [profile, credentials or null, "override_manual_dns"]), synchronously on
// the calling thread. credential_content: user name, "\n", password.
void connect_with_auth(const std::string& profile_content,
                       const std::optional<std::string>& credential_content);
void connect_without_auth(const std::string& profile_content);

// Asks the service to stop the known OpenVPN ("disconnect_openvpn" with the
// "disconnect" setting); with none known, moves to "Status:Disconnected" at
// once. Unless dont_lock, closes a pending sign-in wait.
void Disconnect(bool dont_lock = false);

// The command service reports that OpenVPN process propid has ended. Any
// local program can send that report, so it is acted on only when the process
// has really ended (process_has_ended); otherwise it is logged and ignored. A
// pid other than the known one is ignored while another OpenVPN is known; a
// pid reported before connect_with_auth has stored it is remembered for a
// short while and handled as soon as it is stored, unless that process then
// runs.
void DisconnectCallback(int propid);

// The process identifier of the known OpenVPN (0: none).
int GetUnipid();

// Set when the disconnect monitor saw OpenVPN restart; the next exit
// callback then asks the user interface to reconnect. The Connect-button
// events clear it on a user disconnect.
void SetReconnectTriggered(bool val);
bool GetReconnectTriggered();

// ---- the command-service seam --------------------------------------------------

// How long "connect_openvpn" may stay unanswered: the service may first stop
// an older OpenVPN (SIGTERM, then SIGKILL a few seconds later), then screens
// the profile and starts OpenVPN. Every other request has the protocol's 3 s.
inline constexpr double CONNECT_REPLY_LIMIT = 30.0;  // seconds

// One task for the command service, as the controller asks for it.
struct ServiceCall {
    std::string operation;
    nlohmann::json args;
    bool threaded = true;
    // Silence allowed while a synchronous call waits for the answer;
    // nullopt: the protocol's own limit.
    std::optional<std::chrono::milliseconds> reply_limit;
    // Where the request was asked for; the "RP Exec" log line names it.
    std::source_location where;
};

// Sends one task to the command service. Gives the service's answer (the
// OpenVPN pid, 1, or -1 for a refusal; -1 too when the request never reached
// the service), or nullopt when there is none: a threaded call, or a request
// that reached the service, which then stayed silent past the limit (the
// task may still run there).
using ServiceSender = std::function<std::optional<int>(const ServiceCall& call)>;
// Replaces the sender (tests); an empty function restores the default,
// which goes through CommandExecutor().
void set_service_sender(ServiceSender sender);

// Windows: asks the command service to make the name "server" inside the
// client log folder a link to the service log folder, and waits for the answer.
std::optional<int> create_win_symlink(const std::string& client_log_folder);

// ---- the OpenVPN log monitor -----------------------------------------------------

inline constexpr const char* CONNECTED_STRING = "Initialization Sequence Completed";
inline constexpr const char* LDAP_DISCONNECT_STRING = "AUTH_FAILED";
inline constexpr const char* DISCONNECTED_STRING_LIST[] = {"SIGUSR1", "process restarting"};
inline constexpr double LOG_DELAY = 0.1;               // seconds
inline constexpr std::size_t DISCONN_THRESH_BUF = 10;  // characters
inline constexpr double DISCONNECT_CHECK_DELAY = 1.0;  // seconds
// How long the log monitor tries to open OpenVPN's log after the service
// accepted a connect, before it reports the log unreadable.
inline constexpr double LOG_OPEN_LIMIT = 3.0;  // seconds
inline constexpr const char* OPENVPN_LOG_UNREADABLE_MESSAGE =
    "The VPN connection was started, but OpenVPN's log {} cannot be read ({}), so the client "
    "cannot tell whether the tunnel is up. The connection has been stopped.";
inline constexpr const char* TAP_MISSING_STRING =
    "There are no TAP\\-Windows adapters on this system";
// Installation setting KSV_TAP_DRIVER_URL (CMakeLists.txt).
inline constexpr const char* TAP_DRIVER_URL = KSV_TAP_DRIVER_URL;

// Body of the log monitor's thread (started by connect_with_auth).
void LogThread();
// Body of the disconnect monitor's thread, from the offset where the tunnel came up.
void DisconnectThread(std::uint64_t offset);
// Shows what OpenVPN wrote since the last read (the exit callback's tail).
void updateProcessLog();
// The byte offset up to which the OpenVPN log has been shown.
std::uint64_t GetAlreadyReadLength();

// ---- the SAML sign-in flow --------------------------------------------------------

// Opens a sign-in wait for the profile file: status "Status:Connecting..
// Waiting for Controller" and a time-out thread of TIMEOUT seconds.
void StartSAML(const std::string& profile_path);
// Body of the time-out thread of generation local_timeout_id.
void TimeoutSAMLThread(std::int64_t local_timeout_id);
// Handles a sign-in payload (the listener's decoded POST path) with the
// Origin the request carried. Only a payload from the origin of the
// profile's "#KestrovaController" URL is taken; one with another origin or
// none is logged and ignored, and the wait stays open.
void ProcessSAMLRequest(const std::string& data, const std::optional<std::string>& origin);

// "scheme://host[:port]" of an http or https URL, compared as browsers send
// an Origin: lower case, the default port (80, 443) left out; "" for any
// other text.
std::string url_origin(const std::string& url);
// An Origin header in the same form; "" when it is none ("null" included).
std::string normalize_origin(const std::string& origin);
// The origin that may deliver the current wait's payload ("" when none).
std::string GetSAMLOrigin();

struct SAMLCredentials {
    std::optional<std::string> email;  // null when unreadable
    std::optional<std::string> token;  // null when unreadable
    std::string profile_attr;          // "" when absent
};
// Decodes a payload into (e-mail, token, profile attribute).
SAMLCredentials extract_key_from_data(const std::string& data);
// One round of percent-decoding ("%XX" to the byte, anything else kept),
// the bytes read as UTF-8 with U+FFFD for invalid sequences.
std::string percent_decode(const std::string& text);

// The profile file of the current sign-in ("" when none).
std::string GetConfFile();
// True while a sign-in wait accepts a payload.
bool GetCanConnect();
// Guards the sign-in gate and its generation (re-entrant). Held only for
// reads and writes of those two values.
std::recursive_mutex& can_connect_lock();

// The main window's ReopenPage calls this: reads the profile, finds its
// sign-in URL and opens it (shortened by _strip_end) in the browser.
void ReopenSAMLPage(const std::string& profile_path);
// The URL up to and including the first "/flask" of "/flask/", or "NotFound".
std::string _strip_end(const std::string& url);

// Opens url in the user's default web browser (an argument vector, never a
// shell). False when it cannot be started or the url is refused.
bool open_url_in_browser(const std::string& url);
// Replaces the browser opener (tests); an empty function restores the default.
using BrowserOpener = std::function<bool(const std::string& url)>;
void set_browser_opener(BrowserOpener opener);

// The listener's request handler: sign-in payloads, exit callbacks and
// reopen requests go to the controller; the exit flag is the controller's.
class SAMLHandler : public CallbackSAMLHandler {
  public:
    void ProcessSAMLRequest(const std::string& data,
                            const std::optional<std::string>& origin) override;
    void DisconnectCallback(int propid) override;
    void ReopenCallback() override;
    void SetExitVar(int val) override;
    int GetExitVar() override;
};
// The one handler given to the callback listener (made on first use).
SAMLHandler& globSAMLHandler();

// ---- test hooks (shipped values unchanged unless a test sets them) -------------

namespace servervpn_testing {
struct Timing {
    double log_delay = LOG_DELAY;
    double disconnect_check_delay = DISCONNECT_CHECK_DELAY;
    double saml_timeout = TIMEOUT;
    double saml_timeout_increment = TIMEOUT_INCREMENT;
    double early_exit_window = 10.0;  // how long an unknown pid's exit is remembered
    double connect_reply_limit = CONNECT_REPLY_LIMIT;
    double log_open_limit = LOG_OPEN_LIMIT;
};
void set_timing(const Timing& timing);
Timing timing();
// Threads of the controller (monitors, sign-in waits) still running.
int running_threads();
// Back to the state of a freshly loaded controller (nothing may be running).
void reset_state();
}  // namespace servervpn_testing

}  // namespace ksv
