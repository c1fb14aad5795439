// The client's one VPN connection: one object on the GUI thread that owns
// its state (controller/connection_state.h) and every step of its life, from
// a Connect click to OpenVPN's end.
//
// Every input is an event: what the person asks for, what a job reports
// back, what the log monitor reads, the listener's calls, a timer. One
// function, transition(), takes each event and gives the next state with the
// effects that go with it (a request to the service, a window to open); only
// commit() stores the state. After each change the displays are computed
// from the state (display_of) and published together: the signals below
// carry what changed, and changed() the whole.
//
// Threads: the connection lives on the GUI thread and alone changes its
// state. Work that could hold up that thread runs on job threads and posts
// its result back as an event (controller/background.h): service requests
// (controller/service_client.h), file reads, process checks; OpenVPN's log
// on the log monitor's thread; the listener's calls on its workers
// (report_exit, report_signin_payload, report_reopen_request).
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <variant>
#include <vector>

#include "controller/background.h"
#include "controller/connection_state.h"
#include "controller/exit_reports.h"
#include "controller/log_monitor.h"
#include "controller/password_store.h"
#include "controller/saml.h"
#include "controller/service_client.h"
#include "log/log_limit.h"

namespace ksv {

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
// OpenVPN's line when it ends after a soft stop.
inline constexpr const char* OPENVPN_SOFT_EXIT_TEXT =
    "SIGTERM[soft,exit-with-notification] received, process exiting";

// Waits and limits of the connection; tests shorten them.
struct ConnectionTiming {
    LogMonitorTiming log;
    double saml_timeout = TIMEOUT;    // seconds of a sign-in wait
    double early_exit_window = 10.0;  // how long an unknown pid's exit is remembered
    double connect_reply_limit = CONNECT_REPLY_LIMIT;
    double stop_timer = 40.0;     // a Disconnect's watch for OpenVPN's end
    double reconnect_wait = 6.0;  // a reconnect waits this long for the idle state
    // Before the log's end is read after OpenVPN ended. None is needed: its
    // end is acted on only once the process has really ended, when all it
    // wrote is in the file.
    double exit_tail_delay = 0.0;
    double keyring_limit = 30.0;  // how long the keyring may take to give a password
};

// ---- the events ---------------------------------------------------------------------

namespace event {
// What the person asks for.
struct ConnectClicked {
    QString file;
    QString profile;
};
struct Reconnect {};
struct DisconnectClicked {};
// A stop from the tray, the minimum-version check, the reachability
// watchdog or a cancelled credentials dialog.
struct StopAsked {};
struct CredentialsGiven {
    QString user;
    QString password;
    bool remember = false;  // "Remember password" is ticked
    QString code;           // the answer to the profile's static challenge
};
struct CredentialsCancelled {};
struct AuthRetryAnswered {
    bool retry = false;
};
// macOS: the reachability watchdog asks for a fresh connection.
struct ReachabilityRestart {
    std::string reason;
};
// The exit routine runs.
struct ExitStarting {};
// What jobs report back.
struct ProfileRead {
    int attempt = 0;
    bool missing = false;
    std::optional<std::string> text;
    std::string error;
};
struct NoticeClosed {
    int attempt = 0;
};
// A step of the attempt before the service was asked failed.
struct AttemptFailed {
    int attempt = 0;
    std::string what;
};
struct ConnectAnswered {
    int attempt = 0;
    OpenVpnStart start;
    std::optional<std::uint64_t> start_time;
    bool ended = false;  // the process had already ended when the answer came
};
struct ExitChecked {
    int pid = 0;
    bool ended = false;
};
struct ExitTailRead {
    LogMonitor::Tail tail;
    bool auth_failed = false;
    std::optional<DynamicChallenge> challenge;  // the server's question in the log
};
// What the log monitor reads.
struct LogOpened {
    int attempt = 0;
};
struct LogText {
    int attempt = 0;
    std::string text;
};
struct AuthFailedInLog {
    int attempt = 0;
    std::string line;  // from "AUTH_FAILED" to the end of its line
};
struct TunnelUp {
    int attempt = 0;
};
struct RestartInLog {
    int attempt = 0;
    std::string line;
};
struct LogUnreadable {
    int attempt = 0;
    std::string reason;
};
// The listener's calls.
struct SignInPayload {
    std::string data;
    std::optional<std::string> origin;
};
struct ReopenAsked {};
// Timers.
struct SignInTimedOut {
    int attempt = 0;
};
struct StopTimerExpired {};
struct ReconnectWaitExpired {};
// ---- credentials: the keyring and OpenVPN's challenges
struct StoredPasswordRead {
    int attempt = 0;
    PasswordStore::Lookup lookup;
};
struct StoredPasswordTimedOut {
    int attempt = 0;
};
struct ChallengeAnswered {
    QString response;
};
struct ChallengeCancelled {};

// ---- the computer's sleep and its network
// The computer is about to sleep (logind's PrepareForSleep(true)).
struct SleepComing {};
// The computer has woken: logind's PrepareForSleep(false), or (late) a
// sleep the client noticed only afterwards, by the clocks.
struct Woke {
    bool late = false;
};
// The default route changed, and the new network is usable.
struct NetworkChanged {
    std::string what;  // the routes before and now, for the log
};
}  // namespace event

using VpnEvent =
    std::variant<event::ConnectClicked, event::Reconnect, event::DisconnectClicked,
                 event::StopAsked, event::CredentialsGiven, event::CredentialsCancelled,
                 event::AuthRetryAnswered, event::ReachabilityRestart, event::ExitStarting,
                 event::ProfileRead, event::NoticeClosed, event::AttemptFailed,
                 event::ConnectAnswered, event::ExitChecked, event::ExitTailRead, event::LogOpened,
                 event::LogText, event::AuthFailedInLog, event::TunnelUp, event::RestartInLog,
                 event::LogUnreadable, event::SignInPayload, event::ReopenAsked,
                 event::SignInTimedOut, event::StopTimerExpired, event::ReconnectWaitExpired,
                 event::StoredPasswordRead, event::StoredPasswordTimedOut, event::ChallengeAnswered,
                 event::ChallengeCancelled, event::SleepComing, event::Woke, event::NetworkChanged>;

// ---- the connection -------------------------------------------------------------------

class Connection : public QObject {
    Q_OBJECT
  public:
    explicit Connection(QObject* parent = nullptr);
    ~Connection() override;

    // Replaces the command-service sender (tests); empty restores the default.
    void set_service_sender(ServiceSender sender);
    void set_timing(const ConnectionTiming& timing);
    const ConnectionTiming& timing() const { return timing_; }

    // ---- the state and what the window shows of it --------------------------------
    const ConnectionState& state() const { return state_; }
    ConnectionDisplay display() const { return display_of(state_); }
    ConnectionPhase phase() const { return coarse_phase(state_.phase); }
    // 0 while idle, 1 from the moment a connection is asked for until it is
    // torn down (the Connect button then reads "Disconnect").
    int GetState() const { return display().engaged ? 1 : 0; }
    std::string status() const { return display().status; }
    std::string icon() const { return display().icon; }
    std::string caption() const { return display().caption(); }
    bool button_enabled() const { return display().button_enabled; }
    // The profile of the current (or last) attempt and its file.
    const QString& profile() const { return state_.target.profile; }
    const QString& profile_file() const { return state_.target.file; }
    // The known OpenVPN's process identifier (0: none).
    int GetUnipid() const;
    // A connection exists, is being made or is being stopped: another
    // Connect, an edit or a removal of a profile is refused.
    bool busy() const { return is_busy(state_.phase); }
    // The Connect button of this profile offers Disconnect.
    bool offers_disconnect(const QString& profile) const {
        return display().engaged && state_.target.profile == profile;
    }
    // The credentials dialog is open for this profile.
    bool awaits_credentials(const QString& profile) const;
    // What the credentials dialog offers, while it is awaited.
    std::optional<CredentialsPrompt> credentials_prompt() const;
    // The server's question, while its answer is awaited.
    std::optional<DynamicChallenge> challenge_prompt() const;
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
    // watchdog or a cancelled credentials dialog; its stop timer is not
    // started again while one runs.
    void disconnect_vpn();
    // The credentials dialog's answer: remember keeps the password in the
    // keyring, code answers the profile's static challenge.
    void connect_with_credentials(const QString& user, const QString& password,
                                  bool remember = false, const QString& code = QString());
    void cancel_credentials();
    // The answer to the server's question (OpenVPN's dynamic challenge).
    void answer_challenge(const QString& response);
    void cancel_challenge();
    // The answer to the authentication-failure question.
    void answer_auth_retry(bool retry);
    // The exit routine: a sign-in wait ends and the service is asked to stop
    // OpenVPN (also one it is still starting); waits for the request's end
    // at most `limit`.
    void stop_for_exit(std::chrono::milliseconds limit);
    // macOS: the reachability watchdog asks for a fresh connection.
    void restart_by_reachability(const std::string& reason);
    // A maintenance task of the Settings window, sent without waiting for
    // its answer.
    void send_task(MaintenanceTask task,
                   std::source_location where = std::source_location::current());

    // ---- the computer's sleep, its network, the tunnel (GUI thread) -------------------
    // The computer is about to sleep: a tunnel is stopped through the service.
    void sleep_coming();
    // The computer has woken (late: the sleep was noticed only afterwards):
    // the profile stopped for the sleep connects again, and a tunnel from
    // before an unseen sleep is restarted ("reconnect_after_wake").
    void woke(bool late = false);
    // The default route changed to a usable network: a tunnel that is up
    // is restarted instead of waiting for OpenVPN's ping time-out.
    void network_changed(const std::string& what);
    // The tunnel device of the tunnel that is up ("" while none is), as
    // OpenVPN's log named it, and since when the tunnel is up.
    std::string tunnel_device() const;
    std::optional<std::chrono::system_clock::time_point> connected_since() const;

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
    // What the displays show, each emitted once per change of what it
    // carries, all after the state has changed; then changed() with the whole.
    void statusChanged(const QString& status);
    void captionChanged(const QString& caption);
    void iconChanged(const QString& icon);
    void buttonEnabledChanged(bool enabled);
    // The profile of the attempt (the row shown bold, the tray's Disconnect).
    void profileChanged(const QString& profile);
    void changed(const ksv::ConnectionDisplay& before, const ksv::ConnectionDisplay& now);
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
    // The VPN server asks a question (challenge_prompt()); answer with answer_challenge.
    void challengeNeeded(const QString& profile);
    // OpenVPN reported an authentication failure: ask whether to retry
    // (answer_auth_retry).
    void authRetryOffered();
    // The profile asks for a newer client (the version text).
    void minimumVersionRequired(const QString& version);
    // OpenVPN did not end within the stop timer; it was killed by force.
    void slowDisconnection();

  private:
    // The next state and what goes with it. Effects run in order once the
    // state is stored and the displays are published; `then` are events
    // handled after them.
    struct Step {
        std::optional<ConnectionPhaseState> next;  // nullopt: the phase stays
        std::optional<ConnectionTarget> target;    // a new profile
        std::vector<std::function<void()>> effects;
        std::vector<VpnEvent> then;
        bool restart_stop_timer = false;  // a Disconnect click watches anew

        Step& to(ConnectionPhaseState phase) {
            next = std::move(phase);
            return *this;
        }
        Step& also(std::function<void()> effect) {
            effects.push_back(std::move(effect));
            return *this;
        }
    };

    void handle(VpnEvent e);
    Step transition(const VpnEvent& e);
    void commit(Step step);
    void publish(const ConnectionDisplay& before);
    void follow_timers(const ConnectionPhaseState& before);
    void follow_monitor();

    // One handler per event.
    Step on(const event::ConnectClicked& e);
    Step on(const event::Reconnect& e);
    Step on(const event::DisconnectClicked& e);
    Step on(const event::StopAsked& e);
    Step on(const event::CredentialsGiven& e);
    Step on(const event::CredentialsCancelled& e);
    Step on(const event::AuthRetryAnswered& e);
    Step on(const event::ReachabilityRestart& e);
    Step on(const event::ExitStarting& e);
    Step on(const event::ProfileRead& e);
    Step on(const event::NoticeClosed& e);
    Step on(const event::AttemptFailed& e);
    Step on(const event::ConnectAnswered& e);
    Step on(const event::ExitChecked& e);
    Step on(const event::ExitTailRead& e);
    Step on(const event::LogOpened& e);
    Step on(const event::LogText& e);
    Step on(const event::AuthFailedInLog& e);
    Step on(const event::TunnelUp& e);
    Step on(const event::RestartInLog& e);
    Step on(const event::LogUnreadable& e);
    Step on(const event::SignInPayload& e);
    Step on(const event::ReopenAsked& e);
    Step on(const event::SignInTimedOut& e);
    Step on(const event::StopTimerExpired& e);
    Step on(const event::ReconnectWaitExpired& e);
    // ---- credentials: the keyring and OpenVPN's challenges
    Step on(const event::StoredPasswordRead& e);
    Step on(const event::StoredPasswordTimedOut& e);
    Step on(const event::ChallengeAnswered& e);
    Step on(const event::ChallengeCancelled& e);
    Step ask_credentials(const Attempt& attempt, const std::string& text);
    Step await_credentials(const Attempt& attempt, const std::string& text,
                           CredentialsPrompt prompt);
    Step forget_failed_password(Step step);
    // The server's question once its OpenVPN has ended, or nullopt.
    std::optional<Step> challenge_after(const phase::Ending& ending, const event::ExitTailRead& e);
    // ---- the computer's sleep and its network
    Step on(const event::SleepComing& e);
    Step on(const event::Woke& e);
    Step on(const event::NetworkChanged& e);

    // The steps the handlers share; each starts from the phase given.
    std::optional<ConnectionPhaseState> start_point() const;
    Step begin_attempt(const ConnectionPhaseState& from, const ConnectionTarget& target,
                       bool clicked);
    Step with_profile(const Attempt& attempt, const std::string& path, const std::string& text);
    Step choose_authentication(const Attempt& attempt, const std::string& path,
                               const std::string& text);
    Step connect_with_auth(const Attempt& attempt, const std::string& profile_content,
                           const std::optional<std::string>& credential_content);
    Step start_failed(const std::string& message);
    Step stop(const ConnectionPhaseState& from, bool shown);
    Step Disconnect(Step step, int pid, bool ask_service = true);
    Step end_of_openvpn(const ConnectionPhaseState& from);
    Step show_exit_tail(const phase::Ending& ending, const LogMonitor::Tail& tail);
    Step after_the_end(Step step, const phase::Ending& ending, bool auth_failed);
    Step auth_failure_question(Step step);
    Attempt new_attempt(const ConnectionTarget& target, bool clicked);

    // Effects.
    void read_profile(int attempt, const std::string& path);
    void start_monitor(int attempt);
    void read_exit_tail();
    void send_stop(int mode, std::source_location where);
    void force_kill_after_slow_stop();
    std::string button_tag() const;

    ServiceClient service_;
    ConnectionTiming timing_;
    Background background_;
    ConnectionState state_;
    int attempts_ = 0;  // the number of the latest attempt
    std::shared_ptr<LogMonitor> monitor_;
    ExitReports exits_;
    ReopenLimit reopen_limit_;
    RefusalLogLimit reopen_log_limit_{10, std::chrono::seconds(60)};
    QTimer signin_timer_;
    QTimer stop_timer_;
    QTimer reconnect_wait_timer_;
    QTimer keyring_timer_;  // a keyring read's limit
    // Events that arrive while a change is stored and published wait for it.
    std::deque<VpnEvent> pending_;
    bool in_step_ = false;
};

}  // namespace ksv
