// The profile safety checker: allow-list screening, remainder text,
// certificate-usage decision, the operator's --check-profile command, and
// profiles crafted to make OpenVPN read a line that the screening would miss.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "exec/vpn_profile_checker.h"
#include "profile_cases.h"
#include "service/check_profile.h"
#include "support/test_support.h"

namespace ksv {
namespace {

using namespace std::string_literals;

using namespace profile_cases;

// Returns the verdict and the remainder as a pair. True means refused, and the remainder then
// holds the text that was not allowed. It works on the text alone, so these tests need no file on
// disk.
ProfileScreening screen(const std::string& text) {
    return get_unsupported_params_in_text(text);
}

// Runs a table of profiles through the screening. The checks are non-fatal, so one failing case
// does not hide those after it, and the trace names the case that failed.
void check_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [flagged, remainder] = screen(c.profile);
        EXPECT_EQ(flagged, c.flagged) << "remainder: [" << remainder << "]";
        // The remainder is optional in a case: a row that leaves it out checks the verdict alone,
        // while a row with "" demands an empty remainder.
        if (c.remainder) {
            EXPECT_EQ(remainder, *c.remainder);
        }
    }
}

TEST(VpnProfileChecker, EachAllowListEntryPassesTheScreenOnItsOwn) {
    // An entry ending in a blank takes an argument.
    for (const std::string& line : allow_list_lines()) {
        const auto [flagged, remainder] = screen(line + "\n");
        EXPECT_FALSE(flagged) << line << " remainder: [" << remainder << "]";
    }
    // One without a blank passes on its own name too.
    for (const std::string_view e : VPN_PROFILE_FIELDS) {
        // Entries ending in a blank are skipped here because their bare name lacks its argument.
        // back() needs a non-empty view, so the allow-list must hold no empty entry.
        if (e.back() != ' ') {
            const auto [flagged, remainder] = screen(std::string(e) + "\n");
            EXPECT_FALSE(flagged) << e << " remainder: [" << remainder << "]";
        }
    }
}

TEST(VpnProfileChecker, StaticChallengeIsAcceptedAndItsNeighboursKeepTheirVerdicts) {
    // Where a line is refused, the remainder must hold that line alone: "static-challenge"
    // followed by "up /tmp/x.sh" leaves just "up /tmp/x.sh". A remainder that also kept the
    // accepted line would fail the case.
    check_cases({
        {"OpenVPN 2.6's form", "auth-user-pass\nstatic-challenge \"Enter your code\" 1\n", false,
         ""},
        {"with the format", "static-challenge 'Token code' 0 concat\n", false, ""},
        {"quoted with escapes", "static-challenge \"Say \\\"hi\\\"\" 1 scrv1\n", false, ""},
        {"a longer name is another directive", "static-challenge-file /etc/shadow\n", true,
         "static-challenge-file /etc/shadow\n"},
        {"a script beside it still flags", "static-challenge \"Code\" 1\nup /tmp/x.sh\n", true,
         "up /tmp/x.sh\n"},
        {"auth-user-pass with a file still flags",
         "static-challenge \"Code\" 1\nauth-user-pass /etc/creds\n", true,
         "auth-user-pass /etc/creds\n"},
    });
}

TEST(VpnProfileChecker, TypicalProfileIsAcceptedWithEmptyRemainder) {
    check_cases(accepted_cases());
}

TEST(VpnProfileChecker, DangerousDirectivesAreFlaggedAndShownInRemainder) {
    for (const std::string& line : dangerous_lines()) {
        SCOPED_TRACE(line);
        // The line is set into an otherwise acceptable profile, so an exact match of the remainder
        // shows both that the line is caught and that nothing around it is blamed.
        const auto [flagged, remainder] = screen(typical_profile(line + "\n"));
        EXPECT_TRUE(flagged);
        EXPECT_EQ(remainder, line + "\n");
    }
}

TEST(VpnProfileChecker, RemainderFollowsTheTidyingRules) {
    check_cases(remainder_cases());
}

TEST(VpnProfileChecker, CommentsAndBlankLinesFollowTheRules) {
    check_cases(comment_cases());
}

TEST(VpnProfileChecker, BlocksFollowTheRules) {
    check_cases(block_cases());
}

// Profiles that the naive screening (tags found anywhere, the last closing tag
// within 500 lines, CR taken for a line break, long lines ignored) would
// accept, although OpenVPN reads "up" (or a file argument) as a directive.
TEST(VpnProfileChecker, SmuggledDirectivesAreFlagged) {
    check_cases(smuggled_cases());
}

TEST(VpnProfileChecker, VerbAboveSixIsRefusedWithItsReason) {
    // The reason goes after the refused line's text and before its line break. Thus "  verb
    // 11\r\n" keeps its indentation, loses the CR and ends in the reason and "\n", while a last
    // line without a break gets none.
    const std::string why = " <- " + std::string(VERB_REFUSAL_REASON);
    // The level counts as a number, so "006" passes like "6", but a long run of digits such as
    // "0000007" is refused. A bare "verb" passes, whereas a sign, trailing letters or a second
    // level is refused.
    check_cases({
        {"verb 0", typical_profile("verb 0\n"), false},
        {"verb 6", typical_profile("verb 6\n"), false},
        {"verb 006", typical_profile("verb 006\n"), false},
        {"verb alone", "verb\nclient\n", false},
        {"verb 7", "client\nverb 7\n", true, "verb 7" + why + "\n"},
        {"verb 11", "client\n  verb 11\r\nnobind\n", true, "  verb 11" + why + "\n"},
        {"verb 11 on a last line", "client\nverb 11", true, "verb 11" + why},
        {"quoted level", "verb '9'\n", true, "verb '9'" + why + "\n"},
        {"tab before the level", "verb\t8 # loud\n", true},
        {"plus sign", "verb +7\n", true},
        {"minus sign", "verb -1\n", true},
        {"trailing letters", "verb 7x\n", true},
        {"level too long to read", "verb 0000007\n", true},
        {"two levels", "verb 3 11\n", true},
        {"double-dash form", "--verb 11\n", true},
    });
    // The reason is named in the remainder the user and the log are shown.
    const auto [flagged, remainder] = screen(typical_profile("verb 11\n"));
    EXPECT_TRUE(flagged);
    EXPECT_EQ(remainder, "verb 11" + why + "\n");
}

TEST(VpnProfileChecker, HugeAndOddInputsFinish) {
    for (const auto& b : huge_cases()) {
        SCOPED_TRACE(b.name);
        // Only the verdict is compared, as printing the remainder of a huge input would swamp the
        // test output.
        EXPECT_EQ(screen(b.profile).first, b.flagged);
    }
}

TEST(VpnProfileChecker, NotUtf8RaisesAnError) {
    // Bad encoding is reported by an exception and not by a verdict, so a caller of the screening
    // has to handle both. The bytes 0xff and 0xfe occur nowhere in valid UTF-8.
    EXPECT_THROW(screen("client\n\xff\xfe\n"), ProfileEncodingError);
    // The bad bytes sit in a comment, which shows that comments are not exempt from the encoding
    // check.
    EXPECT_THROW(screen("# \xed\xa0\x80\n"), ProfileEncodingError);  // a surrogate
    EXPECT_THROW(screen("\xc0\xaf"), ProfileEncodingError);          // overlong
    EXPECT_NO_THROW(screen("# \xf0\x9f\x94\x92 \xe2\x82\xac\nclient\n"));
}

TEST(VpnProfileChecker, FileCases) {
    test::TempDir dir;
    const auto missing = dir.file("missing.ovpn");
    // A missing file gives false together with a message, so false alone does not mean accepted:
    // the remainder must be empty as well.
    EXPECT_EQ(get_unsupported_params(missing),
              ProfileScreening(false, "The ovpn file doesn't exist:" + missing));

    const auto empty = dir.file("empty.ovpn");
    test::write_file(empty, "");
    // An empty file, unlike a missing one, is refused with true and a message of its own.
    EXPECT_EQ(get_unsupported_params(empty),
              ProfileScreening(true, "The ovpn file could not be opened:" + empty));

    const auto good = dir.file("good.ovpn");
    test::write_file(good, typical_profile());
    EXPECT_EQ(get_unsupported_params(good), ProfileScreening(false, ""));

    const auto bad = dir.file("bad.ovpn");
    test::write_file(bad, typical_profile("up /tmp/x.sh\n"));
    EXPECT_EQ(get_unsupported_params(bad), ProfileScreening(true, "up /tmp/x.sh\n"));

    const auto latin1 = dir.file("latin1.ovpn");
    // The escape ends at "r", which is no hex digit, so this writes the single byte 0xfc, a
    // Latin-1 letter that is not valid UTF-8 here.
    test::write_file(latin1, "# Z\xfcrich\nclient\n");
    EXPECT_THROW(get_unsupported_params(latin1), ProfileEncodingError);

    // A folder exists but cannot be read as a file, which raises an error instead of giving the
    // missing-file result.
    EXPECT_THROW(get_unsupported_params(dir.path()), ProfileReadError);
}

TEST(VpnProfileChecker, RemoteCertTlsDecision) {
    for (const auto& c : cert_usage_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(remote_cert_tls_in_text(c.profile), c.expected);
    }
    test::TempDir dir;
    const auto f = dir.file("p.ovpn");
    test::write_file(f, "client\n" + cert_text());
    // The leading blank is part of the returned value, and the comparison is exact.
    EXPECT_EQ(remote_cert_tls(f), std::optional<std::string>(" --remote-cert-tls server"));
    // A missing file and a folder both give no value here, while get_unsupported_params returns a
    // message for the first and throws for the second.
    EXPECT_EQ(remote_cert_tls(dir.file("missing.ovpn")), std::nullopt);
    EXPECT_EQ(remote_cert_tls(dir.path()), std::nullopt);
}

TEST(CheckProfileCommand, ExitCodesOfTheServiceProgram) {
    const std::string service = test::binary_dir() + "/service/kestrova-vpn-service";
    // This check is fatal: without the built program, every run below would fail for a reason that
    // has nothing to do with profiles.
    ASSERT_TRUE(std::filesystem::exists(service)) << service;
    test::TempDir dir;
    const auto good = dir.file("good.ovpn");
    const auto bad = dir.file("bad.ovpn");
    const auto latin1 = dir.file("latin1.ovpn");
    test::write_file(good, typical_profile());
    test::write_file(bad, typical_profile("up /tmp/x.sh\n"));
    test::write_file(latin1, "# Z\xfcrich\n");

    auto [rc, out] = test::run_program({service, "--check-profile", good});
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "accepted: " + good + "\n");

    std::tie(rc, out) = test::run_program({service, "--check-profile", bad});
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, "refused: " + bad + "\nnot allowed:\nup /tmp/x.sh\n");

    // An encoding error ends as a refusal, exit code 1. The output is not compared, so its wording
    // may change freely.
    std::tie(rc, out) = test::run_program({service, "--check-profile", latin1});
    EXPECT_EQ(rc, 1);

    // Code 2 means there was no profile to judge, which lets a script tell a wrong path from a
    // refused profile, code 1.
    std::tie(rc, out) = test::run_program({service, "--check-profile", dir.file("missing.ovpn")});
    EXPECT_EQ(rc, 2);
    std::tie(rc, out) = test::run_program({service, "--check-profile", dir.path()});
    EXPECT_EQ(rc, 2);
}

TEST(CheckProfileCommand, InProcessResultMatchesTheVerdict) {
    test::TempDir dir;
    const auto good = dir.file("good.ovpn");
    test::write_file(good, "client\n");
    EXPECT_EQ(run_check_profile(good), 0);
    const auto empty = dir.file("empty.ovpn");
    test::write_file(empty, "");
    // These two codes mirror the results in FileCases: the empty file is flagged and gives 1,
    // while the missing file, though not flagged, must still give 2 and not 0.
    EXPECT_EQ(run_check_profile(empty), 1);
    EXPECT_EQ(run_check_profile(dir.file("missing.ovpn")), 2);
}

}  // namespace
}  // namespace ksv
