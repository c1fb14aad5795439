// A request body as a local user may post it to the command service: the
// nesting pre-scan, the JSON parser and the log renderings of its values.
// The pre-scan must never let through what the parser would recurse into
// beyond the bound, and no value reaches a log line unbounded or unescaped.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "exec/log_text.h"
#include "fuzz/fuzz_support.h"
#include "platform/text.h"
#include "service/command_server.h"

namespace {

std::size_t depth_of(const nlohmann::json& value) {
    std::size_t deepest = 0;
    if (value.is_array() || value.is_object()) {
        for (const auto& item : value) {
            const std::size_t d = depth_of(item);
            deepest = d > deepest ? d : deepest;
        }
        return deepest + 1;
    }
    return 0;
}

// A rendered value fits one log line: no line break or other control
// character, and bounded (the limit, an escape's expansion, and the
// "...(N bytes)" ending).
void check_log_text(const std::string& text) {
    ksv::fuzz::check(text.size() <= 4 * ksv::LOG_TEXT_LIMIT + 32);
    for (const char c : text) {
        ksv::fuzz::check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    check_log_text(ksv::log_text(body));
    if (ksv::json_nesting_exceeds(body, ksv::MAX_REQUEST_NESTING)) {
        return 0;
    }
    nlohmann::json envelope;
    try {
        envelope = nlohmann::json::parse(body);
    } catch (const std::exception&) {
        return 0;
    }
    ksv::fuzz::check(depth_of(envelope) <= ksv::MAX_REQUEST_NESTING);
    check_log_text(ksv::log_json(envelope));
    if (envelope.is_object()) {
        for (const auto& [key, value] : envelope.items()) {
            check_log_text(ksv::log_text(key));
            check_log_text(ksv::log_json(value));
        }
    }
    return 0;
}
