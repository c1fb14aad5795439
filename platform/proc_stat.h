// What Linux's /proc/<pid>/stat tells of a process: its state, its parent
// and when it started.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ksv {

struct ProcStat {
    char state = '?';  // 'R', 'S', 'D', 'Z' (ended, not yet reaped), 'X', ...
    std::optional<std::int64_t> ppid;
    // Clock ticks after boot (the 22nd field); nullopt when missing or no number.
    std::optional<std::uint64_t> start_time;
};

// The fields of a stat line "pid (comm) state ppid ...". The command name
// may hold blanks and parentheses, so the fields are counted after its last
// ')'. nullopt for a line without a state after the name.
std::optional<ProcStat> parse_proc_stat(std::string_view line);

// Reads and parses a stat file ("/proc/<pid>/stat", "/proc/self/stat");
// nullopt when it cannot be read (the process is gone) or parsed.
std::optional<ProcStat> read_proc_stat(const std::string& path);

}  // namespace ksv
