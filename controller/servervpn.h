// The client's one VPN connection: one object on the GUI thread that owns
// its whole state and every step of its life, from a Connect click to
// OpenVPN's end.
//
// Threads: the connection lives on the GUI thread and alone changes its
// members. The work that could hold up that thread runs elsewhere and posts
// its result back: service requests and file reads on short-lived threads
// (Background), OpenVPN's log on the log monitor's thread, the listener's
// calls on its workers (report_exit, report_signin_payload,
// report_reopen_request). The window, the status line, the tray and the
// connection log subscribe to its signals; each signal is emitted once per
// change of what it carries.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "controller/background.h"
#include "controller/log_monitor.h"
#include "controller/saml.h"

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
inline constexpr const char* OPENVPN_LOG_UNREADABLE_MESSAGE =
    "The VPN connection was started, but OpenVPN's log {} cannot be read ({}), so the client "
    "cannot tell whether the tunnel is up. The connection has been stopped.";
// Shown when the sign-in address of a profile is not a web address.
inline constexpr const char* SAML_URL_REFUSED_MESSAGE =
    "The sign-in address of the VPN profile {} is not an http or https address: {}";
// Shown when a connection cannot be started for another reason.
inline constexpr const char* CONNECT_FAILED_MESSAGE = "The VPN connection could not be started: {}";
inline constexpr const char* PROFILE_FILE_MISSING_MESSAGE =
    "The VPN connection failed becausethe VPN profile file {} is not found. Please delete this "
    "VPN profile and add it again, or edit this profile to the right *.ovpn file.";
// What a profile's VPN server writes into OpenVPN's log to ask for a newer client.
inline constexpr const char* MIN_VERSION_MARKER = "required_mini_ksvc_ver=";
// OpenVPN's line when it ends after a soft stop.
inline constexpr const char* OPENVPN_SOFT_EXIT_TEXT =
    "SIGTERM[soft,exit-with-notification] received, process exiting";

// ---- the command-service seam --------------------------------------------------

// How long "connect_openvpn" may stay unanswered: the service may first stop
// an older OpenVPN (SIGTERM, then SIGKILL a few seconds later), then screens
// the profile and starts OpenVPN. Every other request has the protocol's 3 s.
inline constexpr double CONNECT_REPLY_LIMIT = 30.0;  // seconds

// One task for the command service, as the client asks for it.
struct ServiceCall {
    std::string operation;
    nlohmann::json args;
    // Silence allowed while waiting for the answer; nullopt: the protocol's own limit.
    std::optional<std::chrono::milliseconds> reply_limit;
    // Where the request was asked for; the "RP Exec" log line names it.
    std::source_location where;
};

// Sends one task to the command service and waits for its answer: the
// OpenVPN pid, 1, or -1 for a refusal (-1 too when the request never reached
// the service); nullopt when the service stayed silent past the limit (the
// task may still run there). Called on a thread of its own, never on the
// GUI thread.
using ServiceSender = std::function<std::optional<int>(const ServiceCall& call)>;
// The sender through CommandExecutor().
std::optional<int> send_to_command_service(const ServiceCall& call);

// A boolean or integer setting; the default when stored with another type.
bool setting_bool(const char* key, bool fallback);
int setting_int(const char* key, int fallback);

// ---- the connection ----------------------------------------------------------------

enum class ConnectionPhase {
    Idle,              // nothing runs (the status is one of the idle texts)
    WaitingForSignIn,  // the browser's sign-in may deliver its payload
    Starting,          // from the start of an attempt until the tunnel is up
    Connected,         // OpenVPN reported the tunnel up
    Stopping,          // asked to stop; waiting for OpenVPN's end
};

// Waits and limits of the connection; tests shorten them.
struct ConnectionTiming {
    LogMonitorTiming log;
    double saml_timeout = TIMEOUT;    // seconds of a sign-in wait
    double early_exit_window = 10.0;  // how long an unknown pid's exit is remembered
    double connect_reply_limit = CONNECT_REPLY_LIMIT;
    double stop_timer = 40.0;      // a Disconnect's watch for OpenVPN's end
    double reconnect_wait = 6.0;   // a reconnect waits this long for the idle state
    double exit_tail_delay = 0.3;  // before the log's end is read after OpenVPN ended
};

class Connection : public QObject {
    Q_OBJECT
  public:
    explicit Connection(QObject* parent = nullptr);
    ~Connection() override;

    // Replaces the command-service sender (tests); empty restores the default.
    void set_service_sender(ServiceSender sender);
    void set_timing(const ConnectionTiming& timing);
    const ConnectionTiming& timing() const { return timing_; }

    // ---- what the window shows ----------------------------------------------------
    ConnectionPhase phase() const { return phase_; }
    // 0 while idle, 1 from the moment a connection is asked for until it is
    // torn down (the Connect button then reads "Disconnect").
    int GetState() const { return state_; }
    const std::string& status() const { return status_; }
    const std::string& icon() const { return icon_; }
    const std::string& caption() const { return caption_; }
    bool button_enabled() const { return button_enabled_; }
    // The profile of the current (or last) attempt and its file.
    const QString& profile() const { return profile_; }
    const QString& profile_file() const { return profile_file_; }
    // The known OpenVPN's process identifier (0: none).
    int GetUnipid() const { return pid_; }
    // A connection exists, is being made or is being stopped: another
    // Connect, an edit or a removal of a profile is refused. Not once the
    // stop timer has killed OpenVPN by force and handed the button back.
    bool busy() const;
    // True while a sign-in wait accepts a payload.
    bool GetCanConnect() const { return gate_open_; }
    // The origin that may deliver the current wait's payload ("" when none).
    const std::string& GetSAMLOrigin() const { return saml_origin_; }
    // The profile file of the current sign-in ("" when none).
    const std::string& GetConfFile() const { return conf_file_; }
    bool GetReconnectTriggered() const { return reconnect_triggered_; }
    bool stop_timer_pending() const { return stop_timer_.isActive(); }
    // Service requests and file reads still running.
    int running_jobs() const { return background_.running(); }

    // ---- what the person asks for (GUI thread) -------------------------------------
    // A Connect click that has passed the window's checks: the status
    // becomes "Status:Connecting" and the attempt starts.
    void connect_clicked(const QString& file, const QString& profile);
    // The same profile again, without the click's checks and status.
    void reconnect();
    // A Disconnect click: the display of a stop, the stop timer, the stop.
    void disconnect_clicked();
    // A stop from the tray, the minimum-version check, the reachability
    // watchdog or a cancelled credentials dialog: no stop timer.
    void disconnect_vpn();
    // The credentials dialog's answer.
    void connect_with_credentials(const QString& user, const QString& password);
    void cancel_credentials();
    // The answer to the authentication-failure question.
    void answer_auth_retry(bool retry);
    // The exit routine: a sign-in wait ends and the service is asked to stop
    // OpenVPN (also one it is still starting); waits for the request's end
    // at most `limit`.
    void stop_for_exit(std::chrono::milliseconds limit);
    // macOS: the reachability watchdog asks for a fresh connection.
    void restart_by_reachability(const std::string& reason);
    // A maintenance task (flush_dns, killall_openvpn, ...) for the command
    // service, sent without waiting for its answer.
    void send_task(const std::string& operation,
                   std::source_location where = std::source_location::current());

    // ---- what other threads report (any thread) --------------------------------------
    // The command service reports that OpenVPN process propid has ended. Any
    // local program can send that report, so it is acted on only when the
    // process has really ended.
    void report_exit(int propid);
    // A sign-in payload (the listener's decoded POST path) with its Origin.
    void report_signin_payload(std::string data, std::optional<std::string> origin);
    // The sign-in page asks to be opened again.
    void report_reopen_request();

  signals:
    void statusChanged(const QString& status);
    void captionChanged(const QString& caption);
    void iconChanged(const QString& icon);
    void buttonEnabledChanged(bool enabled);
    // The profile of the attempt (the row shown bold, the tray's Disconnect).
    void profileChanged(const QString& profile);
    // The connection log: 1 a new log begins, 2 its whole text, 3 this
    // attempt's output is finished, 4 a piece to append.
    void popup(int code, const QString& text);
    // An error window; with exit, the one whose OK ends the program.
    void errorRaised(const QString& text, bool exit);
    // A message box titled "Error" for a start that failed before the
    // service was asked (a missing or refused profile).
    void startFailed(const QString& message);
    // The profile's system-use notice: shown modally, the attempt goes on
    // once it is closed (connect a slot that waits, e.g. a message box).
    void systemUseNotice(const QString& notice);
    // The profile needs a user name and a password.
    void credentialsNeeded(const QString& profile);
    // The credentials dialog must close without answering.
    void credentialsWithdrawn();
    // OpenVPN reported an authentication failure: ask whether to retry
    // (answer_auth_retry).
    void authRetryOffered();
    // The profile asks for a newer client (the version text).
    void minimumVersionRequired(const QString& version);
    // OpenVPN did not end within the stop timer; it was killed by force.
    void slowDisconnection();

  private:
    void set_state(int val);
    void set_status(const std::string& text);
    void set_icon(const std::string& icon);
    void set_caption(const std::string& caption);
    void set_button_enabled(bool enabled);
    void set_profile(const QString& profile, const QString& file);
    void set_phase(ConnectionPhase phase);

    void start_attempt(const QString& file, const QString& profile);
    void do_connect(const QString& file, const QString& profile);
    void profile_read(int attempt, const QString& file, const std::string& profile, bool missing,
                      std::optional<std::string> text, const std::string& error);
    void start_with_profile(int attempt, const std::string& path, const std::string& profile,
                            const std::string& text);
    void failed_start(int attempt, const std::string& what);
    void start_failure(const std::string& message);
    void StartSAML(const std::string& profile_path, const std::string& text);
    void signin_timed_out(std::int64_t generation);
    void process_saml_request(const std::string& data, const std::optional<std::string>& origin);
    void connect_with_auth(const std::string& profile_content,
                           const std::optional<std::string>& credential_content);
    void connect_answered(int attempt, std::optional<int> answer,
                          std::optional<std::uint64_t> started, bool ended);
    void do_disconnect();
    void disconnecting_vpn_ui();
    void Disconnect(bool dont_lock = false);
    void exit_reported(int propid);
    void exit_checked(int propid, bool ended);
    void handle_process_exit();
    void process_ended(LogMonitor::Tail tail, bool auth_failed);
    void reconnect_ldap();
    void stop_timer_expired();
    void log_text(int attempt, const std::string& text);
    void tunnel_up(int attempt);
    void restart_seen(int attempt, const std::string& line);
    void log_unreadable(int attempt, const std::string& reason);
    void start_monitor();
    void stop_monitor();
    void send(ServiceCall call, std::function<void(std::optional<int>)> done = nullptr);
    void remember_early_exit(int pid);
    bool take_early_exit(int pid);
    void report_ignored(const std::string& line);
    void begin_reconnect_wait();

    ServiceSender sender_;
    ConnectionTiming timing_;
    Background background_;

    // The display.
    ConnectionPhase phase_ = ConnectionPhase::Idle;
    int state_ = 0;
    std::string status_ = STATUS_DISCONNECTED;
    std::string icon_ = ICON_DISCONN;
    std::string caption_ = LABEL_CONNECT;
    bool button_enabled_ = true;
    QString profile_;
    QString profile_file_;
    std::string tag_;  // "ConnectButtonEvents.<profile> "

    // The attempt: its number (each start takes a new one, so that late
    // reports of an earlier attempt are recognised) and its OpenVPN.
    int attempt_ = 0;
    bool connect_in_flight_ = false;
    std::optional<std::string> ovpn_cfg_content_;  // kept for the credentials
    int pid_ = 0;
    std::optional<std::uint64_t> pid_start_;
    std::shared_ptr<LogMonitor> monitor_;
    bool tap_missing_ = false;  // OpenVPN found no TAP adapter (Windows)
    std::deque<std::pair<int, std::chrono::steady_clock::time_point>> early_exits_;

    // The sign-in wait.
    bool gate_open_ = false;
    std::int64_t timeout_id_ = 0;
    std::string conf_file_;
    std::string saml_origin_;
    QTimer signin_timer_;

    // Reconnects and questions of this attempt.
    bool reconnect_triggered_ = false;
    bool reconnect_shown_ = false;
    bool retry_after_exit_ = false;
    bool min_version_shown_ = false;
    bool reconnect_pending_ = false;
    std::chrono::steady_clock::time_point last_reopen_{};
    QTimer reconnect_wait_timer_;
    QTimer stop_timer_;
    bool stop_forced_ = false;  // the stop timer expired: OpenVPN was killed by force
    bool exiting_ = false;

    // Reports that are logged a few times a minute, the rest only counted.
    std::chrono::steady_clock::time_point ignored_window_start_{};
    int ignored_logged_ = 0;
    std::uint64_t ignored_suppressed_ = 0;
};

// Windows: asks the command service to make the name "server" inside the
// client log folder a link to the service log folder, and waits for the
// answer (start-up, before the window exists).
std::optional<int> create_win_symlink(const std::string& client_log_folder,
                                      const ServiceSender& sender = send_to_command_service);

}  // namespace ksv
