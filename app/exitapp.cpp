#include "app/exitapp.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "controller/servervpn.h"
#include "exec/command_exec.h"
#include "exec/file_commands.h"
#include "log/log.h"
#include "settings/classes.h"
#include "settings/file_utils.h"

namespace ksv {

namespace {
// How long the exit waits for the service's answer to the stop.
constexpr std::chrono::milliseconds EXIT_STOP_LIMIT{3000};
}  // namespace

void exit_application(bool delete_prev_key_files, Connection* connection) {
    try {
        KLOG_INFO("ExitApp:Going to Disconnect\n");
        if (connection != nullptr)
            connection->stop_for_exit(EXIT_STOP_LIMIT);

        const std::optional<std::string> auth_key_file = AUTH_KEY_FILE();
        const std::optional<std::string> pattern =
            get_all_tempfiles_with_pattern(auth_key_file, TEMPFILE_TEMPLATE);
        std::vector<std::string> files;
        if (auth_key_file) {
            files.push_back(*auth_key_file);
            if (delete_prev_key_files && pattern) {
                files.push_back(*pattern);
            }
        }
        // A private folder made for this process alone (under a random name)
        // would only be left behind.
        if (const std::optional<std::string> folder = made_private_folder()) {
            files.push_back(*folder);
        }
        if (!files.empty()) {
            delete_file(files, &LocalExecutor(), true);
        }
        KLOG_INFO("ExitApp:Disconnect complete, exiting the process");
        // Gives the background removal time to start.
        std::this_thread::sleep_for(exitapp::EXIT_DELAY);
    } catch (...) {
        // Nothing may stop the exit.
        KLOG_EXCEPTION("ExitApp: failure while exiting");
    }
    std::fflush(stdout);
    ::_exit(0);
}

}  // namespace ksv
