// A scripted host system for the suites of the Windows preparations, the
// FIPS probe and the reachability checker: a process table, a set of files,
// canned program outputs and a version text, with every call recorded.
// Thread-safe: the reachability checker calls it from its timer thread.
#pragma once

#include "exec/host_system.h"

#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace ksv::test {

// One mutex guards both the script and the record, so a suite may change the answers while another
// thread is asking. The HostSystem calls count themselves before anything can throw, so a failed
// call still shows in calls(). A responder is the one piece of script that runs without the lock.
class FakeHostSystem : public HostSystem {
  public:
    enum class ExeState { readable, gone, unreadable };
    struct Process {
        std::int64_t pid = 0;
        std::string name;
        std::string exe;  // the path, or the error text when not readable
        ExeState state = ExeState::readable;
    };
    // Answers one run: output, error output and exit code; throw
    // std::system_error for a program that cannot be started.
    using Responder = std::function<ChildProcess::Result(const std::vector<std::string>& argv)>;

    // ---- the script -------------------------------------------------------------------
    void add_process(Process p) {
        std::lock_guard lock(mutex_);
        processes_.push_back(std::move(p));
    }
    // The error stays: from here on processes() throws it, whatever add_process has stored, since
    // no method clears it.
    void fail_process_list(std::string error) {
        std::lock_guard lock(mutex_);
        process_list_error_ = std::move(error);
    }
    void add_file(const std::string& path) {
        std::lock_guard lock(mutex_);
        // Stored in the same normalized form that is_file looks up, so the script and the code
        // under test may spell one path differently.
        files_.insert(normalize(path));
    }
    // Testing this path fails with the error.
    void add_untestable(const std::string& path) {
        std::lock_guard lock(mutex_);
        // is_file looks here before it looks in files_, so a path added to both sets throws.
        untestable_.insert(normalize(path));
    }
    // Program (argv[0]) answers with this output; other programs cannot start.
    void on_program(const std::string& program, Responder responder) {
        std::lock_guard lock(mutex_);
        // Assignment replaces an earlier responder, so a test can change a program's answer
        // between runs. The lookup compares the exact text of argv[0], without normalize().
        responders_[program] = std::move(responder);
    }
    void on_program(const std::string& program, std::string out, std::string err = "",
                    int code = 0) {
        // The texts are captured by value, because the responder outlives this call and may run
        // many times.
        on_program(program, [out, err, code](const std::vector<std::string>&) {
            return ChildProcess::Result{out, err, code};
        });
    }
    void set_version(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        version_ = std::move(text);
    }
    void set_executable(std::string path) {
        std::lock_guard lock(mutex_);
        executable_ = std::move(path);
    }

    // ---- what was asked ---------------------------------------------------------------
    std::vector<std::vector<std::string>> runs() const {
        std::lock_guard lock(mutex_);
        return runs_;
    }
    int runs_of(const std::string& program) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& argv : runs_) {
            // run() records an empty argv too, so front() needs this guard.
            n += (!argv.empty() && argv.front() == program) ? 1 : 0;
        }
        return n;
    }
    // Entry k belongs to entry k of runs(), as run() appends to both under one lock. A run without
    // extra variables leaves an empty map here, so nullopt and an empty map look the same.
    std::vector<std::map<std::string, std::string>> run_envs() const {
        std::lock_guard lock(mutex_);
        return envs_;
    }
    std::vector<std::string> file_tests() const {
        std::lock_guard lock(mutex_);
        return file_tests_;
    }
    // Every call of any kind.
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // ---- HostSystem -------------------------------------------------------------------
    std::vector<HostProcess> processes() override {
        std::lock_guard lock(mutex_);
        ++calls_;
        if (process_list_error_) {
            throw std::runtime_error(*process_list_error_);
        }
        std::vector<HostProcess> list;
        for (const auto& p : processes_) {
            list.push_back({p.pid, p.name});
        }
        return list;
    }
    // The first entry with this pid decides; a second one added with the same pid is not reached.
    // A pid that was not scripted ends in ProcessGone, like one scripted as gone.
    std::string process_exe(std::int64_t pid) override {
        std::lock_guard lock(mutex_);
        ++calls_;
        for (const auto& p : processes_) {
            if (p.pid != pid) {
                continue;
            }
            switch (p.state) {
                case ExeState::readable:
                    return p.exe;
                case ExeState::gone:
                    throw ProcessGone("process " + std::to_string(pid) + " has ended");
                case ExeState::unreadable:
                    throw std::runtime_error(p.exe);
            }
        }
        throw ProcessGone("no process " + std::to_string(pid));
    }
    bool is_file(const std::string& path) override {
        std::lock_guard lock(mutex_);
        ++calls_;
        // Recorded before normalize() and before a possible throw, so file_tests() shows the
        // caller's own spelling and the failed tests too.
        file_tests_.push_back(path);
        const std::string key = normalize(path);
        if (untestable_.count(key) != 0) {
            throw std::system_error(EACCES, std::generic_category(), path);
        }
        return files_.count(key) != 0;
    }
    ChildProcess::Result run(
        const std::vector<std::string>& argv,
        const std::optional<std::map<std::string, std::string>>& env_extra) override {
        // Declared outside the block, so that the copy is still there after the lock is released.
        Responder responder;
        {
            std::lock_guard lock(mutex_);
            ++calls_;
            // Recorded before the lookup, so a program that cannot start still appears in runs().
            runs_.push_back(argv);
            envs_.push_back(env_extra.value_or(std::map<std::string, std::string>{}));
            // front() on an empty vector is undefined, so an empty argv goes straight to the
            // not-found case and throws ENOENT like an unknown program.
            const auto it = argv.empty() ? responders_.end() : responders_.find(argv.front());
            if (it == responders_.end()) {
                throw std::system_error(ENOENT, std::generic_category(),
                                        argv.empty() ? std::string() : argv.front());
            }
            // A copy, since another thread may replace this map entry through on_program while the
            // responder runs.
            responder = it->second;
        }
        // Outside the lock, so that a responder may block (tests of overlap).
        return responder(argv);
    }
    std::string windows_version_text() override {
        std::lock_guard lock(mutex_);
        ++calls_;
        if (!version_) {
            throw std::runtime_error("no version in this fake");
        }
        return *version_;
    }
    std::string executable_path() override {
        std::lock_guard lock(mutex_);
        ++calls_;
        if (executable_.empty()) {
            throw std::runtime_error("no executable in this fake");
        }
        return executable_;
    }

    // "C:\a\b\..\..\c" and "C:\c" name the same file (either separator).
    static std::string normalize(const std::string& path) {
        // One backslash anywhere turns all separators of the result into backslashes: "C:\a/b"
        // becomes "C:\a\b". "C:/a/b" keeps its slashes and so does not match it.
        const char sep = path.find('\\') != std::string::npos ? '\\' : '/';
        std::vector<std::string> parts;
        std::string part;
        // Ends one component. For "C:\a\b\..\..\c" the parts grow to C:, a, b, shrink back to C:
        // and end as C:, c. Empty components from doubled separators are dropped like ".".
        const auto flush = [&] {
            if (part == "..") {
                // A surplus ".." is ignored, so "/../x" gives "/x" and "../x" gives "x".
                if (!parts.empty()) {
                    parts.pop_back();
                }
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            part.clear();
        };
        for (const char c : path) {
            if (c == '\\' || c == '/') {
                flush();
            } else {
                part.push_back(c);
            }
        }
        // The last component has no separator after it to end it.
        flush();
        // Puts back one leading separator. A drive such as "C:" is an ordinary component and needs
        // none.
        std::string out = (!path.empty() && (path[0] == '/' || path[0] == '\\'))
                              ? std::string(1, sep)
                              : std::string();
        for (std::size_t k = 0; k < parts.size(); ++k) {
            out += (k > 0 ? std::string(1, sep) : std::string()) + parts[k];
        }
        return out;
    }

  private:
    // Mutable, because the const readers lock it as well.
    mutable std::mutex mutex_;
    std::vector<Process> processes_;
    std::optional<std::string> process_list_error_;
    std::set<std::string> files_;
    std::set<std::string> untestable_;
    std::map<std::string, Responder> responders_;
    std::optional<std::string> version_;
    std::string executable_;
    std::vector<std::vector<std::string>> runs_;
    std::vector<std::map<std::string, std::string>> envs_;
    std::vector<std::string> file_tests_;
    int calls_ = 0;
};

}  // namespace ksv::test
