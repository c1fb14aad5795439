#include "service/fips_impl.h"

namespace ksv {

bool FIPSImpl::is_fips() {
    return ENABLE_FIPS;
}

std::optional<std::map<std::string, std::string>> FIPSImpl::fips_env_vars(
    const std::optional<std::string>& /*res_path*/) {
    return std::nullopt;
}

bool FIPSImpl::check_fips_env_ready(bool /*log*/, const std::optional<std::string>& /*res_path*/) {
    return false;
}

}  // namespace ksv
