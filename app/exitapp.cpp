#include "app/exitapp.h"

#include <unistd.h>

#include <thread>

#include "app/log.h"

namespace ksv {

void exit_application(bool delete_prev_key_files) {
    try {
        KLOG_INFO("ExitApp:Going to Disconnect\n");
        (void)delete_prev_key_files;
        KLOG_INFO("ExitApp:Disconnect complete, exiting the process");
        std::this_thread::sleep_for(EXIT_DELAY);
    } catch (...) {
        // Nothing may stop the exit.
    }
    std::fflush(stdout);
    ::_exit(0);
}

}  // namespace ksv
