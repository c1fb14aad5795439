// kestrova-vpn-service: the privileged command service.
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "app/log.h"
#include "app/version.h"
#include "platform/platform.h"
#include "service/check_profile.h"

int main(int argc, char** argv) {
    // Operator's profile check: no root needed, no service started, no logging.
    if (argc >= 3 && std::strcmp(argv[1], "--check-profile") == 0) {
        return ksv::run_check_profile(argv[2]);
    }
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
