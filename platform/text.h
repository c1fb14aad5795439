// Small text and file helpers shared by both processes.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ksv {

// UTF-8 is read strictly everywhere: overlong forms, surrogates (U+D800 to
// U+DFFF) and values above U+10FFFF are invalid.

// One character of UTF-8 text. For bytes that start no well-formed
// character, code_point is INVALID and length the bytes to step over: the
// longest start of a well-formed sequence there, at least one byte (what a
// replacing decoder turns into one U+FFFD). truncated: that start runs into
// the end of the text, so more bytes could still complete it.
struct Utf8Char {
    static constexpr char32_t INVALID = 0xFFFFFFFF;
    char32_t code_point = INVALID;
    std::size_t length = 1;
    bool truncated = false;
    bool valid() const { return code_point != INVALID; }
};
// The character that starts at text[at] (at < text.size()).
Utf8Char decode_utf8_char(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view s);

// The text with every byte that is not part of a well-formed UTF-8 sequence
// dropped (what a lenient UTF-8 decoder keeps).
std::string drop_invalid_utf8(std::string_view s);

// Reads bytes as UTF-8, each invalid sequence (its longest valid-looking
// prefix) replaced by U+FFFD. Without final, an incomplete sequence at the
// very end is left out, for the next read to complete. consumed, when
// given, receives the number of bytes used.
std::string utf8_decode_replace(std::string_view bytes, bool final = true,
                                std::size_t* consumed = nullptr);
// Number of code points of valid UTF-8 text.
std::size_t utf8_length(std::string_view text);

// True when the JSON text nests arrays and objects deeper than max_depth
// before it ends or stops being JSON. Read by nlohmann's parser without
// recursion and without building the value, so that a text can be checked
// before anything walks it; a text that is not JSON is left for its parser
// to report.
bool json_nesting_exceeds(std::string_view text, std::size_t max_depth);

// The JSON text as a value that keeps each object's member order, as
// nlohmann::ordered_json::parse gives it (a repeated member keeps its first
// place and its last value), in time linear in the number of members:
// ordered_json's own parser looks every new member up in a list. Throws
// nlohmann::json::parse_error for text that is not JSON.
nlohmann::ordered_json parse_ordered_json(std::string_view text);

// A list of texts as the log lines show one: "['a', 'b']", "[]" when empty.
std::string quoted_list(const std::vector<std::string>& items);

// Longest piece of a text from outside (a client's request, a file, a
// server's answer) that a log line quotes.
inline constexpr std::size_t LOG_TEXT_LIMIT = 120;

// A text from outside for a log line, so that it can neither flood nor
// forge the log: its first `limit` bytes (cut back to a whole UTF-8
// character), with line breaks, tabs, backslashes, other control characters
// and bytes that are not UTF-8 escaped (\n, \t, \\, \xNN). A longer text
// ends in "...(N bytes)" with its full length.
std::string log_text(std::string_view text, std::size_t limit = LOG_TEXT_LIMIT);

// Text for one log line: line breaks, tabs, backslashes and other control
// characters written as escapes (\n, \r, \t, \\, \xNN).
std::string escape_control_chars(std::string_view s);
// Appends one byte as escape_control_chars writes it.
void append_escaped(std::string& out, unsigned char c);
// Appends one byte as \xNN.
void append_hex_escape(std::string& out, unsigned char c);

// Text for rich-text (HTML) display: &, < and > become entities.
std::string escape_rich_text(std::string_view s);

// Writes all of data to fd, retrying after interruptions and short writes.
// Returns false (errno set) when a write fails.
bool write_all(int fd, std::string_view data);

}  // namespace ksv
