// The command service's side of the OpenVPN that the runner starts with
// "callback": the connection's files in the secure folder, the record of
// OpenVPN processes, the task table's OpenVPN slot (Tasks::openvpn_pid) and
// the child itself, which a new connection stops first. The runner reaches
// all of it through its WatchedChildHooks, which install_openvpn_watch sets.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ksv {

// Makes the runner record, and on its end forget, every child it starts
// with "callback" (set_watched_child_hooks); the service calls it at
// start-up. Without it the runner keeps no record of OpenVPN at all.
void install_openvpn_watch();

// Time OpenVPN gets to end after SIGTERM before SIGKILL, and the longest
// wait after SIGKILL, when a new connection replaces it.
inline constexpr std::chrono::milliseconds OPENVPN_STOP_GRACE{3000};
inline constexpr std::chrono::milliseconds OPENVPN_KILL_WAIT{2000};

// Stops the OpenVPN child recorded when the runner started it, if it still runs:
// SIGTERM, then SIGKILL after OPENVPN_STOP_GRACE, and waits until it has
// really ended. False when it could not be ended.
bool stop_recorded_openvpn();

// Left by the Linux up/down script (scripts/linux.sh) while the DNS
// servers of a tunnel are applied (it holds the device name); its down
// script removes it. An OpenVPN that was killed, or crashed, never runs its
// down script, so the note stays.
inline constexpr const char* DNS_PENDING_FILE = "/run/kestrova-vpn-dns/pending";

// How the exit watcher restores DNS: the note to look for, and the program
// that restores what the note says ("scripts/linux.sh restore").
struct DnsRestore {
    std::string pending_file;
    std::vector<std::string> argv;
};

// Linux: when the note of DNS_PENDING_FILE is still there after OpenVPN pid
// has ended, runs the down script's restore. The exit watcher calls it when
// no newer OpenVPN has been started meanwhile.
void restore_dns_after_openvpn(std::int64_t pid);

namespace openvpn_watch_testing {
// Replaces the note and the restore program (tests; nullopt restores).
void set_dns_restore(std::optional<DnsRestore> restore);
// Replaces OPENVPN_STOP_GRACE (tests; nullopt restores).
void set_stop_grace(std::optional<std::chrono::milliseconds> grace);
}  // namespace openvpn_watch_testing

}  // namespace ksv
