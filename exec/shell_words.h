// Shell words: quoting one word for a shell text, and splitting a text into
// words as a POSIX shell would (without any expansion).
#pragma once

#include <string>
#include <vector>

namespace ksv {

// Shell quoting of one word (standard POSIX single-quote quoting): '' for the
// empty text, unchanged when every character is a word character (any
// script's letters and digits, underscore) or one of @%+=:,./-, otherwise
// wrapped in single quotes with each inner ' written as '"'"'.
std::string shell_quote(const std::string& text);
// The same with only ASCII letters, digits and the underscore as word characters.
std::string shell_quote_ascii(const std::string& text);
// POSIX-shell word splitting without any expansion: blanks separate words,
// single and double quotes group and are removed, a backslash outside single
// quotes takes the next character literally. Throws std::invalid_argument on
// an unterminated quote or a trailing backslash.
std::vector<std::string> split_shell_words(const std::string& text);

}  // namespace ksv
