// The few facts and actions of the host system that the Windows preparations,
// the FIPS probe and the macOS reachability checker need: the running
// processes with their executables, file tests, command runs, the Windows
// version and the running program's own path. One process-wide object
// serves them; tests put a fake in its place.
#pragma once

#include "exec/proc.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ksv {

// One running process as the system lists it.
struct HostProcess {
    std::int64_t pid = 0;
    std::string name;  // the executable's file name, e.g. "openvpn.exe"
};

// The process ended while it was being looked at.
class ProcessGone : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class HostSystem {
  public:
    virtual ~HostSystem() = default;

    // The running processes in the system's order. Throws std::runtime_error
    // when the list cannot be read.
    virtual std::vector<HostProcess> processes() = 0;
    // Full path of a process's executable. Throws ProcessGone when the
    // process has ended, std::runtime_error when the path cannot be read.
    virtual std::string process_exe(std::int64_t pid) = 0;
    // True when path names an existing regular file; false when nothing (or
    // something else) is there. Throws std::system_error when it cannot be
    // tested (e.g. no permission).
    virtual bool is_file(const std::string& path) = 0;
    // Runs argv (program first, no command interpreter, all three streams
    // piped, env_extra laid over the environment) to its end. Throws
    // std::system_error when it cannot be started.
    virtual ChildProcess::Result run(
        const std::vector<std::string>& argv,
        const std::optional<std::map<std::string, std::string>>& env_extra = std::nullopt) = 0;
    // The Windows version text, e.g. "10.0.19045". Throws std::runtime_error
    // when the system has no such query.
    virtual std::string windows_version_text() = 0;
    // Full path of the running program. Throws std::runtime_error when unknown.
    virtual std::string executable_path() = 0;
};

// The system's own implementation. Process listing and the Windows version
// come from the Windows system calls; elsewhere they throw, saying what a
// Windows host would use.
class DefaultHostSystem : public HostSystem {
  public:
    std::vector<HostProcess> processes() override;
    std::string process_exe(std::int64_t pid) override;
    bool is_file(const std::string& path) override;
    ChildProcess::Result run(
        const std::vector<std::string>& argv,
        const std::optional<std::map<std::string, std::string>>& env_extra) override;
    std::string windows_version_text() override;
    std::string executable_path() override;
};

// The process-wide host system (the default one unless replaced).
std::shared_ptr<HostSystem> host_system();
// Replaces it for the whole process; nullptr restores the default.
void set_host_system(std::shared_ptr<HostSystem> system);

// Replaces the host system for the lifetime of the object (tests).
class ScopedHostSystem {
  public:
    explicit ScopedHostSystem(std::shared_ptr<HostSystem> system);
    ~ScopedHostSystem();
    ScopedHostSystem(const ScopedHostSystem&) = delete;
    ScopedHostSystem& operator=(const ScopedHostSystem&) = delete;

  private:
    std::shared_ptr<HostSystem> previous_;
};

}  // namespace ksv
