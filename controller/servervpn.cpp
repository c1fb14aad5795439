#include "controller/servervpn.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "controller/platform_hooks.h"
#include "controller/process_probe.h"
#include "exec/command_exec.h"
#include "log/log.h"
#include "log/log_limit.h"
#include "platform/text.h"
#include "settings/config_mgr.h"
#include "settings/constants.h"
#include "settings/profile_markers.h"

namespace ksv {

namespace {

std::string describe_answer(const std::optional<int>& answer) {
    return answer ? std::to_string(*answer) : std::string("None");
}

std::string b(bool v) {
    return v ? "True" : "False";
}

// Reports logged at most this often; the rest are only counted.
constexpr auto IGNORED_WINDOW = std::chrono::seconds(60);
constexpr int IGNORED_PER_WINDOW = 10;

// A reopen of the sign-in page at most this often.
constexpr auto REOPEN_INTERVAL = std::chrono::seconds(20);

// The marker's version: what follows its first occurrence up to the end of
// that line (and up to a further marker), carriage returns removed.
std::string minimum_version_of(const std::string& text) {
    const auto at = text.find(MIN_VERSION_MARKER);
    std::string rest = text.substr(at + std::char_traits<char>::length(MIN_VERSION_MARKER));
    if (const auto nl = rest.find('\n'); nl != std::string::npos)
        rest.resize(nl);
    if (const auto again = rest.find(MIN_VERSION_MARKER); again != std::string::npos)
        rest.resize(again);
    std::erase(rest, '\r');
    return rest;
}

// The connect's profile, read off the GUI thread.
struct ProfileRead {
    bool missing = false;
    std::optional<std::string> text;
    std::string error;
};

}  // namespace

// ---- settings and the service --------------------------------------------------------

bool setting_bool(const char* key, bool fallback) {
    try {
        const auto value = CFG_MGR().get_configuration(key);
        if (value.is_boolean())
            return value.get<bool>();
    } catch (...) {
        KLOG_EXCEPTION("Could not read the setting {}", key);
    }
    return fallback;
}

int setting_int(const char* key, int fallback) {
    try {
        const auto value = CFG_MGR().get_configuration(key);
        if (value.is_number_integer()) {
            const auto v = value.get<long long>();
            if (v >= INT32_MIN && v <= INT32_MAX)
                return static_cast<int>(v);
        }
    } catch (...) {
        KLOG_EXCEPTION("Could not read the setting {}", key);
    }
    return fallback;
}

std::optional<int> send_to_command_service(const ServiceCall& call) {
    try {
        const ServiceAnswer answer = CommandExecutor().request(
            call.operation, call.args,
            call.reply_limit.value_or(CommandExecutor().usual_reply_limit()), call.where);
        if (answer.answered)
            return answer.value;
        // Never reached the service: nothing was started, a refusal.
        if (!answer.sent)
            return -1;
        return std::nullopt;
    } catch (...) {
        KLOG_EXCEPTION("The request {} could not be sent", call.operation);
        return std::nullopt;
    }
}

std::optional<int> create_win_symlink(const std::string& client_log_folder,
                                      const ServiceSender& sender) {
    ServiceCall call;
    call.operation = "symlink";
    call.args = nlohmann::json::array({client_log_folder});
    call.where = std::source_location::current();
    return sender(call);
}

// ---- the connection ---------------------------------------------------------------------

Connection::Connection(QObject* parent) : QObject(parent), background_(this) {
    signin_timer_.setSingleShot(true);
    stop_timer_.setSingleShot(true);
    reconnect_wait_timer_.setSingleShot(true);
    connect(&signin_timer_, &QTimer::timeout, this, [this] { signin_timed_out(timeout_id_); });
    connect(&stop_timer_, &QTimer::timeout, this, [this] { stop_timer_expired(); });
    connect(&reconnect_wait_timer_, &QTimer::timeout, this, [this] {
        if (reconnect_pending_)
            KLOG_INFO("main: the connection did not end in time; no reconnect");
        reconnect_pending_ = false;
    });
}

Connection::~Connection() {
    if (monitor_)
        monitor_->stop();
    background_.close();
}

void Connection::set_service_sender(ServiceSender sender) {
    sender_ = std::move(sender);
}

void Connection::set_timing(const ConnectionTiming& timing) {
    timing_ = timing;
}

bool Connection::busy() const {
    if (!button_enabled_)
        return true;
    if (phase_ == ConnectionPhase::Idle)
        return false;
    // The stop timer has killed OpenVPN by force and handed the button back:
    // its end is no longer waited for.
    return !(stop_forced_ && phase_ == ConnectionPhase::Stopping && pid_ != 0);
}

// ---- the display: each change is announced once ---------------------------------------------

void Connection::set_state(int val) {
    set_caption(val == 0 ? LABEL_CONNECT : LABEL_DISCONNECT);
    state_ = val;
}

void Connection::set_status(const std::string& text) {
    if (status_ == text)
        return;
    status_ = text;
    emit statusChanged(QString::fromStdString(text));
}

void Connection::set_icon(const std::string& icon) {
    if (icon_ == icon)
        return;
    icon_ = icon;
    emit iconChanged(QString::fromStdString(icon));
}

void Connection::set_caption(const std::string& caption) {
    if (caption_ == caption)
        return;
    caption_ = caption;
    emit captionChanged(QString::fromStdString(caption));
}

void Connection::set_button_enabled(bool enabled) {
    KLOG_INFO("main: ChangeButnEnable set connect btn={}", b(enabled));
    if (enabled && stop_timer_.isActive()) {
        // Re-enabling the button ends a disconnect's watch.
        KLOG_INFO("BtnOnList.{} : cancelling timer", profile_.toStdString());
        stop_timer_.stop();
    }
    if (button_enabled_ == enabled)
        return;
    button_enabled_ = enabled;
    emit buttonEnabledChanged(enabled);
}

void Connection::set_profile(const QString& profile, const QString& file) {
    profile_file_ = file;
    if (profile_ == profile)
        return;
    profile_ = profile;
    emit profileChanged(profile);
}

void Connection::set_phase(ConnectionPhase phase) {
    phase_ = phase;
}

// ---- starting ---------------------------------------------------------------------------------

void Connection::connect_clicked(const QString& file, const QString& profile) {
    // The click has passed its checks: a pending stop timer is done with, and
    // the questions are asked at most once per attempt again.
    stop_timer_.stop();
    if (stop_forced_ && phase_ == ConnectionPhase::Stopping && pid_ != 0) {
        // Killed by force and still not reported ended: the new attempt does
        // not wait for it, and a late report of its end is not this one's.
        KLOG_INFO("OpenVPN {} has not reported its end since it was stopped by force", pid_);
        pid_ = 0;
        pid_start_.reset();
        stop_monitor();
    }
    stop_forced_ = false;
    reconnect_shown_ = false;
    min_version_shown_ = false;
    retry_after_exit_ = false;
    reconnect_pending_ = false;
    set_profile(profile, file);
    set_status(STATUS_CONNECTING);
    set_button_enabled(true);
    start_attempt(file, profile);
}

void Connection::reconnect() {
    const std::string btn = "BtnOnList." + profile_.toStdString() + " ";
    KLOG_INFO("{}: reconnecting profile={} filename={}", btn, profile_.toStdString(),
              profile_file_.toStdString());
    if (stop_timer_.isActive()) {
        KLOG_INFO("{}: cancelling timer profile={} filename={}", btn, profile_.toStdString(),
                  profile_file_.toStdString());
        stop_timer_.stop();
    }
    reconnect_shown_ = false;
    min_version_shown_ = false;
    retry_after_exit_ = false;
    reconnect_pending_ = false;
    KLOG_INFO("{}  connecting vpn via event_connect_vpn", btn);
    start_attempt(profile_file_, profile_);
}

void Connection::start_attempt(const QString& file, const QString& profile) {
    tag_ = "ConnectButtonEvents." + profile.toStdString() + " ";
    KLOG_INFO("{} Connect Button handler {} {}", tag_, file.toStdString(), profile.toStdString());
    set_icon(ICON_BUSY);
    if (state_ == 0) {
        do_connect(file, profile);
    } else {
        do_disconnect();
    }
    KLOG_INFO("{} Control back to ui\n", tag_);
}

void Connection::do_connect(const QString& file, const QString& profile_q) {
    reachability_stop();
    set_phase(ConnectionPhase::Starting);
    set_state(1);
    KLOG_INFO("{} OVPN Filename:  {}", tag_, file.toStdString());
    const std::string profile =
        profile_q.isNull() ? CFG_MGR().get_prev_profile_name() : profile_q.toStdString();
    KLOG_INFO("{} Trying to connect for profile {}", tag_, profile);
    const int attempt = ++attempt_;
    const std::string path = file.toStdString();
    background_.run(
        "profile read",
        [path] {
            ProfileRead read;
            std::error_code ec;
            if (!std::filesystem::is_regular_file(path, ec)) {
                read.missing = true;
                return read;
            }
            try {
                read.text = read_profile_text(path);
            } catch (const std::exception& e) {
                read.error = e.what();
            }
            return read;
        },
        [this, attempt, file, profile](ProfileRead read) {
            profile_read(attempt, file, profile, read.missing, std::move(read.text), read.error);
        });
}

void Connection::profile_read(int attempt, const QString& file, const std::string& profile,
                              bool missing, std::optional<std::string> text,
                              const std::string& error) {
    if (attempt != attempt_ || phase_ != ConnectionPhase::Starting)
        return;  // stopped while the file was read
    const std::string path = file.toStdString();
    if (missing) {
        KLOG_INFO("{} Opened file {} is invalid", tag_, path);
        set_state(0);
        set_phase(ConnectionPhase::Idle);
        KLOG_INFO("Control back to ui\n");
        start_failure(fmt::format(fmt::runtime(PROFILE_FILE_MISSING_MESSAGE), path));
        return;
    }
    if (!text) {
        KLOG_ERROR("{}{}", tag_, error);
        set_state(0);
        set_phase(ConnectionPhase::Idle);
        start_failure(fmt::format(fmt::runtime(CONNECT_FAILED_MESSAGE), error));
        return;
    }
    // A failure of any later step ends the attempt as a refused start would:
    // it must not stay at "connecting".
    try {
        start_with_profile(attempt, path, profile, *text);
    } catch (const std::exception& e) {
        failed_start(attempt, e.what());
    } catch (...) {
        failed_start(attempt, "unknown error");
    }
}

void Connection::start_with_profile(int attempt, const std::string& path,
                                    const std::string& profile, const std::string& text) {
    if (!setting_bool("hide_sys_use_notif", DEFAULT_HIDE_SYS_USE_NOTIF)) {
        const nlohmann::json notice = check_system_use_notification(text);
        std::string notice_text;
        if (notice.is_string()) {
            notice_text = notice.get<std::string>();
        } else if (!notice.is_null()) {
            notice_text = notice.dump();  // a notice of another JSON type is shown as written
        }
        if (!notice_text.empty()) {
            // Shown modally: the attempt goes on once the person has closed it,
            // unless it was stopped meanwhile.
            emit systemUseNotice(QString::fromStdString(notice_text));
            if (attempt != attempt_ || phase_ != ConnectionPhase::Starting)
                return;
        }
    }
    if (check_auth_enabled(text) != -1) {
        const std::string url = check_saml(text);
        if (url != NOT_FOUND) {
            KLOG_INFO("{} Configuration is SAML\n", tag_);
            if (!is_web_address(url)) {
                KLOG_ERROR("{} Refusing to open the sign-in address {}", tag_, ksv::log_text(url));
                set_state(0);
                set_phase(ConnectionPhase::Idle);
                start_failure(fmt::format(fmt::runtime(SAML_URL_REFUSED_MESSAGE), profile, url));
                return;
            }
            // The browser opens before the sign-in wait starts.
            open_url_in_browser(url);
            KLOG_DEBUG("{} Opened {}", tag_, ksv::log_text(url));
            ovpn_cfg_content_ = text;
            StartSAML(path, text);
        } else {
            KLOG_INFO("{} Configuration is LDAP to collect username and pwd\n", tag_);
            ovpn_cfg_content_ = text;
            KLOG_INFO("main:start collecting username and pwd");
            emit credentialsNeeded(QString::fromStdString(profile));
        }
    } else {
        KLOG_INFO("{} No Authentication Mode\n", tag_);
        connect_with_auth(text, std::nullopt);
    }
}

// Called inside the handler of the failure.
void Connection::failed_start(int attempt, const std::string& what) {
    KLOG_EXCEPTION("{}The connection could not be started", tag_);
    if (attempt != attempt_ || phase_ == ConnectionPhase::Idle)
        return;  // stopped meanwhile
    gate_open_ = false;
    signin_timer_.stop();
    ovpn_cfg_content_.reset();
    connect_in_flight_ = false;
    set_state(0);
    set_phase(ConnectionPhase::Idle);
    start_failure(fmt::format(fmt::runtime(CONNECT_FAILED_MESSAGE), what));
}

void Connection::start_failure(const std::string& message) {
    // The attempt never reached the service: the button is free again and
    // the person hears why.
    set_icon(ICON_DISCONN);
    set_status(STATUS_DISCONNECT);
    set_button_enabled(true);
    emit startFailed(QString::fromStdString(message));
    KLOG_INFO("BtnOnList.{}  {}", profile_.toStdString(), message);
}

void Connection::connect_with_credentials(const QString& user, const QString& password) {
    if (phase_ != ConnectionPhase::Starting || !ovpn_cfg_content_)
        return;
    KLOG_INFO("{} LDAP Mode or others mode needs a user name and pwd\n", tag_);
    const std::string credentials = user.toStdString() + "\n" + password.toStdString();
    connect_with_auth(*ovpn_cfg_content_, credentials);
}

void Connection::cancel_credentials() {
    KLOG_INFO("BtnOnList.{}  cancelling VPN connection", profile_.toStdString());
    disconnect_vpn();
}

void Connection::connect_with_auth(const std::string& profile_content,
                                   const std::optional<std::string>& credential_content) {
    const bool override_dns =
        setting_bool("override_manual_dns", DEFAULT_OVERRIDE_MANUALLY_SET_DNS);
    set_phase(ConnectionPhase::Starting);
    set_status(STATUS_CONNECTING);
    nlohmann::json args = nlohmann::json::array();
    args.push_back(profile_content);
    args.push_back(credential_content ? nlohmann::json(*credential_content) : nlohmann::json());
    args.push_back(override_dns);
    ServiceCall call;
    call.operation = "connect_openvpn";
    call.args = std::move(args);
    call.reply_limit =
        std::chrono::milliseconds(static_cast<std::int64_t>(timing_.connect_reply_limit * 1000.0));
    call.where = std::source_location::current();
    const int attempt = attempt_;
    connect_in_flight_ = true;
    ServiceSender sender = sender_ ? sender_ : ServiceSender(send_to_command_service);
    struct Answer {
        std::optional<int> value;
        std::optional<std::uint64_t> started;
        bool ended = false;
    };
    background_.run(
        "connect_openvpn",
        [sender, call] {
            Answer a;
            a.value = sender(call);
            if (a.value && *a.value > 0) {
                a.started = process_start_time(*a.value);
                a.ended = process_has_ended(*a.value, a.started);
            }
            return a;
        },
        [this, attempt](Answer a) { connect_answered(attempt, a.value, a.started, a.ended); });
}

void Connection::connect_answered(int attempt, std::optional<int> answer,
                                  std::optional<std::uint64_t> started, bool ended) {
    if (attempt == attempt_)
        connect_in_flight_ = false;
    KLOG_DEBUG("connect_openvpn answered {}", describe_answer(answer));
    const int mode = setting_int("disconnect", DISCONNECT_AUTO);
    if (attempt != attempt_ || phase_ != ConnectionPhase::Starting || pid_ != 0) {
        // The attempt was stopped while the service set it up: an OpenVPN it
        // started after all is nobody's, and goes.
        if (answer && *answer > 0) {
            KLOG_ERROR(
                "OpenVPN {} started for a connection that was stopped: asking the service "
                "to stop it",
                *answer);
            send({"disconnect_openvpn", nlohmann::json::array({mode}), std::nullopt,
                  std::source_location::current()});
        }
        return;
    }
    if (!answer || *answer <= 0) {
        KLOG_ERROR("connect_openvpn refused by backend (rc={})", describe_answer(answer));
        if (!answer) {
            // The service may still have started OpenVPN after the client
            // stopped waiting: nobody would see or stop that tunnel.
            KLOG_ERROR(
                "No answer to connect_openvpn: asking the service to stop what it may "
                "have started");
            send({"disconnect_openvpn", nlohmann::json::array({mode}), std::nullopt,
                  std::source_location::current()});
        }
        pid_ = 0;
        set_phase(ConnectionPhase::Idle);
        set_state(0);
        set_status(STATUS_DISCONNECTED);
        set_button_enabled(true);
        set_icon(ICON_DISCONN);
        emit errorRaised(CONNECT_REFUSED_MESSAGE, false);
        return;
    }
    const int pid = *answer;
    set_state(1);
    set_button_enabled(true);
    pid_start_ = started;
    pid_ = pid;
    start_monitor();
    // OpenVPN may already have ended and been reported before its pid was known.
    if (take_early_exit(pid)) {
        if (!ended) {
            // Reported before it even started: not this process's end.
            KLOG_ERROR("An exit reported for process {} before it started is ignored: it runs",
                       pid);
            return;
        }
        KLOG_INFO("OpenVPN {} ended before its start was confirmed\n", pid);
        pid_ = 0;
        handle_process_exit();
    }
}

// ---- the sign-in wait ---------------------------------------------------------------------------

void Connection::StartSAML(const std::string& profile_path, const std::string& text) {
    // Only the sign-in page of this profile's controller may deliver the
    // payload: any other page in the browser can post to the listener.
    std::string origin;
    const std::string url = check_saml(text);
    if (url != NOT_FOUND)
        origin = url_origin(url);
    if (origin.empty()) {
        KLOG_ERROR(
            "The profile {} names no http or https sign-in page: no sign-in payload "
            "will be accepted",
            profile_path);
    }
    conf_file_ = profile_path;
    saml_origin_ = origin;
    ++timeout_id_;
    gate_open_ = true;
    set_phase(ConnectionPhase::WaitingForSignIn);
    set_status(STATUS_WAITING_FOR_CONTROLLER);
    signin_timer_.start(static_cast<int>(timing_.saml_timeout * 1000.0));
}

void Connection::signin_timed_out(std::int64_t generation) {
    KLOG_INFO("Timeout complete...going to close socket\n");
    if (status_ != STATUS_WAITING_FOR_CONTROLLER || generation != timeout_id_ || !gate_open_)
        return;
    set_button_enabled(true);
    set_status(STATUS_TIMED_OUT);
    set_icon(ICON_DISCONN);
    set_state(0);
    set_phase(ConnectionPhase::Idle);
    gate_open_ = false;
}

void Connection::report_signin_payload(std::string data, std::optional<std::string> origin) {
    background_.post([this, data = std::move(data), origin = std::move(origin)] {
        try {
            process_saml_request(data, origin);
        } catch (...) {
            KLOG_EXCEPTION("Could not handle the sign-in payload");
        }
    });
}

void Connection::process_saml_request(const std::string& data,
                                      const std::optional<std::string>& origin) {
    if (!gate_open_) {
        KLOG_DEBUG("Cannot connect SAML disabled");
        return;
    }
    // The wait stays open for the right page.
    const std::string& expected = saml_origin_;
    if (!origin) {
        KLOG_ERROR("Sign-in payload without an Origin refused: only {} may send it",
                   expected.empty() ? "the profile's sign-in page" : expected);
        return;
    }
    if (expected.empty() || normalize_origin(*origin) != expected) {
        KLOG_ERROR("Sign-in payload from origin {} refused: only {} may send it",
                   ksv::log_text(*origin),
                   expected.empty() ? "the profile's sign-in page" : expected);
        return;
    }
    KLOG_INFO("Can connect to SAML");
    gate_open_ = false;
    signin_timer_.stop();
    set_phase(ConnectionPhase::Starting);
    set_state(1);
    set_button_enabled(true);
    set_status(STATUS_CONNECTING);
    if (pid_ != 0) {
        Disconnect(true);
        KLOG_INFO("Finished disconnect");
        // The stopped OpenVPN's exit callback must not tear down the
        // connection that this payload starts.
        pid_ = 0;
        stop_monitor();
    }
    const SAMLCredentials creds = extract_key_from_data(data);
    if (!creds.email || !creds.token) {
        set_state(0);
        set_phase(ConnectionPhase::Idle);
        set_button_enabled(true);
        set_status(STATUS_PARSE_FAILED);
        set_icon(ICON_DISCONN);
        return;
    }
    KLOG_INFO("Sending Response");
    KLOG_INFO("Going to connect");
    const std::string credentials = *creds.email + "\n" + *creds.token + creds.profile_attr;
    connect_with_auth(ovpn_cfg_content_.value_or(std::string()), credentials);
}

void Connection::report_reopen_request() {
    background_.post([this] {
        // Any page in the user's browser may ask as fast as it likes: a few
        // lines in ten seconds, the rest counted.
        static RefusalLogLimit reopen_lines(20);
        std::uint64_t held = 0;
        if (reopen_lines.allow(held))
            KLOG_INFO("Trying to reopen page{}", RefusalLogLimit::held_note(held));
        // Only the wait of this run's own sign-in may bring its page back, and
        // not faster than a person would ask.
        if (!gate_open_ || !ovpn_cfg_content_) {
            report_ignored("Reopen request ignored: no sign-in is waiting");
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (last_reopen_ != std::chrono::steady_clock::time_point{} &&
            now - last_reopen_ < REOPEN_INTERVAL) {
            report_ignored("Reopen request ignored: the page was opened less than 20 s ago");
            return;
        }
        const std::string url = check_saml(*ovpn_cfg_content_);
        if (url == NOT_FOUND)
            return;
        const std::string page = _strip_end(url);
        if (page == NOT_FOUND)
            return;
        if (!is_web_address(page)) {
            KLOG_ERROR("Refusing to reopen the sign-in address {}", ksv::log_text(page));
            return;
        }
        last_reopen_ = now;
        KLOG_INFO("Re-opening page");
        open_url_in_browser(page);
    });
}

// ---- stopping -----------------------------------------------------------------------------------

void Connection::disconnect_clicked() {
    const std::string btn = "BtnOnList." + profile_.toStdString() + " ";
    KLOG_INFO("{} disconnecting VPN", btn);
    KLOG_INFO("{} start timer ", btn);
    stop_timer_.start(static_cast<int>(timing_.stop_timer * 1000.0));
    disconnecting_vpn_ui();
    do_disconnect();
}

void Connection::disconnect_vpn() {
    const std::string btn = "BtnOnList." + profile_.toStdString() + " ";
    KLOG_INFO("{} disconnect_vpn", btn);
    // Like a Disconnect click, the stop timer watches that OpenVPN goes away.
    if (!stop_timer_.isActive()) {
        KLOG_INFO("{} start timer ", btn);
        stop_timer_.start(static_cast<int>(timing_.stop_timer * 1000.0));
    }
    disconnecting_vpn_ui();
    do_disconnect();
    emit credentialsWithdrawn();
}

void Connection::disconnecting_vpn_ui() {
    KLOG_INFO(
        "BtnOnList.{}  disconnecting VPN connection, setting the UI to disconnected "
        "btn_enabled = False",
        profile_.toStdString());
    set_status(STATUS_TRYING_TO_DISCONNECT);
    set_button_enabled(false);
    set_icon(ICON_DISCONN);
    KLOG_INFO("UI is disconnected, btn_enabled = False");
}

void Connection::do_disconnect() {
    KLOG_INFO("{} Trying to do_disconnect\n", tag_);
    reconnect_triggered_ = false;
    ovpn_cfg_content_.reset();
    Disconnect();
    set_state(0);
    reachability_stop();
}

void Connection::Disconnect(bool dont_lock) {
    KLOG_INFO("Killing {}\n", pid_);
    KLOG_INFO("Hide Popup");
    emit popup(3, QString());
    if (!dont_lock) {
        gate_open_ = false;
        signin_timer_.stop();
    }
    const int mode = setting_int("disconnect", DISCONNECT_AUTO);
    if (pid_ != 0 && pid_ != -1) {
        set_phase(ConnectionPhase::Stopping);
        send({"disconnect_openvpn", nlohmann::json::array({mode}), std::nullopt,
              std::source_location::current()});
    } else {
        if (connect_in_flight_) {
            // The service is still setting this connection up: it must not
            // start OpenVPN afterwards, or stop it at once.
            send({"disconnect_openvpn", nlohmann::json::array({mode}), std::nullopt,
                  std::source_location::current()});
            ++attempt_;
            connect_in_flight_ = false;
        }
        stop_monitor();
        set_phase(ConnectionPhase::Idle);
        set_status(STATUS_DISCONNECTED);
        set_button_enabled(true);
    }
    KLOG_INFO("Killing complete or forked\n");
}

void Connection::stop_timer_expired() {
    KLOG_INFO("BtnOnList.{}  stopping vpn service ", profile_.toStdString());
    stop_forced_ = true;
    set_button_enabled(true);
    const std::string log_name = get_openvpn_log_name();
    background_.run(
        "slow disconnection",
        [log_name] {
            std::ifstream in(log_name, std::ios::binary);
            if (!in) {
                KLOG_INFO("{} is not found when checking the openvpn status: {}", log_name,
                          std::strerror(errno));
            } else {
                std::stringstream text;
                text << in.rdbuf();
                if (text.str().find(OPENVPN_SOFT_EXIT_TEXT) == std::string::npos)
                    KLOG_INFO("It is too slow to disconnect the VPN.");
            }
            return true;
        },
        [this](bool) {
            KLOG_INFO("Executing Openvpn Force kill");
            send({"force_killall_openvpn", nlohmann::json::array(), std::nullopt,
                  std::source_location::current()});
            emit slowDisconnection();
        });
}

void Connection::stop_for_exit(std::chrono::milliseconds limit) {
    exiting_ = true;
    gate_open_ = false;
    signin_timer_.stop();
    KLOG_INFO("Killing {}\n", pid_);
    if (pid_ != 0 || connect_in_flight_) {
        // Also an OpenVPN the service is still starting: it must not outlive
        // the client unseen.
        ServiceSender sender = sender_ ? sender_ : ServiceSender(send_to_command_service);
        ServiceCall call{"disconnect_openvpn",
                         nlohmann::json::array({setting_int("disconnect", DISCONNECT_AUTO)}),
                         std::nullopt, std::source_location::current()};
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        std::thread([sender, call, done] {
            try {
                sender(call);
            } catch (...) {
                KLOG_EXCEPTION("The request {} could not be sent", call.operation);
            }
            done->set_value();
        }).detach();
        finished.wait_for(limit);
    }
    KLOG_INFO("Killing complete or forked\n");
}

void Connection::restart_by_reachability(const std::string& reason) {
    emit popup(2, QString::fromStdString(reason));
    if (phase_ != ConnectionPhase::Idle)
        disconnect_vpn();
    KLOG_INFO("main: Reconnect triggered");
    begin_reconnect_wait();
}

void Connection::begin_reconnect_wait() {
    if (phase_ == ConnectionPhase::Idle && status_ == STATUS_DISCONNECTED) {
        KLOG_INFO("main: Reconnect Reconn.emit");
        reconnect();
        return;
    }
    // Once the connection has ended, within the wait.
    reconnect_pending_ = true;
    reconnect_wait_timer_.start(static_cast<int>(timing_.reconnect_wait * 1000.0));
}

// ---- OpenVPN's end ------------------------------------------------------------------------------

void Connection::report_exit(int propid) {
    background_.post([this, propid] { exit_reported(propid); });
}

void Connection::exit_reported(int propid) {
    if (propid <= 0) {
        KLOG_ERROR("Exit callback for an invalid process identifier {}", propid);
        return;
    }
    // Any local program (or web page) can send this report: only the end of
    // a process that has really ended is acted on.
    const std::optional<std::uint64_t> started =
        propid == pid_ ? pid_start_ : std::optional<std::uint64_t>();
    background_.run(
        "exit check", [propid, started] { return process_has_ended(propid, started); },
        [this, propid](bool ended) { exit_checked(propid, ended); });
}

void Connection::exit_checked(int propid, bool ended) {
    if (!ended) {
        report_ignored(fmt::format(
            "Exit callback for process {} ignored: that process is still running", propid));
        return;
    }
    remember_early_exit(propid);
    if (propid == pid_) {
        take_early_exit(propid);
        pid_ = 0;
        handle_process_exit();
        return;
    }
    if (pid_ != 0) {
        report_ignored(fmt::format("PID mismatch {} {}", pid_, propid));
        return;
    }
    report_ignored(fmt::format("Exit of process {} reported while no OpenVPN is known\n", propid));
}

void Connection::handle_process_exit() {
    stop_forced_ = false;
    set_state(0);
    set_phase(ConnectionPhase::Stopping);
    std::shared_ptr<LogMonitor> monitor = std::move(monitor_);
    monitor_.reset();
    if (!monitor)
        monitor =
            std::make_shared<LogMonitor>(get_openvpn_log_name(), timing_.log, LogMonitorReports{});
    const std::string path = get_openvpn_log_name();
    const double delay = timing_.exit_tail_delay;
    struct Ended {
        LogMonitor::Tail tail;
        bool auth_failed = false;
    };
    background_.run(
        "exit tail",
        [monitor, path, delay] {
            // OpenVPN's last lines reach the file a moment after its exit.
            monitor->stop();
            if (delay > 0)
                std::this_thread::sleep_for(std::chrono::duration<double>(delay));
            Ended e;
            e.tail = monitor->read_tail();
            e.auth_failed = openvpn_log_has_auth_failed(path);
            return e;
        },
        [this](Ended e) { process_ended(std::move(e.tail), e.auth_failed); });
}

void Connection::process_ended(LogMonitor::Tail tail, bool auth_failed) {
    if (!tail.opened) {
        KLOG_ERROR("Unable to open Ovpn log: {}", get_openvpn_log_name());
    } else {
        if (tail.skipped > 0) {
            KLOG_INFO("Showing the end of the OpenVPN log; {} bytes before it are left out",
                      tail.skipped);
        }
        if (!tail.text.empty()) {
            KLOG_INFO("{}", tail.text);
            emit popup(4, QString::fromStdString(tail.text));
        }
        // OpenVPN's complaint may have been shown before it ended, or only now.
        if (tap_missing_ || tail.text.find(TAP_MISSING_STRING) != std::string::npos) {
            emit popup(4, QString::fromStdString(
                              std::string("It appears that TAP drivers are not present on this "
                                          "windows PC\nPlease install them from \n ") +
                              TAP_DRIVER_URL));
        }
    }
    if (phase_ == ConnectionPhase::Stopping && pid_ == 0)
        set_phase(ConnectionPhase::Idle);
    set_status(STATUS_DISCONNECTED);
    set_button_enabled(true);
    set_icon(ICON_DISCONN);
    if (reconnect_triggered_) {
        reconnect_triggered_ = false;
        KLOG_INFO("main: Reconnect triggered");
        KLOG_INFO("main: Reconnect Reconn.emit");
        KLOG_INFO("Reconnect handler");
        reconnect();
        return;
    }
    if (auth_failed) {
        reconnect_ldap();
        return;
    }
    if (reconnect_pending_) {
        reconnect_pending_ = false;
        reconnect_wait_timer_.stop();
        KLOG_INFO("main: Reconnect Reconn.emit");
        reconnect();
    }
}

void Connection::reconnect_ldap() {
    KLOG_INFO("main: ReconnectLDAP ReconnLDAP.emit");
    KLOG_INFO("Reconnect LDAP handler");
    if (reconnect_shown_) {
        // The exit callback's report of the failure already asked about: a
        // retry chosen while that OpenVPN was still ending starts now.
        if (retry_after_exit_ && phase_ == ConnectionPhase::Idle) {
            retry_after_exit_ = false;
            KLOG_INFO("main: the failed attempt has ended, retrying");
            KLOG_INFO("Reconnect handler");
            reconnect();
        }
        return;
    }
    reconnect_shown_ = true;
    emit authRetryOffered();
}

void Connection::answer_auth_retry(bool retry) {
    if (!retry)
        return;
    if (phase_ != ConnectionPhase::Idle || status_ != STATUS_DISCONNECTED) {
        // The failed attempt's OpenVPN has not ended yet: a connection started
        // now would be reset by its exit. The retry waits for that exit.
        KLOG_INFO("main: the failed attempt's OpenVPN has not ended yet; retrying after its exit");
        retry_after_exit_ = true;
        return;
    }
    KLOG_INFO("Reconnect handler");
    reconnect();
}

// ---- the log monitor's reports ---------------------------------------------------------------

void Connection::start_monitor() {
    stop_monitor();
    tap_missing_ = false;
    const int attempt = attempt_;
    LogMonitorReports reports;
    reports.opened = [this, attempt] {
        background_.post([this, attempt] {
            if (attempt != attempt_)
                return;
            KLOG_INFO("Show Popup");
            emit popup(1, QString());
            emit popup(2, QString());
        });
    };
    reports.text = [this, attempt](const std::string& text) {
        background_.post([this, attempt, text] { log_text(attempt, text); });
    };
    reports.auth_failed = [this, attempt] {
        background_.post([this, attempt] {
            if (attempt == attempt_)
                reconnect_ldap();
        });
    };
    reports.tunnel_up = [this, attempt] {
        background_.post([this, attempt] { tunnel_up(attempt); });
    };
    reports.restarted = [this, attempt](const std::string& line) {
        background_.post([this, attempt, line] { restart_seen(attempt, line); });
    };
    reports.unreadable = [this, attempt](const std::string& reason) {
        background_.post([this, attempt, reason] { log_unreadable(attempt, reason); });
    };
    monitor_ =
        std::make_shared<LogMonitor>(get_openvpn_log_name(), timing_.log, std::move(reports));
    monitor_->start();
}

void Connection::stop_monitor() {
    if (!monitor_)
        return;
    // Joined off the GUI thread: it ends within one of its waits.
    std::shared_ptr<LogMonitor> monitor = std::move(monitor_);
    monitor_.reset();
    background_.run(
        "log monitor stop",
        [monitor] {
            monitor->stop();
            return true;
        },
        [](bool) {});
}

void Connection::log_text(int attempt, const std::string& text) {
    if (attempt != attempt_)
        return;
    emit popup(4, QString::fromStdString(text));
    if (text.find(TAP_MISSING_STRING) != std::string::npos)
        tap_missing_ = true;
    reachability_parse_vpn_ip_setting(text);
    if (text.find(MIN_VERSION_MARKER) != std::string::npos && !min_version_shown_ &&
        phase_ != ConnectionPhase::Idle) {
        // Asked once per attempt, however often the marker comes.
        min_version_shown_ = true;
        const std::string version = minimum_version_of(text);
        disconnect_vpn();
        emit minimumVersionRequired(QString::fromStdString(version));
    }
}

void Connection::tunnel_up(int attempt) {
    if (attempt != attempt_ || phase_ != ConnectionPhase::Starting)
        return;
    set_phase(ConnectionPhase::Connected);
    set_status(STATUS_CONNECTED);
    set_caption(LABEL_DISCONNECT);
    KLOG_INFO("Hide Popup");
    emit popup(3, QString());
    set_icon(ICON_CONN);
    reachability_start([this](const std::string& reason) {
        background_.post([this, reason] { restart_by_reachability(reason); });
    });
}

void Connection::restart_seen(int attempt, const std::string& line) {
    if (attempt != attempt_ || status_ != STATUS_CONNECTED)
        return;
    KLOG_INFO("Openvpn Status::{}", line);
    reconnect_triggered_ = setting_bool("reconnect", DEFAULT_RECONNECT);
    Disconnect();
}

void Connection::log_unreadable(int attempt, const std::string& reason) {
    if (attempt != attempt_ || phase_ == ConnectionPhase::Idle)
        return;
    emit errorRaised(
        QString::fromStdString(fmt::format(fmt::runtime(OPENVPN_LOG_UNREADABLE_MESSAGE),
                                           get_openvpn_log_name(), reason)),
        false);
    Disconnect();
}

// ---- helpers --------------------------------------------------------------------------------

void Connection::send_task(const std::string& operation, std::source_location where) {
    send({operation, nlohmann::json::array(), std::nullopt, where});
}

void Connection::send(ServiceCall call, std::function<void(std::optional<int>)> done) {
    ServiceSender sender = sender_ ? sender_ : ServiceSender(send_to_command_service);
    background_.run(
        call.operation.c_str(), [sender, call] { return sender(call); },
        [done = std::move(done)](std::optional<int> answer) {
            if (done)
                done(answer);
        });
}

void Connection::remember_early_exit(int pid) {
    const auto now = std::chrono::steady_clock::now();
    const auto window = std::chrono::duration<double>(timing_.early_exit_window);
    while (!early_exits_.empty() && now - early_exits_.front().second > window)
        early_exits_.pop_front();
    early_exits_.emplace_back(pid, now);
    constexpr std::size_t EARLY_EXITS_MAX = 16;
    while (early_exits_.size() > EARLY_EXITS_MAX)
        early_exits_.pop_front();
}

bool Connection::take_early_exit(int pid) {
    const auto now = std::chrono::steady_clock::now();
    const auto window = std::chrono::duration<double>(timing_.early_exit_window);
    while (!early_exits_.empty() && now - early_exits_.front().second > window)
        early_exits_.pop_front();
    for (auto it = early_exits_.begin(); it != early_exits_.end(); ++it) {
        if (it->first == pid) {
            early_exits_.erase(it);
            return true;
        }
    }
    return false;
}

void Connection::report_ignored(const std::string& line) {
    // Reports any local program can send as fast as it likes: a few are
    // logged a minute, the rest only counted, so they cannot wipe the log.
    const auto now = std::chrono::steady_clock::now();
    std::uint64_t unlogged = 0;
    if (now - ignored_window_start_ >= IGNORED_WINDOW) {
        unlogged = ignored_suppressed_;
        ignored_suppressed_ = 0;
        ignored_logged_ = 0;
        ignored_window_start_ = now;
    }
    if (ignored_logged_ >= IGNORED_PER_WINDOW) {
        ++ignored_suppressed_;
        return;
    }
    ++ignored_logged_;
    if (unlogged > 0)
        KLOG_ERROR("{} more ignored callbacks were not logged", unlogged);
    KLOG_ERROR("{}", line);
}

}  // namespace ksv
