// What each phase of the connection shows, as docs/ARCHITECTURE.md's table
// gives it: the status line, the icon, the Connect button, the notification,
// and whether another Connect is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/connection_state.h"

namespace ksv::test {
namespace {

// Checks the functions that turn a connection phase into what the window shows and into yes-or-no
// decisions, on phase values built by hand, with no Connection and no event loop. The small
// builders supply the attempt, the process and the cause. The table test wraps each phase in a
// ConnectionState and compares the results with one row, and the other tests ask which phases hold
// an OpenVPN process and which ones hold back the computer's sleep.
Attempt clicked_attempt() {
    Attempt a;
    a.number = 7;
    a.clicked = true;
    a.profile = "Office";
    return a;
}

// Differs only in clicked. The table needs both kinds: reading the profile or the keyring shows
// Connecting after a click but stays at Disconnected for a reconnect.
Attempt reconnect_attempt() {
    Attempt a = clicked_attempt();
    a.clicked = false;
    return a;
}

// Cause, up and forced are separate because each changes the display. A monitor's stop keeps
// Connected or Connecting on screen depending on up, while a person's stop shows that it is trying
// to disconnect.
phase::Stopping stopping(phase::Stopping::Cause cause, bool up, bool forced) {
    phase::Stopping s;
    s.attempt = clicked_attempt();
    s.openvpn = {4242, std::nullopt};
    s.cause = cause;
    s.tunnel_was_up = up;
    s.forced = forced;
    return s;
}

// Unlike stopping(), this fills in no process: by now only the attempt and the look to keep on
// screen matter.
phase::Ending ending(phase::Ending::Shown shown) {
    phase::Ending e;
    e.attempt = clicked_attempt();
    e.shown = shown;
    return e;
}

// One phase and all that is expected of it. notice is only a flag, because the notification's text
// is either the status text or empty. busy stands apart from enabled: while connecting, the button
// is enabled for Disconnect although another Connect is refused.
struct Row {
    const char* name;
    ConnectionPhaseState phase;
    const char* status;
    const char* icon;
    const char* caption;
    bool enabled;
    bool notice;
    bool busy;
    ConnectionPhase coarse;
};

TEST(ConnectionDisplay, EachPhaseShowsWhatTheTableGives) {
    using Cause = phase::Stopping::Cause;
    using Shown = phase::Ending::Shown;
    using Why = phase::Idle::Why;
    const OpenVpnProcess openvpn{4242, std::nullopt};
    // Rows that differ in one input show what that input decides. With forced set, a person's stop
    // turns from a disabled button and busy into an enabled button and not busy, though the coarse
    // phase remains Stopping. Among the idle reasons, an unreadable payload and a failed start
    // give no notification, while a time-out does.
    const std::vector<Row> rows = {
        {"idle", phase::Idle{}, STATUS_DISCONNECTED, ICON_DISCONN, LABEL_CONNECT, true, true, false,
         ConnectionPhase::Idle},
        {"timed out", phase::Idle{Why::TimedOut}, STATUS_TIMED_OUT, ICON_DISCONN, LABEL_CONNECT,
         true, true, false, ConnectionPhase::Idle},
        {"unreadable payload", phase::Idle{Why::UnreadablePayload}, STATUS_PARSE_FAILED,
         ICON_DISCONN, LABEL_CONNECT, true, false, false, ConnectionPhase::Idle},
        {"start failed", phase::Idle{Why::StartFailed}, STATUS_DISCONNECT, ICON_DISCONN,
         LABEL_CONNECT, true, false, false, ConnectionPhase::Idle},
        {"reading after a click", phase::ReadingProfile{clicked_attempt()}, STATUS_CONNECTING,
         ICON_BUSY, LABEL_DISCONNECT, true, false, true, ConnectionPhase::Starting},
        {"reading for a reconnect", phase::ReadingProfile{reconnect_attempt()}, STATUS_DISCONNECTED,
         ICON_BUSY, LABEL_DISCONNECT, true, false, true, ConnectionPhase::Starting},
        {"notice", phase::ShowingNotice{clicked_attempt(), "f", "t"}, STATUS_CONNECTING, ICON_BUSY,
         LABEL_DISCONNECT, true, false, true, ConnectionPhase::Starting},
        {"credentials", phase::AwaitingCredentials{clicked_attempt(), "t", {}}, STATUS_CONNECTING,
         ICON_BUSY, LABEL_DISCONNECT, true, false, true, ConnectionPhase::Starting},
        {"sign-in", phase::AwaitingSignIn{clicked_attempt(), "t", "f", {}},
         STATUS_WAITING_FOR_CONTROLLER, ICON_BUSY, LABEL_DISCONNECT, true, false, true,
         ConnectionPhase::WaitingForSignIn},
        {"starting", phase::Starting{reconnect_attempt()}, STATUS_CONNECTING, ICON_BUSY,
         LABEL_DISCONNECT, true, false, true, ConnectionPhase::Starting},
        {"connecting", phase::Connecting{clicked_attempt(), openvpn}, STATUS_CONNECTING, ICON_BUSY,
         LABEL_DISCONNECT, true, false, true, ConnectionPhase::Starting},
        {"connected", phase::Connected{clicked_attempt(), openvpn, {}}, STATUS_CONNECTED, ICON_CONN,
         LABEL_DISCONNECT, true, true, true, ConnectionPhase::Connected},
        {"stopped by the person", stopping(Cause::User, true, false), STATUS_TRYING_TO_DISCONNECT,
         ICON_DISCONN, LABEL_CONNECT, false, false, true, ConnectionPhase::Stopping},
        {"killed by force", stopping(Cause::User, true, true), STATUS_TRYING_TO_DISCONNECT,
         ICON_DISCONN, LABEL_CONNECT, true, false, false, ConnectionPhase::Stopping},
        {"restart under the tunnel", stopping(Cause::Monitor, true, false), STATUS_CONNECTED,
         ICON_CONN, LABEL_DISCONNECT, true, false, true, ConnectionPhase::Stopping},
        {"log unreadable", stopping(Cause::Monitor, false, false), STATUS_CONNECTING, ICON_BUSY,
         LABEL_DISCONNECT, true, false, true, ConnectionPhase::Stopping},
        {"ending after the tunnel", ending(Shown::Connected), STATUS_CONNECTED, ICON_CONN,
         LABEL_CONNECT, true, false, true, ConnectionPhase::Stopping},
        {"ending after a stop", ending(Shown::Stopping), STATUS_TRYING_TO_DISCONNECT, ICON_DISCONN,
         LABEL_CONNECT, false, false, true, ConnectionPhase::Stopping},
        // ---- credentials: the keyring and OpenVPN's challenges
        {"keyring read after a click", phase::ReadingStoredPassword{clicked_attempt(), "t"},
         STATUS_CONNECTING, ICON_BUSY, LABEL_DISCONNECT, true, false, true,
         ConnectionPhase::Starting},
        {"keyring read for a reconnect", phase::ReadingStoredPassword{reconnect_attempt(), "t"},
         STATUS_DISCONNECTED, ICON_BUSY, LABEL_DISCONNECT, true, false, true,
         ConnectionPhase::Starting},
        {"server's question", phase::AwaitingChallengeResponse{reconnect_attempt(), "t", {}},
         STATUS_CONNECTING, ICON_BUSY, LABEL_DISCONNECT, true, false, true,
         ConnectionPhase::Starting},
        {"stopped for the computer's sleep", phase::Asleep{}, STATUS_DISCONNECTED, ICON_DISCONN,
         LABEL_CONNECT, true, true, false, ConnectionPhase::Idle},
    };
    for (const Row& row : rows) {
        // All rows share the checks below, so the row's name is what tells a failure apart.
        SCOPED_TRACE(row.name);
        // Idle phases carry no attempt, yet each row expects the profile "Office", so the name has
        // to come from this state and not from the phase.
        const ConnectionState state{{"Office", "/p/office.ovpn"}, row.phase};
        const ConnectionDisplay d = display_of(state);
        EXPECT_EQ(d.status, row.status);
        EXPECT_EQ(d.icon, row.icon);
        // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(d.caption(), row.caption);
        EXPECT_EQ(d.button_enabled, row.enabled);
        EXPECT_EQ(d.notice, row.notice ? row.status : "");
        EXPECT_EQ(d.profile, "Office");
        EXPECT_EQ(is_busy(row.phase), row.busy);
        EXPECT_EQ(coarse_phase(row.phase), row.coarse);
    }
}

TEST(ConnectionDisplay, OnlyThePhasesWithAnOpenVpnKnowItsPid) {
    const OpenVpnProcess openvpn{4242, 99};
    // The pid is read in the same expression that makes the temporary phase, so the returned
    // pointer is not kept beyond it.
    EXPECT_EQ(openvpn_of(phase::Connecting{clicked_attempt(), openvpn})->pid, 4242);
    // A forced stop still knows its process, even though it no longer counts as busy.
    EXPECT_EQ(openvpn_of(stopping(phase::Stopping::Cause::User, false, true))->pid, 4242);
    EXPECT_EQ(openvpn_of(phase::Starting{clicked_attempt()}), nullptr);
    // Null here although the screen still shows Connected: the look outlives the process.
    EXPECT_EQ(openvpn_of(ending(phase::Ending::Shown::Connected)), nullptr);
    EXPECT_EQ(openvpn_of(phase::Idle{}), nullptr);
    EXPECT_EQ(attempt_of(phase::Idle{}), nullptr);
    EXPECT_EQ(attempt_of(phase::Starting{clicked_attempt()})->number, 7);
}

// The computer may sleep once no OpenVPN runs or is being started.
TEST(ConnectionDisplay, TheSleepWaitsOnlyForAnOpenVpnThatRunsOrIsBeingStarted) {
    using Cause = phase::Stopping::Cause;
    const OpenVpnProcess openvpn{4242, std::nullopt};
    EXPECT_TRUE(ready_for_sleep(phase::Idle{}));
    EXPECT_TRUE(ready_for_sleep(phase::Asleep{}));
    // Waiting for the person holds nothing that would have to be stopped before the sleep.
    EXPECT_TRUE(ready_for_sleep(phase::AwaitingCredentials{clicked_attempt(), "t", {}}));
    EXPECT_TRUE(ready_for_sleep(ending(phase::Ending::Shown::Stopping)));
    EXPECT_TRUE(ready_for_sleep(phase::ReadingStoredPassword{clicked_attempt(), "t"}));
    EXPECT_TRUE(ready_for_sleep(phase::AwaitingChallengeResponse{clicked_attempt(), "t", {}}));
    // No pid is known yet, but the service may be about to start OpenVPN, so the sleep has to
    // wait.
    EXPECT_FALSE(ready_for_sleep(phase::Starting{clicked_attempt()}));
    EXPECT_FALSE(ready_for_sleep(phase::Connecting{clicked_attempt(), openvpn}));
    EXPECT_FALSE(ready_for_sleep(phase::Connected{clicked_attempt(), openvpn, {}}));
    EXPECT_FALSE(ready_for_sleep(stopping(Cause::User, true, false)));
    // Force does not release the sleep: is_busy is false for this same phase, so it can't stand in
    // for ready_for_sleep.
    EXPECT_FALSE(ready_for_sleep(stopping(Cause::User, true, true)));
}

}  // namespace
}  // namespace ksv::test
