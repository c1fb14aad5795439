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
#include "service/check_profile.h"
#include "support/test_support.h"

namespace ksv {
namespace {

using namespace std::string_literals;

std::string block(const std::string& tag, int lines = 3) {
    std::string s = "<" + tag + ">\n-----BEGIN DATA-----\n";
    for (int i = 0; i < lines; ++i)
        s += "MIIBszCCAVmgAwIBAgIUQ2xpZW50IGNlcnRpZmljYXRlIGRhdGEgbGluZQ==\n";
    return s + "-----END DATA-----\n</" + tag + ">\n";
}

// A profile made of allow-list directives with their usual arguments, the
// four inline blocks, comments and blank lines.
std::string typical_profile(const std::string& extra_line = "") {
    return "# Kestrova test profile\n"
           "# inline material at the end\n"
           "client\n"
           "dev tun\n"
           "proto udp\n"
           "remote vpn.example.com 1194\n"
           "resolv-retry infinite\n"
           "nobind\n"
           "persist-key\n"
           "persist-tun\n"
           "remote-cert-tls server\n"
           "cipher AES-256-GCM\n"
           "auth SHA256\n"
           "verb 3\n" +
           extra_line +
           "auth-user-pass\n"
           "key-direction 1\n"
           "\n" +
           block("ca") + block("cert") + block("key") + block("tls-auth");
}

ProfileScreening screen(const std::string& text) {
    return get_unsupported_params_in_text(text);
}

std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

struct Case {
    const char* name;
    std::string profile;
    bool flagged;
    std::optional<std::string> remainder = std::nullopt;
};

void check_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [flagged, remainder] = screen(c.profile);
        EXPECT_EQ(flagged, c.flagged) << "remainder: [" << remainder << "]";
        if (c.remainder) {
            EXPECT_EQ(remainder, *c.remainder);
        }
    }
}

TEST(VpnProfileChecker, EachAllowListEntryPassesTheScreenOnItsOwn) {
    // An entry ending in a blank takes an argument.
    for (const std::string_view e : VPN_PROFILE_FIELDS) {
        const std::string entry(e);
        const std::string line = entry.back() == ' ' ? entry + "x" : entry;
        const auto [flagged, remainder] = screen(line + "\n");
        EXPECT_FALSE(flagged) << line << " remainder: [" << remainder << "]";
    }
}

TEST(VpnProfileChecker, StaticChallengeIsAcceptedAndItsNeighboursKeepTheirVerdicts) {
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
    check_cases({
        {"typical", typical_profile(), false, ""},
        {"every allow-list entry",
         "client\ndev tun\nproto udp\nkey-direction 1\nremote h 1194\nresolv-retry infinite\n"
         "nobind\npersist-key\npersist-tun\nremote-cert-tls server\nauth SHA1\ncipher AES-128-CBC\n"
         "ignore-unknown-option block-outside-dns\nblock-outside-dns\nverb 4\ncomp-lzo\n"
         "auth-nocache\ntun-mtu 1500\nmssfix 1400\nroute-method exe\nroute-delay 2\nmute 20\n"
         "reneg-sec 0\ndev-type tun\nauth-user-pass\nexplicit-exit-notify 2\nremote-random\n"
         "http-proxy-retry\nhttp-proxy proxy.example.com 8080\nmute-replay-warnings\n"
         "route 10.0.0.0 255.0.0.0\nallow-pull-fqdn\ntcp-nodelay\ntcp-queue-limit 64\n"
         "fragment 1300\nlink-mtu 1500\nmtu-test\n",
         false, ""},
        {"indented directives and tab separators", " \tremote\tvpn.example.com\t1194\n  nobind\n",
         false, ""},
        {"trailing comment on a directive", "remote h 1194 # primary\nverb 3 ; quiet\n", false, ""},
        {"quoted arguments", "remote \"vpn.example.com\" '1194'\n", false, ""},
        {"directive on a last line without line break", "client\nverb 3", false, ""},
        {"indented comments and blank lines", "\n  # one\n\t# two\n\n\n# three\nclient\n", false,
         ""},
        {"indented opening tag and trailing comment", "  <ca> # the CA\nAAAA\n</ca>\n", false},
        {"several blocks of one tag", block("ca") + "nobind\n" + block("ca") + block("ca"), false,
         ""},
        {"block of 499 lines", "<ca>\n" + repeat("AAAA\n", 499) + "</ca>\n", false},
        {"closing tag with trailing blanks", "<key>\nAAAA\n</key>  \t\n", false},
        {"block content that looks like directives", "<ca>\nup /tmp/x.sh\n<key>\n</key>\n</ca>\n",
         false},
        {"non-ASCII inside a comment", "# Zürich Büro — ünïcödé\nclient\n", false, ""},
        {"bare auth-user-pass with a comment", "auth-user-pass # asks\n", false, ""},
        {"http-proxy with automatic authentication",
         "http-proxy p 8080 auto\nhttp-proxy p 8080 auto-nct ntlm\n", false, ""},
        {"comment of 254 bytes", "#" + std::string(253, 'a') + "\nclient\n", false, ""},
        {"block line of 254 bytes before a closing tag",
         "<ca>\n" + std::string(254, 'A') + "</ca>\n</ca>\n", false},
    });
}

TEST(VpnProfileChecker, DangerousDirectivesAreFlaggedAndShownInRemainder) {
    for (const std::string line :
         {"route-up /tmp/x.sh", "up /tmp/x.sh", "script-security 2", "client-connect /tmp/x.sh",
          "auth-user-pass-verify /tmp/x.sh via-file", "down /tmp/x.sh", "plugin /tmp/x.so",
          "management 127.0.0.1 7505", "setenv FOO bar", "config /tmp/other.ovpn",
          "ca /etc/ssl/ca.pem", "redirect-gateway def1", "log /etc/passwd", "tls-verify /x"}) {
        SCOPED_TRACE(line);
        const auto [flagged, remainder] = screen(typical_profile(line + "\n"));
        EXPECT_TRUE(flagged);
        EXPECT_EQ(remainder, line + "\n");
    }
}

TEST(VpnProfileChecker, RemainderFollowsTheTidyingRules) {
    check_cases({
        // Blocks leave their line break; leading white space goes up to its last line break.
        {"line between two blocks", block("ca") + "up /x\n" + block("ca"), true, "up /x\n\n"},
        // Leading comments go; comments after an offending line stay.
        {"comment after an offending line", "# a\nup /x\n# b\nclient\n", true, "up /x\n# b\n"},
        {"runs of line breaks", "up /x\n\n\n\nroute-up /y\n\n\n", true, "up /x\nroute-up /y\n"},
        // Runs shrink as text.replace(first run, "\n") repeated: 3 then 4 -> 1 and 2.
        {"runs of different lengths", "a\n\n\nb\n\n\n\nc", true, "a\nb\n\nc"},
        {"only blanks left", "client\n   \n\t\n", false, ""},
        {"refused block shows tags, not data", "<tls-crypt>\nSECRET1\nSECRET2\n</tls-crypt>\n",
         true, "<tls-crypt>\n[2 lines of inline data not shown]\n</tls-crypt>\n"},
        {"unterminated block hides the rest", "client\n<key>\nSECRET\nup /x\n", true,
         "<key>\n[2 lines of inline data not shown]\n"},
    });
}

TEST(VpnProfileChecker, CommentsAndBlankLinesFollowTheRules) {
    check_cases({
        {"comment on the last line without line break", "client\n# last", true, "# last"},
        {"line holding only #", "client\n#\nnobind\n", true, "#\n"},
        {"line starting with ;", "; comment\nclient\n", true, "; comment\n"},
        {"CR LF line ends", "# c\r\nclient\r\ndev tun\r\n<ca>\r\nAAAA\r\n</ca>\r\n", false, ""},
        {"comment ended by a last CR", "client\r\n# c\r", false, ""},
        {"blank line with CR and form feed", "client\n \r\f\v\nnobind\n", false},
        {"comment after vertical tab", "\v# c\nclient\n", false, ""},
    });
}

TEST(VpnProfileChecker, BlocksFollowTheRules) {
    check_cases({
        {"ca file instead of a block", "ca /etc/ca.pem\n", true, "ca /etc/ca.pem\n"},
        {"tls-crypt block", block("tls-crypt"), true},
        {"connection block (its lines are directives)",
         "<connection>\nremote h\nup /x\n</connection>\n", true},
        {"indented closing tag", "<ca>\nAAAA\n  </ca>\n", true},
        {"closing tag with text after it", "<ca>\nAAAA\n</ca> up /x\n", true},
        {"block of 500 lines", "<ca>\n" + repeat("AAAA\n", 500) + "</ca>\n", true},
        {"opening tag with text after it", "<ca>#c\nAAAA\n</ca>\n", true},
        {"no closing tag", "<ca>\nAAAA\n", true},
        {"empty tag on one line", "<ca></ca>\n", true},
        {"closing tag alone", "</ca>\n", true},
    });
}

// Profiles that the naive screening (tags found anywhere, the last closing tag
// within 500 lines, CR taken for a line break, long lines ignored) would
// accept, although OpenVPN reads "up" (or a file argument) as a directive.
TEST(VpnProfileChecker, SmuggledDirectivesAreFlagged) {
    const std::string pad253(253, 'a');
    check_cases({
        {"directive between two blocks of one tag", "<ca>\nAAAA\n</ca>\nup /x\n<ca>\nAAAA\n</ca>\n",
         true, "up /x\n\n"},
        {"directive between blocks of different tags", block("ca") + "up /x\n" + block("cert"),
         true},
        {"opening tag inside a comment", "# <ca>\nup /x\n</ca>\n", true},
        {"opening tag mid-line", "verb 3 <ca>\nup /x\n</ca>\n", true},
        {"closing tag inside a comment line of a block", "<ca>\nAAAA\n# </ca>\nup /x\n", true},
        {"directive after an unterminated block", "<cert>\nAAAA\n</cert\nup /x\n", true},
        {"double-dash directive", "--up /x\n", true},
        {"quoted directive", "\"up\" /x\n", true},
        {"single-quoted directive", "'up' /x\n", true},
        {"escaped directive", "\\up /x\n", true},
        {"indented directive", "\t  up /x\n", true},
        {"upper-case allowed name", "Client\nREMOTE h\n", true},
        {"upper-case tag", "<CA>\nAAAA\n</CA>\n", true},
        {"closing tag in another case", "<ca>\nAAAA\n</CA>\nup /x\n", true},
        {"quoted opening tag", "\"<ca>\"\nAAAA\n</ca>\n", true},
        {"double-dash opening tag", "--<ca>\nAAAA\n</ca>\n", true},
        {"block of a dangerous directive", "<up>\n/tmp/x.sh\n</up>\n", true},
        {"lone CR line ends", "client\rup /x\r", true},
        {"lone CR ends an otherwise allowed profile", "client\rdev tun\rnobind\r", true},
        {"CR hides a proxy credential file", "http-proxy p 8080\rnobind\n", true},
        {"CR hides a password file", "auth-user-pass\rnobind\n", true},
        {"CR before a closing tag", "<ca>\nAAAA\r</ca>\rup /x\n</ca>\n", true},
        {"NUL hides the length check", "#\0"s + std::string(253, 'a') + "up /x\n", true},
        {"NUL in a comment", "# a\0b\nclient\n"s, true},
        {"NUL in a block", "<ca>\nA\0A\n</ca>\n"s, true},
        {"comment of 255 bytes", "#" + pad253 + "a\nclient\n", true},
        {"closing tag at byte 255 of a block line",
         "<ca>\n" + std::string(255, 'A') + "</ca>\nup /x\n</ca>\n", true},
        {"closing tag at byte 510 of a block line",
         "<ca>\n" + std::string(510, 'A') + "</ca>\nup /x\n</ca>\n", true},
        {"backslash misuse", "verb 3\\x\n", true},
        {"unclosed quote", "remote \"h 1194\n", true},
        {"password file", "auth-user-pass /etc/ksv/creds\n", true},
        {"quoted empty password file", "auth-user-pass ''\n", true},
        {"proxy credential file", "http-proxy p 8080 /etc/ksv/proxy-creds basic\n", true},
        {"proxy credentials from stdin", "http-proxy p 8080 stdin\n", true},
        {"line made of non-ASCII characters", "client\nÄÖÜ\n", true},
        {"non-breaking space before a directive", "\u00a0verb 3\n", true},
        {"byte order mark",
         "\xEF\xBB\xBF"
         "client\n",
         true},
        {"form feed before a directive", "\fclient\n", true},
        {"name run into its argument", "remote-cert-tlsserver\nroute-up /x\n", true},
    });
}

TEST(VpnProfileChecker, HugeAndOddInputsFinish) {
    const std::size_t mib5 = 5u << 20;
    struct Big {
        const char* name;
        std::string profile;
        bool flagged;
    };
    const std::vector<Big> bigs = {
        {"5 MiB single line", std::string(mib5, 'x'), true},
        {"5 MiB single comment", "#" + std::string(mib5, 'x') + "\n", true},
        {"100000 tiny lines", repeat("nobind\n", 100000), false},
        {"100000 comments", repeat("#c\n", 100000), false},
        {"5 MiB of opening tags", repeat("<ca>\n", mib5 / 5), true},
        {"5 MiB of unterminated different tags", repeat("<ca>\n<cert>\n<key>\n", mib5 / 18), true},
        {"5 MiB block", "<ca>\n" + std::string(mib5, 'A') + "\n</ca>\n", false},
        {"many small blocks", repeat("<ca>\nAA\n</ca>\n", 200000), false},
        {"line breaks of growing runs",
         [] {
             std::string s = "x";
             for (std::size_t n = 3; s.size() < (5u << 20); ++n)
                 s += std::string(n, '\n') + "x";
             return s;
         }(),
         true},
        {"CR only", std::string(mib5, '\r'), true},
    };
    for (const auto& b : bigs) {
        SCOPED_TRACE(b.name);
        EXPECT_EQ(screen(b.profile).first, b.flagged);
    }
}

TEST(VpnProfileChecker, NotUtf8RaisesAnError) {
    EXPECT_THROW(screen("client\n\xff\xfe\n"), ProfileEncodingError);
    EXPECT_THROW(screen("# \xed\xa0\x80\n"), ProfileEncodingError);  // a surrogate
    EXPECT_THROW(screen("\xc0\xaf"), ProfileEncodingError);          // overlong
    EXPECT_NO_THROW(screen("# \xf0\x9f\x94\x92 \xe2\x82\xac\nclient\n"));
}

TEST(VpnProfileChecker, FileCases) {
    test::TempDir dir;
    const auto missing = dir.file("missing.ovpn");
    EXPECT_EQ(get_unsupported_params(missing),
              ProfileScreening(false, "The ovpn file doesn't exist:" + missing));

    const auto empty = dir.file("empty.ovpn");
    test::write_file(empty, "");
    EXPECT_EQ(get_unsupported_params(empty),
              ProfileScreening(true, "The ovpn file could not be opened:" + empty));

    const auto good = dir.file("good.ovpn");
    test::write_file(good, typical_profile());
    EXPECT_EQ(get_unsupported_params(good), ProfileScreening(false, ""));

    const auto bad = dir.file("bad.ovpn");
    test::write_file(bad, typical_profile("up /tmp/x.sh\n"));
    EXPECT_EQ(get_unsupported_params(bad), ProfileScreening(true, "up /tmp/x.sh\n"));

    const auto latin1 = dir.file("latin1.ovpn");
    test::write_file(latin1, "# Z\xfcrich\nclient\n");
    EXPECT_THROW(get_unsupported_params(latin1), ProfileEncodingError);

    EXPECT_THROW(get_unsupported_params(dir.path()), ProfileReadError);
}

const std::string cert_text =
    "<cert>\nCertificate:\n    Data:\n        X509v3 extensions:\n"
    "            X509v3 Key Usage: \n                Digital Signature\n"
    "            X509v3 Extended Key Usage: \n                TLS Web Client Authentication\n"
    "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n</cert>\n";

TEST(VpnProfileChecker, RemoteCertTlsDecision) {
    struct C {
        const char* name;
        std::string profile;
        std::optional<std::string> expected;
    };
    const std::vector<C> cases = {
        {"usages shown, no choice in profile", "client\n" + cert_text, " --remote-cert-tls server"},
        {"profile's own remote-cert-tls line", "client\nremote-cert-tls server\n" + cert_text,
         std::nullopt},
        {"remote-cert-tls inside a comment", "# remote-cert-tls\n" + cert_text, std::nullopt},
        {"only one of the usages", "client\n# Digital Signature\n", std::nullopt},
        {"no certificate text", typical_profile(), std::nullopt},
        {"not UTF-8", "\xff" + cert_text, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(remote_cert_tls_in_text(c.profile), c.expected);
    }
    test::TempDir dir;
    const auto f = dir.file("p.ovpn");
    test::write_file(f, "client\n" + cert_text);
    EXPECT_EQ(remote_cert_tls(f), std::optional<std::string>(" --remote-cert-tls server"));
    EXPECT_EQ(remote_cert_tls(dir.file("missing.ovpn")), std::nullopt);
    EXPECT_EQ(remote_cert_tls(dir.path()), std::nullopt);
}

TEST(CheckProfileCommand, ExitCodesOfTheServiceProgram) {
    const std::string service = test::binary_dir() + "/service/kestrova-vpn-service";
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

    std::tie(rc, out) = test::run_program({service, "--check-profile", latin1});
    EXPECT_EQ(rc, 1);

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
    EXPECT_EQ(run_check_profile(empty), 1);
    EXPECT_EQ(run_check_profile(dir.file("missing.ovpn")), 2);
}

}  // namespace
}  // namespace ksv
