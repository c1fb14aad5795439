// The state of the client's one VPN connection, as one value: the profile it
// is for and one phase, each phase a struct that carries only what that
// phase needs. What every display shows (the status line, the icons, the
// Connect button's caption and enabled state, the row shown bold) is
// computed from it by display_of and never stored.
//
//   Idle ──click──▶ ReadingProfile ──▶ [ShowingNotice] ──▶ [ReadingStoredPassword] ──▶ Starting
//                                                     │            └──▶ AwaitingCredentials ──OK──▶
//                                                     Starting ├──▶ AwaitingSignIn ──payload──▶
//                                                     Starting └──(no sign-in)────────────────▶
//                                                     Starting
//   Starting ──pid──▶ Connecting ──tunnel up──▶ Connected
//   Connecting, Connected ──Disconnect, restart seen──▶ Stopping ──OpenVPN ended──▶ Ending ──▶ Idle
//   Connecting ──server's challenge──▶ Ending ──▶ AwaitingChallengeResponse ──answer──▶ Starting
//   Connecting, Connected ──sleep──▶ Stopping ──▶ Ending ──▶ Asleep ──wake──▶ ReadingProfile
//
// docs/ARCHITECTURE.md has the whole table of events and displays.
#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "controller/credentials.h"
#include "controller/signin.h"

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

// ---- the phases ---------------------------------------------------------------------

// The profile a connection is for: its name and its file.
struct ConnectionTarget {
    QString profile;
    QString file;
};

// One attempt, from a Connect click (or a reconnect) to OpenVPN's end. Its
// number tells a late report of an earlier attempt from one of this attempt.
struct Attempt {
    int number = 0;
    // Started by a click, which shows "Status:Connecting" at once; a
    // reconnect leaves the status as it was until the service is asked.
    bool clicked = false;
    std::string profile;              // its name, as the log lines give it
    bool auth_retry_offered = false;  // the authentication-failure question was asked
    bool retry_after_exit = false;    // ...and answered Yes before OpenVPN had ended
    bool min_version_asked = false;   // the profile's server asked for a newer client
    bool tap_missing = false;         // OpenVPN found no TAP adapter (Windows)
    // ---- credentials: the keyring and OpenVPN's challenges
    bool stored_password = false;               // the keyring holds this attempt's password
    std::optional<DynamicChallenge> challenge;  // the server's question, read in the log
    // The profile text as sent to the service, for the answer to a challenge.
    std::shared_ptr<const std::string> sent_profile;
    // ---- the tunnel: the device OpenVPN opened, as its log names it ("" until
    // then), whose counters the window shows
    std::string device;

    // "ConnectButtonEvents.<profile> ", the prefix of the attempt's log lines.
    std::string tag() const { return "ConnectButtonEvents." + profile + " "; }
};

// An OpenVPN the service started for an attempt.
struct OpenVpnProcess {
    int pid = 0;
    std::optional<std::uint64_t> start_time;  // tells it from a later process of that pid
};

// What follows OpenVPN's end.
enum class AfterStop {
    Nothing,
    Reconnect,            // OpenVPN restarted under a live tunnel and "reconnect" is on
    ReconnectWithinWait,  // the reachability watchdog asked; given up after a wait
    Sleep,                // the computer goes to sleep: the wake starts the profile again
};

// ---- credentials: what the credentials dialog offers -------------------------------

struct CredentialsPrompt {
    std::string user;      // filled in: the user name last given for the profile
    std::string password;  // filled in from the keyring ("" for none)
    enum class Remember {
        NotOffered,   // the installation does not allow remembered passwords
        Unavailable,  // no Secret Service answered (unavailable_reason says why)
        Offered,
    };
    Remember remember = Remember::NotOffered;
    std::string unavailable_reason;
    bool remembered = false;  // the keyring holds the profile's password (the box starts ticked)
    std::optional<StaticChallenge> challenge;  // a one-time code is asked with the password
};

namespace phase {

struct Idle {
    enum class Why {
        Disconnected,       // "Status:Disconnected" (also at start)
        TimedOut,           // no sign-in payload in time: "Status:Timed Out"
        UnreadablePayload,  // "Status:Could not parse token paramters"
        StartFailed,        // the profile could not be started: "Status:Disconnect"
    };
    Why why = Why::Disconnected;
};

// The profile file is read off the GUI thread.
struct ReadingProfile {
    Attempt attempt;
};

// The profile's system-use notice is shown; the attempt goes on once it is closed.
struct ShowingNotice {
    Attempt attempt;
    std::string profile_file;
    std::string profile_text;
};

// The credentials dialog is open.
struct AwaitingCredentials {
    Attempt attempt;
    std::string profile_text;
    CredentialsPrompt prompt;
};

// The browser shows the controller's sign-in page; only its payload is taken.
struct AwaitingSignIn {
    Attempt attempt;
    std::string profile_text;
    std::string profile_file;
    SignInPage page;
};

// "connect_openvpn" is with the service; no answer yet.
struct Starting {
    Attempt attempt;
};

// OpenVPN runs; its log is followed until the tunnel is up.
struct Connecting {
    Attempt attempt;
    OpenVpnProcess openvpn;
};

struct Connected {
    Attempt attempt;
    OpenVpnProcess openvpn;
    std::chrono::system_clock::time_point since;
};

// The service was asked to stop OpenVPN; its end is awaited.
struct Stopping {
    enum class Cause {
        User,     // Disconnect, the tray, a cancelled dialog, the watchdog: the stop timer watches
        Monitor,  // OpenVPN's log: a restart under the tunnel, or a log that cannot be read
    };
    Attempt attempt;
    OpenVpnProcess openvpn;
    Cause cause = Cause::User;
    bool tunnel_was_up = false;  // stopped from Connected
    // The stop timer expired: OpenVPN was killed by force, the button is
    // free again and a new Connect no longer waits for this end.
    bool forced = false;
    AfterStop after = AfterStop::Nothing;
};

// OpenVPN has ended; the end of its log is read before the connection is idle.
struct Ending {
    // What the window went on showing until now.
    enum class Shown { Connecting, Connected, Stopping, StoppingReleased };
    Attempt attempt;
    Shown shown = Shown::Connecting;
    AfterStop after = AfterStop::Nothing;
};

// The program ends: nothing more is started, nothing shown changes.
struct Exiting {};

// ---- credentials: the keyring and OpenVPN's challenges ------------------------------

// The keyring is asked for the profile's remembered password.
struct ReadingStoredPassword {
    Attempt attempt;
    std::string profile_text;
};

// The VPN server answered with a question (OpenVPN's dynamic challenge) and
// its OpenVPN has ended: the person's answer starts the second attempt.
struct AwaitingChallengeResponse {
    Attempt attempt;
    std::string profile_text;
    DynamicChallenge challenge;
};

// ---- the computer's sleep -------------------------------------------------------------

// The connection was stopped because the computer went to sleep; the wake
// starts the same profile again (unless "reconnect_after_wake" is off).
// Shows what Idle shows.
struct Asleep {};

}  // namespace phase

using ConnectionPhaseState =
    std::variant<phase::Idle, phase::ReadingProfile, phase::ShowingNotice,
                 phase::AwaitingCredentials, phase::AwaitingSignIn, phase::Starting,
                 phase::Connecting, phase::Connected, phase::Stopping, phase::Ending,
                 phase::Exiting, phase::ReadingStoredPassword, phase::AwaitingChallengeResponse,
                 phase::Asleep>;

struct ConnectionState {
    ConnectionTarget target;  // the profile of the current (or last) attempt
    ConnectionPhaseState phase = phase::Idle{};
};

// ---- what the displays show ------------------------------------------------------------

// The coarse phase that the window's checks ask for.
enum class ConnectionPhase {
    Idle,              // nothing runs (the status is one of the idle texts)
    WaitingForSignIn,  // the browser's sign-in may deliver its payload
    Starting,          // from the start of an attempt until the tunnel is up
    Connected,         // OpenVPN reported the tunnel up
    Stopping,          // asked to stop, or ended: waiting for the end to be done
};

struct ConnectionDisplay {
    std::string status;
    std::string icon;
    // From the moment a connection is asked for until it is torn down (the
    // Connect button then reads "Disconnect"; the tray offers Disconnect).
    bool engaged = false;
    bool button_enabled = true;
    QString profile;
    // The status worth a notification, "" for none: the tunnel is up, the
    // connection has ended, a sign-in timed out.
    std::string notice;

    const char* caption() const { return engaged ? LABEL_DISCONNECT : LABEL_CONNECT; }
    bool operator==(const ConnectionDisplay&) const = default;
};

ConnectionDisplay display_of(const ConnectionState& state);
ConnectionPhase coarse_phase(const ConnectionPhaseState& phase);

// The attempt of a phase that has one.
const Attempt* attempt_of(const ConnectionPhaseState& phase);
Attempt* attempt_of(ConnectionPhaseState& phase);
// The OpenVPN a phase knows of.
const OpenVpnProcess* openvpn_of(const ConnectionPhaseState& phase);

// A connection exists, is being made or is being stopped: another Connect,
// an edit or a removal of a profile is refused. Not once the stop timer has
// killed OpenVPN by force and handed the button back.
bool is_busy(const ConnectionPhaseState& phase);

// Nothing of the connection needs the computer awake any more: no OpenVPN
// runs or is being started for it (the sleep may go on).
bool ready_for_sleep(const ConnectionPhaseState& phase);

}  // namespace ksv
