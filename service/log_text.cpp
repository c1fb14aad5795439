/*
 * Turns values into bounded, escaped text for log messages. log_json picks a form by JSON type and
 * hands strings and scalars to log_text, which walks the input one UTF-8 character at a time and
 * escapes as it goes.
 */
#include "service/log_text.h"

#include <fmt/format.h>

#include "platform/text.h"

namespace ksv {

std::string log_text(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const Utf8Char ch = decode_utf8_char(text, i);
        const std::size_t len = ch.valid() ? ch.length : 0;
        // The limit counts input bytes, so escapes can make the output longer. With limit 4,
        // "abcé" (5 bytes) stops before the two-byte é and gives "abc...(5 bytes)".
        if (i + (len == 0 ? 1 : len) > limit) {
            break;
        }
        if (len > 1) {
            out.append(text.substr(i, len));
            i += len;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        ++i;
        // A byte that is no part of a UTF-8 character is shown as its value.
        if (len == 0) {
            append_hex_escape(out, c);
        } else {
            append_escaped(out, c);
        }
    }
    if (i < text.size()) {
        out += fmt::format("...({} bytes)", text.size());
    }
    return out;
}

std::string log_json(const nlohmann::json& value, std::size_t limit) {
    switch (value.type()) {
        case nlohmann::json::value_t::string:
            // Taken raw, without JSON quotes; dump() would throw on a string that is not valid
            // UTF-8.
            return log_text(value.get_ref<const std::string&>(), limit);
        case nlohmann::json::value_t::array:
            return fmt::format("<array of {}>", value.size());
        case nlohmann::json::value_t::object:
            return fmt::format("<object of {}>", value.size());
        case nlohmann::json::value_t::binary:
            return "<binary>";
        default:
            // null, booleans and numbers are short by nature.
            return log_text(value.dump(), limit);
    }
}

}  // namespace ksv
