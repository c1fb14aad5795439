#include "controller/servervpn.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "app/log.h"
#include "controller/controller_internal.h"
#include "controller/process_probe.h"
#include "service/command_exec.h"
#include "settings/config_mgr.h"
#include "settings/constants.h"

namespace ksv {

namespace {

InterfBase& base_instance() {
    static InterfBase instance;
    return instance;
}

std::atomic<int> connected{0};
std::atomic<int> unipid{0};
// When the known OpenVPN started (0: unknown), to tell it from a later
// process that is given the same pid.
std::atomic<std::uint64_t> unipid_start{0};
std::atomic<bool> reconnect_triggered{false};
std::atomic<int> saml_exit_flag{0};
std::atomic<InterfBase*> cb_pointer{nullptr};
std::atomic<int> running_thread_count{0};

std::mutex timing_mutex;
servervpn_testing::Timing current_timing;

std::mutex sender_mutex;
ServiceSender service_sender;

// Exits reported for a pid that was not (yet) the known OpenVPN: the
// service's answer to "connect_openvpn" and the exit callback of a very
// short-lived OpenVPN can arrive in either order.
constexpr std::size_t EARLY_EXITS_MAX = 16;
std::mutex early_exits_mutex;
std::deque<std::pair<int, std::chrono::steady_clock::time_point>> early_exits;

void prune_early_exits_locked(std::chrono::steady_clock::time_point now) {
    const auto window =
        std::chrono::duration<double>(servervpn_testing::timing().early_exit_window);
    while (!early_exits.empty() && now - early_exits.front().second > window) {
        early_exits.pop_front();
    }
}

void remember_early_exit(int pid) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(early_exits_mutex);
    prune_early_exits_locked(now);
    early_exits.emplace_back(pid, now);
    while (early_exits.size() > EARLY_EXITS_MAX)
        early_exits.pop_front();
}

// True when an exit of pid was remembered (the record is removed).
bool take_early_exit(int pid) {
    std::lock_guard lock(early_exits_mutex);
    prune_early_exits_locked(std::chrono::steady_clock::now());
    const auto it = std::find_if(early_exits.begin(), early_exits.end(),
                                 [pid](const auto& entry) { return entry.first == pid; });
    if (it == early_exits.end())
        return false;
    early_exits.erase(it);
    return true;
}

// Searches the whole OpenVPN log for "AUTH_FAILED", a block at a time. The
// word is ASCII, so a search of the raw bytes finds what a search of the
// decoded text finds.
bool openvpn_log_has_auth_failed(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    const std::string word = LDAP_DISCONNECT_STRING;
    std::string window;
    std::vector<char> block(64 * 1024);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0)
            break;
        window.append(block.data(), got);
        if (window.find(word) != std::string::npos)
            return true;
        window.erase(0, window.size() - std::min(window.size(), word.size() - 1));
    }
    return false;
}

// What follows the end of the known OpenVPN: the exit callback's steps
// after the identifier was cleared.
void handle_process_exit() {
    InterfBase& ui = CBPointer();
    SetState(0);
    updateProcessLog();
    ui.ChangeProfileText("");
    ui.SetStatus(STATUS_DISCONNECTED);
    ui.ChangeButnEnable(true);
    ui.ChangeStatusIcon(ICON_DISCONN);
    if (reconnect_triggered.exchange(false)) {
        ui.Reconnect();
        return;
    }
    const std::string log_path = get_openvpn_log_name();
    std::error_code ec;
    if (!std::filesystem::exists(log_path, ec))
        return;
    if (openvpn_log_has_auth_failed(log_path))
        ui.ReconnectLDAP();
}

std::string describe_answer(const std::optional<int>& answer) {
    return answer ? std::to_string(*answer) : std::string("None");
}

// Exit callbacks for running processes can come from any local program as
// fast as it likes: a few are logged a minute, the rest only counted, so they
// cannot wipe the log.
class IgnoredCallbackLog {
  public:
    void report(int propid) {
        const auto now = std::chrono::steady_clock::now();
        std::uint64_t unlogged = 0;
        {
            std::lock_guard lock(mutex_);
            if (now - window_start_ >= WINDOW) {
                unlogged = suppressed_;
                suppressed_ = 0;
                logged_ = 0;
                window_start_ = now;
            }
            if (logged_ >= PER_WINDOW) {
                ++suppressed_;
                return;
            }
            ++logged_;
        }
        if (unlogged > 0) {
            KLOG_ERROR("{} more exit callbacks for running processes were ignored", unlogged);
        }
        KLOG_ERROR("Exit callback for process {} ignored: that process is still running", propid);
    }

    void reset() {
        std::lock_guard lock(mutex_);
        window_start_ = {};
        logged_ = 0;
        suppressed_ = 0;
    }

  private:
    static constexpr auto WINDOW = std::chrono::seconds(60);
    static constexpr int PER_WINDOW = 10;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point window_start_{};
    int logged_ = 0;
    std::uint64_t suppressed_ = 0;
};

IgnoredCallbackLog& ignored_callbacks() {
    static auto* const log = new IgnoredCallbackLog;
    return *log;
}

std::optional<std::uint64_t> known_start_time() {
    const std::uint64_t t = unipid_start.load();
    return t != 0 ? std::optional<std::uint64_t>(t) : std::nullopt;
}

std::chrono::milliseconds connect_reply_limit() {
    const double seconds = servervpn_testing::timing().connect_reply_limit;
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
}

}  // namespace

// ---- InterfBase base versions ----------------------------------------------------

void InterfBase::ChangeLabel(const std::string&) {
    KLOG_ERROR("Unexpected1..Still in Base class\n");
}
void InterfBase::SetStatus(const std::string&) {
    KLOG_ERROR("Unexpected2..Still in Base class\n");
}
void InterfBase::ChangeStatusIcon(const std::string&) {
    KLOG_ERROR("Unexpected3..Still in Base class\n");
}
std::string InterfBase::GetStatus() {
    KLOG_ERROR("Unexpected4..Still in Base class\n");
    return {};
}
void InterfBase::ChangeButnEnable(bool) {
    KLOG_ERROR("Unexpected4..Still in Base class\n");
}
void InterfBase::ShowPopup() {
    KLOG_ERROR("Unexpected5..Still in Base class\n");
}
void InterfBase::SetPopupText(const std::string&) {
    KLOG_ERROR("Unexpected6..Still in Base class\n");
}
void InterfBase::HidePopup() {
    KLOG_ERROR("Unexpected7..Still in Base class\n");
}
void InterfBase::AppendPopupText(const std::string&) {
    KLOG_ERROR("Unexpected8..Still in Base class\n");
}
void InterfBase::ShowError(const std::string&, bool) {
    KLOG_ERROR("Unexpected9..Still in Base class\n");
}
void InterfBase::Reconnect() {
    KLOG_ERROR("Unexpected11..Still in Base class\n");
}
void InterfBase::ReconnectLDAP() {
    KLOG_ERROR("Unexpected12..Still in Base class\n");
}
void InterfBase::ReopenPage(const std::string&) {
    KLOG_ERROR("Unexpected13..Still in Base class\n");
}
void InterfBase::ChangeProfileText(const std::string&) {
    KLOG_ERROR("Unexpected14..Still in Base class\n");
}

// ---- registration and state ------------------------------------------------------

void RegisterButtonCallback(InterfBase* target) {
    cb_pointer.store(target);
}

InterfBase& CBPointer() {
    InterfBase* target = cb_pointer.load();
    return target != nullptr ? *target : base_instance();
}

int GetState() {
    return connected.load();
}

void SetState(int val) {
    CBPointer().ChangeLabel(val == 0 ? LABEL_CONNECT : LABEL_DISCONNECT);
    connected.store(val);
}

void SetExitVar(int val) {
    saml_exit_flag.store(val);
}
int GetExitVar() {
    return saml_exit_flag.load();
}

int GetUnipid() {
    return unipid.load();
}

void SetReconnectTriggered(bool val) {
    reconnect_triggered.store(val);
}
bool GetReconnectTriggered() {
    return reconnect_triggered.load();
}

void set_service_sender(ServiceSender sender) {
    std::lock_guard lock(sender_mutex);
    service_sender = std::move(sender);
}

// ---- starting, stopping, exit callback ------------------------------------------

void connect_without_auth(const std::string& profile_content) {
    connect_with_auth(profile_content, std::nullopt);
}

void connect_with_auth(const std::string& profile_content,
                       const std::optional<std::string>& credential_content) {
    InterfBase& ui = CBPointer();
    const bool override_dns =
        controller_detail::setting_bool("override_manual_dns", DEFAULT_OVERRIDE_MANUALLY_SET_DNS);
    ui.SetStatus(STATUS_CONNECTING);
    nlohmann::json args = nlohmann::json::array();
    args.push_back(profile_content);
    args.push_back(credential_content ? nlohmann::json(*credential_content) : nlohmann::json());
    args.push_back(override_dns);
    ServiceCall call;
    call.operation = "connect_openvpn";
    call.args = std::move(args);
    call.threaded = false;
    call.reply_limit = connect_reply_limit();
    call.where = std::source_location::current();
    const std::optional<int> answer = controller_detail::send_to_service(call);
    KLOG_DEBUG("connect_openvpn answered {}", describe_answer(answer));
    if (!answer || *answer <= 0) {
        KLOG_ERROR("connect_openvpn refused by backend (rc={})", describe_answer(answer));
        if (!answer) {
            // The service may still have started OpenVPN after the client
            // stopped waiting: nobody would see or stop that tunnel.
            KLOG_ERROR(
                "No answer to connect_openvpn: asking the service to stop what it may "
                "have started");
            const int mode = controller_detail::setting_int("disconnect", DISCONNECT_AUTO);
            controller_detail::send_to_service("disconnect_openvpn", nlohmann::json::array({mode}),
                                               false);
        }
        unipid.store(0);
        SetState(0);
        ui.SetStatus(STATUS_DISCONNECTED);
        ui.ChangeButnEnable(true);
        ui.ShowError(CONNECT_REFUSED_MESSAGE, false);
        return;
    }
    const int pid = *answer;
    // The state is complete before the identifier is published, so that an
    // exit callback matching it always finds a connection to tear down.
    SetExitVar(1);
    SetState(1);
    ui.ChangeButnEnable(true);
    controller_detail::reset_log_offset();
    const std::optional<std::uint64_t> started = process_start_time(pid);
    unipid_start.store(started.value_or(0));
    unipid.store(pid);
    controller_detail::start_thread("log monitor", [] { LogThread(); });
    // OpenVPN may already have ended and been reported before its pid was known.
    if (take_early_exit(pid)) {
        if (!process_has_ended(pid, started)) {
            // Reported before it even started: not this process's end.
            KLOG_ERROR("An exit reported for process {} before it started is ignored: it runs",
                       pid);
            return;
        }
        int expected = pid;
        if (unipid.compare_exchange_strong(expected, 0)) {
            KLOG_INFO("OpenVPN {} ended before its start was confirmed\n", pid);
            handle_process_exit();
        }
    }
}

void Disconnect(bool dont_lock) {
    InterfBase& ui = CBPointer();
    ui.ChangeProfileText("");
    const int pid = unipid.load();
    KLOG_INFO("Killing {}\n", pid);
    ui.HidePopup();
    if (!dont_lock)
        controller_detail::close_saml_gate();
    if (pid != 0 && pid != -1) {
        const int mode = controller_detail::setting_int("disconnect", DISCONNECT_AUTO);
        controller_detail::send_to_service("disconnect_openvpn", nlohmann::json::array({mode}),
                                           false);
    } else {
        ui.SetStatus(STATUS_DISCONNECTED);
        ui.ChangeButnEnable(true);
    }
    KLOG_INFO("Killing complete or forked\n");
}

void DisconnectCallback(int propid) {
    try {
        if (propid <= 0) {
            KLOG_ERROR("Exit callback for an invalid process identifier {}", propid);
            return;
        }
        // Any local program (or web page) can send this request: only the
        // end of a process that has really ended is acted on.
        const std::optional<std::uint64_t> started =
            unipid.load() == propid ? known_start_time() : std::nullopt;
        if (!process_has_ended(propid, started)) {
            ignored_callbacks().report(propid);
            return;
        }
        // Remembered first, then matched: connect_with_auth publishes the pid
        // first and then looks here, so one of the two always sees the other.
        remember_early_exit(propid);
        int expected = propid;
        if (unipid.compare_exchange_strong(expected, 0)) {
            take_early_exit(propid);
            handle_process_exit();
            return;
        }
        if (expected != 0) {
            KLOG_ERROR("PID mismatch {} {}", expected, propid);
            return;
        }
        KLOG_INFO("Exit of process {} reported while no OpenVPN is known\n", propid);
    } catch (...) {
        KLOG_EXCEPTION("Exit callback for {} failed", propid);
    }
}

// ---- helpers ------------------------------------------------------------------------

namespace controller_detail {

void forget_unipid(int pid) {
    int expected = pid;
    unipid.compare_exchange_strong(expected, 0);
}

bool start_thread(const char* what, std::function<void()> body) {
    running_thread_count.fetch_add(1);
    try {
        std::thread([body = std::move(body), what] {
            try {
                body();
            } catch (...) {
                KLOG_EXCEPTION("The {} thread failed", what);
            }
            running_thread_count.fetch_sub(1);
        }).detach();
        return true;
    } catch (...) {
        running_thread_count.fetch_sub(1);
        KLOG_EXCEPTION("Could not start the {} thread", what);
        return false;
    }
}

void sleep_seconds(double seconds) {
    if (seconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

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

std::optional<int> send_to_service(const std::string& operation, const nlohmann::json& args,
                                   bool threaded, std::source_location where) {
    ServiceCall call;
    call.operation = operation;
    call.args = args;
    call.threaded = threaded;
    call.where = where;
    return send_to_service(call);
}

std::optional<int> send_to_service(const ServiceCall& call) {
    ServiceSender sender;
    {
        std::lock_guard lock(sender_mutex);
        sender = service_sender;
    }
    try {
        if (sender)
            return sender(call);
        RootProcessExec& exec = CommandExecutor();
        if (call.threaded) {
            exec.perform(call.operation, call.args, true, call.where);
            return std::nullopt;
        }
        const ServiceAnswer answer = exec.request(
            call.operation, call.args,
            call.reply_limit.value_or(std::chrono::seconds(SERVICE_READ_TIMEOUT_SEC)), call.where);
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

}  // namespace controller_detail

std::optional<int> create_win_symlink(const std::string& client_log_folder) {
    return controller_detail::send_to_service("symlink", nlohmann::json::array({client_log_folder}),
                                              false);
}

// ---- test hooks -------------------------------------------------------------------------

namespace servervpn_testing {

void set_timing(const Timing& timing) {
    std::lock_guard lock(timing_mutex);
    current_timing = timing;
}

Timing timing() {
    std::lock_guard lock(timing_mutex);
    return current_timing;
}

int running_threads() {
    return running_thread_count.load();
}

void reset_state() {
    connected.store(0);
    unipid.store(0);
    unipid_start.store(0);
    ignored_callbacks().reset();
    reconnect_triggered.store(false);
    saml_exit_flag.store(0);
    {
        std::lock_guard lock(early_exits_mutex);
        early_exits.clear();
    }
    controller_detail::reset_log_offset();
    controller_detail::reset_saml_state();
}

}  // namespace servervpn_testing

}  // namespace ksv
