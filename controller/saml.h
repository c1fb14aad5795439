// The SAML sign-in helpers: the payload's decoding, the origin that may
// deliver it, the sign-in page's address, and opening a page in the user's
// browser. No log line carries the payload, its JSON or the token.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace ksv {

// How long a sign-in waits for the controller's payload, in seconds.
inline constexpr int TIMEOUT = 180;

// "scheme://host[:port]" of an http or https URL, compared as browsers send
// an Origin: lower case, the default port (80, 443) left out; "" for any
// other text.
std::string url_origin(const std::string& url);
// An Origin header in the same form; "" when it is none ("null" included).
std::string normalize_origin(const std::string& origin);

struct SAMLCredentials {
    std::optional<std::string> email;  // null when unreadable
    std::optional<std::string> token;  // null when unreadable
    std::string profile_attr;          // "" when absent
};
// Decodes a payload (the listener's decoded POST path) into (e-mail,
// token, profile attribute).
SAMLCredentials extract_key_from_data(const std::string& data);
// One round of percent-decoding ("%XX" to the byte, anything else kept),
// the bytes read as UTF-8 with U+FFFD for invalid sequences.
std::string percent_decode(const std::string& text);

// The URL up to and including the first "/flask" of "/flask/", or "NotFound".
std::string _strip_end(const std::string& url);

// True for an address that begins with "http://" or "https://" (any case).
bool is_web_address(const std::string& url);

// Opens url in the user's default web browser (an argument vector, never a
// shell). False when it cannot be started or the url is refused: empty,
// beginning with '-' or holding control characters.
bool open_url_in_browser(const std::string& url);
// Replaces the browser opener (tests); an empty function restores the default.
using BrowserOpener = std::function<bool(const std::string& url)>;
void set_browser_opener(BrowserOpener opener);

}  // namespace ksv
