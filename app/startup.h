// The client's start-up sequence.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "controller/servervpn.h"

namespace ksv {

// The start of the closing error window's text when the start-up itself fails
// (followed by what failed).
inline constexpr const char* STARTUP_FAILURE_MESSAGE = "Kestrova VPN Client could not start: ";

// Works out both log folders, removes links standing at either path and
// creates the client folder (one level). Returns (service log folder, path
// of the "server" link inside the client folder). Throws on failure.
std::pair<std::string, std::string> create_log_folder();

// Replaces the link "server" inside the client log folder with a link to the
// service log folder.
void symlink_server_log(const std::string& server_log_folder, const std::string& link_path);

// Windows: removes the link "server" (link_path) and asks the command
// service to make it again inside client_log_folder (through sender).
void win_symlink_server_log(const std::string& link_path, const std::string& client_log_folder,
                            const ServiceSender& sender = send_to_command_service);

class MainWindow;

// What a program built on the client adds to it (the screenshot tour).
struct ClientHooks {
    // Once the main window is shown, just before the event loop runs.
    std::function<void(MainWindow&)> window_shown;
};

// The whole client: start-up, event loop. Returns the process's exit status.
int run_client(int argc, char** argv, const ClientHooks& hooks = {});

}  // namespace ksv
