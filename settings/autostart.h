// Starting the client when the user logs in: an XDG autostart entry of the
// user's own ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart; the
// freedesktop.org Desktop Application Autostart Specification), which the
// desktop session runs at each login. The file is the setting: the settings
// window shows whether it is there and writes or removes it.
#pragma once

#include <string>
#include <vector>

namespace ksv {

inline constexpr const char* AUTOSTART_FILE_NAME = "kestrova-vpn-client.desktop";

// The user's autostart folder and the client's entry in it.
std::string autostart_folder();
std::string autostart_file();

// The entry is there and not turned off (Hidden=true, or a desktop's
// X-GNOME-Autostart-enabled=false).
bool autostart_enabled();

// The entry's text for the program at this absolute path.
std::string autostart_entry(const std::string& program);

// Writes the entry for program (folders made as needed; the file replaced
// whole) or removes it. Throws std::runtime_error on a failure, which says
// what failed.
void set_autostart(bool on, const std::string& program);

// The running program's own path (what the entry starts).
std::string own_program_path();

// One argument of a desktop entry's Exec key, quoted where the entry's rules
// ask for it ("%" written "%%"); and the inverse, the arguments of an Exec
// value (what a session does before it starts the program).
std::string desktop_exec_argument(const std::string& arg);
std::vector<std::string> desktop_exec_arguments(const std::string& exec);

}  // namespace ksv
