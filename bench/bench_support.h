// Helpers the benchmark programs share: child processes, work folders,
// waiting on a condition, simple statistics, and this process as a client of
// a command service the benchmark started itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ksv::bench {

using Clock = std::chrono::steady_clock;

// The whole file ("" when it cannot be read).
std::string read_file(const std::string& path);

// A fresh folder `parent`/`name`.XXXXXX made with mkdtemp; throws
// std::runtime_error("mkdtemp failed").
std::string make_work_folder(const std::string& name, const std::filesystem::path& parent =
                                                          std::filesystem::temp_directory_path());

// Sends this process's standard output (where the client code's logging also
// writes) to `file` and gives a stream on the original output for the table;
// stdout itself when the original output cannot be kept.
FILE* divert_stdout(const std::string& file);

// The work folder of a benchmark that runs client code in this process.
struct ClientWork {
    std::string folder;
    // The stream for the table (the original standard output).
    FILE* out = stdout;
};
// Makes it (make_work_folder(name)), starts this process's log `log_name`
// there, diverts the standard output to its console.txt, and gives the
// process a settings store of its own (HOME in its home/).
ClientWork make_client_work(const std::string& name, const std::string& log_name);

// How a child process is started.
struct ChildOptions {
    // Where its standard output and error go; empty: inherited from this process.
    std::string out;
    // Starts `out` afresh instead of appending to it.
    bool truncate = false;
    // Only the standard output goes to `out`; the error output is inherited.
    bool stdout_only = false;
    // "NAME=value" entries added to the inherited environment, or with
    // `env_only` the child's whole environment.
    std::vector<std::string> env;
    bool env_only = false;
    // Its working folder; empty: this process's.
    std::string cwd;
};

// Forks and runs argv (looked up in PATH unless it names a path); throws
// std::runtime_error("fork failed").
pid_t spawn(std::vector<std::string> argv, const ChildOptions& options);
// The child's output and error appended to `out`, `env` added to its environment.
pid_t spawn(std::vector<std::string> argv, const std::string& out,
            const std::vector<std::string>& env = {}, const std::string& cwd = "");

// Runs argv to its end: its exit status, or -1 when it did not exit normally.
int run_and_wait(std::vector<std::string> argv, const ChildOptions& options);
int run_and_wait(std::vector<std::string> argv, const std::string& out,
                 const std::vector<std::string>& env = {});

// Sends `sig` to a child and reaps it; nothing for pid <= 0.
void stop_child(pid_t pid, int sig);

// Gone from /proc, or a zombie waiting for its parent.
bool process_ended(pid_t pid);

// VmRSS of a process in KiB (0 when unknown).
long rss_kib(pid_t pid);

// Checks cond every `poll` until it holds; false once `deadline` has passed.
bool wait_for(const std::function<bool()>& cond,
              std::chrono::milliseconds deadline = std::chrono::seconds(30),
              std::chrono::microseconds poll = std::chrono::milliseconds(2));

double ms_since(Clock::time_point t);

// The middle value (the mean of the two middle ones for an even count);
// `if_empty` for no values.
double median(std::vector<double> v, double if_empty = 0);

// The environment variable as a positive number, or `fallback`.
int env_int(const char* name, int fallback);

// The port in KSV_BENCH_PORT when it is set and not empty, or `fallback`.
int bench_port(int fallback);

// A command service a benchmark started for itself.
struct OwnService {
    // The benchmark's work folder.
    std::string work;
    // The service's certificate set (install.conf and the files it names).
    std::string certs;
    pid_t pid = -1;
};

// The command line of the service program on `port` with its log in
// `work`/log and the certificate set in `certs`.
std::vector<std::string> service_command(const std::string& binary, int port,
                                         const std::string& work, const std::string& certs,
                                         const std::string& install_dir);

// Makes this process a client of the service on `port`: the certificate set's
// install.conf, a private runtime folder and TMPDIR in `work`, the role "ui",
// and the client's authentication files.
void set_up_client_side(const std::string& work, const std::string& certs, int port);

// The service answered a request for an unknown operation (with -1).
bool service_answers();

// Removes the authentication key file set_up_client_side made.
void remove_client_auth_files();

// ---- conditions of a measurement ---------------------------------------------------------

// Pins this process (and every thread and child it starts from now on) to
// the processors named in KSV_BENCH_CPUS ("2,3", "4-5"); returns what the
// process runs on ("cpus 2,3", or "cpus unpinned (0-14)"). A benchmark
// calls it first in main.
std::string pin_from_env();
// The 1-minute load average.
double load_average();
// "min / median / max" of the values, with `digits` decimals; "-" for none.
std::string min_med_max(std::vector<double> v, int digits = 1);
// The first line of a table: pinning, load average, and the machine's processors.
std::string conditions_line(const std::string& pinned);

// ---- what a process costs ------------------------------------------------------------------

// Voluntary and involuntary context switches of every thread of a process
// so far: each is one time a thread woke (or was woken).
long long wakeups(pid_t pid);
// Per thread: "tid name: switches" for the threads whose count grew between
// two samples (what woke).
struct ThreadWakeups {
    long long tid;
    std::string name;
    long long switches;
};
std::vector<ThreadWakeups> thread_wakeups(pid_t pid);
// VmHWM (the peak of VmRSS) of a process in KiB, and its reset to the
// present VmRSS (Linux: /proc/<pid>/clear_refs).
long peak_rss_kib(pid_t pid);
bool reset_peak_rss(pid_t pid);

// This build's folders and programs (named in bench_support.cpp alone, so
// that every other object is the same in any checkout).
std::string source_dir();
std::string service_binary();
std::string client_binary();   // "" when the client is not built
std::string bare_qt_binary();  // "" when the client is not built

}  // namespace ksv::bench
