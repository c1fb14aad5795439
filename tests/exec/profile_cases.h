// The screening's case tables, shared by the checks of its verdicts and by
// their replay through the real OpenVPN (test_vpn_profile_checker_openvpn.cpp):
// each profile here that the screening accepts must be one that OpenVPN
// reads to its end without any directive outside the allow-list taking
// effect, so a case's arguments are ones OpenVPN takes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exec/vpn_profile_checker.h"

namespace ksv::profile_cases {

using namespace std::string_literals;

// Builds a complete inline block whose content is the BEGIN line, the data lines and the END line,
// so the default of 3 gives 5 lines between the tags. The result starts with the opening tag and
// ends with a line break. Blocks and directives can therefore be joined without separators, as
// long as the text before a block ends its own line.
inline std::string block(const std::string& tag, int lines = 3) {
    std::string s = "<" + tag + ">\n-----BEGIN DATA-----\n";
    for (int i = 0; i < lines; ++i)
        s += "MIIBszCCAVmgAwIBAgIUQ2xpZW50IGNlcnRpZmljYXRlIGRhdGEgbGluZQ==\n";
    return s + "-----END DATA-----\n</" + tag + ">\n";
}

// A profile made of allow-list directives with their usual arguments, the
// four inline blocks, comments and blank lines.
inline std::string typical_profile(const std::string& extra_line = "") {
    // The extra line lands between "verb 3" and "auth-user-pass", and nothing adds a line break
    // after it. A caller must pass one: "up /x" without it would become the single line "up
    // /xauth-user-pass". The default empty string leaves the profile unchanged.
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

inline std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    // Reserving the final size up front spares regrowth for the multi-megabyte strings of
    // huge_cases(). A count of 0 gives an empty string.
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

// One row of the tables below. The profile is a std::string, not a C string, because some rows
// carry NUL bytes, and the name points at a string literal, so it needs no owner.
struct Case {
    const char* name;
    std::string profile;
    // The expected verdict: true when the screening is to object to the profile, false when it is
    // to accept it.
    bool flagged;
    // The text expected to be left after everything allowed has been taken out. Leaving it off
    // (nullopt) differs from "": the first states no expectation, the second expects nothing to be
    // left. In the rows that state it, it is empty exactly when flagged is false.
    std::optional<std::string> remainder = std::nullopt;
};

// An argument OpenVPN takes for each allow-list entry that needs one (its
// name without the trailing blank); entries without one take none.
inline std::optional<std::string> entry_argument(std::string_view name) {
    // Built on the first call and reused afterwards. The keys are views of string literals, so
    // they stay valid. A new allow-list entry that needs a particular argument needs a row here
    // too, or allow_list_lines() writes it bare or with the filler "x".
    static const std::vector<std::pair<std::string_view, std::string>> arguments = {
        {"dev", "tun"},
        {"proto", "udp"},
        {"key-direction", "1"},
        {"remote", "vpn.example.com 443"},
        {"resolv-retry", "infinite"},
        {"remote-cert-tls", "server"},
        {"auth", "SHA256"},
        {"cipher", "AES-256-GCM"},
        {"ignore-unknown-option", "block-outside-dns"},
        {"verb", "3"},
        {"tun-mtu", "1400"},
        {"mssfix", "1400"},
        {"route-method", "exe"},
        {"route-delay", "2"},
        {"mute", "20"},
        {"reneg-sec", "0"},
        {"dev-type", "tun"},
        {"explicit-exit-notify", "2"},
        {"http-proxy", "proxy.example.com 8080"},
        {"route", "10.0.0.0 255.0.0.0"},
        {"tcp-queue-limit", "64"},
        {"fragment", "1300"},
        {"link-mtu", "1500"},
        {"static-challenge", "\"Enter the code\" 1"},
    };
    // Names are compared whole, because some are prefixes of others: "route" must not pick up the
    // argument of "route-delay", nor "auth-nocache" that of "auth".
    for (const auto& [n, a] : arguments) {
        if (n == name)
            return a;
    }
    return std::nullopt;
}

// The name of an allow-list entry (without its trailing blank).
inline std::string entry_name(std::string_view entry) {
    // Removes at most one blank, so "remote " gives "remote" and "nobind" stays as it is. The
    // entry must not be empty, since back() on an empty view is undefined.
    return std::string(entry.back() == ' ' ? entry.substr(0, entry.size() - 1) : entry);
}

// One line of each allow-list entry: the name, with the entry's argument
// where OpenVPN needs one (an entry with a trailing blank always gets one).
inline std::vector<std::string> allow_list_lines() {
    std::vector<std::string> lines;
    // Walks the screening's own table instead of a copy, so an entry added there shows up here
    // without a change to this loop. The lines keep the table's order and carry no line break.
    for (const std::string_view e : VPN_PROFILE_FIELDS) {
        const std::string name = entry_name(e);
        const auto argument = entry_argument(name);
        // Three outcomes: a known argument is appended ("verb" becomes "verb 3"), an entry with a
        // trailing blank but no known argument gets the filler "x", and the rest stay bare. The
        // test looks at e, not name, because name has already lost the blank.
        lines.push_back(argument ? name + " " + *argument : e.back() == ' ' ? name + " x" : name);
    }
    return lines;
}

// Profiles that must pass. Several rows sit just inside a limit whose other side is in a table
// below: a block of 499 lines here against 500 in block_cases(), and a comment of 254 bytes here
// against 255 in smuggled_cases().
inline std::vector<Case> accepted_cases() {
    return {
        {"typical", typical_profile(), false, ""},
        // OpenVPN takes "http-proxy" only over TCP, "fragment" and "mtu-test"
        // only over UDP, and only one of "tun-mtu" and "link-mtu": every entry
        // in two profiles.
        {"every allow-list entry over TCP",
         "client\ndev tun\nproto tcp-client\nkey-direction 1\nremote h 1194\nresolv-retry "
         "infinite\n"
         "nobind\npersist-key\npersist-tun\nremote-cert-tls server\nauth SHA1\ncipher AES-128-CBC\n"
         "ignore-unknown-option block-outside-dns\nblock-outside-dns\nverb 4\ncomp-lzo\n"
         "auth-nocache\ntun-mtu 1500\nmssfix 1400\nroute-method exe\nroute-delay 2\nmute 20\n"
         "reneg-sec 0\ndev-type tun\nauth-user-pass\nexplicit-exit-notify 2\nremote-random\n"
         "http-proxy-retry\nhttp-proxy proxy.example.com 8080\nmute-replay-warnings\n"
         "route 10.0.0.0 255.0.0.0\nallow-pull-fqdn\ntcp-nodelay\ntcp-queue-limit 64\n",
         false, ""},
        {"the entries of UDP and the link MTU",
         "client\ndev tun\nproto udp\nremote h 1194\nfragment 1300\nlink-mtu 1500\nmtu-test\n",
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
    };
}

// Lines that start a program, load a library, name a file or change routing.
inline std::vector<std::string> dangerous_lines() {
    // Bare lines without a line break, so one handed to typical_profile() needs "\n" appended.
    // Some begin with an allowed name, such as "route-up", "client-connect" and
    // "auth-user-pass-verify", and would slip through a check that compares prefixes only. "ca"
    // with a path is listed although a "ca" block is allowed.
    return {"route-up /tmp/x.sh",
            "up /tmp/x.sh",
            "script-security 2",
            "client-connect /tmp/x.sh",
            "auth-user-pass-verify /tmp/x.sh via-file",
            "down /tmp/x.sh",
            "plugin /tmp/x.so",
            "management 127.0.0.1 7505",
            "setenv FOO bar",
            "config /tmp/other.ovpn",
            "ca /etc/ssl/ca.pem",
            "redirect-gateway def1",
            "log /etc/passwd",
            "tls-verify /x"};
}

// Pins the exact text left over, not just the verdict. In the first row each removed block leaves
// "\n", giving "\nup /x\n\n"; dropping the leading white space yields "up /x\n\n". Two line breaks
// in a row stay, as only runs of three or more shrink. In the unterminated block "up /x" counts as
// the second hidden line, because without a closing tag the block reaches to the end.
inline std::vector<Case> remainder_cases() {
    return {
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
    };
}

// Marks the edges of what counts as a removable comment: it starts with "#", has something after
// it, and its line is ended. A last CR is enough to end it, the end of the text is not. A line
// starting with ";" is flagged, although "; quiet" after a directive passes in accepted_cases().
inline std::vector<Case> comment_cases() {
    return {
        {"comment on the last line without line break", "client\n# last", true, "# last"},
        {"line holding only #", "client\n#\nnobind\n", true, "#\n"},
        {"line starting with ;", "; comment\nclient\n", true, "; comment\n"},
        {"CR LF line ends", "# c\r\nclient\r\ndev tun\r\n<ca>\r\nAAAA\r\n</ca>\r\n", false, ""},
        {"comment ended by a last CR", "client\r\n# c\r", false, ""},
        {"blank line with CR and form feed", "client\n \r\f\v\nnobind\n", false},
        {"comment after vertical tab", "\v# c\nclient\n", false, ""},
    };
}

// Blocks that must be refused, mostly for the form of their tags. The rules are stricter for
// closing tags than for opening ones: an opening tag may be indented and followed by a blank and a
// comment, while a closing tag must start its line and may be followed by blanks only.
inline std::vector<Case> block_cases() {
    return {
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
    };
}

// Profiles that the naive screening (tags found anywhere, the last closing tag
// within 500 lines, CR taken for a line break, long lines ignored) would
// accept, although OpenVPN reads "up" (or a file argument) as a directive.
inline std::vector<Case> smuggled_cases() {
    // With "#" in front and one more "a" behind, this makes a comment of 255 bytes, one more than
    // the longest accepted. The same boundary shapes the NUL row, where 2 + 253 bytes put "up" at
    // offset 255, and the block rows with a closing tag at offsets 255 and 510.
    const std::string pad253(253, 'a');
    // Rows with an embedded NUL need the s suffix, since a plain literal converted to std::string
    // would stop at the NUL. The byte order mark is a literal of its own because a hex escape
    // takes in every hex digit that follows, and the "c" of "client" is one.
    return {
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
    };
}

inline std::vector<Case> huge_cases() {
    // Sizes the stress inputs. The divisors below are the lengths of the repeated text: "<ca>\n"
    // has 5 bytes and the three opening tags together 18. Each call builds about 40 MB of strings,
    // and the initializer list is copied into the vector, so keep the result instead of calling
    // again.
    const std::size_t mib5 = 5u << 20;
    return {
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
             // Gives "x", 3 line breaks, "x", 4 line breaks, "x" and so on, so no run length
             // occurs twice; a little over 3200 runs fill the 5 MiB. The size is tested before
             // each append, so the last run may overshoot it.
             std::string s = "x";
             for (std::size_t n = 3; s.size() < (5u << 20); ++n)
                 s += std::string(n, '\n') + "x";
             return s;
         }(),
         true},
        {"CR only", std::string(mib5, '\r'), true},
    };
}

// A client certificate in text form, with the usages that earn
// " --remote-cert-tls server".
inline const std::string& cert_text() {
    // Holds both usages, "Digital Signature" and "TLS Web Client Authentication", in the readable
    // part ahead of the encoded certificate. It is built once and returned by reference, which
    // stays valid until the program's static objects are destroyed.
    static const std::string text =
        "<cert>\nCertificate:\n    Data:\n        X509v3 extensions:\n"
        "            X509v3 Key Usage: \n                Digital Signature\n"
        "            X509v3 Extended Key Usage: \n                TLS Web Client Authentication\n"
        "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n</cert>\n";
    return text;
}

struct CertUsageCase {
    const char* name;
    std::string profile;
    // The exact option text, including its leading blank, or nullopt when no option is expected.
    // Unlike in Case, nullopt is an expectation here.
    std::optional<std::string> expected;
};

// Only the first row earns the option; each of the others breaks one condition. Merely naming
// remote-cert-tls in a comment is enough to lose it, as is having one usage without the other, or
// a single byte 0xFF, which never occurs in valid UTF-8.
inline std::vector<CertUsageCase> cert_usage_cases() {
    return {
        {"usages shown, no choice in profile", "client\n" + cert_text(),
         " --remote-cert-tls server"},
        {"profile's own remote-cert-tls line", "client\nremote-cert-tls server\n" + cert_text(),
         std::nullopt},
        {"remote-cert-tls inside a comment", "# remote-cert-tls\n" + cert_text(), std::nullopt},
        {"only one of the usages", "client\n# Digital Signature\n", std::nullopt},
        {"no certificate text", typical_profile(), std::nullopt},
        {"not UTF-8", "\xff" + cert_text(), std::nullopt},
    };
}

}  // namespace ksv::profile_cases
