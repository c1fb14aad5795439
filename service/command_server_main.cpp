// kestrova-vpn-service: the privileged command service.
#include <cstdio>
#include <filesystem>

#include "app/log.h"
#include "app/version.h"
#include "platform/platform.h"

int main(int /*argc*/, char** /*argv*/) {
    try {
        ksv::audit_local_backend_log_folder();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrova-vpn-service: cannot prepare the log folder: %s\n", e.what());
        return 1;
    }
    if (!ksv::init_logging(ksv::get_server_log_name())) {
        std::fprintf(stderr, "kestrova-vpn-service: cannot open %s\n",
                     ksv::get_server_log_name().c_str());
        return 1;
    }
    KLOG_INFO("Starting KSV command service OS:{} Version:{}", ksv::platform::system_name(),
              ksv::version);
    return 0;
}
