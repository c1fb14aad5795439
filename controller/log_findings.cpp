/*
 * Finds fixed markers in a piece of log text by plain substring search and builds one hint text;
 * nothing is kept between calls.
 */
#include "controller/log_findings.h"

#include <algorithm>

#include "controller/log_monitor.h"

namespace ksv {

std::optional<std::string> minimum_version_in(const std::string& text) {
    const auto at = text.find(MIN_VERSION_MARKER);
    if (at == std::string::npos)
        return std::nullopt;
    std::string rest = text.substr(at + std::char_traits<char>::length(MIN_VERSION_MARKER));
    if (const auto nl = rest.find('\n'); nl != std::string::npos)
        rest.resize(nl);
    // With two markers on one line, "required_mini_ksvc_ver=2.1required_mini_ksvc_ver=3.0" gives
    // "2.1"; a marker with nothing after it gives an empty string, not nullopt.
    if (const auto again = rest.find(MIN_VERSION_MARKER); again != std::string::npos)
        rest.resize(again);
    std::erase(rest, '\r');
    return rest;
}

bool tap_adapter_missing(const std::string& text) {
    return text.find(TAP_MISSING_STRING) != std::string::npos;
}

std::string tap_driver_hint() {
    return std::string(
               "It appears that TAP drivers are not present on this windows PC\nPlease install "
               "them from \n ") +
           TAP_DRIVER_URL;
}

}  // namespace ksv
