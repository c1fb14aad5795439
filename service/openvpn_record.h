// The OpenVPN processes this service started, as only the service can know
// them: a record in its root-only folder of each one's process identifier
// and start time, written when it starts and removed when it ends. A
// process counts as the service's own only while /proc shows a live process
// with that identifier and that start time, so neither a program of
// another user with the same name and arguments, nor a new process that
// took over an old identifier, is ever taken for one. The record outlives
// the service, so a restarted service still knows them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ksv {

// Name of the record file inside the secure folder.
inline constexpr const char* OPENVPN_RECORD_FILE = "openvpn-processes";

// When the live process pid started (the 22nd field of <proc_root>/<pid>/stat,
// clock ticks after boot); nullopt when no such process runs (a zombie
// included) or it cannot be read.
std::optional<std::uint64_t> live_process_start(std::int64_t pid,
                                                const std::string& proc_root = "/proc");

// Adds the process pid (with its start time) to the record in dir. Entries
// of processes that no longer run are dropped on the way. False (logged)
// when the record cannot be written.
bool record_openvpn_start(const std::string& dir, std::int64_t pid);
// Removes pid from the record in dir (the record file goes with its last entry).
void record_openvpn_end(const std::string& dir, std::int64_t pid);

// The recorded processes that still run with their recorded start time.
// Linux only (it needs /proc); elsewhere every recorded identifier is given
// and the caller checks it against the process list.
std::vector<std::int64_t> recorded_openvpn_pids(const std::string& dir,
                                                const std::string& proc_root = "/proc");

}  // namespace ksv
