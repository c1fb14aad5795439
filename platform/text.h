// Small text and file helpers shared by both processes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ksv {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// The text with every byte that is not part of a well-formed UTF-8 sequence
// dropped (what a lenient UTF-8 decoder keeps).
std::string drop_invalid_utf8(std::string_view s);

// A list of texts as the log lines show one: "['a', 'b']", "[]" when empty.
std::string quoted_list(const std::vector<std::string>& items);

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
