/*
 * Starts, watches and measures processes for the benchmarks, mostly through fork and exec, the
 * environment and text read from /proc. The spawn and run_and_wait overloads all end in one fork
 * path, and a pid from spawn can then go to the /proc readers and finally to stop_child, which
 * reaps it. Pinning, the environment setup and the diverted standard output change the whole
 * process, so they belong before the work that depends on them.
 */
#include "bench/bench_support.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "exec/command_exec.h"
#include "log/log.h"
#include "settings/classes.h"
#include "settings/file_utils.h"
#include "settings/install_config.h"

namespace fs = std::filesystem;

namespace ksv::bench {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string make_work_folder(const std::string& name, const fs::path& parent) {
    // mkdtemp replaces the six X's in place, so the template has to be a writable string, and that
    // same string then holds the finished path.
    std::string tmpl = (parent / (name + ".XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return tmpl;
}

FILE* divert_stdout(const std::string& file) {
    // The original output is duplicated before descriptor 1 is pointed at the file; the other way
    // round there would be nothing left to print the table on. If the file cannot be opened,
    // descriptor 1 stays as it was and both streams reach the original output.
    const int keep = ::dup(STDOUT_FILENO);
    if (keep < 0) {
        return stdout;
    }
    FILE* out = ::fdopen(keep, "w");
    if (out == nullptr) {
        return stdout;
    }
    const int console = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (console >= 0) {
        ::dup2(console, STDOUT_FILENO);
        ::close(console);
    }
    return out;
}

ClientWork make_client_work(const std::string& name, const std::string& log_name) {
    ClientWork work;
    work.folder = make_work_folder(name);
    ksv::init_logging(work.folder + "/" + log_name);
    work.out = divert_stdout(work.folder + "/console.txt");
    fs::create_directories(work.folder + "/home");
    ::setenv("HOME", (work.folder + "/home").c_str(), 1);
    return work;
}

pid_t spawn(std::vector<std::string> argv, const ChildOptions& options) {
    // The pointers refer to the strings in argv, which must stay alive and unchanged until the
    // exec. The array is built before the fork, so the child allocates nothing for it, and execvp
    // needs the null entry at its end.
    std::vector<char*> av;
    for (auto& a : argv) {
        av.push_back(a.data());
    }
    av.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The output file is opened before the change of folder below, so a relative `out` is
        // resolved against the parent's folder, while a relative program path is resolved against
        // `cwd`.
        if (!options.out.empty()) {
            const int fd =
                ::open(options.out.c_str(),
                       O_WRONLY | O_CREAT | (options.truncate ? O_TRUNC : O_APPEND), 0600);
            // When the file cannot be opened the child still runs, with the inherited output.
            if (fd >= 0) {
                ::dup2(fd, STDOUT_FILENO);
                if (!options.stdout_only) {
                    ::dup2(fd, STDERR_FILENO);
                }
            }
        }
        // Clearing has to come before the additions, or it would wipe them too. execvp then looks
        // in the PATH of the child's new environment, so with `env_only` a bare program name
        // depends on what `env` holds.
        if (options.env_only) {
            ::clearenv();
        }
        for (const auto& e : options.env) {
            ::putenv(const_cast<char*>(e.c_str()));
        }
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
            ::_exit(127);
        }
        ::execvp(av[0], av.data());
        ::_exit(127);
    }
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    return pid;
}

pid_t spawn(std::vector<std::string> argv, const std::string& out,
            const std::vector<std::string>& env, const std::string& cwd) {
    ChildOptions options;
    options.out = out;
    options.env = env;
    options.cwd = cwd;
    return spawn(std::move(argv), options);
}

int run_and_wait(std::vector<std::string> argv, const ChildOptions& options) {
    const pid_t pid = spawn(std::move(argv), options);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, while 127 can also mean that the child failed to change
    // folder or to exec.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_and_wait(std::vector<std::string> argv, const std::string& out,
                 const std::vector<std::string>& env) {
    ChildOptions options;
    options.out = out;
    options.env = env;
    return run_and_wait(std::move(argv), options);
}

void stop_child(pid_t pid, int sig) {
    // kill treats 0 as the caller's own process group and -1 as every process it may signal, so an
    // unset pid must not get through. The wait below blocks until the child ends, so `sig` has to
    // be one that ends it.
    if (pid <= 0) {
        return;
    }
    ::kill(pid, sig);
    ::waitpid(pid, nullptr, 0);
}

bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    // The line reads "pid (name) state ...", and the name may itself hold spaces and parentheses.
    // Searching from the end finds the true closing one: in "42 (a) b) Z 1" the last ')' is
    // followed by a space and then Z, two places on.
    const auto paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'Z' ||
           line[paren + 2] == 'X';
}

long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind with position 0 is a prefix test. The 6 skips "VmRSS:", and atol passes over the
        // blanks and stops before the unit.
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds deadline,
              std::chrono::microseconds poll) {
    const auto end = Clock::now() + deadline;
    // The condition is tested before the clock, so it is checked at least once even with a zero
    // deadline. A slow condition can overrun the deadline, since it is never interrupted.
    while (!cond()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(poll);
    }
    return true;
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v, double if_empty) {
    if (v.empty()) {
        return if_empty;
    }
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    // For {1, 2, 3, 10}, n is 4 and the result is (v[1] + v[2]) / 2 = 2.5; for {1, 2, 10} it is
    // v[1] = 2.
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    // Zero, negative and non-numeric values all give the fallback.
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

int bench_port(int fallback) {
    const char* p = std::getenv("KSV_BENCH_PORT");
    // Unlike env_int, a "0" is passed on as 0 here.
    return p != nullptr && *p != '\0' ? std::atoi(p) : fallback;
}

std::vector<std::string> service_command(const std::string& binary, int port,
                                         const std::string& work, const std::string& certs,
                                         const std::string& install_dir) {
    // The benchmarks' own client side binds the callback ports itself.
    return {binary,
            "--port",
            std::to_string(port),
            "--log-dir",
            work + "/log",
            "--install-conf",
            certs + "/install.conf",
            "--install-dir",
            install_dir,
            "--listener-ports",
            "off"};
}

void set_up_client_side(const std::string& work, const std::string& certs, int port) {
    ::setenv(ksv::INSTALL_CONF_ENV, (certs + "/install.conf").c_str(), 1);
    // XDG_RUNTIME_DIR is meant to be accessible to its owner alone, and the mode
    // create_directories gives depends on the umask, hence the explicit chmod.
    const std::string runtime = work + "/runtime";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("TMPDIR", work.c_str(), 1);
    ksv::AppRole::instance().set_role("ui");
    ksv::CommandExecutor().set_service_port(port);
    // The path stored here is the one remove_client_auth_files later reads back to delete the
    // file.
    ksv::set_AUTH_KEY_FILE(ksv::create_client_auth_files());
}

bool service_answers() {
    return ksv::CommandExecutor().perform("no_such_operation", nlohmann::json::array(), false) ==
           -1;
}

void remove_client_auth_files() {
    if (const auto key = ksv::AUTH_KEY_FILE()) {
        // With an error code, a file that is already gone or cannot be removed does not throw.
        std::error_code ec;
        fs::remove(*key, ec);
    }
}

std::string pin_from_env() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const char* spec = std::getenv("KSV_BENCH_CPUS");
    std::string list = spec != nullptr ? spec : "";
    bool any = false;
    std::stringstream in(list);
    std::string part;
    while (std::getline(in, part, ',')) {
        // For "2,4-5", the part "2" has no dash, so from and to are both 2; "4-5" sets 4 and 5. A
        // reversed range such as "5-4" adds nothing.
        const auto dash = part.find('-');
        const int from = std::atoi(part.substr(0, dash).c_str());
        const int to = dash == std::string::npos ? from : std::atoi(part.substr(dash + 1).c_str());
        for (int c = from; c <= to && c < CPU_SETSIZE; ++c) {
            CPU_SET(c, &set);
            any = true;
        }
    }
    // The kernel refuses a set with no processor this process may use; the code then falls through
    // and reports the affinity actually in force.
    if (any && ::sched_setaffinity(0, sizeof set, &set) == 0)
        return "cpus " + list;
    cpu_set_t now;
    CPU_ZERO(&now);
    ::sched_getaffinity(0, sizeof now, &now);
    return "cpus unpinned (" + std::to_string(CPU_COUNT(&now)) + " usable" +
           (any ? ", KSV_BENCH_CPUS could not be applied" : ", set KSV_BENCH_CPUS to pin") + ")";
}

double load_average() {
    std::ifstream in("/proc/loadavg");
    // Stays -1 when the file cannot be opened.
    double one = -1;
    in >> one;
    return one;
}

std::string min_med_max(std::vector<double> v, int digits) {
    if (v.empty())
        return "-";
    std::sort(v.begin(), v.end());
    char buf[128];
    // After the sort, front and back are the minimum and maximum: {3, 1, 2} with one digit gives
    // "1.0 / 2.0 / 3.0".
    std::snprintf(buf, sizeof buf, "%.*f / %.*f / %.*f", digits, v.front(), digits, median(v),
                  digits, v.back());
    return buf;
}

std::string conditions_line(const std::string& pinned) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s, load average %.2f, %u processors on the machine",
                  pinned.c_str(), load_average(), std::thread::hardware_concurrency());
    return buf;
}

std::vector<ThreadWakeups> thread_wakeups(pid_t pid) {
    std::vector<ThreadWakeups> out;
    std::error_code ec;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    // Each entry is named after a thread id. A process that is already gone sets the error code
    // and leaves the list empty.
    for (const auto& entry : fs::directory_iterator(tasks, ec)) {
        ThreadWakeups t{std::atoll(entry.path().filename().c_str()), "", 0};
        std::ifstream comm(entry.path() / "comm");
        std::getline(comm, t.name);
        std::ifstream status(entry.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            // Both counters are added up: 120 voluntary and 7 nonvoluntary switches give 127. The
            // prefix test keeps the first name from matching inside the second.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                t.switches += std::atoll(line.c_str() + line.find(':') + 1);
            }
        }
        out.push_back(t);
    }
    return out;
}

// Only threads alive at the moment of the call are counted, so the sum can fall between two
// samples when a thread ends.
long long wakeups(pid_t pid) {
    long long sum = 0;
    for (const auto& t : thread_wakeups(pid))
        sum += t.switches;
    return sum;
}

long peak_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

bool reset_peak_rss(pid_t pid) {
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
    // The stream buffers the write, so a refusal by the kernel shows in its state only after the
    // flush.
    out.flush();
    return static_cast<bool>(out);
}

std::string source_dir() {
    // A macro set at compile time, so the path is fixed in the program and does not follow it when
    // it is moved.
    return KSV_SOURCE_DIR;
}

std::string service_binary() {
    return KSV_SERVICE_BINARY;
}

std::string client_binary() {
#ifdef KSV_CLIENT_BINARY
    return KSV_CLIENT_BINARY;
#else
    return "";
#endif
}

std::string bare_qt_binary() {
#ifdef KSV_BARE_BINARY
    return KSV_BARE_BINARY;
#else
    return "";
#endif
}

}  // namespace ksv::bench
