/*
 * Packs each typed request into a task name and a JSON argument list, sends it, and sorts the
 * integer that comes back into accepted, refused or unanswered. ServiceClient's requests go
 * through send(), which picks the sender. answer_of() then classifies the reply, except in
 * connect_openvpn(), which reads it as a process id and so treats 0 differently.
 */
#include "controller/service_client.h"

#include "exec/command_exec.h"
#include "exec/task_names.h"
#include "log/log.h"

namespace ksv {

namespace {

std::string describe(const std::optional<int>& reply) {
    return reply ? std::to_string(*reply) : std::string("None");
}

// Only the sign counts: -1 and -7 are both Refused, 0 and 5 both Accepted. connect_openvpn() can't
// use this rule, since 0 is no process id.
TaskOutcome outcome_of(const std::optional<int>& reply) {
    if (!reply)
        return TaskOutcome::NoAnswer;
    return *reply < 0 ? TaskOutcome::Refused : TaskOutcome::Accepted;
}

TaskAnswer answer_of(const std::optional<int>& reply) {
    return {outcome_of(reply), reply};
}

}  // namespace

std::string TaskAnswer::reply_text() const {
    return describe(reply);
}

std::string OpenVpnStart::reply_text() const {
    return describe(reply);
}

// Exceptions don't leave this function: they are logged and become nullopt, which ServiceClient
// reports as NoAnswer. A call without a reply_limit gets the executor's usual one.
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

// An empty std::function tests false, so a client built without a sender falls back here instead
// of throwing std::bad_function_call.
std::optional<int> ServiceClient::send(ServiceCall call) const {
    return sender_ ? sender_(call) : send_to_command_service(call);
}

OpenVpnStart ServiceClient::connect_openvpn(const std::string& profile_text,
                                            const std::optional<std::string>& credentials,
                                            bool override_dns,
                                            std::chrono::milliseconds reply_limit,
                                            Where where) const {
    nlohmann::json args = nlohmann::json::array();
    args.push_back(profile_text);
    // Absent credentials go in as JSON null, not left out, so override_dns stays at index 2.
    args.push_back(credentials ? nlohmann::json(*credentials) : nlohmann::json());
    args.push_back(override_dns);
    OpenVpnStart start;
    start.reply = send({task::CONNECT_OPENVPN, std::move(args), reply_limit, where});
    // A reply of 4242 gives Accepted with pid 4242; in the other two branches pid stays 0.
    if (!start.reply) {
        start.outcome = TaskOutcome::NoAnswer;
    } else if (*start.reply > 0) {
        start.outcome = TaskOutcome::Accepted;
        start.pid = *start.reply;
    } else {
        // 0 or any negative number: nothing was started.
        start.outcome = TaskOutcome::Refused;
    }
    return start;
}

TaskAnswer ServiceClient::disconnect_openvpn(int mode, Where where) const {
    return answer_of(
        send({task::DISCONNECT_OPENVPN, nlohmann::json::array({mode}), std::nullopt, where}));
}

TaskAnswer ServiceClient::init_openvpn(Where where) const {
    return answer_of(send({task::INIT_OPENVPN, nlohmann::json::array(), std::nullopt, where}));
}

TaskAnswer ServiceClient::maintenance(MaintenanceTask t, Where where) const {
    return answer_of(send({task_name(t), nlohmann::json::array(), std::nullopt, where}));
}

TaskAnswer ServiceClient::symlink(const std::string& client_log_folder, Where where) const {
    return answer_of(
        send({task::SYMLINK, nlohmann::json::array({client_log_folder}), std::nullopt, where}));
}

const char* task_name(MaintenanceTask t) {
    switch (t) {
        case MaintenanceTask::FlushDns:
            return task::FLUSH_DNS;
        case MaintenanceTask::KillallOpenvpn:
            return task::KILLALL_OPENVPN;
        case MaintenanceTask::ForceKillallOpenvpn:
            return task::FORCE_KILLALL_OPENVPN;
    }
    // Reached only by a value without a case above; a new enumerator left out of the switch would
    // be sent as FLUSH_DNS.
    return task::FLUSH_DNS;
}

TaskAnswer create_win_symlink(const std::string& client_log_folder, const ServiceSender& sender) {
    return ServiceClient(sender).symlink(client_log_folder);
}

}  // namespace ksv
