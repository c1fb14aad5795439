// Client-supplied values in log lines: always cut to a short bound and
// escaped, so that a request can neither flood nor forge the service's log.
// Texts go through log_text (platform/text.h); JSON values through log_json.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace ksv {

// A client-supplied JSON value for a log line, never serialised whole: a
// text as log_text gives it, a number, boolean or null as written, and an
// array or object only as its kind and size ("<array of 3>").
std::string log_json(const nlohmann::json& value, std::size_t limit = LOG_TEXT_LIMIT);

}  // namespace ksv
