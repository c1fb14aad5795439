// The task table of the command service: each task checks its arguments and
// builds a command description for the process runner, or refuses; and the
// dispatch of a request's envelope through the table.
#pragma once

#include "exec/proc.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ksv {

// A task: takes the request's argument list (a JSON array) and gives a
// command description, or nothing to refuse.
using TaskFunction = std::function<std::optional<CommandDesc>(const nlohmann::json& args)>;

// The OpenVPN executable of the current platform (computed once per platform name).
const std::string& OPENVPN();
// The platform option string with the version tag appended (computed once per platform name).
const std::string& OPENVPN_PARAMS();

// Folder that held the profile file of the last macOS connection, if any.
std::optional<std::string> tunnelblick_config_folder();

class Tasks {
  public:
    Tasks();
    virtual ~Tasks() = default;

    // Task name to task function: exactly "delete", "init_openvpn",
    // "disconnect_openvpn", "connect_openvpn", "flush_dns", "killall_openvpn",
    // "force_killall_openvpn" and "symlink".
    std::map<std::string, TaskFunction> task_dict;

    // The OpenVPN child started last with an exit watcher; 0 or -1: none.
    // Shared by every Tasks object of the process.
    static inline std::atomic<std::int64_t> openvpn_pid{0};

    // Held by the dispatch from the start of "connect_openvpn" until its
    // OpenVPN has been started: one connection is set up at a time.
    static std::mutex& connect_mutex();

    // Counts the "disconnect_openvpn" requests. A connection whose set-up
    // began before the latest one is cancelled: its OpenVPN never starts, or
    // is stopped at once (the client gave up on it, and nobody would see or
    // stop that tunnel).
    static inline std::atomic<std::uint64_t> disconnect_count{0};

    // Tests: while this file exists, a connection's set-up waits (at most
    // 60 s) after its profile was screened, before its OpenVPN starts. Set
    // only from the service's command line.
    static void set_connect_hold_file(std::optional<std::string> path);
    static std::optional<std::string> connect_hold_file();

    // Looks the envelope's operation up in the task table and runs the
    // command description that the task gives (task_dispatch.cpp). -1 when
    // the operation is unknown, the arguments are not an array, or the task
    // fails or refuses; otherwise the runner's result.
    int decode_and_execute(const nlohmann::json& data, const ExitWatcher& callback = nullptr);

    static std::optional<CommandDesc> delete_task(const nlohmann::json& args);
    static std::optional<CommandDesc> init_openvpn(const nlohmann::json& args);
    static std::optional<CommandDesc> disconnect_openvpn(const nlohmann::json& args);
    static std::optional<CommandDesc> connect_openvpn(const nlohmann::json& args);
    static std::optional<CommandDesc> flush_dns(const nlohmann::json& args);
    static std::optional<CommandDesc> killall_openvpn(const nlohmann::json& args);
    static std::optional<CommandDesc> force_killall_openvpn(const nlohmann::json& args);
    static std::optional<CommandDesc> symlink_task(const nlohmann::json& args);
};

// Lets LocalExecutor().perform run envelopes through a task table of this
// process (set_local_dispatch); the service calls it at start-up.
void install_task_dispatch();

namespace tasks_testing {
// Forgets the macOS profile folder of the last connection.
void reset_tunnelblick_config_folder();
// Replaces the Linux fallback OpenVPN executable (installation setting) and
// forgets the computed OPENVPN values; nullopt restores the built-in one.
void set_linux_openvpn_fallback(std::optional<std::string> path);
// Replaces the installed product's own OpenVPN executable
// (/usr/bin/KSVC_bin/openvpn); nullopt restores it.
void set_linux_installed_openvpn(std::optional<std::string> path);
// Makes the next OPENVPN()/OPENVPN_PARAMS() look everything up again (the
// search path among it). Earlier references stay valid.
void forget_platform_values();
}  // namespace tasks_testing

}  // namespace ksv
