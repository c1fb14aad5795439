#include "exec/proc.h"

#include "exec/log_text.h"
#include "log/log.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "settings/constants.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace ksv {

namespace {

// ---- test seams -------------------------------------------------------------------

struct Seams {
    std::mutex mutex;
    std::function<void()> exit_hook;
    std::optional<std::chrono::milliseconds> exit_delay;
    std::optional<std::chrono::milliseconds> callback_timeout;
    std::optional<std::chrono::milliseconds> callback_retry_limit;
    CallbackAudience audience;
};

Seams& seams() {
    static Seams* s = new Seams;
    return *s;
}

std::chrono::milliseconds exit_delay() {
    std::lock_guard lock(seams().mutex);
    return seams().exit_delay.value_or(EXIT_DELAY);
}

std::chrono::milliseconds callback_timeout() {
    std::lock_guard lock(seams().mutex);
    return seams().callback_timeout.value_or(
        std::chrono::duration_cast<std::chrono::milliseconds>(DISCONNECT_CALLBACK_TIMEOUT));
}

// ---- the watched children's hooks -------------------------------------------------

struct WatchHooks {
    std::mutex mutex;
    WatchedChildHooks hooks;
};

WatchHooks& watch_hooks() {
    static auto* h = new WatchHooks;
    return *h;
}

WatchedChildHooks watched_child_hooks() {
    std::lock_guard lock(watch_hooks().mutex);
    return watch_hooks().hooks;
}

// ---- helpers ----------------------------------------------------------------------

// A child's output as one log-safe text: control characters are escaped so
// that output can never forge further log lines.
std::string shown(const std::string& bytes) {
    return escape_control_chars(bytes);
}

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// The environment of a child: the process's own, with env_extra laid over it.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        const std::string name = entry.substr(0, eq);
        if (extra.count(name) == 0) {
            env.push_back(entry);
        }
    }
    for (const auto& [name, value] : extra) {
        if (name.empty() || name.find('=') != std::string::npos ||
            name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
            KLOG_WARNING("Skipping invalid environment name {}", shown(name));
            continue;
        }
        env.push_back(name + "=" + value);
    }
    return env;
}

class SpawnAttrs {
  public:
    SpawnAttrs() {
        posix_spawnattr_init(&attr_);
        posix_spawn_file_actions_init(&actions_);
        // The child starts with no blocked signals and every disposition at
        // its default, whatever the service's threads have set for themselves.
        sigset_t mask;
        sigemptyset(&mask);
        posix_spawnattr_setsigmask(&attr_, &mask);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig != SIGKILL && sig != SIGSTOP) {
                sigaddset(&defaults, sig);
            }
        }
        posix_spawnattr_setsigdefault(&attr_, &defaults);
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttrs() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnAttrs(const SpawnAttrs&) = delete;
    SpawnAttrs& operator=(const SpawnAttrs&) = delete;

    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;
};

// ---- spawn_child's steps ----------------------------------------------------------

// A program name, and no NUL in any argument; throws std::system_error.
void check_argv(const std::vector<std::string>& argv) {
    if (argv.empty() || argv.front().empty()) {
        throw std::system_error(ENOENT, std::system_category(), "empty program name");
    }
    for (const auto& arg : argv) {
        if (arg.find('\0') != std::string::npos) {
            throw std::system_error(EINVAL, std::system_category(), "NUL in argument");
        }
    }
}

// argv as posix_spawn takes it (pointing into argv, ended by a null).
std::vector<char*> argv_pointers(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    return args;
}

// The environment block of a child: the process's own, or with env_extra
// laid over a copy of it. Neither copied nor moved: the block points into it.
class ChildEnvironment {
  public:
    explicit ChildEnvironment(const std::optional<std::map<std::string, std::string>>& env_extra) {
        if (env_extra && !env_extra->empty()) {
            store_ = child_environment(*env_extra);
            for (auto& e : store_) {
                envp_.push_back(e.data());
            }
            envp_.push_back(nullptr);
        }
    }
    ChildEnvironment(const ChildEnvironment&) = delete;
    ChildEnvironment& operator=(const ChildEnvironment&) = delete;

    char** block() { return envp_.empty() ? environ : envp_.data(); }

  private:
    std::vector<std::string> store_;
    std::vector<char*> envp_;
};

// The pipes of a piped child's standard streams. Nothing is closed on its
// own: the parent's ends go to the ChildProcess.
struct ChildPipes {
    std::array<int, 2> in{-1, -1};
    std::array<int, 2> out{-1, -1};
    std::array<int, 2> err{-1, -1};

    // Makes the three pipes and lays the child's ends onto its 0, 1 and 2;
    // throws std::system_error (with every pipe closed) when one cannot be made.
    void open_onto(SpawnAttrs& sa) {
        if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0 ||
            ::pipe2(err.data(), O_CLOEXEC) != 0) {
            const int e = errno;
            close_all();
            throw std::system_error(e, std::system_category(), "pipe");
        }
        posix_spawn_file_actions_adddup2(&sa.actions_, in[0], 0);
        posix_spawn_file_actions_adddup2(&sa.actions_, out[1], 1);
        posix_spawn_file_actions_adddup2(&sa.actions_, err[1], 2);
    }
    void close_all() {
        for (auto* p : {&in, &out, &err}) {
            close_fd((*p)[0]);
            close_fd((*p)[1]);
        }
    }
    void close_child_ends() {
        close_fd(in[0]);
        close_fd(out[1]);
        close_fd(err[1]);
    }
};

// Starts args (found on the search path when its program name holds no
// '/'); posix_spawn's result.
int start_program(const std::string& program, std::vector<char*>& args, SpawnAttrs& sa, char** env,
                  pid_t& pid) {
    const bool search = program.find('/') == std::string::npos;
    return search ? ::posix_spawnp(&pid, args[0], &sa.actions_, &sa.attr_, args.data(), env)
                  : ::posix_spawn(&pid, args[0], &sa.actions_, &sa.attr_, args.data(), env);
}

// Starts argv; throws std::system_error when it cannot be started.
std::shared_ptr<ChildProcess> spawn_child(
    const std::vector<std::string>& argv, bool piped,
    const std::optional<std::map<std::string, std::string>>& env_extra) {
    check_argv(argv);
    std::vector<char*> args = argv_pointers(argv);
    ChildEnvironment env(env_extra);
    ChildPipes pipes;
    SpawnAttrs sa;
    if (piped) {
        pipes.open_onto(sa);
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // No descriptor of the service (listening sockets, files) reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&sa.actions_, 3);
#endif
    pid_t pid = -1;
    const int rc = start_program(argv.front(), args, sa, env.block(), pid);
    if (rc != 0) {
        pipes.close_all();
        throw std::system_error(rc, std::system_category(), argv.front());
    }
    pipes.close_child_ends();
    return std::make_shared<ChildProcess>(pid, pipes.in[1], pipes.out[0], pipes.err[0]);
}

std::vector<std::string> command_argv(const CommandDesc& data) {
    if (data.shell) {
        std::string text;
        if (const auto* s = std::get_if<std::string>(&data.cmd)) {
            text = *s;
        } else {
            text = data.command_text();
        }
        return {"/bin/sh", "-c", text};
    }
    if (const auto* list = std::get_if<std::vector<std::string>>(&data.cmd)) {
        return *list;
    }
    return {std::get<std::string>(data.cmd)};
}

// Starts a detached thread; a failure to start it is logged.
template <typename F>
void start_thread(F&& body) {
    try {
        std::thread(std::forward<F>(body)).detach();
    } catch (const std::exception&) {
        KLOG_EXCEPTION("Cannot start a thread");
    }
}

// Makes sure the OpenVPN log file exists before OpenVPN starts, with the
// service log's mode and group: OpenVPN keeps the mode of a file that
// exists (it would create its own owner-only), so the client can read it.
// The file is emptied here, not only when OpenVPN opens it a moment later:
// the client starts reading it as soon as the connect is answered, and must
// never take the previous run's lines (an "AUTH_FAILED") for this run's.
void ensure_openvpn_log() {
    const std::string path = get_openvpn_log_name();
    if (platform::is_windows()) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            std::ofstream f(path, std::ios::app);
            if (!f) {
                KLOG_ERROR("Failed to create openvpn log {}: {}", path, "cannot open for writing");
                return;
            }
            KLOG_INFO("openvpn log file created");
        }
        return;
    }
    // OpenVPN opens its log as root: a link planted there is removed first.
    remove_symlink(path, zedu());
    const auto access = service_log_access();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          access ? static_cast<mode_t>(access->file_mode) : 0600);
    if (fd < 0) {
        KLOG_ERROR("Failed to create openvpn log {}: {}", path, std::strerror(errno));
        return;
    }
    if (access) {
        if (const int err = apply_log_access(fd, *access, false); err != 0) {
            KLOG_WARNING("Cannot set the mode of {}: {}", path, std::strerror(err));
        }
    }
    ::close(fd);
    KLOG_INFO("openvpn log file created");
}

// The signal to one process that "kill -TERM <pid>" (or "kill <pid>") run by
// /bin/sh would send, sent with kill(2) instead of a shell child, with the
// result that shell gives: nothing on success (status 0), otherwise its
// message on standard error and status 1. nullopt for every other command,
// which then runs as written.
std::optional<ChildProcess::Result> signal_without_shell(const CommandDesc& data) {
    const auto* text = std::get_if<std::string>(&data.cmd);
    if (!data.shell || text == nullptr || platform::is_windows()) {
        return std::nullopt;
    }
    std::string_view rest(*text);
    if (rest.rfind("kill -TERM ", 0) == 0) {
        rest.remove_prefix(11);
    } else if (rest.rfind("kill ", 0) == 0) {
        rest.remove_prefix(5);
    } else {
        return std::nullopt;
    }
    // A plain positive decimal process number, nothing around it.
    if (rest.empty() || rest.size() > 10 || rest.front() == '0' ||
        rest.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    const long long pid = std::stoll(std::string(rest));
    if (pid > INT_MAX) {
        return std::nullopt;
    }
    ChildProcess::Result r;
    if (::kill(static_cast<pid_t>(pid), SIGTERM) == 0) {
        r.code = 0;
    } else {
        r.err = std::string("/bin/sh: 1: kill: ") + std::strerror(errno) + "\n\n";
        r.code = 1;
    }
    return r;
}

// The line a finished command leaves: always after a failure or
// output on standard error, after a quiet success only when asked.
void log_command_result(const std::string& rn, const ChildProcess::Result& r, bool log) {
    if ((log || !r.err.empty() || r.code != 0) && r.err.find(IGNORED_ERRORS) == std::string::npos) {
        KLOG_INFO("RN{}, R: {} E: {} C: {}", rn, shown(r.out), shown(r.err), r.code);
    }
}

}  // namespace

// ---- CommandDesc ------------------------------------------------------------------

bool CommandDesc::empty_command() const {
    if (const auto* s = std::get_if<std::string>(&cmd)) {
        return s->empty();
    }
    return std::get<std::vector<std::string>>(cmd).empty();
}

std::string CommandDesc::command_text() const {
    if (const auto* s = std::get_if<std::string>(&cmd)) {
        return *s;
    }
    std::string out;
    for (const auto& a : std::get<std::vector<std::string>>(cmd)) {
        if (!out.empty()) {
            out.push_back(' ');
        }
        out += a;
    }
    return out;
}

nlohmann::json to_json(const CommandDesc& desc) {
    nlohmann::json j = nlohmann::json::object();
    if (const auto* s = std::get_if<std::string>(&desc.cmd)) {
        j["cmd."] = *s;
    } else {
        j["cmd."] = std::get<std::vector<std::string>>(desc.cmd);
    }
    j["request_no"] = desc.request_no;
    j["threaded"] = desc.threaded;
    j["shell"] = desc.shell;
    j["win_kill"] = desc.win_kill;
    j["callback"] = desc.callback;
    j["permission_fix"] = desc.permission_fix;
    if (desc.env_extra) {
        j["env_extra"] = *desc.env_extra;
    }
    j["log"] = desc.log;
    j["pipe"] = desc.pipe == StreamSetting::piped ? "piped" : "inherited";
    j["buf_size"] = desc.buf_size;
    j["creation_flags"] = desc.creation_flags;
    j["startup_info"] = desc.startup_info;
    j["exit"] = desc.exit;
    if (desc.connection) {
        j["connection"] = *desc.connection;
    }
    return j;
}

namespace {

// ---- command_desc_from_json's steps -----------------------------------------------
// Each reads one member of the description; a member that is missing or null
// leaves the default. A member of the wrong kind throws std::invalid_argument.

void read_flag(const nlohmann::json& data, const char* key, bool& target) {
    const auto it = data.find(key);
    if (it == data.end() || it->is_null()) {
        return;
    }
    if (!it->is_boolean()) {
        throw std::invalid_argument(std::string("\"") + key + "\" must be a boolean");
    }
    target = it->get<bool>();
}

void read_integer(const nlohmann::json& data, const char* key, std::int64_t& target) {
    const auto it = data.find(key);
    if (it == data.end() || it->is_null()) {
        return;
    }
    if (!it->is_number_integer()) {
        throw std::invalid_argument(std::string("\"") + key + "\" must be an integer");
    }
    target = it->get<std::int64_t>();
}

// "cmd.": a text or a list of texts.
void read_cmd(const nlohmann::json& data, CommandDesc& d) {
    const auto it = data.find("cmd.");
    if (it == data.end() || it->is_null()) {
        return;
    }
    if (it->is_string()) {
        d.cmd = it->get<std::string>();
    } else if (it->is_array()) {
        std::vector<std::string> list;
        for (const auto& a : *it) {
            if (!a.is_string()) {
                throw std::invalid_argument("\"cmd.\" list must hold texts");
            }
            list.push_back(a.get<std::string>());
        }
        d.cmd = std::move(list);
    } else {
        throw std::invalid_argument("\"cmd.\" must be a text or a list of texts");
    }
}

void read_connection(const nlohmann::json& data, CommandDesc& d) {
    const auto it = data.find("connection");
    if (it == data.end() || it->is_null()) {
        return;
    }
    if (!it->is_number_unsigned()) {
        throw std::invalid_argument("\"connection\" must be a connection number");
    }
    d.connection = it->get<std::uint64_t>();
}

void read_env_extra(const nlohmann::json& data, CommandDesc& d) {
    const auto it = data.find("env_extra");
    if (it == data.end() || it->is_null()) {
        return;
    }
    if (!it->is_object()) {
        throw std::invalid_argument("\"env_extra\" must be a map of texts");
    }
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : it->items()) {
        if (!v.is_string()) {
            throw std::invalid_argument("\"env_extra\" must be a map of texts");
        }
        env[k] = v.get<std::string>();
    }
    d.env_extra = std::move(env);
}

void read_pipe(const nlohmann::json& data, CommandDesc& d) {
    const auto it = data.find("pipe");
    if (it == data.end() || it->is_null()) {
        return;
    }
    if (*it == "piped") {
        d.pipe = StreamSetting::piped;
    } else if (*it == "inherited") {
        d.pipe = StreamSetting::inherited;
    } else {
        throw std::invalid_argument("\"pipe\" must be \"piped\" or \"inherited\"");
    }
}

}  // namespace

CommandDesc command_desc_from_json(const nlohmann::json& data) {
    if (!data.is_object()) {
        throw std::invalid_argument("command description is not an object");
    }
    CommandDesc d;
    read_cmd(data, d);
    if (const auto it = data.find("request_no"); it != data.end()) {
        d.request_no = *it;
    }
    read_flag(data, "threaded", d.threaded);
    read_flag(data, "shell", d.shell);
    read_flag(data, "win_kill", d.win_kill);
    read_flag(data, "callback", d.callback);
    read_flag(data, "permission_fix", d.permission_fix);
    read_flag(data, "log", d.log);
    read_flag(data, "startup_info", d.startup_info);
    read_flag(data, "exit", d.exit);
    read_integer(data, "buf_size", d.buf_size);
    read_integer(data, "creation_flags", d.creation_flags);
    read_connection(data, d);
    read_env_extra(data, d);
    read_pipe(data, d);
    return d;
}

ChildProcess::Result run_captured(
    const std::vector<std::string>& argv,
    const std::optional<std::map<std::string, std::string>>& env_extra) {
    return spawn_child(argv, true, env_extra)->communicate();
}

std::string request_no_text(const nlohmann::json& request_no) {
    return log_json(request_no);
}

// ---- ChildProcess -----------------------------------------------------------------

ChildProcess::ChildProcess(pid_t pid, int in_fd, int out_fd, int err_fd)
    : pid_(pid), in_fd_(in_fd), out_fd_(out_fd), err_fd_(err_fd) {}

ChildProcess::~ChildProcess() {
    close_fd(in_fd_);
    close_fd(out_fd_);
    close_fd(err_fd_);
    if (reaped_) {
        return;
    }
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
        // Still running: reap it whenever it ends.
        const pid_t pid = pid_;
        start_thread([pid] {
            int st = 0;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        });
    }
}

int ChildProcess::wait_for_exit() {
    {
        std::lock_guard lock(reap_mutex_);
        if (reaped_) {
            return status_code_;
        }
    }
    // Wait without reaping: until the reaping below, the identifier stays
    // the child's, so send_signal can never reach another process.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0) {
        if (errno != EINTR) {
            throw std::system_error(errno, std::system_category(), "waitid");
        }
    }
    std::lock_guard lock(reap_mutex_);
    if (reaped_) {
        return status_code_;
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::system_error(errno, std::system_category(), "waitpid");
        }
    }
    reaped_ = true;
    if (WIFEXITED(status)) {
        status_code_ = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        status_code_ = -WTERMSIG(status);
    }
    return status_code_;
}

bool ChildProcess::send_signal(int sig) {
    std::lock_guard lock(reap_mutex_);
    if (reaped_) {
        return false;
    }
    return ::kill(pid_, sig) == 0;
}

bool ChildProcess::has_exited() {
    std::lock_guard lock(reap_mutex_);
    if (reaped_) {
        return true;
    }
    siginfo_t info{};
    info.si_pid = 0;
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
}

ChildProcess::Result ChildProcess::communicate() {
    Result result;
    close_fd(in_fd_);
    std::array<char, 65536> buf{};
    while (out_fd_ >= 0 || err_fd_ >= 0) {
        std::array<pollfd, 2> fds{};
        nfds_t n = 0;
        if (out_fd_ >= 0) {
            fds[n++] = pollfd{out_fd_, POLLIN, 0};
        }
        if (err_fd_ >= 0) {
            fds[n++] = pollfd{err_fd_, POLLIN, 0};
        }
        if (::poll(fds.data(), n, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::system_category(), "poll");
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
            std::string& sink = fds[i].fd == out_fd_ ? result.out : result.err;
            const ssize_t got = ::read(fd, buf.data(), buf.size());
            if (got > 0) {
                sink.append(buf.data(), static_cast<std::size_t>(got));
            } else if (got == 0) {
                close_fd(fd);
            } else if (errno != EINTR && errno != EAGAIN) {
                throw std::system_error(errno, std::system_category(), "read");
            }
        }
    }
    result.code = wait_for_exit();
    return result;
}

std::string ChildProcess::read_remaining_err() {
    std::string out;
    if (err_fd_ < 0) {
        return out;
    }
    const int flags = ::fcntl(err_fd_, F_GETFL);
    ::fcntl(err_fd_, F_SETFL, flags | O_NONBLOCK);
    std::array<char, 4096> buf{};
    for (;;) {
        const ssize_t got = ::read(err_fd_, buf.data(), buf.size());
        if (got > 0) {
            out.append(buf.data(), static_cast<std::size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return out;
}

// ---- runner -----------------------------------------------------------------------

namespace {

// Popen's steps.

// A command that is not threaded: run to its end here; 1 whatever happened.
int run_in_place(const CommandDesc& data, const std::string& rn, const nlohmann::json& request_no,
                 bool log) {
    KLOG_DEBUG("Received sync cmd {} {}", rn, data.command_text());
    if (data.win_kill) {
        const std::string pid_text = data.command_text();
        KLOG_DEBUG("Ctrl C {}", pid_text);
        // The console break event exists only on Windows; elsewhere there is
        // nothing to send it with.
        KLOG_INFO("Stopped {}", pid_text);
        return 1;
    }
    try {
        // Stopping OpenVPN on disconnect needs no shell child.
        if (const auto signalled = signal_without_shell(data)) {
            KLOG_DEBUG("Waiting on RN{}", rn);
            log_command_result(rn, *signalled, log);
            return 1;
        }
        auto child = spawn_child(command_argv(data), true, data.env_extra);
        LocalCommunicate(std::move(child), request_no, log);
    } catch (const std::system_error& e) {
        KLOG_ERROR("{}", e.what());
    }
    return 1;
}

// The lines before a threaded command starts, and OpenVPN's log file made
// ready for it when asked.
void prepare_threaded(const CommandDesc& data, const std::string& rn, bool piped) {
    KLOG_DEBUG("Received async cmd {} {} {}", rn, data.command_text(), piped ? "PIPE" : "inherit");
    KLOG_DEBUG("perm fix {}", data.permission_fix);
    if (data.permission_fix) {
        ensure_openvpn_log();
    }
    KLOG_DEBUG("shell {} cmd {} bufsize {} creationflags {}", data.shell, data.command_text(),
               data.buf_size, data.creation_flags);
    if (!data.shell) {
        KLOG_DEBUG("shell {} cmd {} ", data.shell, data.command_text());
    }
}

// A threaded command that could not be started: logged, its watched files
// given up, and the process ended when the command asked for that.
void report_start_failure(const CommandDesc& data, const std::system_error& e) {
    KLOG_ERROR("Command");
    KLOG_DEBUG("{}", data.command_text());
    KLOG_ERROR("Failed with OSError");
    KLOG_DEBUG("{}", e.what());
    if (data.callback) {
        // OpenVPN never started, so no exit watcher will empty its files.
        try {
            if (const auto hooks = watched_child_hooks(); hooks.start_failed) {
                hooks.start_failed();
            }
        } catch (const std::exception&) {
            KLOG_EXCEPTION("cleanup after failed start");
        }
    }
    if (data.exit) {
        start_thread([] { ksv::exit(); });
    }
}

// The started child's thread: its exit watcher (callback, or ProcessThreadCE)
// when the command asked for one, otherwise LocalCommunicate.
void watch_child(std::shared_ptr<ChildProcess> child, const CommandDesc& data,
                 const ExitWatcher& callback, const nlohmann::json& request_no, bool log) {
    if (data.callback) {
        if (const auto hooks = watched_child_hooks(); hooks.started) {
            hooks.started(child, data.connection);
        }
        ExitWatcher watcher = callback ? callback : ExitWatcher(ProcessThreadCE);
        start_thread([watcher, child, request_no, log]() mutable {
            try {
                watcher(std::move(child), request_no, log);
            } catch (const std::exception&) {
                KLOG_EXCEPTION("Exit watcher failed");
            }
        });
    } else {
        start_thread([child, request_no, log]() mutable {
            LocalCommunicate(std::move(child), request_no, log);
        });
    }
}

}  // namespace

int Popen(const CommandDesc& data, const ExitWatcher& callback) {
    if (data.empty_command()) {
        return -1;
    }
    const nlohmann::json request_no = data.request_no;
    const std::string rn = request_no_text(request_no);
    const bool log = data.log;

    if (!data.threaded) {
        return run_in_place(data, rn, request_no, log);
    }

    const bool piped = data.pipe == StreamSetting::piped;
    prepare_threaded(data, rn, piped);
    std::shared_ptr<ChildProcess> child;
    try {
        child = spawn_child(command_argv(data), piped, data.env_extra);
    } catch (const std::system_error& e) {
        report_start_failure(data, e);
        return -1;
    }
    const int pid = static_cast<int>(child->pid());
    watch_child(std::move(child), data, callback, request_no, log);
    return pid;
}

void LocalCommunicate(std::shared_ptr<ChildProcess> process, nlohmann::json request_no, bool log) {
    try {
        const std::string rn = request_no_text(request_no);
        KLOG_DEBUG("Waiting on RN{}", rn);
        log_command_result(rn, process->communicate(), log);
    } catch (const std::exception& e) {
        KLOG_EXCEPTION("Exception for{}", e.what());
    }
}

void ProcessThreadCE(std::shared_ptr<ChildProcess> process, nlohmann::json request_no, bool log) {
    try {
        KLOG_INFO("in communicate thread\n");
        const std::int64_t pid = process->pid();
        try {
            const auto r = process->communicate();
            KLOG_INFO("Disconnected for profile");
            if (log || !r.err.empty() || r.code != 0) {
                KLOG_INFO("CBRN{} R: {} E: {} C: {}", request_no_text(request_no), shown(r.out),
                          shown(r.err), r.code);
            }
        } catch (const std::exception& e) {
            KLOG_DEBUG("Error:{}", shown(process->read_remaining_err()));
            KLOG_INFO("Cannot read stdout on mac {}", e.what());
        }
        if (const auto hooks = watched_child_hooks(); hooks.ended) {
            hooks.ended(process);
        }
        DisconnectCallbackCE(pid);
    } catch (const std::exception&) {
        KLOG_EXCEPTION("Exit watcher failed");
    }
}

namespace {

enum class CallbackTry { Answered, Refused, Failed };

// ---- send_exit_callback_once's steps ----------------------------------------------

// The callback's non-blocking socket with the try's deadline; closed at the end.
class CallbackSocket {
  public:
    CallbackSocket(int fd, std::chrono::steady_clock::time_point deadline)
        : fd_(fd), deadline_(deadline) {}
    ~CallbackSocket() { ::close(fd_); }
    CallbackSocket(const CallbackSocket&) = delete;
    CallbackSocket& operator=(const CallbackSocket&) = delete;

    int fd() const { return fd_; }

    // Waits for events until the deadline; false when it passed or poll failed.
    bool wait_for(short events) const {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd p{fd_, events, 0};
            const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
            if (rc > 0) {
                return true;
            }
            if (rc < 0 && errno != EINTR) {
                return false;
            }
        }
    }

  private:
    int fd_;
    std::chrono::steady_clock::time_point deadline_;
};

// Connects to the client's callback port: nothing once connected, else
// Refused (nothing listens) or Failed.
std::optional<CallbackTry> connect_callback_port(const CallbackSocket& sock) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(DEF_HTTP_PORT));
    ::inet_pton(AF_INET, TCP_IP, &addr.sin_addr);
    if (::connect(sock.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        return std::nullopt;
    }
    if (errno == ECONNREFUSED) {
        return CallbackTry::Refused;
    }
    if (errno != EINPROGRESS || !sock.wait_for(POLLOUT)) {
        return CallbackTry::Failed;
    }
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &error, &len);
    if (error == ECONNREFUSED) {
        return CallbackTry::Refused;
    }
    if (error != 0) {
        return CallbackTry::Failed;
    }
    return std::nullopt;
}

std::string callback_request(std::int64_t pid) {
    return "GET /?propid=" + std::to_string(pid) + " HTTP/1.1\r\nHost: " + TCP_IP + ":" +
           std::to_string(DEF_HTTP_PORT) + "\r\nConnection: close\r\n\r\n";
}

// False when the request could not be sent in whole before the deadline.
bool send_request(const CallbackSocket& sock, const std::string& request) {
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n =
            ::send(sock.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!sock.wait_for(POLLOUT)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

// The answer up to its first line's end (or what came before the connection
// closed); nothing when the deadline passed first. The status line is
// enough: the listener answers once the work is queued.
std::optional<std::string> read_status_line(const CallbackSocket& sock) {
    std::string answer;
    while (answer.find("\r\n") == std::string::npos && answer.size() < 256) {
        if (!sock.wait_for(POLLIN)) {
            return std::nullopt;
        }
        char buf[256];
        const ssize_t n = ::recv(sock.fd(), buf, sizeof buf, 0);
        if (n > 0) {
            answer.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            break;
        }
    }
    return answer;
}

// One GET of the exit callback: Answered when the listener's answer came
// (status 200), Refused when nothing listens on the port, Failed otherwise
// (no connection in time, closed unanswered, no answer in time).
CallbackTry send_exit_callback_once(std::int64_t pid, std::chrono::milliseconds limit) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return CallbackTry::Failed;
    }
    const CallbackSocket sock(fd, std::chrono::steady_clock::now() + limit);
    if (const auto refused_or_failed = connect_callback_port(sock)) {
        return *refused_or_failed;
    }
    if (!send_request(sock, callback_request(pid))) {
        return CallbackTry::Failed;
    }
    const auto answer = read_status_line(sock);
    if (!answer) {
        return CallbackTry::Failed;
    }
    return answer->rfind("HTTP/1.1 200 ", 0) == 0 || answer->rfind("HTTP/1.0 200 ", 0) == 0
               ? CallbackTry::Answered
               : CallbackTry::Failed;
}

}  // namespace

void DisconnectCallbackCE(std::int64_t pid) {
    try {
        CallbackAudience audience;
        std::chrono::milliseconds retry_limit;
        {
            std::lock_guard lock(seams().mutex);
            audience = seams().audience;
            retry_limit = seams().callback_retry_limit.value_or(
                std::chrono::duration_cast<std::chrono::milliseconds>(CALLBACK_RETRY_LIMIT));
        }
        // Whether the client that ran when OpenVPN ended is still there; with
        // no such knowledge, it is there while something listens on the port.
        const std::function<bool()> still_there = audience ? audience() : nullptr;
        const auto give_up_at = std::chrono::steady_clock::now() + retry_limit;
        auto pause = CALLBACK_RETRY_FIRST_PAUSE;
        for (int tries = 1;; ++tries) {
            if (still_there && !still_there()) {
                if (tries == 1) {
                    KLOG_INFO("Could not send Disconnect Callback to main");
                }
                KLOG_INFO("No client holds the callback port any more: the end of {} is not told",
                          pid);
                return;
            }
            const CallbackTry result = send_exit_callback_once(pid, callback_timeout());
            if (result == CallbackTry::Answered) {
                if (tries > 1) {
                    KLOG_INFO("Disconnect Callback to main sent after {} tries", tries);
                }
                return;
            }
            if (tries == 1) {
                KLOG_INFO("Could not send Disconnect Callback to main");
            }
            if (result == CallbackTry::Refused) {
                return;  // no client listens: nobody to tell
            }
            // The callback is the client's only news of OpenVPN's end: again,
            // until it is taken, the client is gone, or the limit has passed.
            if (std::chrono::steady_clock::now() + pause >= give_up_at) {
                KLOG_WARNING("Gave up the Disconnect Callback of {} after {} tries", pid, tries);
                return;
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, CALLBACK_RETRY_LAST_PAUSE);
        }
    } catch (const std::exception&) {
        KLOG_INFO("Could not send Disconnect Callback to main");
    }
}

void exit() {
    try {
        std::this_thread::sleep_for(exit_delay());
        std::function<void()> hook;
        {
            std::lock_guard lock(seams().mutex);
            hook = seams().exit_hook;
        }
        if (hook) {
            hook();
            return;
        }
    } catch (const std::exception&) {
        KLOG_EXCEPTION("exit failed");
    }
    std::_Exit(0);
}

void set_exit_callback_audience(CallbackAudience audience) {
    std::lock_guard lock(seams().mutex);
    seams().audience = std::move(audience);
}

void set_watched_child_hooks(WatchedChildHooks hooks) {
    std::lock_guard lock(watch_hooks().mutex);
    watch_hooks().hooks = std::move(hooks);
}

namespace proc_testing {

void set_exit_hook(std::function<void()> hook) {
    std::lock_guard lock(seams().mutex);
    seams().exit_hook = std::move(hook);
}

void set_exit_delay(std::optional<std::chrono::milliseconds> delay) {
    std::lock_guard lock(seams().mutex);
    seams().exit_delay = delay;
}

void set_callback_timeout(std::optional<std::chrono::milliseconds> timeout) {
    std::lock_guard lock(seams().mutex);
    seams().callback_timeout = timeout;
}

void set_callback_retry_limit(std::optional<std::chrono::milliseconds> limit) {
    std::lock_guard lock(seams().mutex);
    seams().callback_retry_limit = limit;
}

}  // namespace proc_testing

}  // namespace ksv
