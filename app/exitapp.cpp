#include "app/exitapp.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/log.h"
#include "controller/servervpn.h"
#include "service/command_exec.h"
#include "settings/classes.h"
#include "settings/file_utils.h"

namespace ksv {

void exit_application(bool delete_prev_key_files) {
    try {
        // A sign-in still waiting for the controller stops without a time-out.
        SetExitVar(1);
        KLOG_INFO("ExitApp:Going to Disconnect\n");
        Disconnect();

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
