// The process runner: starts every command of the system from a command
// description, synchronously or with a waiting thread, and the exit watcher
// that reports OpenVPN's end to the desktop client. What the command service
// adds around its OpenVPN (the secure files, its record, the task table's
// slot) comes in through WatchedChildHooks (service/openvpn_watch.h).
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ksv {

// Pause between a failed start with "exit" set and the end of the process.
inline constexpr std::chrono::milliseconds EXIT_DELAY{700};
// What the Windows process killer prints when no OpenVPN runs; never logged.
inline constexpr const char* IGNORED_ERRORS = "ERROR: The process \"openvpn.exe\" not found.";
// Longest wait for each of connect, read and write of the exit callback.
inline constexpr std::chrono::seconds DISCONNECT_CALLBACK_TIMEOUT{3};

// How the three standard streams of an asynchronous child are set up.
enum class StreamSetting { piped, inherited };

// One command for the runner. Each member stands for the key of the same name
// (the command itself is "cmd."); to_json / command_desc_from_json convert
// from and to the key/value form.
struct CommandDesc {
    // A shell text when `shell` is true, an argument list (program first)
    // otherwise; for `win_kill` the decimal process identifier. Empty: the
    // runner answers -1 and starts nothing.
    std::variant<std::string, std::vector<std::string>> cmd;
    // Request number, only for log lines (null, or what the request carried).
    nlohmann::json request_no = nullptr;
    bool threaded = true;         // false: run to its end and answer 1
    bool shell = true;            // run "cmd." through /bin/sh -c (cmd.exe on Windows)
    bool win_kill = false;        // synchronous, Windows: console break to the pid in "cmd."
    bool callback = false;        // asynchronous: watched (WatchedChildHooks, exit watcher)
    bool permission_fix = false;  // asynchronous: create the OpenVPN log file first
    // Variables laid over a copy of the service's environment, for this child only.
    std::optional<std::map<std::string, std::string>> env_extra;
    bool log = true;  // log output and exit code even after a quiet success
    StreamSetting pipe = StreamSetting::piped;  // asynchronous only
    std::int64_t buf_size = 0;                  // asynchronous only; 0 = unbuffered
    std::int64_t creation_flags = 0;            // asynchronous, Windows only
    bool startup_info = false;                  // asynchronous, Windows only: hidden window
    bool exit = false;  // asynchronous: end the process when the start fails
    // With "callback": the connection (VPNCfgMgr) whose files the child
    // reads; they are removed when it ends. nullopt: the current one.
    std::optional<std::uint64_t> connection;

    // True when "cmd." is missing or empty.
    bool empty_command() const;
    // The command as one text for log lines (argument lists joined by blanks).
    std::string command_text() const;
};

// Key/value form of a description ("cmd.", "shell", ...; unset optional keys left out).
nlohmann::json to_json(const CommandDesc& desc);
// Reads the key/value form. Unknown keys are ignored; a key of the wrong type
// throws std::invalid_argument. A missing "cmd." gives an empty command.
CommandDesc command_desc_from_json(const nlohmann::json& data);

// A started child. Owns the parent's ends of its pipes and reaps it: the
// destructor waits for a child that was never waited on, so no zombie is left.
class ChildProcess {
  public:
    ChildProcess(pid_t pid, int in_fd, int out_fd, int err_fd);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    struct Result {
        std::string out;
        std::string err;
        int code = 0;  // exit status, or -signal when the child was killed
    };
    // Closes stdin, reads stdout and stderr to their ends (both at once, so a
    // child filling either pipe never blocks), waits for the end and reaps.
    // Throws std::system_error when reading or waiting fails.
    Result communicate();
    // Whatever is still readable on stderr, without blocking.
    std::string read_remaining_err();
    // Sends sig unless the child has been reaped (so never to a process
    // that took over its identifier). False when nothing was sent.
    bool send_signal(int sig);
    // True once the child has ended (reaped or waiting to be reaped).
    bool has_exited();

  private:
    int wait_for_exit();

    std::mutex reap_mutex_;

    pid_t pid_;
    int in_fd_;
    int out_fd_;
    int err_fd_;
    bool reaped_ = false;
    int status_code_ = 0;
};

// The routine that waits for an exit-watched child: (child, request number, log flag).
using ExitWatcher =
    std::function<void(std::shared_ptr<ChildProcess>, nlohmann::json request_no, bool log)>;

// Runs a command description. Answers the child's process identifier
// (asynchronous start), 1 (synchronous run, whatever its outcome) or -1
// (no command, or the asynchronous start failed).
int Popen(const CommandDesc& data, const ExitWatcher& callback = nullptr);

// The plain waiter: waits for the child, logs its output and exit code.
void LocalCommunicate(std::shared_ptr<ChildProcess> process, nlohmann::json request_no, bool log);

// The exit watcher for OpenVPN: waits, runs the `ended` hook (in the service:
// clears openvpn_pid if it still holds this child, empties the profile and
// credential files), then calls the client back.
void ProcessThreadCE(std::shared_ptr<ChildProcess> process, nlohmann::json request_no, bool log);

// What happens around a child started with "callback" besides the runner's
// own work. The command service installs its steps at start-up
// (install_openvpn_watch); a process without them (the client) starts and
// watches such a child all the same, with nothing recorded. Each hook may be
// empty.
struct WatchedChildHooks {
    // The start failed: nothing will ever read the connection's files.
    std::function<void()> start_failed;
    // The child runs: called in Popen, before its exit watcher starts.
    std::function<void(const std::shared_ptr<ChildProcess>& child,
                       std::optional<std::uint64_t> connection)>
        started;
    // The exit watcher is done waiting for the child: called by
    // ProcessThreadCE before it calls the client back.
    std::function<void(const std::shared_ptr<ChildProcess>& child)> ended;
};
void set_watched_child_hooks(WatchedChildHooks hooks);

// GET http://127.0.0.1:15395/?propid=<pid>. The callback is the client's
// only news of OpenVPN's end, so one that fails is sent again (pauses from
// 0.2 s doubling to 2 s) until the listener answers it, until the client is
// gone (nothing listens on the port, or the audience hook says so), or
// until CALLBACK_RETRY_LIMIT has passed. Logs "Could not send Disconnect
// Callback to main" once, at the first failure.
void DisconnectCallbackCE(std::int64_t pid);

inline constexpr std::chrono::minutes CALLBACK_RETRY_LIMIT{30};
inline constexpr std::chrono::milliseconds CALLBACK_RETRY_FIRST_PAUSE{200};
inline constexpr std::chrono::milliseconds CALLBACK_RETRY_LAST_PAUSE{2000};

// Asked by DisconnectCallbackCE when it begins: a function that tells,
// before each try, whether the client that ran when OpenVPN ended is still
// there to be told (nullptr: no such knowledge). The command service
// installs one from its keeper of the listener's ports; none is installed
// by default.
using CallbackAudience = std::function<std::function<bool()>()>;
void set_exit_callback_audience(CallbackAudience audience);

// Waits EXIT_DELAY and ends the process at once with status 0.
void exit();

// Runs argv (no shell, streams piped, env_extra laid over the environment)
// to its end and gives its output; throws std::system_error when it cannot start.
ChildProcess::Result run_captured(
    const std::vector<std::string>& argv,
    const std::optional<std::map<std::string, std::string>>& env_extra = std::nullopt);

// Text of a request number in log lines ("null" when there is none); a
// client-supplied value, so cut short and escaped.
std::string request_no_text(const nlohmann::json& request_no);

namespace proc_testing {
// Replaces what exit() does after its delay (tests; nullptr restores _Exit(0)).
void set_exit_hook(std::function<void()> hook);
// Replaces the exit delay and the callback time limit (tests; nullopt restores).
void set_exit_delay(std::optional<std::chrono::milliseconds> delay);
void set_callback_timeout(std::optional<std::chrono::milliseconds> timeout);
// Replaces CALLBACK_RETRY_LIMIT (tests; nullopt restores).
void set_callback_retry_limit(std::optional<std::chrono::milliseconds> limit);
}  // namespace proc_testing

}  // namespace ksv
