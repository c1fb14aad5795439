/*
 * Checks byte-level text helpers against tables of cases: strict UTF-8 decoding, dropping or
 * replacing bad bytes, a JSON depth check, escaping for logs and rich text, and JSON parsing that
 * keeps member order. In the UTF-8 tests one row feeds several functions, so the decoder, the
 * validity check and the filter have to agree on what is well-formed. Depth is judged from raw
 * text, before any parsing, and the order-keeping parser is compared with nlohmann's own. The
 * tests share no state and may run in any order.
 */
#include <gtest/gtest.h>

#include "platform/text.h"

#include <string>
#include <vector>

namespace ksv {
namespace {

// n copies of c, then tail. Built by appending: GCC 12 at -O2 warns falsely
// about the temporaries of std::string's operator+ in case tables (GCC bug
// 105329).
std::string run_of(std::size_t n, char c, std::string_view tail = {}) {
    // Parentheses are needed: braces would pick the constructor taking a list of characters, where
    // n would have to narrow to char.
    std::string s(n, c);
    s.append(tail);
    return s;
}

// The bytes stepped over on bad input are those that could still begin a character. E0 80 AF steps
// over 1, since 80 cannot follow E0; E2 82 followed by "!" steps over 2, since only the "!" breaks
// it.
TEST(Text, DecodesStrictUtf8OneCharacterAtATime) {
    constexpr char32_t BAD = Utf8Char::INVALID;
    struct Case {
        const char* name;
        std::string in;
        // BAD here marks a row as invalid; the checks below derive the expected valid() and
        // is_valid_utf8() from it.
        char32_t code_point;
        std::size_t length;  // bytes taken, or stepped over when invalid
        // True only if the input ends inside a character that was well-formed so far: E2 82 alone
        // is truncated, E2 82 followed by "!" is not.
        bool truncated;
    };
    // The NUL row gives its length explicitly, because a plain "\0" literal would become an empty
    // string.
    for (const auto& c : std::vector<Case>{
             {"ASCII", "A", 0x41, 1, false},
             {"NUL", std::string(1, '\0'), 0, 1, false},
             {"2-byte", "\xc3\xa9", 0xE9, 2, false},
             {"smallest 2-byte", "\xc2\x80", 0x80, 2, false},
             {"3-byte", "\xe2\x82\xac", 0x20AC, 3, false},
             {"smallest 3-byte", "\xe0\xa0\x80", 0x800, 3, false},
             {"last before the surrogates", "\xed\x9f\xbf", 0xD7FF, 3, false},
             {"first after the surrogates", "\xee\x80\x80", 0xE000, 3, false},
             {"4-byte", "\xf0\x9f\x98\x80", 0x1F600, 4, false},
             {"smallest 4-byte", "\xf0\x90\x80\x80", 0x10000, 4, false},
             {"U+10FFFF", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4, false},
             {"overlong 2-byte (C0)", "\xc0\xaf", BAD, 1, false},
             {"overlong 2-byte (C1)", "\xc1\x81", BAD, 1, false},
             {"overlong 3-byte", "\xe0\x80\xaf", BAD, 1, false},
             {"overlong 3-byte, highest", "\xe0\x9f\xbf", BAD, 1, false},
             {"overlong 4-byte", "\xf0\x80\x80\xaf", BAD, 1, false},
             {"overlong 4-byte, highest", "\xf0\x8f\xbf\xbf", BAD, 1, false},
             {"surrogate D800", "\xed\xa0\x80", BAD, 1, false},
             {"surrogate DFFF", "\xed\xbf\xbf", BAD, 1, false},
             {"U+110000", "\xf4\x90\x80\x80", BAD, 1, false},
             {"F5 lead", "\xf5\x80\x80\x80", BAD, 1, false},
             {"FF", "\xff", BAD, 1, false},
             {"lone continuation", "\x80", BAD, 1, false},
             {"truncated 2-byte", "\xc3", BAD, 1, true},
             {"truncated 3-byte", "\xe2\x82", BAD, 2, true},
             {"truncated 4-byte", "\xf0\x9f\x98", BAD, 3, true},
             {"3-byte cut by ASCII", "\xe2\x82!", BAD, 2, false},
             {"4-byte cut by a lead", "\xf0\x9f\xc3\xa9", BAD, 2, false},
         }) {
        const Utf8Char ch = decode_utf8_char(c.in, 0);
        EXPECT_EQ(ch.code_point, c.code_point) << c.name;
        EXPECT_EQ(ch.valid(), c.code_point != BAD) << c.name;
        EXPECT_EQ(ch.length, c.length) << c.name;
        EXPECT_EQ(ch.truncated, c.truncated) << c.name;
        // This compares a check of the whole string with the decoding of one character, which
        // works because a valid row holds exactly one character and nothing after it.
        EXPECT_EQ(is_valid_utf8(c.in), c.code_point != BAD) << c.name;
    }
    // Decoding starts where it is asked to.
    EXPECT_EQ(decode_utf8_char("a\xc3\xa9", 1).code_point, 0xE9u);
}

// The row with E2 82 before "A" is written as two literals because a hex escape takes as many hex
// digits as follow, and "A" is one.
TEST(Text, DropsBytesOutsideWellFormedUtf8) {
    struct Case {
        std::string in, out;
    };
    for (const auto& c : std::vector<Case>{
             {"plain", "plain"},
             {"caf\xc3\xa9", "caf\xc3\xa9"},
             {"a\xffz", "az"},
             {"\xe2\x82"
              "A",
              "A"},                       // truncated sequence
             {"\xc0\xaf", ""},            // overlong
             {"\xed\xa0\x80x", "x"},      // surrogate
             {"\xf4\x90\x80\x80y", "y"},  // above U+10FFFF
             {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
             {"end\xe2", "end"},
         }) {
        EXPECT_EQ(drop_invalid_utf8(c.in), c.out) << c.in;
        // The result is checked again, since removing bytes brings their neighbours together and
        // the joined text has to be well-formed too.
        EXPECT_TRUE(is_valid_utf8(drop_invalid_utf8(c.in)));
        // Text passes through unchanged exactly when it was valid to begin with.
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    }
}

// One replacement stands for the bytes the decoder steps over at once: E2 82 gives a single mark,
// while F0 80 80 AF gives four, as no two of its bytes can begin a character together.
TEST(Text, ReplacesEachInvalidSequenceOnce) {
    const std::string R = "\xef\xbf\xbd";
    struct Case {
        std::string in;
        // False means more input may follow, so an unfinished character at the end is left unread.
        // "x" and F0 9F 98 then give "x" with 1 byte used, and the caller has to pass the other
        // three again; with true they become one mark and all 4 bytes are used.
        bool final;
        std::string out;
        std::size_t used;
    };
    for (const auto& c : std::vector<Case>{
             {"caf\xc3\xa9", true, "caf\xc3\xa9", 5},
             {"a\xe2\x82!", true, "a" + R + "!", 4},        // one start, one U+FFFD
             {"\xf0\x80\x80\xaf", true, R + R + R + R, 4},  // overlong: every byte
             {"\xf4\x90\x80\x80", true, R + R + R + R, 4},  // above U+10FFFF
             {"\xed\xbf\xbf", true, R + R + R, 3},          // surrogate
             {"x\xf0\x9f\x98", false, "x", 1},              // the rest comes later
             {"x\xf0\x9f\x98", true, "x" + R, 4},
         }) {
        // No row expects 0, so a call that failed to set the count would show.
        std::size_t used = 0;
        EXPECT_EQ(utf8_decode_replace(c.in, c.final, &used), c.out) << c.in;
        EXPECT_EQ(used, c.used) << c.in;
    }
}

// The outermost bracket is level 1, so the envelope, an array inside an object, fits a bound of 2
// and exceeds 1. Scanning ends at the first syntax error or once the bound is passed: "x" before
// 100 brackets gives false, "x" after them gives true. A false result therefore does not mean that
// the text is JSON.
TEST(Text, JsonNestingCountsArraysAndObjectsOutsideStrings) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t max_depth;
        bool exceeds;
    };
    const std::string envelope =
        R"({"request_no": 1, "args": ["a", null, true], "operation": "x"})";
    const std::string open_100(100, '[');
    // Deep enough that a check recursing once per bracket could exhaust the stack.
    const std::string open_400k(400000, '[');
    const std::string close_400k(400000, ']');
    // In the escaped backslash rows the quote after the two backslashes closes the string, so the
    // arrays count: one object and three arrays make 4 levels, over a bound of 3 and within 4.
    for (const auto& c : std::vector<Case>{
             {"within", envelope, 2, false},
             {"one level too deep", envelope, 1, true},
             {"brackets in a string", R"({"a": "[[[[[[[[[[[[[[[[[[[["})", 1, false},
             {"escaped quote in a string", R"({"a": "\"[[[[["})", 1, false},
             {"escaped backslash before the quote", R"({"a": "\\", "b": [[[]]]})", 3, true},
             {"escaped backslash, within", R"({"a": "\\", "b": [[[]]]})", 4, false},
             {"objects count as arrays do", R"({"a": {"b": {"c": 1}}})", 2, true},
             {"exactly at the bound", "[[[]]]", 3, false},
             {"deeper than any stack", open_400k + close_400k, 16, true},
             {"an object without a key is no JSON", "{{{{", 1, false},
             {"deep and never closed", open_400k, 64, true},
             {"deep after an error is not read", "x" + open_100, 16, false},
             {"deep before an error", open_100 + "x", 16, true},
             {"closing brackets first", "]]]]]][[", 2, false},
             {"not UTF-8", "[\"\xff\", [[[]]]]", 2, false},
             {"a scalar", "17", 0, false},
             {"empty", "", 0, false},
         }) {
        EXPECT_EQ(json_nesting_exceeds(c.text, c.max_depth), c.exceeds) << c.name;
    }
}

TEST(Text, LogTextCutsEscapesAndNotesTheLength) {
    struct Case {
        std::string in;
        // Counted in bytes of the input. The rows of 120 and 121 letters pin LOG_TEXT_LIMIT at
        // 120: the first passes whole, the second is cut and gets the note.
        std::size_t limit;
        std::string out;
    };
    // With 119 letters before it, the two-byte "ü" would end at byte 121, so it is left out whole,
    // and the note still gives the full 121 bytes.
    for (const auto& c : std::vector<Case>{
             {"", LOG_TEXT_LIMIT, ""},
             {"plain", LOG_TEXT_LIMIT, "plain"},
             {"line\nforged 2026 INFO x", LOG_TEXT_LIMIT, "line\\nforged 2026 INFO x"},
             {"tab\tcr\rbs\\", LOG_TEXT_LIMIT, "tab\\tcr\\rbs\\\\"},
             {std::string("nul\0x", 5), LOG_TEXT_LIMIT, "nul\\x00x"},
             {"\x1b[31mred\x7f", LOG_TEXT_LIMIT, "\\x1b[31mred\\x7f"},
             {"Grüße \xf0\x9f\x98\x80", LOG_TEXT_LIMIT, "Grüße \xf0\x9f\x98\x80"},
             // Bytes that are no UTF-8 character are shown one by one.
             {"bad \xff\xfe utf8", LOG_TEXT_LIMIT, "bad \\xff\\xfe utf8"},
             {"\xc0\xaf", LOG_TEXT_LIMIT, "\\xc0\\xaf"},           // overlong "/"
             {"\xed\xa0\x80", LOG_TEXT_LIMIT, "\\xed\\xa0\\x80"},  // surrogate
             {"end \xe2\x82", LOG_TEXT_LIMIT, "end \\xe2\\x82"},   // truncated
             {run_of(120, 'b'), LOG_TEXT_LIMIT, run_of(120, 'b')},
             {run_of(121, 'b'), LOG_TEXT_LIMIT, run_of(120, 'b', "...(121 bytes)")},
             {run_of(1000000, 'a'), LOG_TEXT_LIMIT, run_of(120, 'a', "...(1000000 bytes)")},
             // A character is never cut in half; an invalid byte fits alone.
             {run_of(119, 'c', "ü"), LOG_TEXT_LIMIT, run_of(119, 'c', "...(121 bytes)")},
             {run_of(118, 'c', "\xf0\x9f\x98\x80"), LOG_TEXT_LIMIT,
              run_of(118, 'c', "...(122 bytes)")},
             {run_of(119, 'c', "\xff\xff"), LOG_TEXT_LIMIT,
              run_of(119, 'c', "\\xff...(121 bytes)")},
             // The bound counts the text's bytes, not the escapes'.
             {"\n\n\n\n", 3, "\\n\\n\\n...(4 bytes)"},
             {"abcdef", 3, "abc...(6 bytes)"},
             {"abc", 0, "...(3 bytes)"},
         }) {
        // Only the start of the input goes into a failure message, as one row is a million bytes
        // long.
        EXPECT_EQ(log_text(c.in, c.limit), c.out) << c.in.substr(0, 40);
    }
}

TEST(Text, ListsEscapesAndRichText) {
    EXPECT_EQ(quoted_list({}), "[]");
    EXPECT_EQ(quoted_list({"10.0.0.2", "10.0.0.3"}), "['10.0.0.2', '10.0.0.3']");
    EXPECT_EQ(escape_control_chars("a\nb\r\tc\\d\x01\x7f"), "a\\nb\\r\\tc\\\\d\\x01\\x7f");
    EXPECT_EQ(escape_control_chars("caf\xc3\xa9"), "caf\xc3\xa9");
    // The ampersand must not be escaped after the angle brackets, or "&lt;" would turn into
    // "&amp;lt;". Quotes stay as they are.
    EXPECT_EQ(escape_rich_text("R&D <EU> \"q\" 'a'"), "R&amp;D &lt;EU&gt; \"q\" 'a'");
}

TEST(Text, OrderedJsonIsParsedAsOrderedJsonParsesIt) {
    const std::vector<std::string> texts = {
        R"({"profile": {"b": "1", "a": "2", "c": {"z": [1, 2, {"y": null}], "x": true}}})",
        // A repeated member keeps its first place and takes its last value.
        R"({"a": 1, "b": 2, "a": {"k": 3}, "c": [], "b": "two"})",
        R"([{"q": 1.5, "p": -3}, "s", 18446744073709551615, false, {}])",
        R"("just a string")",
        R"({"\u00e9t\u00e9": "\ud83d\ude00", "": ""})",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const auto mine = parse_ordered_json(text);
        const auto theirs = nlohmann::ordered_json::parse(text);
        EXPECT_EQ(mine, theirs);
        // The dump catches what == lets pass, such as an integer 1 against a floating 1.0.
        EXPECT_EQ(mine.dump(), theirs.dump());
    }
    // Covers text cut short, a missing value, an unfinished word, text after the end and no text;
    // each has to throw the library's own exception type.
    for (const std::string bad : {"{", "{\"a\": }", "[1, 2", "nul", "{\"a\": 1} x", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse_ordered_json(bad), nlohmann::json::parse_error);
    }
    // Many members: the order is the text's.
    std::string many = "{";
    // Keys run down from 20000 to 1 while values run up from 0 to 19999, so a parser that sorted
    // its keys would not put "20000" first.
    for (int i = 0; i < 20000; ++i)
        many += (i ? ",\"" : "\"") + std::to_string(20000 - i) + "\": " + std::to_string(i);
    many += "}";
    const auto parsed = parse_ordered_json(many);
    // Stops here on a wrong size, because begin().key() and back() below need a member to look at.
    ASSERT_EQ(parsed.size(), 20000u);
    EXPECT_EQ(parsed.begin().key(), "20000");
    EXPECT_EQ(parsed.back(), 19999);
    EXPECT_EQ(parsed["1"], 19999);
}

}  // namespace
}  // namespace ksv
