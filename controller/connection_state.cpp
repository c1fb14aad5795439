/*
 * Derives everything shown or asked about the connection from its phase, without storing or
 * changing anything. display_of maps each phase to a Look through std::visit, with helpers for the
 * phases whose look depends on their fields, and then adds the profile and the notice. The other
 * functions answer narrower questions about the same variant: its coarse phase, its attempt, its
 * OpenVPN, and whether it blocks a new connect or the computer's sleep.
 */
#include "controller/connection_state.h"

#include <type_traits>

namespace ksv {

namespace {

// Joins several lambdas into one visitor with an overload for each phase. Where a generic lambda
// is among them, an exact non-template overload wins over it.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// The part of the display that depends on the phase alone. Both texts are pointers to string
// literals, so a Look can be constexpr and copied freely.
struct Look {
    const char* status;
    const char* icon;
    bool engaged;
    bool enabled;
};

constexpr Look CONNECTING{STATUS_CONNECTING, ICON_BUSY, true, true};
constexpr Look CONNECTED{STATUS_CONNECTED, ICON_CONN, true, true};
// Not engaged but disabled: the button already reads "Connect", yet cannot be clicked until
// OpenVPN has ended or the stop was forced.
constexpr Look STOPPING{STATUS_TRYING_TO_DISCONNECT, ICON_DISCONN, false, false};
constexpr Look STOPPING_RELEASED{STATUS_TRYING_TO_DISCONNECT, ICON_DISCONN, false, true};

const char* idle_status(phase::Idle::Why why) {
    switch (why) {
        case phase::Idle::Why::Disconnected:
            return STATUS_DISCONNECTED;
        case phase::Idle::Why::TimedOut:
            return STATUS_TIMED_OUT;
        case phase::Idle::Why::UnreadablePayload:
            return STATUS_PARSE_FAILED;
        case phase::Idle::Why::StartFailed:
            return STATUS_DISCONNECT;
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new Why is not handled.
    return STATUS_DISCONNECTED;
}

// Before the service is asked: a click shows "Status:Connecting" at once, a
// reconnect goes on showing the idle status it began from.
Look preparing(const Attempt& a) {
    return {a.clicked ? STATUS_CONNECTING : STATUS_DISCONNECTED, ICON_BUSY, true, true};
}

// A stop that the log monitor caused is not shown as one: after a restart under a live tunnel the
// window stays on "Status:Connected" with the button on "Disconnect". The forced flag matters only
// for a stop with cause User.
Look stopping(const phase::Stopping& s) {
    if (s.cause == phase::Stopping::Cause::Monitor)
        return s.tunnel_was_up ? CONNECTED : CONNECTING;
    return s.forced ? STOPPING_RELEASED : STOPPING;
}

Look ending(const phase::Ending& e) {
    Look look = CONNECTING;
    switch (e.shown) {
        case phase::Ending::Shown::Connecting:
            look = CONNECTING;
            break;
        case phase::Ending::Shown::Connected:
            look = CONNECTED;
            break;
        case phase::Ending::Shown::Stopping:
            look = STOPPING;
            break;
        case phase::Ending::Shown::StoppingReleased:
            look = STOPPING_RELEASED;
            break;
    }
    // OpenVPN is gone: the button offers Connect while its log's end is read.
    look.engaged = false;
    return look;
}

}  // namespace

ConnectionDisplay display_of(const ConnectionState& state) {
    // There is no generic lambda here on purpose of coverage: a phase added to the variant does
    // not compile until its look is given.
    const Look look =
        std::visit(Overload{
                       [](const phase::Idle& p) {
                           return Look{idle_status(p.why), ICON_DISCONN, false, true};
                       },
                       [](const phase::ReadingProfile& p) { return preparing(p.attempt); },
                       [](const phase::ShowingNotice& p) { return preparing(p.attempt); },
                       [](const phase::AwaitingCredentials& p) { return preparing(p.attempt); },
                       [](const phase::AwaitingSignIn&) {
                           return Look{STATUS_WAITING_FOR_CONTROLLER, ICON_BUSY, true, true};
                       },
                       [](const phase::Starting&) { return CONNECTING; },
                       [](const phase::Connecting&) { return CONNECTING; },
                       [](const phase::Connected&) { return CONNECTED; },
                       [](const phase::Stopping& p) { return stopping(p); },
                       [](const phase::Ending& p) { return ending(p); },
                       // Never shown: the display keeps what it showed last.
                       [](const phase::Exiting&) {
                           return Look{"", "", false, false};
                       },
                       // ---- credentials: the keyring and OpenVPN's challenges
                       [](const phase::ReadingStoredPassword& p) { return preparing(p.attempt); },
                       // The attempt goes on: its second OpenVPN waits for the answer.
                       [](const phase::AwaitingChallengeResponse&) { return CONNECTING; },
                       // ---- the computer's sleep: shown as Idle
                       [](const phase::Asleep&) {
                           return Look{STATUS_DISCONNECTED, ICON_DISCONN, false, true};
                       },
                   },
                   state.phase);
    ConnectionDisplay d;
    d.status = look.status;
    d.icon = look.icon;
    d.engaged = look.engaged;
    d.button_enabled = look.enabled;
    d.profile = state.target.profile;
    const auto* idle = std::get_if<phase::Idle>(&state.phase);
    // The test is on the phase and not on the text. A Stopping caused by the monitor may also read
    // "Status:Connected", but it leaves the notice empty, as do the idle reasons UnreadablePayload
    // and StartFailed.
    if (std::holds_alternative<phase::Connected>(state.phase) ||
        std::holds_alternative<phase::Asleep>(state.phase) ||
        (idle != nullptr && (idle->why == phase::Idle::Why::Disconnected ||
                             idle->why == phase::Idle::Why::TimedOut))) {
        d.notice = d.status;
    }
    return d;
}

// The generic lambda at the end takes every phase not named, from ReadingProfile to
// AwaitingChallengeResponse, as Starting. A new phase lands there without a compile error, so
// check whether that fits it.
ConnectionPhase coarse_phase(const ConnectionPhaseState& p) {
    return std::visit(
        Overload{
            [](const phase::Idle&) { return ConnectionPhase::Idle; },
            [](const phase::AwaitingSignIn&) { return ConnectionPhase::WaitingForSignIn; },
            [](const phase::Connected&) { return ConnectionPhase::Connected; },
            [](const phase::Stopping&) { return ConnectionPhase::Stopping; },
            [](const phase::Ending&) { return ConnectionPhase::Stopping; },
            [](const phase::Exiting&) { return ConnectionPhase::Stopping; },
            [](const phase::Asleep&) { return ConnectionPhase::Idle; },
            [](const auto&) { return ConnectionPhase::Starting; },
        },
        p);
}

// Finds the attempt by the member name "attempt", so a phase struct that names it otherwise yields
// null. Idle, Exiting and Asleep have none. The pointer leads into the variant and dangles once
// another phase is assigned.
const Attempt* attempt_of(const ConnectionPhaseState& p) {
    return std::visit(
        [](const auto& s) -> const Attempt* {
            if constexpr (requires { s.attempt; }) {
                return &s.attempt;
            } else {
                return nullptr;
            }
        },
        p);
}

Attempt* attempt_of(ConnectionPhaseState& p) {
    // as_const selects the const overload; without it this function would call itself. Casting
    // const away is allowed because p itself is not const.
    return const_cast<Attempt*>(attempt_of(std::as_const(p)));
}

// Non-null for Connecting, Connected and Stopping. Starting has no pid yet, and Ending no longer
// carries one.
const OpenVpnProcess* openvpn_of(const ConnectionPhaseState& p) {
    return std::visit(
        [](const auto& s) -> const OpenVpnProcess* {
            if constexpr (requires { s.openvpn; }) {
                return &s.openvpn;
            } else {
                return nullptr;
            }
        },
        p);
}

// Exiting counts as busy too, so nothing new begins while the program ends.
bool is_busy(const ConnectionPhaseState& p) {
    if (std::holds_alternative<phase::Idle>(p) || std::holds_alternative<phase::Asleep>(p))
        return false;
    const auto* stopping = std::get_if<phase::Stopping>(&p);
    return stopping == nullptr || !stopping->forced;
}

bool ready_for_sleep(const ConnectionPhaseState& p) {
    // Starting is tested separately because it holds no OpenVPN although the service may be
    // launching one. A forced Stopping still holds its process and so is not ready, even though
    // is_busy is already false for it.
    return openvpn_of(p) == nullptr && !std::holds_alternative<phase::Starting>(p);
}

}  // namespace ksv
