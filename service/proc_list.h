// The running processes of the machine, as far as the service needs them:
// which OpenVPN processes it started itself. A small replaceable layer:
// Linux reads /proc, macOS and BSD ask "ps" (through an argument vector).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ksv {

struct ProcessEntry {
    std::int64_t pid = 0;
    // The argument vector when the source gives it (Linux); empty otherwise.
    std::vector<std::string> args;
    // The command line as one text (arguments joined by blanks).
    std::string command;
};

// Every process the platform's source lists (unreadable entries left out).
std::vector<ProcessEntry> list_processes();

// Linux: the processes under proc_root ("/proc"), from each "<pid>/cmdline".
std::vector<ProcessEntry> list_processes_proc(const std::string& proc_root = "/proc");
// macOS, BSD: the output of "ps -axww -o pid= -o command=", one process a line.
std::vector<ProcessEntry> parse_ps_output(const std::string& output);

// True when the entry looks like an OpenVPN of this service: its program is
// named "openvpn" and its "--config" names a profile file (name prefix
// OVPN_TEMPLATE) directly inside secure_dir. Anyone can make a process look
// so; alone it proves nothing.
bool is_own_openvpn(const ProcessEntry& entry, const std::string& secure_dir);
// The OpenVPN processes this service started and that still run: those of
// its record in secure_dir (see openvpn_record.h) whose start time /proc
// confirms; where there is no /proc, those of the record that the process
// list still shows as its OpenVPN (is_own_openvpn).
std::vector<std::int64_t> own_openvpn_pids(const std::string& secure_dir);

namespace proc_list_testing {
// Replaces list_processes() (tests); nullptr restores the platform's source.
void set_process_lister(std::function<std::vector<ProcessEntry>()> lister);
}  // namespace proc_list_testing

}  // namespace ksv
