#include "exec/shell_words.h"

#include "platform/text.h"

#include <locale.h>
#include <wctype.h>
#include <clocale>
#include <cstddef>
#include <cwctype>
#include <stdexcept>

namespace ksv {

namespace {

locale_t utf8_locale() {
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

bool is_ascii_safe(long c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '@' || c == '%' || c == '+' || c == '=' || c == ':' || c == ',' || c == '.' ||
           c == '/' || c == '-';
}

bool needs_quotes(const std::string& text, bool ascii_only) {
    std::size_t i = 0;
    while (i < text.size()) {
        const Utf8Char ch = decode_utf8_char(text, i);
        if (!ch.valid()) {
            return true;
        }
        i += ch.length;
        const long cp = static_cast<long>(ch.code_point);
        if (cp < 0x80) {
            if (!is_ascii_safe(cp)) {
                return true;
            }
            continue;
        }
        // A letter or digit of any script counts as a word character.
        if (ascii_only || utf8_locale() == static_cast<locale_t>(nullptr) ||
            iswalnum_l(static_cast<wint_t>(cp), utf8_locale()) == 0) {
            return true;
        }
    }
    return false;
}

std::string quote_with(const std::string& text, bool ascii_only) {
    if (text.empty()) {
        return "''";
    }
    if (!needs_quotes(text, ascii_only)) {
        return text;
    }
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\"'\"'";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

}  // namespace

std::string shell_quote(const std::string& text) {
    return quote_with(text, false);
}

std::string shell_quote_ascii(const std::string& text) {
    return quote_with(text, true);
}

namespace {

// split_shell_words' steps: each takes the part of text that starts at i
// into word and gives the index after it; throws std::invalid_argument when
// the part does not end.

// A backslash and the character after it.
std::size_t take_escaped(const std::string& text, std::size_t i, std::string& word) {
    if (i + 1 >= text.size()) {
        throw std::invalid_argument("no character after the escape");
    }
    word.push_back(text[i + 1]);
    return i + 2;
}

// '...': everything up to the next single quote, as it is.
std::size_t take_single_quoted(const std::string& text, std::size_t i, std::string& word) {
    const auto close = text.find('\'', i + 1);
    if (close == std::string::npos) {
        throw std::invalid_argument("no closing quotation");
    }
    word += text.substr(i + 1, close - i - 1);
    return close + 1;
}

// "...": up to the next unescaped double quote; a backslash escapes only a
// double quote or a backslash.
std::size_t take_double_quoted(const std::string& text, std::size_t i, std::string& word) {
    ++i;
    while (i < text.size()) {
        const char d = text[i];
        if (d == '"') {
            return i + 1;
        }
        if (d == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
            word.push_back(text[i + 1]);
            i += 2;
            continue;
        }
        word.push_back(d);
        ++i;
    }
    throw std::invalid_argument("no closing quotation");
}

}  // namespace

std::vector<std::string> split_shell_words(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    std::size_t i = 0;
    const auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (i < text.size()) {
        const char c = text[i];
        if (is_blank(c)) {
            if (in_word) {
                words.push_back(word);
                word.clear();
                in_word = false;
            }
            ++i;
            continue;
        }
        if (c == '\\') {
            i = take_escaped(text, i, word);
        } else if (c == '\'') {
            i = take_single_quoted(text, i, word);
        } else if (c == '"') {
            i = take_double_quoted(text, i, word);
        } else {
            word.push_back(c);
            ++i;
        }
        in_word = true;
    }
    if (in_word) {
        words.push_back(word);
    }
    return words;
}

}  // namespace ksv
