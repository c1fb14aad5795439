// Client-supplied values in log lines: always cut to a short bound and
// escaped, so that a request can neither flood nor forge the service's log.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace ksv {

// Longest piece of a client-supplied text that a log line quotes.
inline constexpr std::size_t LOG_TEXT_LIMIT = 120;

// The first `limit` bytes of text (cut back to a whole UTF-8 character),
// with line breaks, tabs, backslashes, other control characters and bytes
// that are not UTF-8 escaped (\n, \t, \\, \xNN). A longer text ends in
// "...(N bytes)" with its full length.
std::string log_text(std::string_view text, std::size_t limit = LOG_TEXT_LIMIT);

// A client-supplied JSON value for a log line, never serialised whole: a
// text as log_text gives it, a number, boolean or null as written, and an
// array or object only as its kind and size ("<array of 3>").
std::string log_json(const nlohmann::json& value, std::size_t limit = LOG_TEXT_LIMIT);

}  // namespace ksv
