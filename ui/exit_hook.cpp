/*
 * Holds one process-wide exit routine, replaced by set_exit_routine and run by request_exit, which
 * falls back to ending the process itself.
 */
#include "ui/exit_hook.h"

#include <cstdlib>
#include <utility>

#include "log/log.h"

namespace ksv {

namespace {
ExitRoutine& routine() {
    static ExitRoutine installed;
    return installed;
}
}  // namespace

void set_exit_routine(ExitRoutine r) {
    routine() = std::move(r);
}

void request_exit(bool delete_prev_key_files, Connection* connection) {
    if (routine())
        routine()(delete_prev_key_files, connection);
    KLOG_ERROR("No exit routine is installed: ending the process");
    // Skips static destructors and atexit handlers.
    std::_Exit(0);
}

}  // namespace ksv
