// Checks the profile checker against the real OpenVPN program: for every
// refused trick, OpenVPN does read the smuggled line as a directive (an
// unknown one, so OpenVPN stops with "Unrecognized option" naming it); for
// every accepted profile (the tricks below, every case table of the
// screening's own tests and every accepted input of the fuzz corpus),
// OpenVPN reads the whole file without meeting any unknown directive, and
// no setting outside those of the allow-list takes effect.
//
// Two readings of each file:
//   - to the end: "--config FILE --ksv-end-of-options", where OpenVPN stops
//     at the unknown marker option once it has read the whole file;
//   - its settings: the file between command-line options that make it a
//     complete client configuration, with --verb 4, which prints every
//     setting ("Current Parameter Settings") after the checks of the
//     options, and --askpass naming an empty file, which ends OpenVPN right
//     after that, before it opens a device, a socket or a management
//     interface, starts a script or writes a file.
// The settings of a file are compared with those of an empty file: a
// setting may differ only where one of the allow-list's directives on its
// own changes it (learnt by reading each entry's line the same way), and a
// setting that names a file or a program only to a value such a line gives
// it (an inline block, the password prompt). What this cannot see: the
// directives whose settings OpenVPN does not print ("script-security",
// "setenv", "setenv-safe", "echo", "dhcp-option", "route-pre-down" among
// them; TheSettingsShowEachDirectiveThatRunsOrNamesSomething lists what it
// does see). Nothing here starts a tunnel or touches the network.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exec/vpn_profile_checker.h"
#include "profile_cases.h"
#include "support/test_support.h"

namespace ksv {
namespace {

using namespace std::string_literals;

constexpr const char* OPENVPN = "/usr/sbin/openvpn";
// An unknown directive standing in for "up /tmp/evil.sh".
const std::string SMUGGLED = "ksv-smuggled-directive";
const std::string END_MARKER = "ksv-end-of-options";

// How long one reading may take: OpenVPN ends after the options, well within
// it; one that waits (a prompt, a hang) fails the case, saying so.
constexpr std::chrono::seconds READING_LIMIT{20};

// Runs OpenVPN on the profile file; returns what it printed.
std::string openvpn_read(const std::string& profile) {
    return test::run_program({OPENVPN, "--config", profile, "--" + END_MARKER}, true, READING_LIMIT)
        .second;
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

// ---- the settings OpenVPN takes from a file ------------------------------------------

// One setting as OpenVPN prints it: "name = value" (a name may come more
// than once), or a line of another form, kept whole under "line:" and its
// first word.
using SettingMap = std::map<std::string, std::vector<std::string>>;

struct Settings {
    SettingMap global;
    std::vector<SettingMap> connections;  // "Connection profiles [i]:" sections
};

void add_setting(SettingMap& map, const std::string& line) {
    const auto b = line.find_first_not_of(' ');
    if (b == std::string::npos) {
        return;
    }
    const std::string text = line.substr(b);
    const auto eq = text.find(" = ");
    if (eq != std::string::npos && text.find(' ') == eq) {
        map[text.substr(0, eq)].push_back(text.substr(eq + 3));
    } else {
        map["line:" + text.substr(0, text.find(' '))].push_back(text);
    }
}

// The settings printed in OpenVPN's output; nullopt when it printed none.
std::optional<Settings> parse_settings(const std::string& output) {
    std::istringstream in(output);
    std::string line;
    bool inside = false;
    bool ended = false;
    SettingMap* section = nullptr;
    Settings s;
    while (std::getline(in, line)) {
        if (!inside) {
            inside = line == "Current Parameter Settings:";
            section = &s.global;
            continue;
        }
        if (line.rfind("OpenVPN 2", 0) == 0) {
            ended = true;
            break;
        }
        if (line.rfind("Connection profiles [", 0) == 0) {
            section = &s.connections.emplace_back();
        } else if (line == "Connection profiles END") {
            section = &s.global;
        } else {
            add_setting(*section, line);
        }
    }
    if (!ended) {
        return std::nullopt;
    }
    // The file's own name.
    s.global.erase("config");
    return s;
}

// Settings that name a file, a folder or a program.
bool names_a_file(const std::string& key) {
    static const std::set<std::string> named = {"writepid",  "ipchange", "tls_verify",
                                                "dev_node",  "cd_dir",   "chroot_dir",
                                                "auth_file", "tmp_dir",  "status_file"};
    const auto ends_with = [&](const char* tail) {
        const std::string t(tail);
        return key.size() >= t.size() && key.compare(key.size() - t.size(), t.size(), t) == 0;
    };
    return named.count(key) != 0 || ends_with("_file") || ends_with("_script") ||
           ends_with("_dir") || ends_with("_path");
}

// What the allow-list's directives may change, against the settings of an
// empty file (the first connection entry being the defaults of every
// other).
struct AllowedChanges {
    std::set<std::string> global;
    std::set<std::string> connection;
    // For settings that name a file: the values the allow-list gives them.
    std::map<std::string, std::set<std::string>> file_values;
};

template <class Fn>
void for_each_change(const SettingMap& base, const SettingMap& now, Fn fn) {
    for (const auto& [key, values] : now) {
        const auto it = base.find(key);
        if (it == base.end() || it->second != values) {
            fn(key, values);
        }
    }
    for (const auto& [key, values] : base) {
        if (now.count(key) == 0) {
            fn(key, std::vector<std::string>{});
        }
    }
}

template <class Fn>
void for_each_change(const Settings& base, const Settings& now, Fn fn) {
    for_each_change(
        base.global, now.global,
        [&](const std::string& k, const std::vector<std::string>& v) { fn(false, k, v); });
    const SettingMap defaults = base.connections.empty() ? SettingMap{} : base.connections[0];
    for (const auto& c : now.connections) {
        for_each_change(defaults, c, [&](const std::string& k, const std::vector<std::string>& v) {
            fn(true, k, v);
        });
    }
}

// Runs OpenVPN; its output with standard error.
std::string run_openvpn(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {OPENVPN};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_program(argv, true, READING_LIMIT).second;
}

// Reads profiles the two ways, in a folder of its own.
class OpenVpnReader {
  public:
    OpenVpnReader() {
        test::write_file(dir_.file("ca.pem"), "not read before the settings are shown\n");
        test::write_file(dir_.file("credentials"), "user\npassword\n");
        test::write_file(dir_.file("empty"), "");
        ::chmod(dir_.file("credentials").c_str(), 0600);
        ::chmod(dir_.file("empty").c_str(), 0600);
    }

    struct Reading {
        bool to_the_end = false;
        std::string end_output;
        std::optional<Settings> settings;
        std::string settings_output;
    };

    // OpenVPN for Linux does not know the Windows-only "block-outside-dns"
    // of the allow-list, and is told to pass over it.
    Reading read(const std::string& profile_text) const {
        const std::string f = dir_.file("profile.ovpn");
        test::write_file(f, profile_text);
        Reading r;
        r.end_output = read_to_end_output(f);
        r.to_the_end = read_to_the_end(r.end_output);
        r.settings_output = settings_output(f, false);
        // A proxy needs TCP: the defaults then say so.
        if (r.settings_output.find("MUST be used in TCP Client mode") != std::string::npos) {
            r.settings_output = settings_output(f, true);
        }
        // The folder's own name, whichever reader read the file.
        for (auto p = r.settings_output.find(dir_.path()); p != std::string::npos;
             p = r.settings_output.find(dir_.path(), p)) {
            r.settings_output.replace(p, dir_.path().size(), "FOLDER");
        }
        r.settings = parse_settings(r.settings_output);
        return r;
    }

    // Should the marker be passed over, the empty --askpass file still ends
    // OpenVPN before it acts.
    std::string read_to_end_output(const std::string& file) const {
        return run_openvpn({"--ignore-unknown-option", "block-outside-dns", "--config", file,
                            "--" + END_MARKER, "--askpass", dir_.file("empty")});
    }

    const std::string& path() const { return dir_.path(); }

  private:
    std::string settings_output(const std::string& file, bool tcp) const {
        std::vector<std::string> args = {"--ignore-unknown-option",
                                         "block-outside-dns",
                                         "--client",
                                         "--dev",
                                         "null",
                                         "--ca",
                                         dir_.file("ca.pem"),
                                         "--cert",
                                         dir_.file("ca.pem"),
                                         "--key",
                                         dir_.file("ca.pem"),
                                         "--auth-user-pass",
                                         dir_.file("credentials")};
        if (tcp) {
            args.insert(args.end(), {"--proto", "tcp-client"});
        }
        args.insert(args.end(),
                    {"--remote", "127.0.0.1", "1194", "--config", file, "--verb", "4", "--mute",
                     "0", "--suppress-timestamps", "--askpass", dir_.file("empty")});
        return run_openvpn(args);
    }

    test::TempDir dir_;
};

// The reading of an empty file and what the allow-list may change, learnt
// once: each allow-list line on its own, the four inline blocks, and the
// proxy's automatic authentication.
struct Reference {
    Settings base;
    AllowedChanges allowed;
    std::string error;  // why it could not be learnt
};

const Reference& reference() {
    static const Reference ref = [] {
        Reference r;
        OpenVpnReader reader;
        const auto base = reader.read("");
        if (!base.settings) {
            r.error = "no settings for an empty file:\n" + base.settings_output;
            return r;
        }
        r.base = *base.settings;
        std::vector<std::string> samples;
        for (const auto& line : profile_cases::allow_list_lines()) {
            samples.push_back(line + "\n");
        }
        samples.push_back(profile_cases::block("ca") + profile_cases::block("cert") +
                          profile_cases::block("key") + profile_cases::block("tls-auth"));
        // Arguments other than OpenVPN's defaults, where the usual one is.
        for (const char* line :
             {"http-proxy proxy.example.com 8080 auto",
              "http-proxy proxy.example.com 8080 auto-nct ntlm", "proto tcp-client",
              "resolv-retry 5", "remote vpn.example.com", "dev tap", "key-direction 0",
              "cipher AES-128-CBC", "auth SHA1", "mute 0", "tun-mtu 1500", "mssfix 1450",
              "reneg-sec 60", "dev-type tap", "explicit-exit-notify",
              "route 10.1.0.0 255.255.0.0 192.0.2.1 5", "fragment 1400", "link-mtu 1400"}) {
            samples.push_back(std::string(line) + "\n");
        }
        for (const auto& sample : samples) {
            const auto reading = reader.read(sample);
            if (!reading.to_the_end || !reading.settings) {
                r.error += "the allow-list's line " + sample + " is not read whole:\n" +
                           reading.end_output + reading.settings_output;
                continue;
            }
            for_each_change(
                r.base, *reading.settings,
                [&](bool in_connection, const std::string& key,
                    const std::vector<std::string>& values) {
                    (in_connection ? r.allowed.connection : r.allowed.global).insert(key);
                    if (names_a_file(key)) {
                        r.allowed.file_values[key].insert(values.begin(), values.end());
                    }
                });
        }
        return r;
    }();
    return ref;
}

// What OpenVPN takes from a file beyond the allow-list, one line each;
// empty when nothing.
std::vector<std::string> beyond_the_allow_list(const Settings& settings) {
    const Reference& ref = reference();
    std::vector<std::string> found;
    for_each_change(
        ref.base, settings,
        [&](bool in_connection, const std::string& key, const std::vector<std::string>& values) {
            const auto& allowed = in_connection ? ref.allowed.connection : ref.allowed.global;
            std::string shown;
            for (const auto& v : values) {
                shown += (shown.empty() ? "" : ", ") + v;
            }
            if (allowed.count(key) == 0) {
                found.push_back(key + " = " + shown);
                return;
            }
            if (names_a_file(key)) {
                const auto it = ref.allowed.file_values.find(key);
                for (const auto& v : values) {
                    const bool as_base = [&] {
                        const auto b = ref.base.global.find(key);
                        return b != ref.base.global.end() &&
                               std::find(b->second.begin(), b->second.end(), v) != b->second.end();
                    }();
                    if (!as_base &&
                        (it == ref.allowed.file_values.end() || it->second.count(v) == 0)) {
                        found.push_back(key + " = " + v);
                    }
                }
            }
        });
    return found;
}

// OpenVPN reads the whole file and takes nothing beyond the allow-list from
// it; the failure message says what it did instead.
::testing::AssertionResult read_whole_within_the_allow_list(const OpenVpnReader& reader,
                                                            const std::string& profile) {
    if (!reference().error.empty()) {
        return ::testing::AssertionFailure() << reference().error;
    }
    const auto r = reader.read(profile);
    if (!r.to_the_end) {
        return ::testing::AssertionFailure() << "not read to its end:\n" << r.end_output;
    }
    if (!r.settings) {
        return ::testing::AssertionFailure() << "no settings shown:\n" << r.settings_output;
    }
    const auto beyond = beyond_the_allow_list(*r.settings);
    if (!beyond.empty()) {
        auto failure = ::testing::AssertionFailure() << "settings beyond the allow-list:";
        for (const auto& b : beyond) {
            failure << "\n  " << b;
        }
        return failure;
    }
    return ::testing::AssertionSuccess();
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

// ---- the settings check, the case tables and the corpus ---------------------------------

TEST_F(OpenVpnReading, TheSettingsShowEachDirectiveThatRunsOrNamesSomething) {
    OpenVpnReader reader;
    ASSERT_EQ(reference().error, "");
    const std::string d = reader.path();
    const std::string script = d + "/x.sh";
    test::write_file(script, "#!/bin/sh\n");
    ::chmod(script.c_str(), 0700);
    test::write_file(d + "/other-credentials", "u\np\n");
    ::chmod((d + "/other-credentials").c_str(), 0600);
    test::write_file(d + "/other.pem", "x\n");
    // Each of these, added to an accepted profile, is seen: OpenVPN either
    // shows a setting beyond the allow-list or shows none (it stops, or
    // writes its output elsewhere). "daemon" and "syslog" would be seen too,
    // but send OpenVPN's output to the system log.
    const std::vector<std::string> lines = {
        "up " + script,
        "down " + script,
        "route-up " + script,
        "tls-verify " + script,
        "ipchange " + script,
        "client-connect " + script,
        "auth-user-pass-verify " + script + " via-file",
        "learn-address " + script,
        "plugin " + d + "/none.so",
        "management 127.0.0.1 7505",
        "config " + d + "/none.ovpn",
        "log " + d + "/openvpn.log",
        "log-append " + d + "/openvpn.log",
        "writepid " + d + "/pid",
        "status " + d + "/status",
        "cd " + d,
        "chroot " + d,
        "ca " + d + "/other.pem",
        "auth-user-pass " + d + "/other-credentials",
        "http-proxy proxy.example.com 8080 " + d + "/other-credentials basic",
        "tls-auth " + d + "/other.pem",
        "tls-crypt " + d + "/other.pem",
        "pkcs12 " + d + "/other.pem",
        "crl-verify " + d + "/other.pem",
        "extra-certs " + d + "/other.pem",
        "dev-node /dev/null",
        "redirect-gateway def1",
        "pull-filter ignore route",
        "route-nopull",
        "socks-proxy 127.0.0.1 1080",
        "ifconfig 10.0.0.1 10.0.0.2",
        "float",
        "keepalive 10 60",
        "user nobody",
        "mark 1",
        "verb 11",
        "<tls-crypt>\nAAAA\n</tls-crypt>",
        "<connection>\nremote vpn.example.com 1194\nfloat\n</connection>",
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(read_whole_within_the_allow_list(reader, "client\n" + line + "\n"));
    }
    // And what it does not see: the check is no proof against these.
    for (const std::string& line : std::vector<std::string>{
             "script-security 2", "setenv FOO bar", "setenv-safe FOO bar", "echo hello",
             "dhcp-option DNS 192.0.2.1", "route-pre-down " + script}) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(read_whole_within_the_allow_list(reader, "client\n" + line + "\n"));
    }
}

struct Table {
    const char* name;
    std::vector<std::pair<std::string, std::string>> profiles;  // name, text
};

std::vector<Table> case_tables() {
    using namespace profile_cases;
    std::vector<Table> tables;
    const auto add = [&](const char* name, const std::vector<Case>& cases) {
        Table& t = tables.emplace_back(Table{name, {}});
        for (const auto& c : cases) {
            t.profiles.emplace_back(c.name, c.profile);
        }
    };
    Table& entries = tables.emplace_back(Table{"each allow-list entry", {}});
    for (const auto& line : allow_list_lines()) {
        entries.profiles.emplace_back(line, line + "\n");
    }
    add("accepted", accepted_cases());
    Table& dangerous = tables.emplace_back(Table{"dangerous lines", {}});
    for (const auto& line : dangerous_lines()) {
        dangerous.profiles.emplace_back(line, typical_profile(line + "\n"));
    }
    add("remainder", remainder_cases());
    add("comments", comment_cases());
    add("blocks", block_cases());
    add("smuggled", smuggled_cases());
    add("huge", huge_cases());
    Table& usage = tables.emplace_back(Table{"certificate usage", {}});
    for (const auto& c : cert_usage_cases()) {
        usage.profiles.emplace_back(c.name, c.profile);
    }
    return tables;
}

// The screening's verdict; a text that is not UTF-8 is refused.
bool accepted(const std::string& text) {
    try {
        return !get_unsupported_params_in_text(text).first;
    } catch (const ProfileEncodingError&) {
        return false;
    }
}

TEST_F(OpenVpnReading, EveryTableCaseTheScreeningAcceptsIsReadWholeWithinTheAllowList) {
    OpenVpnReader reader;
    int replayed = 0;
    for (const auto& table : case_tables()) {
        for (const auto& [name, text] : table.profiles) {
            if (!accepted(text)) {
                continue;
            }
            const std::string full_name = std::string(table.name) + ": " + name;
            SCOPED_TRACE(full_name);
            ++replayed;
            // OpenVPN keeps at most 1 MiB of one inline block: it refuses this
            // file whole, at its first line, and nothing of it takes effect.
            if (full_name == "huge: 5 MiB block") {
                const auto r = reader.read(text);
                EXPECT_FALSE(r.to_the_end);
                EXPECT_NE(r.end_output.find("fatal buffer size error"), std::string::npos)
                    << r.end_output;
                EXPECT_FALSE(r.settings) << r.settings_output;
                continue;
            }
            EXPECT_TRUE(read_whole_within_the_allow_list(reader, text));
        }
    }
    std::printf("replayed %d accepted table cases through %s\n", replayed, OPENVPN);
    EXPECT_GT(replayed, 60);
}

// OpenVPN's lines of a text: it reads in pieces of at most 255 bytes.
std::vector<std::pair<std::size_t, std::size_t>> openvpn_lines(const std::string& text) {
    std::vector<std::pair<std::size_t, std::size_t>> lines;  // begin, end (after the line break)
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        end = std::min(end, pos + 255);
        lines.emplace_back(pos, end);
        pos = end;
    }
    return lines;
}

// The first error OpenVPN gives for a text it stops in, without its line.
std::string first_error(const std::string& output) {
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("Options error") != std::string::npos) {
            return line;
        }
    }
    return "";
}

// Reads a corpus input to its end: where OpenVPN stops at an argument error
// (an input the fuzzer wrote, with arguments no profile has), that line is
// emptied and the file read again, so that every other line is read. The
// line is the one OpenVPN names, or else the last of the shortest beginning
// of the file that stops with the same error.
::testing::AssertionResult read_corpus_input(const OpenVpnReader& reader, std::string text,
                                             int& emptied) {
    const std::string f = reader.path() + "/input.ovpn";
    for (int round = 0; round < 64; ++round) {
        test::write_file(f, text);
        const std::string out = reader.read_to_end_output(f);
        if (read_to_the_end(out)) {
            return read_whole_within_the_allow_list(reader, text);
        }
        const auto lines = openvpn_lines(text);
        std::size_t at = 0;  // OpenVPN's line number, from 1
        const std::string named = f + ":";
        if (const auto p = out.find(named); p != std::string::npos) {
            at = std::strtoul(out.c_str() + p + named.size(), nullptr, 10);
        } else {
            const std::string error = first_error(out);
            if (error.empty()) {
                return ::testing::AssertionFailure() << "OpenVPN stopped:\n" << out;
            }
            const std::string part = reader.path() + "/part.ovpn";
            std::size_t lo = 1;
            std::size_t hi = lines.size();
            while (lo < hi) {
                const std::size_t mid = (lo + hi) / 2;
                test::write_file(part, text.substr(0, lines[mid - 1].second));
                if (first_error(reader.read_to_end_output(part)) == error) {
                    hi = mid;
                } else {
                    lo = mid + 1;
                }
            }
            at = lo;
        }
        if (at == 0 || at > lines.size()) {
            return ::testing::AssertionFailure() << "OpenVPN stopped at no line of the file:\n"
                                                 << out;
        }
        const auto [b, e] = lines[at - 1];
        const bool line_break = text[e - 1] == '\n';
        text.replace(b, e - b, line_break ? "\n" : "");
        ++emptied;
    }
    return ::testing::AssertionFailure() << "still not read to its end after 64 emptied lines";
}

TEST_F(OpenVpnReading, EveryCorpusInputTheScreeningAcceptsIsReadWholeWithinTheAllowList) {
    ASSERT_EQ(reference().error, "");
    const std::string corpus = test::source_dir() + "/fuzz/corpus/profile_checker";
    std::vector<std::filesystem::path> inputs;
    for (const auto& e : std::filesystem::directory_iterator(corpus)) {
        inputs.push_back(e.path());
    }
    std::sort(inputs.begin(), inputs.end());
    ASSERT_GT(inputs.size(), 100u) << corpus;
    std::atomic<std::size_t> next{0};
    std::atomic<int> replayed{0};
    std::atomic<int> emptied_inputs{0};
    std::mutex mutex;
    std::vector<std::string> failures;
    const auto work = [&] {
        OpenVpnReader reader;
        for (std::size_t i = next++; i < inputs.size(); i = next++) {
            const std::string text = test::read_file(inputs[i].string());
            if (!accepted(text)) {
                continue;
            }
            ++replayed;
            int emptied = 0;
            const auto result = read_corpus_input(reader, text, emptied);
            emptied_inputs += emptied > 0 ? 1 : 0;
            if (!result) {
                std::lock_guard lock(mutex);
                failures.push_back(inputs[i].filename().string() + ": " + result.message());
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back(work);
    }
    for (auto& t : threads) {
        t.join();
    }
    std::printf("replayed %d accepted corpus inputs through %s (%d with lines emptied)\n",
                replayed.load(), OPENVPN, emptied_inputs.load());
    EXPECT_GT(replayed.load(), 100);
    for (const auto& f : failures) {
        ADD_FAILURE() << f;
    }
}

}  // namespace
}  // namespace ksv
