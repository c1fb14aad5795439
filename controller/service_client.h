// The client's requests to the command service: one function for each task
// the client asks for, with named arguments and a typed answer. Each waits
// for the service's answer, so it runs on a job thread (controller/
// background.h), never on the GUI thread.
//
// Underneath, every request is one ServiceCall (the task's name and its
// argument list) handed to a ServiceSender: by default the remote executor
// (CommandExecutor()); tests put a fake service there.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <source_location>
#include <string>

#include <nlohmann/json.hpp>

namespace ksv {

// ---- the wire: one task for the command service ---------------------------------

struct ServiceCall {
    std::string operation;
    nlohmann::json args;
    // Silence allowed while waiting for the answer; nullopt: the protocol's own limit.
    std::optional<std::chrono::milliseconds> reply_limit;
    // Where the request was asked for; the "RP Exec" log line names it.
    std::source_location where;
};

// Sends one task and waits for the service's answer: the value it answered
// (-1 for a refusal, -1 too when the request never reached the service), or
// nullopt when the service stayed silent past the limit (the task may still
// run there).
using ServiceSender = std::function<std::optional<int>(const ServiceCall& call)>;
// The sender through CommandExecutor().
std::optional<int> send_to_command_service(const ServiceCall& call);

// How long "connect_openvpn" may stay unanswered: the service may first stop
// an older OpenVPN (SIGTERM, then SIGKILL a few seconds later), then screens
// the profile and starts OpenVPN. Every other request has the protocol's 3 s.
inline constexpr double CONNECT_REPLY_LIMIT = 30.0;  // seconds

// ---- typed answers ----------------------------------------------------------------

// What the service made of a task.
enum class TaskOutcome {
    Accepted,  // it answered, and not with a refusal
    Refused,   // it answered -1 (or the request never reached it)
    NoAnswer,  // it stayed silent past the limit: the task may still run
};

struct TaskAnswer {
    TaskOutcome outcome = TaskOutcome::NoAnswer;
    // The answer as the service gave it (for the log); nullopt: none.
    std::optional<int> reply;
    // The reply as the log shows it: the number, or "None".
    std::string reply_text() const;
};

// The answer to "connect_openvpn".
struct OpenVpnStart {
    TaskOutcome outcome = TaskOutcome::NoAnswer;  // Accepted: OpenVPN started
    int pid = 0;                                  // when started
    std::optional<int> reply;
    std::string reply_text() const;
};

// The maintenance tasks of the Settings window.
enum class MaintenanceTask { FlushDns, KillallOpenvpn, ForceKillallOpenvpn };

// ---- the requests ------------------------------------------------------------------

class ServiceClient {
  public:
    using Where = std::source_location;

    // An empty sender stands for send_to_command_service.
    explicit ServiceClient(ServiceSender sender = nullptr) : sender_(std::move(sender)) {}

    // Starts OpenVPN with the profile's text and the credentials ("user\n
    // password", or none); override_dns: the "override_manual_dns" setting.
    OpenVpnStart connect_openvpn(const std::string& profile_text,
                                 const std::optional<std::string>& credentials, bool override_dns,
                                 std::chrono::milliseconds reply_limit,
                                 Where where = Where::current()) const;
    // Stops the service's OpenVPN (also one it is still starting); mode: the
    // "disconnect" setting (0 automatic, 1 soft, 2 force).
    TaskAnswer disconnect_openvpn(int mode, Where where = Where::current()) const;
    // Ends the OpenVPN processes an earlier run left behind.
    TaskAnswer init_openvpn(Where where = Where::current()) const;
    TaskAnswer maintenance(MaintenanceTask task, Where where = Where::current()) const;
    // Windows: the service makes the link "server" inside the client's log folder.
    TaskAnswer symlink(const std::string& client_log_folder, Where where = Where::current()) const;

  private:
    std::optional<int> send(ServiceCall call) const;

    ServiceSender sender_;
};

// The task's name on the wire ("flush_dns", ...).
const char* task_name(MaintenanceTask task);

// Windows: asks the command service to make the name "server" inside the
// client log folder a link to the service log folder, and waits for the
// answer (start-up, before the window exists).
TaskAnswer create_win_symlink(const std::string& client_log_folder,
                              const ServiceSender& sender = send_to_command_service);

}  // namespace ksv
