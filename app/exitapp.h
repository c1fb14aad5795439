// The client's one exit routine.
#pragma once

#include <chrono>

namespace ksv {

// Pause before the immediate exit, so a background removal can start.
inline constexpr std::chrono::milliseconds EXIT_DELAY{500};

// Stops a running connection through the command service, removes the
// client-authentication file (and, with delete_prev_key_files, older ones),
// waits EXIT_DELAY and ends the process at once with status 0.
[[noreturn]] void exit_application(bool delete_prev_key_files = false);

}  // namespace ksv
