// How the windows end the program: File > Exit, the tray's Exit and the
// closing error window's OK call request_exit, which runs the exit routine
// that the client's start-up installed (set_exit_routine). The windows know
// nothing of that routine; they sit below the program that owns it.
#pragma once

#include <functional>

namespace ksv {

class Connection;

// Ends the program; never returns. delete_prev_key_files: also remove older
// client-authentication files. connection: the client's connection, or null.
using ExitRoutine = std::function<void(bool delete_prev_key_files, Connection* connection)>;

// Installed once by the program before the window exists.
void set_exit_routine(ExitRoutine routine);

// Runs the installed routine. Without one (a program that forgot to install
// it), it logs that and ends the process with status 0 all the same.
[[noreturn]] void request_exit(bool delete_prev_key_files, Connection* connection = nullptr);

}  // namespace ksv
