// The operator's profile check: `kestrova-vpn-service --check-profile FILE`.
#pragma once

#include <string>

namespace ksv {

// Screens FILE as the service would before starting OpenVPN and prints the
// verdict and the leftover lines to stdout, each escaped as the log escapes
// client values (no control character or escape sequence reaches the
// terminal). A file larger than the service's request body limit is refused
// unread. Returns 0 when the profile is accepted, 1 when it is refused, 2
// when the file cannot be read (missing, a folder, not a regular file).
int run_check_profile(const std::string& file);

}  // namespace ksv
