#include <gtest/gtest.h>

#include "platform/text.h"

#include <string>
#include <vector>

namespace ksv {
namespace {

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
        EXPECT_TRUE(is_valid_utf8(drop_invalid_utf8(c.in)));
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    }
}

TEST(Text, ListsEscapesAndRichText) {
    EXPECT_EQ(quoted_list({}), "[]");
    EXPECT_EQ(quoted_list({"10.0.0.2", "10.0.0.3"}), "['10.0.0.2', '10.0.0.3']");
    EXPECT_EQ(escape_control_chars("a\nb\r\tc\\d\x01\x7f"), "a\\nb\\r\\tc\\\\d\\x01\\x7f");
    EXPECT_EQ(escape_control_chars("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(escape_rich_text("R&D <EU> \"q\" 'a'"), "R&amp;D &lt;EU&gt; \"q\" 'a'");
}

}  // namespace
}  // namespace ksv
