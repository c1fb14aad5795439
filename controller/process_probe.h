// Whether a process has ended, as the client can tell it for a process of
// another user (OpenVPN runs as root, the client as the user).
//
// Linux: /proc/<pid>/stat (a missing entry, a zombie, or another start time
// means the process is gone); where /proc shows nothing (another system, or
// /proc mounted with hidepid), kill(pid, 0): ESRCH means gone, success or
// EPERM means it runs. A platform without these facilities installs its own
// check through set_process_end_probe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace ksv {

// When the process pid started (Linux: clock ticks after boot, the 22nd
// field of /proc/<pid>/stat); nullopt when that cannot be read.
std::optional<std::uint64_t> process_start_time(int pid);

// True when the process pid has ended: no process carries the pid, it is a
// zombie, or (with start_time) the process now carrying the pid started at
// another time, so it is another process.
bool process_has_ended(int pid, std::optional<std::uint64_t> start_time = std::nullopt);

// Replaces the check (tests, another platform's layer); an empty function
// restores the default.
using ProcessEndProbe = std::function<bool(int pid, std::optional<std::uint64_t> start_time)>;
void set_process_end_probe(ProcessEndProbe probe);

}  // namespace ksv
