// Profile safety checker: decides whether an OpenVPN profile may be handed to
// the OpenVPN process that the service runs as root, and whether the OpenVPN
// command line gets the server-certificate usage check.
//
// A profile is accepted only when OpenVPN, reading the same file, would find
// nothing but directives of the allow-list (with harmless arguments), inline
// certificate and key blocks, comments and blank lines. The scan follows
// OpenVPN's own reading of a configuration file (LF-separated lines read in
// pieces of at most 255 bytes, its tokenizer with quotes and backslashes, an
// inline block being any line whose only word is "<tag>", ending at the first
// line that starts with "</tag>") and refuses whatever it cannot match to
// that reading unambiguously. It runs in time linear in the profile's size.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ksv {

// Directives a profile may carry, in list order. A trailing blank is part of
// some entries; it is dropped before matching, so only the name counts.
// "cipher " stands in the list twice.
inline constexpr std::array<std::string_view, 39> VPN_PROFILE_FIELDS = {
    "client",
    "dev ",
    "proto ",
    "key-direction ",
    "remote ",
    "resolv-retry ",
    "nobind",
    "persist-key",
    "persist-tun",
    "remote-cert-tls ",
    "auth ",
    "cipher ",
    "ignore-unknown-option ",
    "block-outside-dns",
    "verb",
    "comp-lzo",
    "auth-nocache",
    "tun-mtu ",
    "mssfix",
    "route-method",
    "route-delay",
    "mute ",
    "reneg-sec ",
    "cipher ",
    "dev-type ",
    "auth-user-pass",
    "explicit-exit-notify",
    "remote-random",
    "http-proxy-retry",
    "http-proxy ",
    "mute-replay-warnings",
    "route",
    "allow-pull-fqdn",
    "tcp-nodelay",
    "tcp-queue-limit",
    "fragment",
    "link-mtu",
    "mtu-test",
    // Text only: the question of a one-time code asked with the password
    // (the client leaves the line out of what OpenVPN reads).
    "static-challenge ",
};

// Inline blocks a profile may carry ("<ca>" ... "</ca>" and so on).
inline constexpr std::array<std::string_view, 4> VPN_PROFILE_INLINE_TAGS = {"ca", "cert", "key",
                                                                            "tls-auth"};

// At most this many lines from the opening tag's line break up to the closing tag.
inline constexpr std::size_t VPN_PROFILE_BLOCK_MAX_LINES = 500;

// The highest "verb" a profile may ask for: from 7 on, OpenVPN writes the
// control channel's key material into its log. A "verb" line with a higher
// or unreadable level is refused, its remainder line followed by
// " <- " and VERB_REFUSAL_REASON.
inline constexpr int VPN_PROFILE_MAX_VERB = 6;
inline constexpr std::string_view VERB_REFUSAL_REASON =
    "verb above 6 is not allowed: OpenVPN writes key material into its log from verbosity 7";

// The addition to the OpenVPN option string made by remote_cert_tls.
inline constexpr std::string_view REMOTE_CERT_TLS_SERVER = " --remote-cert-tls server";

// (flagged, remainder): flagged is true when the profile must be refused; the
// remainder is what is left of the profile once every allowed part is taken
// out (for display), or a message for a missing or empty file.
using ProfileScreening = std::pair<bool, std::string>;

// A profile file that exists but cannot be read, or is not valid UTF-8.
class ProfileCheckError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
class ProfileReadError : public ProfileCheckError {
  public:
    using ProfileCheckError::ProfileCheckError;
};
class ProfileEncodingError : public ProfileCheckError {
  public:
    using ProfileCheckError::ProfileCheckError;
};

// Screens the profile file ovpn_file_name.
//   missing file        -> (false, "The ovpn file doesn't exist:<name>")
//   empty file          -> (true,  "The ovpn file could not be opened:<name>")
//   otherwise           -> the screening of its text.
// Throws ProfileReadError when the file exists but cannot be read and
// ProfileEncodingError when its bytes are not valid UTF-8.
ProfileScreening get_unsupported_params(const std::string& ovpn_file_name);

// The same screening on a profile's text. An empty text gives
// (true, "The ovpn file could not be opened:<source_name>"). Throws
// ProfileEncodingError when the text is not valid UTF-8.
ProfileScreening get_unsupported_params_in_text(std::string_view profile_text,
                                                std::string_view source_name = {});

// " --remote-cert-tls server" when the profile file names no "remote-cert-tls"
// anywhere and embeds a certificate text showing both "TLS Web Client
// Authentication" and "Digital Signature"; nullopt otherwise, and also when
// the file cannot be opened, read or decoded.
std::optional<std::string> remote_cert_tls(const std::string& ovpn_file_name);

// The same decision on a profile's text (nullopt for text that is not UTF-8).
std::optional<std::string> remote_cert_tls_in_text(std::string_view profile_text);

// One line of a profile (no LF) cut into words as OpenVPN reads it: false
// where OpenVPN reports an error for the line. A comment ends the words.
bool split_openvpn_words(std::string_view line, std::vector<std::string>& words);

}  // namespace ksv
