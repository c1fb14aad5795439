/*
 * Runs the VPN connection as a state machine driven by events. Public calls, timers, log reports
 * and background results reach handle(), where an on() overload reads state_ and returns a Step:
 * next phase, effects and follow-up events. commit() stores the phase, brings timers and log
 * monitor in line with it, publishes the display, and then runs the effects and follow-ups.
 * Blocking work goes through background_ and returns as a later event, usually with its attempt
 * number, so that an answer to an abandoned attempt is dropped. A usual run goes from
 * ReadingProfile through authentication, Starting, Connecting and Connected to Stopping, Ending
 * and Idle.
 */
#include "controller/servervpn.h"

#include <unistd.h>
#include <QPointer>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "controller/log_findings.h"
#include "controller/platform_hooks.h"
#include "controller/process_probe.h"
#include "controller/tunnel_stats.h"
#include "exec/task_names.h"
#include "log/log.h"
#include "platform/text.h"
#include "settings/config_mgr.h"
#include "settings/constants.h"
#include "settings/profile_markers.h"

namespace ksv {

namespace {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

std::string b(bool v) {
    return v ? "True" : "False";
}

std::chrono::milliseconds ms(double seconds) {
    // The cast cuts off what is below a millisecond: 1.5 gives 1500 ms, 0.0004 gives 0 ms.
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
}

int disconnect_mode() {
    // Read from the settings at each stop, so a change applies to the next one without a restart.
    return setting_int("disconnect", DISCONNECT_AUTO);
}

// The attempt of phase P with this number, or null.
template <class P>
const P* of_attempt(const ConnectionPhaseState& phase, int number) {
    // Null is how late answers are dropped: once attempt 3 was stopped and attempt 4 has begun, an
    // answer carrying 3 fails the number test even if attempt 4 is in the same phase P.
    const P* p = std::get_if<P>(&phase);
    return p != nullptr && p->attempt.number == number ? p : nullptr;
}

// The log monitor of attempt number follows OpenVPN's log in these phases.
bool monitored_by(const ConnectionPhaseState& phase, int number) {
    const Attempt* a = attempt_of(phase);
    if (a == nullptr || a->number != number)
        return false;
    // Starting is left out, as the monitor begins only when the service has accepted the start.
    // Ending counts although read_exit_tail has already taken the monitor away, because reports
    // posted before that may still arrive.
    return std::holds_alternative<phase::Connecting>(phase) ||
           std::holds_alternative<phase::Connected>(phase) ||
           std::holds_alternative<phase::Stopping>(phase) ||
           std::holds_alternative<phase::Ending>(phase);
}

// Phases that hold no follow-up answer Nothing, so callers can ask about whichever phase is
// current without testing it first.
AfterStop after_of(const ConnectionPhaseState& phase) {
    if (const auto* s = std::get_if<phase::Stopping>(&phase))
        return s->after;
    if (const auto* e = std::get_if<phase::Ending>(&phase))
        return e->after;
    return AfterStop::Nothing;
}

// Does nothing for a phase other than Stopping or Ending. A caller that wants a follow-up must
// therefore bring the connection into one of these two first, as the sleep and network handlers do
// with stop().
void set_after(ConnectionPhaseState& phase, AfterStop after) {
    if (auto* s = std::get_if<phase::Stopping>(&phase))
        s->after = after;
    if (auto* e = std::get_if<phase::Ending>(&phase))
        e->after = after;
}

// The profile's read, off the GUI thread.
struct ProfileFile {
    // One of three outcomes: missing is set, or text is filled, or both are unset and error tells
    // why the read failed. ProfileRead carries all three to its handler.
    bool missing = false;
    std::optional<std::string> text;
    std::string error;
};

ProfileFile read_profile_file(const std::string& path) {
    ProfileFile read;
    std::error_code ec;
    // The overload with an error code does not throw; a path that cannot be examined, or that
    // names a directory, counts as missing.
    if (!std::filesystem::is_regular_file(path, ec)) {
        read.missing = true;
        return read;
    }
    // The exception is turned into text here, on the background side, so that the handler of
    // ProfileRead can show it to the person.
    try {
        read.text = read_profile_text(path);
    } catch (const std::exception& e) {
        read.error = e.what();
    }
    return read;
}

}  // namespace

// ---- construction ------------------------------------------------------------------------

Connection::Connection(QObject* parent)
    : QObject(parent),
      background_(this),
      exits_(std::chrono::duration<double>(timing_.early_exit_window)) {
    // Each timer fires at most once per start. follow_timers starts and stops them according to
    // the phase, so the transitions themselves never touch a timer.
    signin_timer_.setSingleShot(true);
    stop_timer_.setSingleShot(true);
    reconnect_wait_timer_.setSingleShot(true);
    keyring_timer_.setSingleShot(true);
    connect(&keyring_timer_, &QTimer::timeout, this, [this] {
        // The number is read when the timer fires. Without an attempt it is 0, and the handler
        // then finds no phase that matches.
        const Attempt* a = attempt_of(state_.phase);
        handle(event::StoredPasswordTimedOut{a != nullptr ? a->number : 0});
    });
    connect(&signin_timer_, &QTimer::timeout, this, [this] {
        const Attempt* a = attempt_of(state_.phase);
        handle(event::SignInTimedOut{a != nullptr ? a->number : 0});
    });
    // This event and the next one carry no attempt number; their handlers judge by the current
    // phase alone.
    connect(&stop_timer_, &QTimer::timeout, this, [this] { handle(event::StopTimerExpired{}); });
    connect(&reconnect_wait_timer_, &QTimer::timeout, this,
            [this] { handle(event::ReconnectWaitExpired{}); });
}

Connection::~Connection() {
    // The monitor's reports post to background_, so the monitor has to stop before background_
    // closes.
    if (monitor_)
        monitor_->stop();
    background_.close();
}

void Connection::set_service_sender(ServiceSender sender) {
    // Jobs already handed to the background keep the ServiceClient they copied; the new sender
    // serves requests made from now on.
    service_ = ServiceClient(std::move(sender));
}

void Connection::set_timing(const ConnectionTiming& timing) {
    timing_ = timing;
    // exits_ keeps its own copy of the window, so it must be told as well. Timers that are already
    // running finish with the duration they were started with.
    exits_.set_window(std::chrono::duration<double>(timing_.early_exit_window));
}

int Connection::GetUnipid() const {
    // A pid exists only in phases that hold a process. During Starting the result is 0 even though
    // the service may be launching OpenVPN, which is why stop_for_exit tests that phase
    // separately.
    const OpenVpnProcess* p = openvpn_of(state_.phase);
    return p != nullptr ? p->pid : 0;
}

bool Connection::awaits_credentials(const QString& profile) const {
    return std::holds_alternative<phase::AwaitingCredentials>(state_.phase) &&
           state_.target.profile == profile;
}

std::optional<CredentialsPrompt> Connection::credentials_prompt() const {
    // Handed out as a copy, so a dialog can keep it after the phase, and the prompt inside it, has
    // gone.
    if (const auto* p = std::get_if<phase::AwaitingCredentials>(&state_.phase))
        return p->prompt;
    return std::nullopt;
}

std::optional<DynamicChallenge> Connection::challenge_prompt() const {
    if (const auto* p = std::get_if<phase::AwaitingChallengeResponse>(&state_.phase))
        return p->challenge;
    return std::nullopt;
}

// ---- the public steps: each is an event -------------------------------------------------------

void Connection::connect_clicked(const QString& file, const QString& profile) {
    handle(event::ConnectClicked{file, profile});
}
void Connection::reconnect() {
    handle(event::Reconnect{});
}
// Differs from disconnect_vpn in two ways: a stop timer that already runs starts over, and
// credentialsWithdrawn is not emitted.
void Connection::disconnect_clicked() {
    handle(event::DisconnectClicked{});
}
void Connection::disconnect_vpn() {
    handle(event::StopAsked{});
}
void Connection::connect_with_credentials(const QString& user, const QString& password,
                                          bool remember, const QString& code) {
    handle(event::CredentialsGiven{user, password, remember, code});
}
void Connection::answer_challenge(const QString& response) {
    handle(event::ChallengeAnswered{response});
}
void Connection::cancel_challenge() {
    handle(event::ChallengeCancelled{});
}
void Connection::cancel_credentials() {
    handle(event::CredentialsCancelled{});
}
void Connection::answer_auth_retry(bool retry) {
    handle(event::AuthRetryAnswered{retry});
}
void Connection::restart_by_reachability(const std::string& reason) {
    handle(event::ReachabilityRestart{reason});
}

void Connection::sleep_coming() {
    handle(event::SleepComing{});
}
void Connection::woke(bool late) {
    handle(event::Woke{late});
}
void Connection::network_changed(const std::string& what) {
    handle(event::NetworkChanged{what});
}

std::string Connection::tunnel_device() const {
    // The log may name the device while the attempt is still connecting; it is given out only once
    // the tunnel is up, and is empty in other phases.
    const auto* up = std::get_if<phase::Connected>(&state_.phase);
    return up != nullptr ? up->attempt.device : std::string();
}

std::optional<std::chrono::system_clock::time_point> Connection::connected_since() const {
    const auto* up = std::get_if<phase::Connected>(&state_.phase);
    if (up == nullptr)
        return std::nullopt;
    return up->since;
}

void Connection::report_exit(int propid) {
    // Takes two hops: the posted part reads state_ in the connection's own thread, then the
    // process check runs in the background and returns as ExitChecked.
    background_.post([this, propid] {
        if (propid <= 0) {
            KLOG_ERROR("Exit callback for an invalid process identifier {}", propid);
            return;
        }
        // Any local program (or web page) can send this report: only the end
        // of a process that has really ended is acted on.
        const OpenVpnProcess* known = openvpn_of(state_.phase);
        // A start time is passed only if the pid is that of the known OpenVPN. For another pid
        // there is none to compare with, and the check has the number alone.
        const std::optional<std::uint64_t> started =
            known != nullptr && known->pid == propid ? known->start_time : std::nullopt;
        background_.run(
            "exit check", [propid, started] { return process_has_ended(propid, started); },
            [this, propid](bool ended) {
                handle(event::ExitChecked{propid, ended});
            });
    });
}

void Connection::report_signin_payload(std::string data, std::optional<std::string> origin) {
    // The lambda is mutable because it moves its captures on into the event, which spares a second
    // copy of the payload.
    background_.post([this, data = std::move(data), origin = std::move(origin)]() mutable {
        handle(event::SignInPayload{std::move(data), std::move(origin)});
    });
}

void Connection::report_reopen_request() {
    background_.post([this] { handle(event::ReopenAsked{}); });
}

void Connection::send_task(MaintenanceTask task, std::source_location where) {
    // The job works on its own copy of the client and does not use this object.
    const ServiceClient service = service_;
    background_.run_only(task_name(task),
                         [service, task, where] { service.maintenance(task, where); });
}

void Connection::stop_for_exit(std::chrono::milliseconds limit) {
    // Both values must be read before ExitStarting is handled: that event replaces the phase by
    // Exiting, and the pid would be gone with it.
    const int pid = GetUnipid();
    const bool starting = std::holds_alternative<phase::Starting>(state_.phase);
    // From here on transition() answers every event with an empty Step. The stop request below is
    // therefore sent directly and not as the effect of a transition.
    handle(event::ExitStarting{});
    KLOG_INFO("Killing {}\n", pid);
    if (pid != 0 || starting) {
        // Also an OpenVPN the service is still starting: it must not outlive
        // the client unseen.
        const ServiceClient service = service_;
        // The setting is read here, before the job is queued, so the background job has no need of
        // the settings.
        const int mode = disconnect_mode();
        const auto where = std::source_location::current();
        background_.run_only("exit stop",
                             [service, mode, where] { service.disconnect_openvpn(mode, where); });
    }
    // The stop's request, and whatever else still runs, within the limit.
    background_.wait(limit);
    KLOG_INFO("Killing complete or forked\n");
}

// ---- the one way the state changes ----------------------------------------------------------

void Connection::handle(VpnEvent e) {
    if (in_step_) {
        // A display's subscriber asked for something while the displays were
        // published: taken once they are.
        pending_.push_back(std::move(e));
        return;
    }
    Step step;
    // If the transition throws, no Step exists and nothing is committed: state_ keeps the phase it
    // had.
    try {
        step = transition(e);
    } catch (...) {
        KLOG_EXCEPTION("The connection could not handle an event");
        return;
    }
    commit(std::move(step));
    while (!pending_.empty()) {
        // Taken off the queue before it is handled, because the nested handle() empties the same
        // queue. Events that came during a publish are thus taken in the order they came, each
        // once.
        VpnEvent next = std::move(pending_.front());
        pending_.pop_front();
        handle(std::move(next));
    }
}

Connection::Step Connection::transition(const VpnEvent& e) {
    // Once the program ends nothing more happens.
    if (std::holds_alternative<phase::Exiting>(state_.phase))
        return {};
    // The type of the event selects the on() overload. It sees state_ as it was before the event
    // and describes the change in its Step; commit() alone writes target and phase.
    return std::visit([this](const auto& ev) { return on(ev); }, e);
}

void Connection::commit(Step step) {
    // The display and the phase are kept from before the change: publish() needs the one to find
    // what differs, follow_timers() the other to tell a phase just entered from one that
    // continues.
    const ConnectionDisplay before = display();
    const ConnectionPhaseState previous = state_.phase;
    // While this is set, handle() queues instead of acting. It covers storing and publishing, so a
    // subscriber cannot change the phase between two signals of the same display.
    in_step_ = true;
    if (step.target)
        state_.target = std::move(*step.target);
    if (step.next)
        state_.phase = std::move(*step.next);
    // With the timer inactive, follow_timers starts it with its full time if the stop is still
    // watched. A stop already forced is not watched, and its timer stays off.
    if (step.restart_stop_timer && std::holds_alternative<phase::Stopping>(state_.phase))
        stop_timer_.stop();  // started again below
    follow_timers(previous);
    follow_monitor();
    // At the program's end the windows get no further display signals.
    if (!std::holds_alternative<phase::Exiting>(state_.phase))
        publish(before);
    in_step_ = false;
    // The effects may open windows that wait for the person (their own
    // event loop runs meanwhile, and with it further events): each event
    // then is handled at once, on the state stored above.
    for (auto& effect : step.effects) {
        // Each effect is guarded by itself: one that throws is logged, and those after it still
        // run.
        try {
            effect();
        } catch (...) {
            KLOG_EXCEPTION("A step of the connection failed");
        }
    }
    // Follow-up events come after the effects, so a Reconnect starts on the committed phase and
    // after the end of the old log was shown.
    for (auto& next : step.then)
        handle(std::move(next));
}

// Sends a signal for each part of the display that differs, and nothing when the whole is equal.
// changed() comes last and carries both displays, for subscribers that need the transition and not
// a single value.
void Connection::publish(const ConnectionDisplay& before) {
    const ConnectionDisplay now = display();
    if (now == before)
        return;
    if (now.profile != before.profile)
        emit profileChanged(now.profile);
    // The caption has no comparison of its own: it is sent when engaged changes.
    if (now.engaged != before.engaged)
        emit captionChanged(QString(now.caption()));
    if (now.status != before.status)
        emit statusChanged(QString::fromStdString(now.status));
    if (now.button_enabled != before.button_enabled) {
        KLOG_INFO("main: ChangeButnEnable set connect btn={}", b(now.button_enabled));
        emit buttonEnabledChanged(now.button_enabled);
    }
    if (now.icon != before.icon)
        emit iconChanged(QString::fromStdString(now.icon));
    emit changed(before, now);
}

// Derives the timers from the phase, so a transition that leaves a phase by whatever way cannot
// leave its timer running. A timer starts when its phase is entered, not on each step within it.
void Connection::follow_timers(const ConnectionPhaseState& before) {
    // The sign-in wait: from its start until it ends, however it ends.
    const bool waiting = std::holds_alternative<phase::AwaitingSignIn>(state_.phase);
    // Comparing the attempt numbers makes the wait of a new attempt start in full even if it
    // follows another wait directly. The && keeps attempt_of from being dereferenced for a phase
    // without an attempt.
    const bool was_waiting = waiting && std::holds_alternative<phase::AwaitingSignIn>(before) &&
                             attempt_of(before)->number == attempt_of(state_.phase)->number;
    if (waiting && !was_waiting) {
        signin_timer_.start(ms(timing_.saml_timeout));
    } else if (!waiting) {
        signin_timer_.stop();
    }

    // A Disconnect's watch for OpenVPN's end.
    const auto* stopping = std::get_if<phase::Stopping>(&state_.phase);
    // A stop begun by a log finding is not watched. One that has been forced is no longer watched
    // either, as the time-out has already been acted on.
    const bool watched =
        stopping != nullptr && stopping->cause == phase::Stopping::Cause::User && !stopping->forced;
    // Whether the timer runs decides, so a repeated stop does not prolong it. A timer that has
    // fired is inactive, too: StopTimerExpired sets forced, or this branch would start it once
    // more.
    if (watched && !stop_timer_.isActive()) {
        KLOG_INFO("{} start timer ", button_tag());
        stop_timer_.start(ms(timing_.stop_timer));
    } else if (!watched && stop_timer_.isActive()) {
        KLOG_INFO("{}: cancelling timer", button_tag());
        stop_timer_.stop();
    }

    // The reachability watchdog's reconnect waits for the end a while.
    const bool reconnect_waits = after_of(state_.phase) == AfterStop::ReconnectWithinWait;
    // after_of looks into Stopping and Ending alike. The wait hence goes on across the change from
    // one to the other and is not counted anew when OpenVPN ends.
    if (reconnect_waits && after_of(before) != AfterStop::ReconnectWithinWait) {
        reconnect_wait_timer_.start(ms(timing_.reconnect_wait));
    } else if (!reconnect_waits) {
        reconnect_wait_timer_.stop();
    }

    // A keyring read's limit: from its start until it ends, however it ends.
    const bool reading = std::holds_alternative<phase::ReadingStoredPassword>(state_.phase);
    const bool was_reading = reading &&
                             std::holds_alternative<phase::ReadingStoredPassword>(before) &&
                             attempt_of(before)->number == attempt_of(state_.phase)->number;
    // A remembered password that is not read in time leads to StoredPasswordTimedOut, which asks
    // the person instead.
    if (reading && !was_reading) {
        keyring_timer_.start(ms(timing_.keyring_limit));
    } else if (!reading) {
        keyring_timer_.stop();
    }
}

void Connection::follow_monitor() {
    if (!monitor_)
        return;
    // Keeps the monitor as long as its attempt is in a phase that follows the log; any other
    // phase, Idle and Exiting included, ends it.
    const Attempt* a = attempt_of(state_.phase);
    if (a != nullptr && monitored_by(state_.phase, a->number))
        return;
    // Joined off the GUI thread: it ends within one of its waits.
    std::shared_ptr<LogMonitor> monitor = std::move(monitor_);
    monitor_.reset();
    // The lambda holds the shared pointer, so the monitor lives until its stop has returned.
    background_.run_only("log monitor stop", [monitor] { monitor->stop(); });
}

std::string Connection::button_tag() const {
    return "BtnOnList." + state_.target.profile.toStdString() + " ";
}

// ---- starting ---------------------------------------------------------------------------------

Attempt Connection::new_attempt(const ConnectionTarget& target, bool clicked) {
    Attempt a;
    // The number marks everything that is asked for this attempt. It goes up with each attempt, so
    // answers to an older one can be told apart.
    a.number = ++attempts_;
    a.clicked = clicked;
    // A null profile name means that none was given, and the previous profile is used. An empty
    // name that is not null is taken as it stands.
    a.profile =
        target.profile.isNull() ? CFG_MGR().get_prev_profile_name() : target.profile.toStdString();
    return a;
}

// Judges by from and not by state_, because start_point may hand over Idle while the stored phase
// is still a forced Stopping.
Connection::Step Connection::begin_attempt(const ConnectionPhaseState& from,
                                           const ConnectionTarget& target, bool clicked) {
    const std::string file = target.file.toStdString();
    const std::string tag = "ConnectButtonEvents." + target.profile.toStdString() + " ";
    KLOG_INFO("{} Connect Button handler {} {}", tag, file, target.profile.toStdString());
    // The same button connects and disconnects. The display the target would have in this phase
    // decides which of the two a click means.
    if (display_of({target, from}).engaged) {
        // A click while a connection is asked for or up stops it.
        Step step = stop(from, false);
        KLOG_INFO("{} Control back to ui\n", tag);
        return step;
    }
    Step step;
    step.target = target;
    // The watchdog of an earlier connection must not ask for a restart of the new attempt.
    reachability_stop();
    KLOG_INFO("{} OVPN Filename:  {}", tag, file);
    const Attempt attempt = new_attempt(target, clicked);
    KLOG_INFO("{} Trying to connect for profile {}", tag, attempt.profile);
    // The read is started here, but its answer comes as a later event, when ReadingProfile with
    // this number has been stored and of_attempt can find it.
    read_profile(attempt.number, file);
    KLOG_INFO("{} Control back to ui\n", tag);
    return step.to(phase::ReadingProfile{attempt});
}

// Where a new attempt starts from: an OpenVPN killed by force that has not
// reported its end is not waited for, and a late report of its end is not
// the new attempt's; nullopt while a connection is being stopped.
std::optional<ConnectionPhaseState> Connection::start_point() const {
    const auto* s = std::get_if<phase::Stopping>(&state_.phase);
    // After a forced stop the person may connect again at once. The old pid is dropped with the
    // phase, so a late exit report no longer matches a known process.
    if (s != nullptr && s->forced) {
        KLOG_INFO("OpenVPN {} has not reported its end since it was stopped by force",
                  s->openvpn.pid);
        return phase::Idle{};
    }
    // Busy without being engaged is a stop under way, and a new attempt has to wait for its end.
    // An engaged phase is passed on, so that begin_attempt can turn the click into a stop.
    if (is_busy(state_.phase) && !display().engaged) {
        KLOG_INFO("{} Connect ignored: the connection is being stopped", button_tag());
        return std::nullopt;
    }
    return state_.phase;
}

Connection::Step Connection::on(const event::ConnectClicked& e) {
    const auto from = start_point();
    if (!from)
        return {};
    return begin_attempt(*from, {e.profile, e.file}, true);
}

// Starts the stored target again. The transitions here raise it only from Idle or Asleep, since in
// an engaged phase begin_attempt would stop the connection instead.
Connection::Step Connection::on(const event::Reconnect&) {
    const std::string btn = button_tag();
    KLOG_INFO("{}: reconnecting profile={} filename={}", btn, state_.target.profile.toStdString(),
              state_.target.file.toStdString());
    KLOG_INFO("{}  connecting vpn via event_connect_vpn", btn);
    const auto from = start_point();
    if (!from)
        return {};
    return begin_attempt(*from, state_.target, false);
}

// The path is copied into the job, and the attempt number goes with the answer: a read that ends
// after the attempt was stopped changes nothing.
void Connection::read_profile(int attempt, const std::string& path) {
    background_.run(
        "profile read", [path] { return read_profile_file(path); },
        [this, attempt](ProfileFile read) {
            handle(event::ProfileRead{attempt, read.missing, std::move(read.text), read.error});
        });
}

Connection::Step Connection::start_failed(const std::string& message) {
    // The attempt never reached the service: the button is free again and
    // the person hears why.
    Step step;
    step.to(phase::Idle{phase::Idle::Why::StartFailed});
    const std::string btn = button_tag();
    // As an effect this runs once Idle is stored and published, so a subscriber that shows a
    // message box already finds the button free.
    step.also([this, message] { emit startFailed(QString::fromStdString(message)); });
    step.also([btn, message] { KLOG_INFO("{} {}", btn, message); });
    return step;
}

Connection::Step Connection::on(const event::ProfileRead& e) {
    const auto* p = of_attempt<phase::ReadingProfile>(state_.phase, e.attempt);
    if (p == nullptr)
        return {};  // stopped while the file was read
    const Attempt attempt = p->attempt;
    const std::string path = state_.target.file.toStdString();
    // A missing file is reported with its path, a file that could not be read with the error of
    // the read. Only with text present does the attempt go on.
    if (e.missing) {
        KLOG_INFO("{} Opened file {} is invalid", attempt.tag(), path);
        KLOG_INFO("Control back to ui\n");
        return start_failed(fmt::format(fmt::runtime(PROFILE_FILE_MISSING_MESSAGE), path));
    }
    if (!e.text) {
        KLOG_ERROR("{}{}", attempt.tag(), e.error);
        return start_failed(fmt::format(fmt::runtime(CONNECT_FAILED_MESSAGE), e.error));
    }
    // A failure of any later step ends the attempt as a refused start would:
    // it must not stay at "connecting".
    try {
        return with_profile(attempt, path, *e.text);
    } catch (const std::exception& ex) {
        KLOG_EXCEPTION("{}The connection could not be started", attempt.tag());
        return start_failed(fmt::format(fmt::runtime(CONNECT_FAILED_MESSAGE), ex.what()));
    } catch (...) {
        KLOG_EXCEPTION("{}The connection could not be started", attempt.tag());
        return start_failed(fmt::format(fmt::runtime(CONNECT_FAILED_MESSAGE), "unknown error"));
    }
}

Connection::Step Connection::with_profile(const Attempt& attempt, const std::string& path,
                                          const std::string& text) {
    // The notice comes before authentication. If the setting hides it, or the profile has none or
    // an empty one, the same step goes straight to choose_authentication.
    if (!setting_bool("hide_sys_use_notif", DEFAULT_HIDE_SYS_USE_NOTIF)) {
        const nlohmann::json notice = check_system_use_notification(text);
        std::string notice_text;
        if (notice.is_string()) {
            notice_text = notice.get<std::string>();
        } else if (!notice.is_null()) {
            notice_text = notice.dump();  // a notice of another JSON type is shown as written
        }
        if (!notice_text.empty()) {
            // Shown modally: the attempt goes on once the person has closed
            // it, unless it was stopped meanwhile.
            Step step;
            step.to(phase::ShowingNotice{attempt, path, text});
            const int number = attempt.number;
            const std::string tag = attempt.tag();
            // The emit returns when the notice has been closed, and NoticeClosed follows. If the
            // attempt was stopped while it was open, the number or the phase no longer matches and
            // the event has no effect.
            step.also([this, notice_text, number, tag] {
                try {
                    emit systemUseNotice(QString::fromStdString(notice_text));
                } catch (const std::exception& e) {
                    KLOG_EXCEPTION("{}The connection could not be started", tag);
                    // A failure while showing the notice ends the attempt; the return keeps
                    // NoticeClosed from carrying it on all the same.
                    handle(event::AttemptFailed{number, e.what()});
                    return;
                }
                handle(event::NoticeClosed{number});
            });
            return step;
        }
    }
    return choose_authentication(attempt, path, text);
}

Connection::Step Connection::on(const event::NoticeClosed& e) {
    const auto* p = of_attempt<phase::ShowingNotice>(state_.phase, e.attempt);
    if (p == nullptr)
        return {};
    const phase::ShowingNotice showing = *p;
    try {
        // Path and text travel in the phase, so the file is not read a second time and a change on
        // disk meanwhile plays no part.
        return choose_authentication(showing.attempt, showing.profile_file, showing.profile_text);
    } catch (const std::exception& ex) {
        KLOG_EXCEPTION("{}The connection could not be started", showing.attempt.tag());
        return start_failed(fmt::format(fmt::runtime(CONNECT_FAILED_MESSAGE), ex.what()));
    }
}

Connection::Step Connection::on(const event::AttemptFailed& e) {
    // Only before the service was asked: nothing runs that would need stopping.
    const bool preparing = std::holds_alternative<phase::ReadingProfile>(state_.phase) ||
                           std::holds_alternative<phase::ShowingNotice>(state_.phase) ||
                           std::holds_alternative<phase::AwaitingCredentials>(state_.phase);
    const Attempt* attempt = attempt_of(state_.phase);
    // The order of the test matters: attempt may be null outside the preparing phases, and is
    // looked at only when one of them is current.
    if (!preparing || attempt->number != e.attempt)
        return {};
    return start_failed(fmt::format(fmt::runtime(CONNECT_FAILED_MESSAGE), e.what));
}

Connection::Step Connection::choose_authentication(const Attempt& attempt, const std::string& path,
                                                   const std::string& text) {
    const std::string tag = attempt.tag();
    // Three ways, tested in this order: no authentication connects at once, a profile with a
    // sign-in page goes to the browser, and what is left asks for user name and password.
    if (check_auth_enabled(text) == -1) {
        KLOG_INFO("{} No Authentication Mode\n", tag);
        return connect_with_auth(attempt, text, std::nullopt);
    }
    const std::optional<SignInPage> page = SignInPage::of_profile(text);
    if (!page) {
        KLOG_INFO("{} Configuration is LDAP to collect username and pwd\n", tag);
        KLOG_INFO("main:start collecting username and pwd");
        return ask_credentials(attempt, text);
    }
    KLOG_INFO("{} Configuration is SAML\n", tag);
    // The address comes from the profile. One that is not http or https ends the attempt with a
    // message, before a browser is started and before a wait begins.
    if (!page->is_web_address()) {
        KLOG_ERROR("{} Refusing to open the sign-in address {}", tag, ksv::log_text(page->url));
        return start_failed(
            fmt::format(fmt::runtime(SAML_URL_REFUSED_MESSAGE), attempt.profile, page->url));
    }
    // The browser opens before the sign-in wait starts.
    open_url_in_browser(page->url);
    KLOG_DEBUG("{} Opened {}", tag, ksv::log_text(page->url));
    // Only the sign-in page of this profile's controller may deliver the
    // payload: any other page in the browser can post to the listener.
    if (page->origin.empty()) {
        KLOG_ERROR(
            "The profile {} names no http or https sign-in page: no sign-in payload "
            "will be accepted",
            path);
    }
    // The phase keeps the profile text for connect_with_auth and the page, against whose origin
    // each payload is checked.
    return Step{}.to(phase::AwaitingSignIn{attempt, text, path, *page});
}

Connection::Step Connection::on(const event::CredentialsGiven& e) {
    const auto* p = std::get_if<phase::AwaitingCredentials>(&state_.phase);
    if (p == nullptr)
        return {};
    // Copied out of the state, since the values are needed to build the next phase.
    const phase::AwaitingCredentials awaiting = *p;
    KLOG_INFO("{} LDAP Mode or others mode needs a user name and pwd\n", awaiting.attempt.tag());
    const std::string user = e.user.toStdString();
    const std::string password = e.password.toStdString();
    const CredentialsPrompt& prompt = awaiting.prompt;
    Attempt attempt = awaiting.attempt;
    // The user name is filled in next time; the password only when asked to.
    CFG_MGR().set_profile_user(attempt.profile, user);
    Step step;
    const QString profile = QString::fromStdString(attempt.profile);
    // The keyring is touched only if the prompt offered to remember. Where it is unavailable or
    // not allowed, the password serves this one connection.
    if (prompt.remember == CredentialsPrompt::Remember::Offered) {
        if (e.remember) {
            // Marks the password as one the keyring holds. If the server refuses it,
            // forget_failed_password removes it again.
            attempt.stored_password = true;
            // Nothing is written when the remembered password was accepted as filled in; a new or
            // changed one is stored.
            if (!prompt.remembered || password != prompt.password)
                step.also([profile, password] { password_store().write(profile, password); });
        } else if (prompt.remembered) {
            // The person no longer wants a password remembered that was, so the stored one goes.
            step.also([profile] { password_store().remove(profile); });
        }
    }
    // A one-time code goes with the password in the form OpenVPN sends.
    const std::string secret =
        prompt.challenge
            ? static_challenge_password(password, e.code.toStdString(), *prompt.challenge)
            : password;
    // A one-time code is by now part of the secret, so the profile is sent without its static
    // challenge. The credentials are two lines, the user name and then the secret.
    Step connect = connect_with_auth(attempt, without_static_challenge(awaiting.profile_text),
                                     user + "\n" + secret);
    // connect_with_auth builds a Step of its own. The keyring effects collected above are put in
    // front of it, as they would otherwise be lost.
    connect.effects.insert(connect.effects.begin(), step.effects.begin(), step.effects.end());
    return connect;
}

Connection::Step Connection::on(const event::CredentialsCancelled&) {
    KLOG_INFO("{} cancelling VPN connection", button_tag());
    // Nothing runs in this phase, so the stop leads straight to Idle without a request to the
    // service.
    return on(event::StopAsked{});
}

Connection::Step Connection::connect_with_auth(const Attempt& attempt,
                                               const std::string& profile_text,
                                               const std::optional<std::string>& credentials) {
    // Setting, client and limit are read here and copied into the job, which runs on another
    // thread and must not reach into this object.
    const bool override_dns =
        setting_bool("override_manual_dns", DEFAULT_OVERRIDE_MANUALLY_SET_DNS);
    const ServiceClient service = service_;
    const auto limit = ms(timing_.connect_reply_limit);
    const int number = attempt.number;
    // The "RP Exec" line names this step as the one that asked.
    const auto where = std::source_location::current();
    struct Answer {
        OpenVpnStart start;
        std::optional<std::uint64_t> start_time;
        bool ended = false;
    };
    Attempt sent = attempt;
    // Kept for a server that answers with a question: challenge_after takes this text to connect
    // once more with the reply. It is shared, so the many copies of an Attempt do not copy the
    // profile.
    sent.sent_profile = std::make_shared<const std::string>(profile_text);
    background_.run(
        task::CONNECT_OPENVPN,
        [service, profile_text, credentials, override_dns, limit, where] {
            Answer a;
            a.start =
                service.connect_openvpn(profile_text, credentials, override_dns, limit, where);
            if (a.start.outcome == TaskOutcome::Accepted) {
                // Taken right after the service named the pid. The start time ties the number to
                // this process, and ended lets the handler decide whether an exit reported earlier
                // was really that of this OpenVPN.
                a.start_time = process_start_time(a.start.pid);
                a.ended = process_has_ended(a.start.pid, a.start_time);
            }
            return a;
        },
        [this, number](Answer a) {
            handle(event::ConnectAnswered{number, a.start, a.start_time, a.ended});
        });
    // The phase gets sent and not attempt, because only the former carries the profile text.
    return Step{}.to(phase::Starting{sent});
}

Connection::Step Connection::on(const event::ConnectAnswered& e) {
    KLOG_DEBUG("connect_openvpn answered {}", e.start.reply_text());
    const int mode = disconnect_mode();
    const auto* starting = of_attempt<phase::Starting>(state_.phase, e.attempt);
    if (starting == nullptr) {
        // The attempt was stopped while the service set it up: an OpenVPN it
        // started after all is nobody's, and goes.
        if (e.start.outcome == TaskOutcome::Accepted) {
            KLOG_ERROR(
                "OpenVPN {} started for a connection that was stopped: asking the service "
                "to stop it",
                e.start.pid);
            send_stop(mode, std::source_location::current());
        }
        return {};
    }
    const Attempt attempt = starting->attempt;
    // A refusal and a missing answer both lead to Idle with the same message, but only the missing
    // answer needs a stop request, as a refusing service has started nothing.
    if (e.start.outcome != TaskOutcome::Accepted) {
        KLOG_ERROR("connect_openvpn refused by backend (rc={})", e.start.reply_text());
        if (e.start.outcome == TaskOutcome::NoAnswer) {
            // The service may still have started OpenVPN after the client
            // stopped waiting: nobody would see or stop that tunnel.
            KLOG_ERROR(
                "No answer to connect_openvpn: asking the service to stop what it may "
                "have started");
            send_stop(mode, std::source_location::current());
        }
        Step step;
        step.to(phase::Idle{});
        step.also([this] { emit errorRaised(CONNECT_REFUSED_MESSAGE, false); });
        return step;
    }
    const OpenVpnProcess openvpn{e.start.pid, e.start_time};
    // Started before the phase is committed. This works because the reports are posted and handled
    // later, when Connecting is stored, and follow_monitor finds a phase that keeps the monitor.
    start_monitor(attempt.number);
    Step step;
    step.to(phase::Connecting{attempt, openvpn});
    // OpenVPN may already have ended and been reported before its pid was known.
    if (exits_.take(openvpn.pid)) {
        if (!e.ended) {
            // Reported before it even started: not this process's end.
            KLOG_ERROR("An exit reported for process {} before it started is ignored: it runs",
                       openvpn.pid);
            return step;
        }
        KLOG_INFO("OpenVPN {} ended before its start was confirmed\n", openvpn.pid);
        // The Connecting phase just built is handed over, since state_ still holds Starting, which
        // has no process. The connection passes directly to Ending.
        return end_of_openvpn(*step.next);
    }
    return step;
}

// ---- the log monitor's findings ------------------------------------------------------------

void Connection::start_monitor(int attempt) {
    // A monitor left from an earlier attempt is stopped in the background, because its stop waits
    // for a thread.
    if (monitor_) {
        std::shared_ptr<LogMonitor> old = std::move(monitor_);
        background_.run_only("log monitor stop", [old] { old->stop(); });
    }
    LogMonitorReports reports;
    // The callbacks do not touch the state: they post an event to the connection's thread. Each
    // carries the attempt's number, so reports of a replaced monitor are dropped by monitored_by
    // or of_attempt.
    reports.opened = [this, attempt] {
        background_.post([this, attempt] { handle(event::LogOpened{attempt}); });
    };
    reports.text = [this, attempt](const std::string& text) {
        // The text is copied into the posted job, as the reference may be gone when the job runs.
        background_.post([this, attempt, text] { handle(event::LogText{attempt, text}); });
    };
    reports.auth_failure_line = [this, attempt](const std::string& line) {
        background_.post([this, attempt, line] { handle(event::AuthFailedInLog{attempt, line}); });
    };
    reports.tunnel_up = [this, attempt] {
        background_.post([this, attempt] { handle(event::TunnelUp{attempt}); });
    };
    reports.restarted = [this, attempt](const std::string& line) {
        background_.post([this, attempt, line] { handle(event::RestartInLog{attempt, line}); });
    };
    reports.unreadable = [this, attempt](const std::string& reason) {
        background_.post([this, attempt, reason] {
            handle(event::LogUnreadable{attempt, reason});
        });
    };
    monitor_ =
        std::make_shared<LogMonitor>(get_openvpn_log_name(), timing_.log, std::move(reports));
    monitor_->start();
}

Connection::Step Connection::on(const event::LogOpened& e) {
    if (!monitored_by(state_.phase, e.attempt))
        return {};
    KLOG_INFO("Show Popup");
    Step step;
    step.also([this] {
        emit popup(1, QString());
        emit popup(2, QString());
    });
    return step;
}

Connection::Step Connection::on(const event::LogText& e) {
    if (!monitored_by(state_.phase, e.attempt))
        return {};
    // Works on a copy of the phase and returns it as the next one. What is noted in the attempt
    // below would be lost if the Step did not carry it.
    ConnectionPhaseState next = state_.phase;
    Attempt& attempt = *attempt_of(next);
    // Remembered in the attempt, so that show_exit_tail can give the hint even if the end of the
    // log no longer contains the line.
    if (tap_adapter_missing(e.text))
        attempt.tap_missing = true;
    // A later line that names a device replaces the earlier one.
    if (const auto device = tunnel_device_in(e.text))
        attempt.device = *device;
    reachability_parse_vpn_ip_setting(e.text);
    const QString text = QString::fromStdString(e.text);
    const std::optional<std::string> version = minimum_version_in(e.text);
    // The usual case: no version marker, or one that has been acted on. The piece is shown and the
    // connection goes on.
    if (!version || attempt.min_version_asked) {
        Step step;
        step.to(std::move(next));
        step.also([this, text] { emit popup(4, text); });
        return step;
    }
    // Asked once per attempt, however often the marker comes: the piece is
    // shown, the connection stops, then the person hears why.
    attempt.min_version_asked = true;
    KLOG_INFO("{} disconnect_vpn", button_tag());
    // Stops from the changed copy and not from state_.phase; otherwise min_version_asked would be
    // lost, and the next piece with the marker would ask again.
    Step step = stop(next, true);
    // Put in front because stop() has already placed its request and the hiding popup at the head
    // of the effects.
    step.effects.insert(step.effects.begin(), [this, text] { emit popup(4, text); });
    step.also([this] { emit credentialsWithdrawn(); });
    const QString wanted = QString::fromStdString(*version);
    step.also([this, wanted] { emit minimumVersionRequired(wanted); });
    return step;
}

Connection::Step Connection::on(const event::AuthFailedInLog& e) {
    if (!monitored_by(state_.phase, e.attempt))
        return {};
    // A server's question is no failure: it is asked once OpenVPN has ended.
    if (const auto challenge = dynamic_challenge_in(e.line)) {
        ConnectionPhaseState next = state_.phase;
        Attempt* attempt = attempt_of(next);
        KLOG_INFO("{}The VPN server asks a question before it lets the connection in",
                  attempt->tag());
        // Only noted for now. When OpenVPN has ended, challenge_after reads it from the attempt
        // and asks the person.
        attempt->challenge = *challenge;
        return Step{}.to(std::move(next));
    }
    // The password is forgotten first, and the question continues from the Step that results, so
    // both changes to the attempt end in one phase.
    return auth_failure_question(forget_failed_password({}));
}

Connection::Step Connection::auth_failure_question(Step step) {
    KLOG_INFO("main: ReconnectLDAP ReconnLDAP.emit");
    KLOG_INFO("Reconnect LDAP handler");
    // Builds on the phase in the given Step if there is one. Starting from state_ would undo what
    // forget_failed_password has just changed.
    ConnectionPhaseState next = step.next ? *step.next : state_.phase;
    Attempt* attempt = attempt_of(next);
    // Asked once per attempt: the log may report the failure several times, and after_the_end
    // looks at the same flag when it meets the failure in the log's tail.
    if (attempt == nullptr || attempt->auth_retry_offered)
        return step;
    attempt->auth_retry_offered = true;
    step.to(std::move(next));
    step.also([this] { emit authRetryOffered(); });
    return step;
}

Connection::Step Connection::on(const event::AuthRetryAnswered& e) {
    if (!e.retry)
        return {};
    // Only an Idle that follows a connection's end allows the retry at once.
    const auto* idle = std::get_if<phase::Idle>(&state_.phase);
    if (idle != nullptr && idle->why == phase::Idle::Why::Disconnected) {
        KLOG_INFO("Reconnect handler");
        return on(event::Reconnect{});
    }
    // The failed attempt's OpenVPN has not ended yet: a connection started
    // now would be reset by its exit. The retry waits for that exit.
    KLOG_INFO("main: the failed attempt's OpenVPN has not ended yet; retrying after its exit");
    ConnectionPhaseState next = state_.phase;
    // after_the_end reads this flag when the exit has been handled. A phase without an attempt has
    // nothing to note, and the answer is dropped.
    if (Attempt* attempt = attempt_of(next))
        attempt->retry_after_exit = true;
    return Step{}.to(std::move(next));
}

Connection::Step Connection::on(const event::TunnelUp& e) {
    // Accepted only from Connecting. A second message for the same attempt finds Connected, or a
    // stop under way, and does not reset the start of the connection.
    const auto* p = of_attempt<phase::Connecting>(state_.phase, e.attempt);
    if (p == nullptr)
        return {};
    Step step;
    step.to(phase::Connected{p->attempt, p->openvpn, std::chrono::system_clock::now()});
    step.also([this] {
        KLOG_INFO("Hide Popup");
        emit popup(3, QString());
        // The watchdog begins when the tunnel is shown up. Its callback posts, so the restart is
        // asked in the connection's own thread; stop() and begin_attempt end the watch.
        reachability_start([this](const std::string& reason) {
            background_.post([this, reason] { restart_by_reachability(reason); });
        });
    });
    return step;
}

Connection::Step Connection::on(const event::RestartInLog& e) {
    // Looked for while the window shows the tunnel up: also once its stop
    // has been asked, which is then asked again.
    const auto* connected = of_attempt<phase::Connected>(state_.phase, e.attempt);
    const auto* stopping = of_attempt<phase::Stopping>(state_.phase, e.attempt);
    // A stop the person asked for is left out: a restart line in the log must not turn it into a
    // reconnect.
    const bool shown_up =
        connected != nullptr ||
        (stopping != nullptr && stopping->cause == phase::Stopping::Cause::Monitor &&
         stopping->tunnel_was_up);
    if (!shown_up)
        return {};
    KLOG_INFO("Openvpn Status::{}", e.line);
    // The setting decides whether the stop is followed by a new connection once OpenVPN has ended.
    const AfterStop after =
        setting_bool("reconnect", DEFAULT_RECONNECT) ? AfterStop::Reconnect : AfterStop::Nothing;
    // One of the two pointers is set, as shown_up has been tested, so attempt and process come
    // from whichever phase it was.
    const Attempt attempt = connected != nullptr ? connected->attempt : stopping->attempt;
    const OpenVpnProcess openvpn = connected != nullptr ? connected->openvpn : stopping->openvpn;
    Step step;
    // true says that the tunnel was up, which keeps it shown as connected until the end. false
    // leaves the stop unforced.
    step.to(phase::Stopping{attempt, openvpn, phase::Stopping::Cause::Monitor, true, false, after});
    return Disconnect(std::move(step), openvpn.pid);
}

Connection::Step Connection::on(const event::LogUnreadable& e) {
    // In Ending, OpenVPN is gone already and its log's tail is being read, so nothing is left to
    // stop.
    if (!monitored_by(state_.phase, e.attempt) ||
        std::holds_alternative<phase::Ending>(state_.phase)) {
        return {};
    }
    const QString message = QString::fromStdString(fmt::format(
        fmt::runtime(OPENVPN_LOG_UNREADABLE_MESSAGE), get_openvpn_log_name(), e.reason));
    Step step;
    // If a stop is already under way the phase stays as it is, with its cause and follow-up; the
    // service is only asked again.
    if (const auto* c = std::get_if<phase::Connecting>(&state_.phase)) {
        step.to(phase::Stopping{c->attempt, c->openvpn, phase::Stopping::Cause::Monitor, false,
                                false, AfterStop::Nothing});
    } else if (const auto* up = std::get_if<phase::Connected>(&state_.phase)) {
        step.to(phase::Stopping{up->attempt, up->openvpn, phase::Stopping::Cause::Monitor, true,
                                false, AfterStop::Nothing});
    }
    // GetUnipid still reads the old phase here, since the Step has not been committed, and so
    // gives the running process.
    step = Disconnect(std::move(step), GetUnipid());
    // Inserted last at the head, so the message comes before the stop request and the hiding of
    // the popup.
    step.effects.insert(step.effects.begin(),
                        [this, message] { emit errorRaised(message, false); });
    return step;
}

// ---- stopping -----------------------------------------------------------------------------------

Connection::Step Connection::on(const event::DisconnectClicked&) {
    const std::string btn = button_tag();
    KLOG_INFO("{} disconnecting VPN", btn);
    Step step = stop(state_.phase, true);
    // A further click while the stop is running gives OpenVPN the full time again before force is
    // used.
    step.restart_stop_timer = true;
    return step;
}

Connection::Step Connection::on(const event::StopAsked&) {
    KLOG_INFO("{} disconnect_vpn", button_tag());
    Step step = stop(state_.phase, true);
    // Asks for a dialog that is still open to be closed, as the attempt it belongs to is over.
    step.also([this] { emit credentialsWithdrawn(); });
    return step;
}

// A stop the person (or the window for them) asked for: no reconnect
// follows. shown: the window shows the stop ("Status:Trying to Disconnect")
// while OpenVPN ends, and the stop timer watches it.
Connection::Step Connection::stop(const ConnectionPhaseState& from, bool shown) {
    if (shown) {
        KLOG_INFO(
            "{} disconnecting VPN connection, setting the UI to disconnected btn_enabled = False",
            button_tag());
        KLOG_INFO("UI is disconnected, btn_enabled = False");
    }
    const Attempt* current = attempt_of(from);
    KLOG_INFO("{} Trying to do_disconnect\n",
              current != nullptr
                  ? current->tag()
                  : "ConnectButtonEvents." + state_.target.profile.toStdString() + " ");
    // First of all the watchdog ends, so that a tunnel going down on purpose is not taken for a
    // failure.
    reachability_stop();
    Step step;
    const OpenVpnProcess* openvpn = openvpn_of(from);
    if (openvpn != nullptr && current != nullptr) {
        const auto* stopping = std::get_if<phase::Stopping>(&from);
        // Repeated stops carry both facts over: whether the tunnel was up before the first one,
        // and whether force was already used. Without the second, a new click would start the
        // watch on a process already being killed.
        const bool up = std::holds_alternative<phase::Connected>(from) ||
                        (stopping != nullptr && stopping->tunnel_was_up);
        const bool forced = stopping != nullptr && stopping->forced;
        // The cause becomes User and the follow-up Nothing, whatever they were. A pending
        // reconnect is cancelled this way, and callers that do want one set it afterwards with
        // set_after.
        step.to(phase::Stopping{*current, *openvpn, phase::Stopping::Cause::User, up, forced,
                                AfterStop::Nothing});
        return Disconnect(std::move(step), openvpn->pid);
    }
    if (const auto* ending = std::get_if<phase::Ending>(&from)) {
        // OpenVPN has ended already: only what would have followed goes.
        phase::Ending e = *ending;
        e.after = AfterStop::Nothing;
        step.to(e);
        // With pid 0 and false the service is not asked; the effect that remains is the closing
        // popup.
        return Disconnect(std::move(step), 0, false);
    }
    // Nothing runs yet: the attempt ends here. The service may still be
    // setting this connection up: it must not start OpenVPN afterwards, or
    // stop it at once (its late answer is no attempt's any more).
    const bool starting = std::holds_alternative<phase::Starting>(from);
    step.to(phase::Idle{});
    // No pid is known yet, so the flag alone decides: a stop during Starting reaches the service,
    // one during a dialog or a sign-in does not.
    return Disconnect(std::move(step), 0, starting);
}

// The stop of OpenVPN pid (0: none known) as the step's first effects:
// asks the service unless there is nothing to stop, and ends the connection
// log's output of this attempt.
Connection::Step Connection::Disconnect(Step step, int pid, bool ask_service) {
    KLOG_INFO("Killing {}\n", pid);
    KLOG_INFO("Hide Popup");
    std::vector<std::function<void()>> first;
    // The pid only decides whether to ask. It is not part of the request, which tells the service
    // the mode.
    if (pid != 0 || ask_service) {
        const int mode = disconnect_mode();
        const auto where = std::source_location::current();
        first.push_back([this, mode, where] { send_stop(mode, where); });
    }
    first.push_back([this] { emit popup(3, QString()); });
    // The request goes to the head, so that no window opened by a later effect can delay it.
    step.effects.insert(step.effects.begin(), first.begin(), first.end());
    KLOG_INFO("Killing complete or forked\n");
    return step;
}

void Connection::send_stop(int mode, std::source_location where) {
    // No result is awaited. That OpenVPN has ended is learned from the exit report, and the stop
    // timer covers the case that none comes.
    const ServiceClient service = service_;
    background_.run_only(task::DISCONNECT_OPENVPN,
                         [service, mode, where] { service.disconnect_openvpn(mode, where); });
}

Connection::Step Connection::on(const event::StopTimerExpired&) {
    const auto* s = std::get_if<phase::Stopping>(&state_.phase);
    // The phase is tested again because the event may have been queued while another one ended the
    // stop. A stop not asked by the person, or already forced, has no watch to expire.
    if (s == nullptr || s->cause != phase::Stopping::Cause::User || s->forced)
        return {};
    KLOG_INFO("{} stopping vpn service ", button_tag());
    phase::Stopping released = *s;
    // Has two effects: follow_timers no longer watches this stop, and start_point lets a new
    // connection begin without the old one's exit report.
    released.forced = true;
    Step step;
    step.to(released);
    step.also([this] { force_kill_after_slow_stop(); });
    return step;
}

void Connection::force_kill_after_slow_stop() {
    const std::string log_name = get_openvpn_log_name();
    // The look into the log serves only the log line. The forced kill follows in either case,
    // after the search, so the line is written before the kill is asked for.
    background_.run(
        "slow disconnection",
        [log_name] {
            // Searched in blocks: the log may be large.
            if (::access(log_name.c_str(), R_OK) != 0) {
                KLOG_INFO("{} is not found when checking the openvpn status: {}", log_name,
                          std::strerror(errno));
            } else if (!file_contains(log_name, OPENVPN_SOFT_EXIT_TEXT)) {
                KLOG_INFO("It is too slow to disconnect the VPN.");
            }
            // The value has no meaning; it hands control to the second function.
            return true;
        },
        [this](bool) {
            KLOG_INFO("Executing Openvpn Force kill");
            const ServiceClient service = service_;
            const auto where = std::source_location::current();
            // The request is a background job again, as this function runs in the connection's
            // thread and must not wait for the service.
            background_.run_only(task::FORCE_KILLALL_OPENVPN, [service, where] {
                service.maintenance(MaintenanceTask::ForceKillallOpenvpn, where);
            });
            emit slowDisconnection();
        });
}

Connection::Step Connection::on(const event::ReachabilityRestart& e) {
    Step step;
    // Whatever is going on is stopped first, in the same step. An idle connection needs no stop.
    if (!std::holds_alternative<phase::Idle>(state_.phase))
        step = on(event::StopAsked{});
    const QString reason = QString::fromStdString(e.reason);
    step.effects.insert(step.effects.begin(), [this, reason] { emit popup(2, reason); });
    KLOG_INFO("main: Reconnect triggered");
    // Looks at the phase the stop leads to, not at the current one. From Connected that is
    // Stopping, and the reconnect waits; from Starting it is Idle, and the first branch applies.
    const ConnectionPhaseState& after_stop = step.next ? *step.next : state_.phase;
    const auto* idle = std::get_if<phase::Idle>(&after_stop);
    if (idle != nullptr) {
        if (idle->why == phase::Idle::Why::Disconnected) {
            KLOG_INFO("main: Reconnect Reconn.emit");
            // Follow-up events run after the commit, so the Reconnect finds the idle phase stored
            // and not the one being left.
            step.then.push_back(event::Reconnect{});
        }
        return step;
    }
    // Once the connection has ended, within the wait.
    ConnectionPhaseState waiting = after_stop;
    // The reconnect is tied to a limit: follow_timers starts its timer on this value, and
    // ReconnectWaitExpired drops the plan if OpenVPN takes longer.
    set_after(waiting, AfterStop::ReconnectWithinWait);
    return step.to(std::move(waiting));
}

Connection::Step Connection::on(const event::ReconnectWaitExpired&) {
    if (after_of(state_.phase) != AfterStop::ReconnectWithinWait)
        return {};
    KLOG_INFO("main: the connection did not end in time; no reconnect");
    ConnectionPhaseState next = state_.phase;
    // Only the reconnect is given up; the stop itself goes on.
    set_after(next, AfterStop::Nothing);
    return Step{}.to(std::move(next));
}

Connection::Step Connection::on(const event::ExitStarting&) {
    return Step{}.to(phase::Exiting{});
}

// ---- OpenVPN's end ------------------------------------------------------------------------------

Connection::Step Connection::on(const event::ExitChecked& e) {
    if (!e.ended) {
        exits_.ignored(fmt::format(
            "Exit callback for process {} ignored: that process is still running", e.pid));
        return {};
    }
    // Remembered before it is compared, because the report may overtake the service's answer. If
    // process 4711 ends during Starting, no pid is known yet; when ConnectAnswered brings 4711,
    // take() finds the report and the attempt ends instead of staying at Connecting.
    exits_.remember(e.pid);
    const OpenVpnProcess* known = openvpn_of(state_.phase);
    if (known != nullptr && known->pid == e.pid) {
        // The report is used up here, so it cannot be taken for the end of a later process that
        // gets the same number.
        exits_.take(e.pid);
        return end_of_openvpn(state_.phase);
    }
    if (known != nullptr) {
        // Another process's end changes nothing in the phase, but it stays remembered for the
        // window that exits_ keeps.
        exits_.ignored(fmt::format("PID mismatch {} {}", known->pid, e.pid));
        return {};
    }
    exits_.ignored(fmt::format("Exit of process {} reported while no OpenVPN is known\n", e.pid));
    return {};
}

// The known OpenVPN has ended: the end of its log is read, then the
// connection is idle.
Connection::Step Connection::end_of_openvpn(const ConnectionPhaseState& from) {
    phase::Ending ending;
    // The phase given must hold an attempt, as those with a process do; both callers pass such a
    // phase.
    ending.attempt = *attempt_of(from);
    ending.after = after_of(from);
    // Ending keeps what the window showed before, so the display does not jump while the log's
    // tail is read.
    if (std::holds_alternative<phase::Connected>(from)) {
        ending.shown = phase::Ending::Shown::Connected;
    } else if (const auto* s = std::get_if<phase::Stopping>(&from)) {
        // A stop begun by a log finding is not shown as a disconnect: the window stays at
        // connected or connecting, depending on whether the tunnel had been up.
        if (s->cause == phase::Stopping::Cause::Monitor) {
            ending.shown = s->tunnel_was_up ? phase::Ending::Shown::Connected
                                            : phase::Ending::Shown::Connecting;
        } else {
            ending.shown =
                s->forced ? phase::Ending::Shown::StoppingReleased : phase::Ending::Shown::Stopping;
        }
    }
    // Takes the monitor away before the step is committed, so follow_monitor finds none and does
    // not stop it a second time.
    read_exit_tail();
    return Step{}.to(ending);
}

void Connection::read_exit_tail() {
    std::shared_ptr<LogMonitor> monitor = std::move(monitor_);
    monitor_.reset();
    // If no monitor is left, one that is never started and reports nothing is made just to read
    // the tail.
    if (!monitor)
        monitor =
            std::make_shared<LogMonitor>(get_openvpn_log_name(), timing_.log, LogMonitorReports{});
    const std::string path = get_openvpn_log_name();
    const double delay = timing_.exit_tail_delay;
    background_.run(
        "exit tail",
        [monitor, path, delay] {
            // OpenVPN's last lines reach the file a moment after its exit.
            monitor->stop();
            if (delay > 0)
                std::this_thread::sleep_for(std::chrono::duration<double>(delay));
            event::ExitTailRead read;
            read.tail = monitor->read_tail();
            read.auth_failed = openvpn_log_has_auth_failed(path);
            // A question of the server comes in the line that reports the failure, so it is looked
            // for only if there is such a line.
            if (read.auth_failed)
                read.challenge = dynamic_challenge_in(openvpn_log_auth_failure_line(path));
            return read;
        },
        [this](event::ExitTailRead read) { handle(std::move(read)); });
}

Connection::Step Connection::on(const event::ExitTailRead& e) {
    // The event has no attempt number: the Ending phase is itself the match, and in another phase,
    // such as Exiting, the result is dropped.
    const auto* p = std::get_if<phase::Ending>(&state_.phase);
    if (p == nullptr)
        return {};
    const phase::Ending ending = *p;
    Step step = show_exit_tail(ending, e.tail);
    // ---- credentials: a server's question is asked now
    if (auto asked = challenge_after(ending, e)) {
        // The question's Step replaces the one with the tail, so the tail's effects are moved in
        // front: the last log lines appear before the dialog opens.
        asked->effects.insert(asked->effects.begin(), step.effects.begin(), step.effects.end());
        return std::move(*asked);
    }
    // With a question pending the password was not refused, so the keyring keeps it.
    if (e.auth_failed && !ending.attempt.challenge)
        step = forget_failed_password(std::move(step));
    // Replaces the next phase that forget_failed_password may have set from a copy of Ending. The
    // removal from the keyring is an effect and stays in the Step.
    step.to(phase::Idle{});
    return after_the_end(std::move(step), ending, e.auth_failed);
}

// The end of OpenVPN's log in the connection log, with the TAP hint where
// OpenVPN found no adapter (shown before it ended, or only now).
Connection::Step Connection::show_exit_tail(const phase::Ending& ending,
                                            const LogMonitor::Tail& tail) {
    Step step;
    if (!tail.opened) {
        KLOG_ERROR("Unable to open Ovpn log: {}", get_openvpn_log_name());
        return step;
    }
    if (tail.skipped > 0) {
        KLOG_INFO("Showing the end of the OpenVPN log; {} bytes before it are left out",
                  tail.skipped);
    }
    if (!tail.text.empty()) {
        KLOG_INFO("{}", tail.text);
        const QString text = QString::fromStdString(tail.text);
        step.also([this, text] { emit popup(4, text); });
    }
    // Either source is enough: the monitor may have seen the line long before, or OpenVPN ended so
    // soon that only the tail contains it.
    if (ending.attempt.tap_missing || tap_adapter_missing(tail.text)) {
        const QString hint = QString::fromStdString(tap_driver_hint());
        step.also([this, hint] { emit popup(4, hint); });
    }
    return step;
}

// What follows OpenVPN's end, once the window shows it: a reconnect, the wait
// for the computer's wake, the authentication-failure question, or the retry
// it was already answered with.
Connection::Step Connection::after_the_end(Step step, const phase::Ending& ending,
                                           bool auth_failed) {
    // The order of the tests is the rule: a reconnect and the sleep come before an authentication
    // failure, and the failure comes before the watchdog's reconnect, which would only repeat the
    // refused attempt.
    if (ending.after == AfterStop::Reconnect) {
        step.also([] {
            KLOG_INFO("main: Reconnect triggered");
            KLOG_INFO("main: Reconnect Reconn.emit");
            KLOG_INFO("Reconnect handler");
        });
        step.then.push_back(event::Reconnect{});
        return step;
    }
    if (ending.after == AfterStop::Sleep) {
        // Nothing more runs until the computer wakes.
        step.to(phase::Asleep{});
        step.also([] { KLOG_INFO("The VPN connection has ended for the computer's sleep"); });
        return step;
    }
    if (auth_failed) {
        step.also([] {
            KLOG_INFO("main: ReconnectLDAP ReconnLDAP.emit");
            KLOG_INFO("Reconnect LDAP handler");
        });
        // If the question was asked while OpenVPN still ran and has not been answered with Yes,
        // nothing follows here; a Yes given later finds the connection idle and reconnects then.
        if (!ending.attempt.auth_retry_offered) {
            step.also([this] { emit authRetryOffered(); });
        } else if (ending.attempt.retry_after_exit) {
            // The question was answered Yes while that OpenVPN was still
            // ending: the retry starts now.
            step.also([] {
                KLOG_INFO("main: the failed attempt has ended, retrying");
                KLOG_INFO("Reconnect handler");
            });
            step.then.push_back(event::Reconnect{});
        }
        return step;
    }
    if (ending.after == AfterStop::ReconnectWithinWait) {
        step.also([] { KLOG_INFO("main: Reconnect Reconn.emit"); });
        step.then.push_back(event::Reconnect{});
    }
    return step;
}

// ---- the sign-in wait ---------------------------------------------------------------------------

Connection::Step Connection::on(const event::SignInTimedOut& e) {
    KLOG_INFO("Timeout complete...going to close socket\n");
    // The number and the phase must both match, so a time-out that arrives after the payload does
    // not end the connection it started.
    if (of_attempt<phase::AwaitingSignIn>(state_.phase, e.attempt) == nullptr)
        return {};
    return Step{}.to(phase::Idle{phase::Idle::Why::TimedOut});
}

Connection::Step Connection::on(const event::SignInPayload& e) {
    const auto* p = std::get_if<phase::AwaitingSignIn>(&state_.phase);
    if (p == nullptr) {
        KLOG_DEBUG("Cannot connect SAML disabled");
        return {};
    }
    // The wait stays open for the right page.
    if (const auto refusal = payload_refusal(p->page, e.origin)) {
        KLOG_ERROR("{}", *refusal);
        return {};
    }
    const phase::AwaitingSignIn waiting = *p;
    KLOG_INFO("Can connect to SAML");
    const SAMLCredentials creds = extract_key_from_data(e.data);
    // A payload from the right page that cannot be read ends the wait, while one from a wrong
    // origin leaves it open.
    if (!creds.email || !creds.token)
        return Step{}.to(phase::Idle{phase::Idle::Why::UnreadablePayload});
    KLOG_INFO("Sending Response");
    KLOG_INFO("Going to connect");
    // The profile attribute follows the token with nothing between them. E-mail "u", token "T" and
    // attribute "P" give the lines "u" and "TP".
    const std::string credentials = *creds.email + "\n" + *creds.token + creds.profile_attr;
    return connect_with_auth(waiting.attempt, waiting.profile_text, credentials);
}

Connection::Step Connection::on(const event::ReopenAsked&) {
    // Any page in the browser (or any local program) can ask, as often as it
    // likes: the line is written a few times a minute.
    std::uint64_t held = 0;
    // held receives the number of lines left out since the last one written, and the note adds it
    // to this line.
    if (reopen_log_limit_.allow(held))
        KLOG_INFO("Trying to reopen page{}", RefusalLogLimit::held_note(held));
    // Only the wait of this run's own sign-in may bring its page back, and
    // not faster than a person would ask.
    const auto* p = std::get_if<phase::AwaitingSignIn>(&state_.phase);
    // Outside the wait the request is counted as ignored and no page is opened.
    if (p == nullptr) {
        exits_.ignored("Reopen request ignored: no sign-in is waiting");
        return {};
    }
    const auto now = ReopenLimit::Clock::now();
    // Only asks whether the time has come; opened() below records it. A request refused in between
    // for its address therefore does not use up the interval.
    if (!reopen_limit_.allows(now)) {
        exits_.ignored("Reopen request ignored: the page was opened less than 20 s ago");
        return {};
    }
    const std::string page = p->page.reopen_page();
    // No page can be derived from the profile's address, so the request ends without an effect.
    if (page == NOT_FOUND)
        return {};
    if (!is_web_address(page)) {
        KLOG_ERROR("Refusing to reopen the sign-in address {}", ksv::log_text(page));
        return {};
    }
    reopen_limit_.opened(now);
    KLOG_INFO("Re-opening page");
    open_url_in_browser(page);
    return {};
}

// ---- credentials: the keyring and OpenVPN's challenges ----------------------------------------

// A user-name-and-password profile: the keyring is asked for a remembered
// password first, where the installation allows one.
Connection::Step Connection::ask_credentials(const Attempt& attempt, const std::string& text) {
    // Without a keyring the dialog comes at once, with the last user name filled in and no offer
    // to remember.
    if (!password_store().allowed()) {
        CredentialsPrompt prompt;
        prompt.user = CFG_MGR().get_profile_user(attempt.profile);
        prompt.challenge = static_challenge_of(text);
        return await_credentials(attempt, text, std::move(prompt));
    }
    const int number = attempt.number;
    const QString profile = QString::fromStdString(attempt.profile);
    Step step;
    step.to(phase::ReadingStoredPassword{attempt, text});
    // The keyring answers through a callback that may come after this object was destroyed; the
    // guarded pointer is then null and the answer is dropped.
    QPointer<Connection> self(this);
    // As an effect the read starts when ReadingStoredPassword is stored, so even an answer given
    // immediately finds its phase.
    step.also([self, number, profile] {
        password_store().read(profile, [self, number](PasswordStore::Lookup lookup) {
            if (self)
                self->handle(event::StoredPasswordRead{number, std::move(lookup)});
        });
    });
    return step;
}

Connection::Step Connection::await_credentials(const Attempt& attempt, const std::string& text,
                                               CredentialsPrompt prompt) {
    Step step;
    step.to(phase::AwaitingCredentials{attempt, text, std::move(prompt)});
    const QString profile = QString::fromStdString(attempt.profile);
    // The prompt is part of the phase and stored by now, so a subscriber can fetch it with
    // credentials_prompt() when the signal arrives.
    step.also([this, profile] { emit credentialsNeeded(profile); });
    return step;
}

Connection::Step Connection::on(const event::StoredPasswordRead& e) {
    const auto* p = of_attempt<phase::ReadingStoredPassword>(state_.phase, e.attempt);
    if (p == nullptr)
        return {};  // stopped meanwhile, or the keyring took too long
    const phase::ReadingStoredPassword reading = *p;
    CredentialsPrompt prompt;
    prompt.user = CFG_MGR().get_profile_user(reading.attempt.profile);
    prompt.challenge = static_challenge_of(reading.profile_text);
    switch (e.lookup.found) {
        case PasswordStore::Lookup::Found::Password:
            // Without a one-time code to ask, the connection goes through.
            if (!prompt.challenge && !prompt.user.empty()) {
                // The dialog is skipped only if nothing has to be asked: the user name is known
                // and the profile wants no one-time code. The flag lets a refusal remove the
                // password.
                Attempt attempt = reading.attempt;
                attempt.stored_password = true;
                KLOG_INFO("{}Connecting with the password remembered in the keyring",
                          attempt.tag());
                return connect_with_auth(attempt, without_static_challenge(reading.profile_text),
                                         prompt.user + "\n" + e.lookup.password);
            }
            prompt.remember = CredentialsPrompt::Remember::Offered;
            // The dialog opens with the password filled in, as a one-time code or a user name is
            // still needed. CredentialsGiven compares against this password to see whether to
            // write it again.
            prompt.remembered = true;
            prompt.password = e.lookup.password;
            break;
        case PasswordStore::Lookup::Found::None:
            prompt.remember = CredentialsPrompt::Remember::Offered;
            break;
        case PasswordStore::Lookup::Found::Unavailable:
            // The person can still type a password. The reason is kept for the dialog, and nothing
            // is offered that could not be stored.
            prompt.remember = CredentialsPrompt::Remember::Unavailable;
            prompt.unavailable_reason = e.lookup.problem;
            break;
    }
    return await_credentials(reading.attempt, reading.profile_text, std::move(prompt));
}

Connection::Step Connection::on(const event::StoredPasswordTimedOut& e) {
    const auto* p = of_attempt<phase::ReadingStoredPassword>(state_.phase, e.attempt);
    // An answer that came just before the limit has already left this phase. One that comes
    // afterwards is dropped in the same way by StoredPasswordRead.
    if (p == nullptr)
        return {};
    const phase::ReadingStoredPassword reading = *p;
    // The cast cuts a fraction: a limit of 2.5 would be written as 2 seconds.
    const std::string why = fmt::format("the keyring did not answer within {} seconds",
                                        static_cast<int>(timing_.keyring_limit));
    KLOG_WARNING("{}The remembered password cannot be read: {}", reading.attempt.tag(), why);
    CredentialsPrompt prompt;
    prompt.user = CFG_MGR().get_profile_user(reading.attempt.profile);
    prompt.challenge = static_challenge_of(reading.profile_text);
    prompt.remember = CredentialsPrompt::Remember::Unavailable;
    prompt.unavailable_reason = why;
    return await_credentials(reading.attempt, reading.profile_text, std::move(prompt));
}

// A refused password that came from (or went into) the keyring is forgotten,
// so that the next attempt asks for it again.
Connection::Step Connection::forget_failed_password(Step step) {
    ConnectionPhaseState next = step.next ? *step.next : state_.phase;
    Attempt* attempt = attempt_of(next);
    if (attempt == nullptr || !attempt->stored_password)
        return step;
    // Cleared so that the removal happens once, although the failure can be met twice: first in
    // the running log, then in its tail.
    attempt->stored_password = false;
    KLOG_INFO("{}The VPN server refused the remembered password: it is forgotten", attempt->tag());
    const QString profile = QString::fromStdString(attempt->profile);
    step.to(std::move(next));
    step.also([profile] { password_store().remove(profile); });
    return step;
}

std::optional<Connection::Step> Connection::challenge_after(const phase::Ending& ending,
                                                            const event::ExitTailRead& e) {
    // The question noted from the running log comes first. The tail is used only if there was none
    // and the person has not already been asked about a retry. nullopt lets the ordinary end go
    // on.
    std::optional<DynamicChallenge> challenge = ending.attempt.challenge;
    if (!challenge && e.auth_failed && !ending.attempt.auth_retry_offered)
        challenge = e.challenge;
    // A planned reconnect or sleep takes precedence over the question.
    if (!challenge || ending.after != AfterStop::Nothing)
        return std::nullopt;
    Step step;
    // A stop asked while OpenVPN ended stands: the question is not asked.
    if (ending.shown != phase::Ending::Shown::Connecting || !ending.attempt.sent_profile) {
        // Returns a Step and not nullopt, so that the caller does not go on to treat the question
        // as a failed authentication.
        step.to(phase::Idle{});
        return step;
    }
    // The profile text goes into the phase as it was sent, so the reply connects with the same
    // configuration as the first attempt.
    step.to(
        phase::AwaitingChallengeResponse{ending.attempt, *ending.attempt.sent_profile, *challenge});
    const QString profile = QString::fromStdString(ending.attempt.profile);
    step.also([this, profile] { emit challengeNeeded(profile); });
    return step;
}

Connection::Step Connection::on(const event::ChallengeAnswered& e) {
    const auto* p = std::get_if<phase::AwaitingChallengeResponse>(&state_.phase);
    if (p == nullptr)
        return {};
    const phase::AwaitingChallengeResponse waiting = *p;
    // A new OpenVPN: a late report of the first is no report of this one.
    const Attempt attempt = new_attempt(state_.target, true);
    KLOG_INFO("{}Answering the VPN server's question", attempt.tag());
    // The first line is the user name that came with the question. The second is built from the
    // question and the reply, and takes the password's place.
    return connect_with_auth(
        attempt, waiting.profile_text,
        waiting.challenge.user + "\n" +
            dynamic_challenge_password(waiting.challenge, e.response.toStdString()));
}

Connection::Step Connection::on(const event::ChallengeCancelled&) {
    KLOG_INFO("{} the VPN server's question is not answered", button_tag());
    // The first OpenVPN has already ended, so this leads to Idle without a request to the service.
    return on(event::StopAsked{});
}

// ---- the computer's sleep and its network ------------------------------------------------

namespace {

// OpenVPN runs in these phases and no stop has been asked. A tunnel that is only coming up counts
// as well, as the sleep would interrupt it too.
bool tunnel_phase(const ConnectionPhaseState& phase) {
    return std::holds_alternative<phase::Connecting>(phase) ||
           std::holds_alternative<phase::Connected>(phase);
}

bool reconnect_after_wake() {
    return setting_bool(RECONNECT_AFTER_WAKE_KEY, DEFAULT_RECONNECT_AFTER_WAKE);
}

}  // namespace

Connection::Step Connection::on(const event::SleepComing&) {
    KLOG_INFO("The computer is going to sleep");
    const ConnectionPhaseState& now = state_.phase;
    const auto* stopping = std::get_if<phase::Stopping>(&now);
    // A stop caused by the log rather than the person is treated like a running tunnel, so that
    // its restart is put off until the wake.
    const bool restarting =
        stopping != nullptr && stopping->cause == phase::Stopping::Cause::Monitor;
    if (tunnel_phase(now) || restarting) {
        // Stopped through the service like a Disconnect (the window shows the
        // stop, never a tunnel that is up); the wake starts it again.
        KLOG_INFO("{} stopping the VPN connection before the computer sleeps", button_tag());
        Step step = stop(now, true);
        // These phases hold a process, so stop() has set a Stopping phase as the next one; it
        // leaves Nothing as follow-up, which is replaced here.
        set_after(*step.next, AfterStop::Sleep);
        return step;
    }
    if (std::holds_alternative<phase::Starting>(now)) {
        // The service is still setting the connection up: it is told to
        // stop what it starts, and the wake starts the profile again.
        KLOG_INFO("{} stopping the VPN connection before the computer sleeps", button_tag());
        Step step = stop(now, true);
        // stop() would end in Idle, from which a wake starts nothing. Its effects, the request to
        // the service among them, stay in the Step.
        step.next = phase::Asleep{};
        return step;
    }
    const AfterStop after = after_of(now);
    if (after == AfterStop::Reconnect || after == AfterStop::ReconnectWithinWait) {
        // A reconnect that waits for OpenVPN's end waits for the wake instead.
        ConnectionPhaseState next = now;
        // Otherwise the new connection could start just as the computer goes to sleep.
        set_after(next, AfterStop::Sleep);
        return Step{}.to(std::move(next));
    }
    // Nothing runs, or the person stopped it, or nothing reached the
    // service yet (a dialog or a sign-in waits for the person).
    return {};
}

Connection::Step Connection::on(const event::Woke& e) {
    KLOG_INFO("The computer has woken{}", e.late ? " (the sleep was noticed only now)" : "");
    const bool again = reconnect_after_wake();
    const ConnectionPhaseState& now = state_.phase;
    if (std::holds_alternative<phase::Asleep>(now)) {
        if (!again) {
            KLOG_INFO("Not connecting again after the wake: \"{}\" is off",
                      RECONNECT_AFTER_WAKE_KEY);
            // With the setting off, the sleep ends like an ordinary disconnect and the button is
            // free.
            return Step{}.to(phase::Idle{});
        }
        KLOG_INFO("{} connecting again after the wake", button_tag());
        return on(event::Reconnect{});
    }
    if (after_of(now) == AfterStop::Sleep) {
        // Awake before OpenVPN had ended: what follows its end.
        ConnectionPhaseState next = now;
        // The old OpenVPN is still ending, so a reconnect now would be ignored as long as the stop
        // is under way. The follow-up is changed instead and takes effect at its end.
        set_after(next, again ? AfterStop::Reconnect : AfterStop::Nothing);
        return Step{}.to(std::move(next));
    }
    if (tunnel_phase(now)) {
        // The sleep went unseen: the tunnel from before it is not trusted to
        // be up, and is not shown so.
        KLOG_INFO("{} restarting a VPN connection from before the sleep", button_tag());
        Step step = stop(now, true);
        // Unlike the person's own stop, this one may be followed by a connection; the setting for
        // the wake decides.
        set_after(*step.next, again ? AfterStop::Reconnect : AfterStop::Nothing);
        return step;
    }
    return {};
}

Connection::Step Connection::on(const event::NetworkChanged& e) {
    // In other phases there is no tunnel whose route could have been lost, and the change is only
    // logged.
    if (!std::holds_alternative<phase::Connected>(state_.phase)) {
        KLOG_INFO("The network changed ({}); no tunnel is up", e.what);
        return {};
    }
    // OpenVPN would notice only at its ping time-out: it starts again at once.
    KLOG_INFO("The network changed ({}): restarting the VPN connection", e.what);
    Step step = stop(state_.phase, true);
    // Replaces the follow-up that stop() has cleared. The general reconnect setting is not asked
    // here: a tunnel that was up is brought back.
    set_after(*step.next, AfterStop::Reconnect);
    return step;
}

}  // namespace ksv
