// FIPS provider activation for the OpenVPN child. This edition is the plain
// build: FIPS is never required and nothing here touches the file system.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace ksv {

// Build flag of the FIPS edition.
inline constexpr bool ENABLE_FIPS = false;

class FIPSImpl {
  public:
    // The build flag.
    static bool is_fips();
    // The OpenSSL variables to lay over OpenVPN's environment; nullopt outside
    // a FIPS build or when the provider files are missing.
    static std::optional<std::map<std::string, std::string>> fips_env_vars(
        const std::optional<std::string>& res_path = std::nullopt);
    // True only when the FIPS provider is confirmed active (never in this build).
    static bool check_fips_env_ready(bool log = true,
                                     const std::optional<std::string>& res_path = std::nullopt);
};

}  // namespace ksv
