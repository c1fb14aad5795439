/*
 * Handles both kinds of OpenVPN challenge as pure text work, with no state between calls. For a
 * static challenge, one function reads the profile's prompt, another strips the directive from the
 * profile, and a third joins password and code. For a dynamic challenge, the log is parsed into a
 * state, user and prompt, and the state later goes into the second password. Challenge input that
 * does not read properly gives nullopt, not a partial result.
 */
#include "controller/credentials.h"

#include <algorithm>
#include <vector>

#include "exec/vpn_profile_checker.h"
#include "settings/config_mgr.h"

namespace ksv {

namespace {

constexpr std::string_view STATIC_CHALLENGE = "static-challenge";
constexpr std::string_view AUTH_FAILED_CRV1 = "AUTH_FAILED,CRV1:";

// The directive word of a profile line as OpenVPN reads it ("" for none).
std::string directive_of(std::string_view line, std::vector<std::string>& words) {
    // The split words stay in the caller's vector, so its arguments can be read after the
    // directive matches. A line that cannot be split counts as having no directive.
    if (!split_openvpn_words(line, words) || words.empty())
        return {};
    std::string_view first = words.front();
    // "--static-challenge" matches like "static-challenge"; a bare "--" is left as it is.
    if (first.size() >= 3 && first.substr(0, 2) == "--")
        first.remove_prefix(2);
    return std::string(first);
}

template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lf = text.find('\n', at);
        // The line feed stays with its line, so appending the pieces gives back the text byte for
        // byte, even when the last line has none.
        const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
        fn(text.substr(at, end - at));
        at = end;
    }
}

std::string_view without_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    return line;
}

// No line break, NUL or other control character: the value goes into a
// two-line credential file and into a dialog.
// At most max bytes of UTF-8 text, never cutting a character.
std::string cut_text(std::string_view s, std::size_t max) {
    if (s.size() <= max)
        return std::string(s);
    std::size_t end = max;
    // Bytes of the form 10xxxxxx continue a character. With max 4 and "abc" plus a two-byte
    // character, s[4] is such a byte, so end drops to 3 and "abc" remains.
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80)
        --end;
    return std::string(s.substr(0, end));
}

bool plain_value(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

}  // namespace

std::optional<StaticChallenge> static_challenge_of(std::string_view profile_text) {
    std::optional<StaticChallenge> found;
    std::vector<std::string> words;
    for_each_line(profile_text, [&](std::string_view line) {
        if (directive_of(without_line_end(line), words) != STATIC_CHALLENGE)
            return;
        // OpenVPN takes the last one; one that does not read counts as none.
        found.reset();
        if (words.size() < 3 || words.size() > 4)
            return;
        if (words[2] != "0" && words[2] != "1")
            return;
        if (words.size() == 4 && words[3] != "scrv1" && words[3] != "concat")
            return;
        StaticChallenge c;
        c.text = cut_text(words[1], CHALLENGE_TEXT_MAX);
        c.echo = words[2] == "1";
        c.concat = words.size() == 4 && words[3] == "concat";
        found = std::move(c);
    });
    return found;
}

std::string without_static_challenge(std::string_view profile_text) {
    std::string out;
    out.reserve(profile_text.size());
    std::vector<std::string> words;
    for_each_line(profile_text, [&](std::string_view line) {
        // Drops every matching line, even one that static_challenge_of rejects; lines that cannot
        // be split are kept.
        if (directive_of(without_line_end(line), words) != STATIC_CHALLENGE)
            out.append(line);
    });
    return out;
}

std::string static_challenge_password(const std::string& password, const std::string& code,
                                      const StaticChallenge& challenge) {
    if (challenge.concat)
        return password + code;
    // Base64 has no colon, so a password with one cannot shift the fields: "a:b" and "123" give
    // "SCRV1:YTpi:MTIz".
    return "SCRV1:" + base64_encode(password) + ":" + base64_encode(code);
}

std::optional<DynamicChallenge> dynamic_challenge_in(std::string_view log_text) {
    const auto at = log_text.find(AUTH_FAILED_CRV1);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = log_text.substr(at + AUTH_FAILED_CRV1.size());
    if (const auto lf = rest.find('\n'); lf != std::string_view::npos)
        rest = rest.substr(0, lf);
    rest = without_line_end(rest);
    // flags:state:base64 user:text, the text being the rest (as OpenVPN reads it).
    const auto next = [&rest](std::string_view& field) {
        const auto colon = rest.find(':');
        if (colon == std::string_view::npos)
            return false;
        field = rest.substr(0, colon);
        rest.remove_prefix(colon + 1);
        return true;
    };
    std::string_view flags, state, user64;
    // Only three colons are consumed, so the prompt may hold more: "R,E:abc:dXNlcg==:Code: now"
    // gives state "abc", user "user" and text "Code: now".
    if (!next(flags) || !next(state) || !next(user64))
        return std::nullopt;
    DynamicChallenge c;
    c.echo = flags.find('E') != std::string_view::npos;
    c.response_required = flags.find('R') != std::string_view::npos;
    // The state is later pasted unencoded into the password, so control characters are refused
    // here.
    if (state.empty() || state.size() > CHALLENGE_STATE_MAX || !plain_value(state))
        return std::nullopt;
    c.state = std::string(state);
    const auto user = base64_decode(std::string(user64));
    // Checked after decoding, since base64 can hide a line break.
    if (!user || user->size() > CHALLENGE_USER_MAX || !plain_value(*user))
        return std::nullopt;
    c.user = *user;
    c.text = cut_text(rest, CHALLENGE_TEXT_MAX);
    return c;
}

std::string dynamic_challenge_password(const DynamicChallenge& challenge,
                                       const std::string& response) {
    return "CRV1::" + challenge.state + "::" + response;
}

}  // namespace ksv
