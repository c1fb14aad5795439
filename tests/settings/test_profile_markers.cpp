// Marker lines of a VPN profile and the reading rules of profile files.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "log/log.h"
#include "platform/text.h"
#include "settings/profile_markers.h"
#include "support/test_support.h"

namespace ksv::test {
namespace {

// Checks the marker functions, the profile file reader and the UTF-8 helpers against small literal
// inputs, mostly row by row from a table. Absence looks different in each marker function: the
// string NotFound, position -1 or an empty JSON string.
TEST(ProfileMarkers, SignInUrlFollowsTheFirstControllerMarker) {
    struct Case {
        std::string text;
        std::string url;
    };
    // An empty result means a marker without a value. Blanks before the value are dropped, those
    // after it are kept, and the marker matches mid-line and as the start of a longer word.
    const std::vector<Case> cases = {
        {"client\nremote x\n", "NotFound"},
        {"client\n#KestrovaController\nremote x\n", ""},
        {"#KestrovaController   https://c.example/flask/x\n", "https://c.example/flask/x"},
        {"#KestrovaController\thttps://c.example/a  \n", "https://c.example/a  "},
        {"#KestrovaController https://first\n#KestrovaController https://second\n",
         "https://first"},
        {"remote x # #KestrovaControllerish https://u", "ish https://u"},
        {"#ClientLocalPort 4000\n#KestrovaController https://u", "https://u"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_saml(c.text), c.url) << c.text;
}

TEST(ProfileMarkers, AuthDirectiveIsFoundOnlyAfterALineFeed) {
    struct Case {
        std::string text;
        long long pos;
    };
    // The position is that of the line feed before the directive: client fills 0 to 5, so 6. Only
    // a prefix is compared, so auth-user-passwd matches too.
    const std::vector<Case> cases = {
        {"auth-user-pass\nclient\n", -1},
        {"client\nauth-user-pass creds.txt\n", 6},
        {"client\nauth-user-passwd\n", 6},
        {"client\n auth-user-pass\n", -1},
        {"", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_auth_enabled(c.text), c.pos) << c.text;
}

TEST(ProfileMarkers, SystemUseNoticeJoinsItsPiecesAndParsesThemAsJson) {
    struct Case {
        std::string text;
        nlohmann::json notice;
    };
    // Pieces are joined with nothing between them, after one character behind the marker is
    // dropped: a space, a colon or a two-byte accented letter. That is why the second space before
    // "only" survives.
    const std::vector<Case> cases = {
        {"client\n", ""},
        {"#KsvSysUse \"Authorised use only.\"\n", "Authorised use only."},
        {"#KsvSysUse \"Authorised use\nremote x\n#KsvSysUse  only.\"\n", "Authorised use only."},
        {"#KsvSysUse:\"colon dropped\"\n", "colon dropped"},
        {"#KsvSysUse\xC3\xA9\"accented marker\"\n", "accented marker"},
        {"#KsvSysUse \"line\\nbreak\"\n", "line\nbreak"},
        {"#KsvSysUse {\"a\": 1}\n", {{"a", 1}}},
        {"#KsvSysUse\n#ClientLocalPort 1\n", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_system_use_notification(c.text), c.notice) << c.text;
}

TEST(ProfileMarkers, InvalidNoticeIsLoggedAndTreatedAsAbsent) {
    auto out = std::make_shared<std::ostringstream>();
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*out);
    zedu()->sinks().push_back(sink);
    const auto notice = check_system_use_notification("#KsvSysUse \"unterminated\n");
    // The sink refers to the local stream, so it must leave the shared logger before the test
    // returns.
    zedu()->sinks().pop_back();
    EXPECT_EQ(notice, "");
    EXPECT_NE(out->str().find("parse error"), std::string::npos) << out->str();
    EXPECT_NE(out->str().find("Checking system use"), std::string::npos);
}

TEST(ProfileMarkers, ProfileFilesAreReadWithEveryLineEndingAsLineFeed) {
    TempDir dir;
    const std::string path = dir.file("p.ovpn");
    // A lone carriage return also ends a line, so CR CR LF after d gives two line feeds.
    write_file(path, "a\r\nb\rc\nd\r\r\ne\xFF");
    EXPECT_EQ(read_profile_text(path), "a\nb\nc\nd\n\ne\xEF\xBF\xBD");
    EXPECT_THROW(read_profile_text(dir.file("missing.ovpn")), std::runtime_error);
}

TEST(ProfileMarkers, Utf8DecodingReplacesInvalidBytesAndKeepsAnIncompleteEnd) {
    struct Case {
        std::string in;
        bool final;
        std::string out;
        std::size_t used;
    };
    // Unless final is set, an incomplete sequence at the end stays unconsumed: ab plus C3 uses 2
    // bytes. The broken-off E2 82 gets one replacement, the overlong C0 AF and the surrogate ED A0
    // 80 one per byte.
    const std::vector<Case> cases = {
        {"abc", false, "abc", 3},
        {"ab\xC3", false, "ab", 2},
        {"ab\xC3", true, "ab\xEF\xBF\xBD", 3},
        {"\xE2\x82", false, "", 0},
        {"\xE2\x82x", false, "\xEF\xBF\xBDx", 3},
        {"\xF0\x9F\x98\x80!", false, "\xF0\x9F\x98\x80!", 5},
        {"\xC0\xAF", true, "\xEF\xBF\xBD\xEF\xBF\xBD", 2},
        {"\xED\xA0\x80", true, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 3},
    };
    for (const auto& c : cases) {
        // No row expects 99, so a call that leaves the count unset fails.
        std::size_t used = 99;
        EXPECT_EQ(utf8_decode_replace(c.in, c.final, &used), c.out);
        EXPECT_EQ(used, c.used);
    }
    EXPECT_EQ(utf8_length("caf\xC3\xA9"), 4u);
}

}  // namespace
}  // namespace ksv::test
