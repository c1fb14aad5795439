// Checks the profile checker against the real OpenVPN program: for every
// refused trick, OpenVPN does read the smuggled line as a directive (an
// unknown one, so OpenVPN stops with "Unrecognized option" naming it); for
// every accepted profile, OpenVPN reads the whole file without meeting any
// unknown directive and stops only at a marker option placed after --config
// on its command line. Nothing here starts a tunnel or touches the network.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "exec/vpn_profile_checker.h"
#include "support/test_support.h"

namespace ksv {
namespace {

using namespace std::string_literals;

constexpr const char* OPENVPN = "/usr/sbin/openvpn";
// An unknown directive standing in for "up /tmp/evil.sh".
const std::string SMUGGLED = "ksv-smuggled-directive";
const std::string END_MARKER = "ksv-end-of-options";

// Runs OpenVPN on the profile file; returns what it printed.
std::string openvpn_read(const std::string& profile) {
    return test::run_program({OPENVPN, "--config", profile, "--" + END_MARKER}, true).second;
}

// OpenVPN took `word` as the directive of a line of the profile.
bool read_as_directive(const std::string& output, const std::string& file,
                       const std::string& word) {
    return output.find("Unrecognized option or missing or extra parameter(s) in " + file + ":") !=
               std::string::npos &&
           output.find(": " + word + " (") != std::string::npos;
}

// OpenVPN read the whole profile and stopped at the marker on its command line.
bool read_to_the_end(const std::string& output) {
    return output.find("[CMD-LINE]:1: " + END_MARKER) != std::string::npos;
}

std::string pem_block(const std::string& tag) {
    return "<" + tag +
           ">\n-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQ2xpZW50IGNlcnRp\n"
           "-----END CERTIFICATE-----\n</" +
           tag + ">\n";
}

class OpenVpnReading : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(OPENVPN))
            GTEST_SKIP() << OPENVPN << " is not installed";
    }
    std::string write(const std::string& name, const std::string& text) {
        const auto f = dir_.file(name);
        test::write_file(f, text);
        return f;
    }
    test::TempDir dir_;
};

struct Trick {
    const char* name;
    std::string profile;
    std::string directive;  // what OpenVPN takes for a directive
};

TEST_F(OpenVpnReading, RefusedTricksReallyCarryADirective) {
    const std::string S = SMUGGLED;
    const std::vector<Trick> tricks = {
        {"line between two blocks of one tag", pem_block("ca") + S + "\n" + pem_block("ca"), S},
        {"opening tag inside a comment", "# <ca>\n" + S + "\n</ca>\n", S},
        {"opening tag after a directive", "ignore-unknown-option <ca>\n" + S + "\n</ca>\n", S},
        {"NUL hides the line length check", "#\0"s + std::string(254, 'a') + S + "\n", S},
        {"closing tag at byte 255 of a block line",
         "<ca>\n" + std::string(255, 'A') + "</ca>\n" + S + "\n</ca>\n", S},
        {"indented closing tag with text after it", "<ca>\nAAAA\n   </ca> junk\n" + S + "\n", S},
        {"double-dash directive", "--" + S + "\n", S},
        {"quoted directive", "\"" + S + "\" x\n", S},
        {"indented directive", " \t" + S + "\n", S},
        {"quoted opening tag opens a block of that name", "\"<" + S + ">\"\nx\n</" + S + ">\n", S},
        {"double-dash opening tag", "--<" + S + ">\nx\n</" + S + ">\n", S},
        {"opening tag with a comment", "<" + S + "> # c\nx\n</" + S + ">\n", S},
        {"comment sign inside a word starts no comment", "verb 3\n" + S + "#x\n", S + "#x"},
        // CR is white space to OpenVPN: the next "line" is an argument of the
        // first directive (here too many for "client").
        {"CR joins lines", "client\r" + S + "\n", "client"},
        {"upper-case name", "CLIENT\n", "CLIENT"},
        {"non-ASCII line", "client\nÄÖÜ\n", "ÄÖÜ"},
    };
    for (const auto& t : tricks) {
        SCOPED_TRACE(t.name);
        const auto f = write("trick.ovpn", t.profile);
        EXPECT_TRUE(get_unsupported_params(f).first);
        const auto out = openvpn_read(f);
        EXPECT_TRUE(read_as_directive(out, f, t.directive)) << out;
    }
}

TEST_F(OpenVpnReading, RefusedProfilesThatOpenVpnCannotReadEither) {
    const struct {
        const char* name;
        std::string profile;
        const char* message;
    } cases[] = {
        {"line of 255 bytes", "#" + std::string(254, 'a') + "\nclient\n",
         "Maximum option line length"},
        {"unterminated block", "client\n<ca>\nAAAA\n", "Endtag </ca> missing"},
        {"closing tag in another case", "<ca>\nAAAA\n</CA>\n", "Endtag </ca> missing"},
        {"backslash misuse", "verb 3\\x\n", "Bad backslash"},
        {"unclosed quote", "remote \"h 1194\n", "No closing quotation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto f = write("bad.ovpn", c.profile);
        EXPECT_TRUE(get_unsupported_params(f).first);
        const auto out = openvpn_read(f);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_FALSE(read_to_the_end(out)) << out;
    }
}

TEST_F(OpenVpnReading, FileArgumentsAreDirectivesOpenVpnAccepts) {
    // OpenVPN takes these as valid directives with a file to read, which is
    // why the checker refuses them.
    for (const std::string p : {"auth-user-pass /nonexistent/ksv-creds\n",
                                "http-proxy 127.0.0.1 3128 /nonexistent/ksv-creds basic\n",
                                "http-proxy 127.0.0.1 3128\rnobind\n"}) {
        SCOPED_TRACE(p);
        const auto f = write("file-arg.ovpn", p);
        EXPECT_TRUE(get_unsupported_params(f).first);
        EXPECT_TRUE(read_to_the_end(openvpn_read(f)));
    }
}

TEST_F(OpenVpnReading, VerbAboveSixIsADirectiveOpenVpnTakes) {
    // OpenVPN reads "verb 11" as a valid directive (it reads the profile to
    // its end), so the checker is what keeps it out of the service's OpenVPN.
    for (const std::string level : {"7", "11", "007"}) {
        SCOPED_TRACE(level);
        const auto f = write("loud.ovpn", "client\ndev null\nverb " + level + "\n");
        EXPECT_TRUE(get_unsupported_params(f).first);
        EXPECT_TRUE(read_to_the_end(openvpn_read(f)));
    }
    const auto g = write("quiet.ovpn", "client\ndev null\nverb 6\n");
    EXPECT_FALSE(get_unsupported_params(g).first);
    EXPECT_TRUE(read_to_the_end(openvpn_read(g)));
}

TEST_F(OpenVpnReading, AcceptedProfilesHoldNoHiddenDirective) {
    const std::string S = SMUGGLED;
    const std::string base =
        "# Kestrova profile\n"
        "client\n"
        "dev tun\n"
        "proto udp\n"
        "remote vpn.example.com 1194 # primary\n"
        "remote \"vpn2.example.com\" '1194'\n"
        "resolv-retry infinite\n"
        "nobind\n"
        "persist-key\n"
        "persist-tun\n"
        "remote-cert-tls server\n"
        "cipher AES-256-GCM\n"
        "auth SHA256\n"
        "verb 3\n"
        "auth-user-pass # prompt\n"
        "http-proxy proxy.example.com 8080 auto\n"
        "route 10.0.0.0 255.0.0.0\n"
        "key-direction 1\n";
    const std::vector<std::pair<const char*, std::string>> profiles = {
        {"typical",
         base + pem_block("ca") + pem_block("cert") + pem_block("key") + pem_block("tls-auth")},
        {"marker inside comments", base + "# " + S + "\n\t# <ca>\n  # " + S + "\n"},
        {"marker inside block data", base + "<ca>\n" + S + "\n<key>\n" + S + "\n</key>\n</ca>\n"},
        {"closing tag split by OpenVPN's 255-byte pieces",
         base + "<ca>\n" + std::string(254, 'A') + "</ca>\n" + S + "\n</ca>\n"},
        {"opening tag indented and commented", base + "  <cert> # client\n" + S + "\n</cert>\n"},
        {"CR LF line ends",
         [&] {
             std::string crlf;
             for (char c : base + pem_block("ca")) {
                 if (c == '\n')
                     crlf += '\r';
                 crlf += c;
             }
             return crlf;
         }()},
        {"blank lines of white space", base + " \t\n\f\v\n\n"},
        {"comment of 254 bytes", base + "#" + std::string(253, 'a') + "\n"},
    };
    for (const auto& [name, profile] : profiles) {
        SCOPED_TRACE(name);
        const auto f = write("accepted.ovpn", profile);
        const auto verdict = get_unsupported_params(f);
        EXPECT_FALSE(verdict.first) << verdict.second;
        const auto out = openvpn_read(f);
        EXPECT_TRUE(read_to_the_end(out)) << out;
    }
}

}  // namespace
}  // namespace ksv
