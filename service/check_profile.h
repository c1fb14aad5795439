// The operator's profile check: `kestrova-vpn-service --check-profile FILE`.
#pragma once

#include <string>

namespace ksv {

// Screens FILE as the service would before starting OpenVPN and prints the
// verdict and the leftover lines to stdout. Returns 0 when the profile is
// accepted, 1 when it is refused, 2 when the file cannot be read.
int run_check_profile(const std::string& file);

}  // namespace ksv
