#include "service/base_tasks.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "exec/command_exec.h"
#include "exec/log_text.h"
#include "exec/proc.h"
#include "log/log.h"
#include "service/openvpn_watch.h"
#include "service/vpn_cfg_mgr.h"

namespace ksv {

namespace {

// The description of a JSON value that cannot serve as a table key.
std::string unhashable_text(const nlohmann::json& value) {
    return std::string("unhashable type: '") + (value.is_array() ? "list" : "dict") + "'";
}

// The tests' hold of a connection's set-up (Tasks::set_connect_hold_file).
void hold_connect_setup() {
    const auto file = Tasks::connect_hold_file();
    if (!file) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool logged = false;
    std::error_code ec;
    while (std::filesystem::exists(*file, ec) && std::chrono::steady_clock::now() < deadline) {
        if (!logged) {
            KLOG_INFO("connect_openvpn: set-up held while {} exists", *file);
            logged = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// ---- decode_and_execute's steps ---------------------------------------------------

// The envelope's member key, or null when the envelope is no object or has none.
const nlohmann::json& envelope_field(const nlohmann::json& data, const char* key) {
    static const nlohmann::json null_value = nullptr;
    return data.is_object() && data.contains(key) ? data[key] : null_value;
}

using TaskEntry = std::map<std::string, TaskFunction>::value_type;

// The table's entry for the operation; nothing for an unknown one or one that
// is no string (a list or an object is logged as unhashable).
const TaskEntry* find_task(const std::map<std::string, TaskFunction>& table,
                           const nlohmann::json& operation) {
    if (operation.is_array() || operation.is_object()) {
        KLOG_INFO("Unsup{}", unhashable_text(operation));
        return nullptr;
    }
    if (!operation.is_string()) {
        return nullptr;
    }
    const auto task = table.find(operation.get<std::string>());
    return task == table.end() ? nullptr : &*task;
}

// The task's command description; nothing when it refuses or throws.
std::optional<CommandDesc> run_task(const TaskFunction& task, const nlohmann::json& args,
                                    const std::string& op_text) {
    try {
        return task(args);
    } catch (const std::exception& e) {
        KLOG_EXCEPTION("{}", e.what());
        return std::nullopt;
    } catch (...) {
        KLOG_EXCEPTION("task {} failed", op_text);
        return std::nullopt;
    }
}

// Starts the connection's OpenVPN unless a disconnect came after
// disconnects_before was read; one that comes while it starts stops it again.
int start_connection(const CommandDesc& desc, const ExitWatcher& callback,
                     std::uint64_t disconnects_before) {
    hold_connect_setup();
    if (Tasks::disconnect_count.load() != disconnects_before) {
        KLOG_INFO("connect_openvpn: cancelled by a disconnect before OpenVPN started");
        VPNCfgMgr::instance().cleanup_current_files();
        return -1;
    }
    const int pid = Popen(desc, callback);
    if (pid > 0 && Tasks::disconnect_count.load() != disconnects_before) {
        // The disconnect came while OpenVPN started and may not have seen it.
        KLOG_INFO(
            "connect_openvpn: cancelled by a disconnect while OpenVPN {} started: stopping it",
            pid);
        stop_recorded_openvpn();
        return -1;
    }
    return pid;
}

}  // namespace

int Tasks::decode_and_execute(const nlohmann::json& data, const ExitWatcher& callback) {
    const nlohmann::json& operation = envelope_field(data, "operation");
    const nlohmann::json& request_no = envelope_field(data, "request_no");
    const nlohmann::json& args = envelope_field(data, "args");

    // Client-supplied values reach the log only cut short and escaped.
    const std::string op_text = operation.is_null() ? std::string() : log_json(operation);
    // The arguments stay out of the log: they may hold a profile and credentials.
    KLOG_DEBUG("de code and exec {} {} ", op_text, request_no_text(request_no));

    const TaskEntry* const task = find_task(task_dict, operation);
    if (task == nullptr || !args.is_array()) {
        return -1;
    }

    // One connection is set up at a time: its files, its screening and the
    // start of its OpenVPN are not interleaved with another connect.
    std::unique_lock<std::mutex> connect_lock;
    const bool connecting = task->first == "connect_openvpn";
    // A disconnect that arrives from here on cancels this connection.
    const std::uint64_t disconnects_before = Tasks::disconnect_count.load();
    if (connecting) {
        connect_lock = std::unique_lock(Tasks::connect_mutex());
    }
    std::optional<CommandDesc> desc = run_task(task->second, args, op_text);
    if (!desc || desc->empty_command()) {
        return -1;
    }
    KLOG_DEBUG("de coded ... now exec {} ", to_json(*desc).dump());
    desc->request_no = request_no;
    if (!connecting) {
        return Popen(*desc, callback);
    }
    return start_connection(*desc, callback, disconnects_before);
}

void install_task_dispatch() {
    // One table for every local request (it holds only the task functions).
    static Tasks* const tasks = new Tasks();
    set_local_dispatch(
        [](const nlohmann::json& envelope) { return tasks->decode_and_execute(envelope); });
}

}  // namespace ksv
