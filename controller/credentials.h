// What a user-name-and-password profile needs beyond the two fields:
// OpenVPN's static challenge (a one-time code asked together with the
// password, named by the profile) and its dynamic challenge (a question the
// server sends back in its first answer), and the password text OpenVPN
// sends for each.
//
// How OpenVPN 2.6 behaves (checked against the real program, with the
// credentials in a file as the command service writes them):
//  - A profile's "static-challenge TEXT ECHO" makes OpenVPN ask for the
//    response on its console even when the user name and password come from
//    a file; started without a terminal it stops at once ("can't ask for
//    'CHALLENGE: TEXT'", "Exiting due to fatal error"), and a third argument
//    is an options error. So the line is left out of the profile that
//    OpenVPN reads, and the password written for it is the response in the
//    form OpenVPN itself sends: "SCRV1:" base64(password) ":" base64(code).
//    OpenVPN 2.7's third argument "concat" asks for the password and the
//    code written one after the other instead.
//  - A server's challenge is OpenVPN's log line
//    "AUTH: Received control message: AUTH_FAILED,CRV1:R,E:<state>:<base64
//    user>:<text>", followed by "SIGTERM[soft,auth-failure] received,
//    process exiting". A new OpenVPN started with the user name of the
//    challenge and the password "CRV1::<state>::<response>" hands both to
//    the server's check unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ksv {

// Longest challenge text shown, state kept, response or code taken.
inline constexpr std::size_t CHALLENGE_TEXT_MAX = 1024;
inline constexpr std::size_t CHALLENGE_STATE_MAX = 1024;
inline constexpr std::size_t CHALLENGE_USER_MAX = 1024;

// "static-challenge TEXT ECHO [FORMAT]" of a profile.
struct StaticChallenge {
    std::string text;     // what the person is asked
    bool echo = false;    // the code may be shown as it is typed
    bool concat = false;  // FORMAT "concat": password and code one after the other
    bool operator==(const StaticChallenge&) const = default;
};

// A server's "CRV1:flags:state:base64 user:text".
struct DynamicChallenge {
    bool echo = false;               // flag E: the response may be shown
    bool response_required = false;  // flag R
    std::string state;               // the server's state id, sent back
    std::string user;                // the user name for the second attempt
    std::string text;                // what the person is asked
    bool operator==(const DynamicChallenge&) const = default;
};

// The profile's static challenge (its last static-challenge line, as
// OpenVPN takes it), or nullopt when it has none or the line does not read
// as one.
std::optional<StaticChallenge> static_challenge_of(std::string_view profile_text);

// The profile without its static-challenge lines: what OpenVPN is given.
std::string without_static_challenge(std::string_view profile_text);

// The password OpenVPN sends for a static challenge.
std::string static_challenge_password(const std::string& password, const std::string& code,
                                      const StaticChallenge& challenge);

// The challenge in a piece of OpenVPN's log (the text from "AUTH_FAILED" on,
// or a whole line holding it): nullopt for a plain authentication failure
// and for a challenge that does not read as one.
std::optional<DynamicChallenge> dynamic_challenge_in(std::string_view log_text);

// The password of the second attempt: "CRV1::<state>::<response>".
std::string dynamic_challenge_password(const DynamicChallenge& challenge,
                                       const std::string& response);

}  // namespace ksv
