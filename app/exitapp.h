// The client's one exit routine.
#pragma once

#include <chrono>

namespace ksv {

class Connection;

namespace exitapp {
// Pause before the immediate exit, so a background removal can start. (The
// command service's own exit delay, ksv::EXIT_DELAY of the process runner,
// is a separate value.)
inline constexpr std::chrono::milliseconds EXIT_DELAY{500};
}  // namespace exitapp

// Ends a sign-in wait and stops the connection through the command service
// (also one it is still starting), removes the client-authentication file
// (and, with delete_prev_key_files, every older one matching its prefix) by
// a background removal, waits exitapp::EXIT_DELAY and ends the process at
// once with status 0. connection: the client's connection, null before it
// exists.
[[noreturn]] void exit_application(bool delete_prev_key_files = false,
                                   Connection* connection = nullptr);

}  // namespace ksv
