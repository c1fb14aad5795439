/*
 * Reads the sign-in address out of a profile once and derives its origin, which payload_refusal()
 * later compares with the Origin header of an arriving payload.
 */
#include "controller/signin.h"

#include "controller/saml.h"
#include "platform/text.h"
#include "settings/profile_markers.h"

namespace ksv {

std::optional<SignInPage> SignInPage::of_profile(const std::string& profile_text) {
    const std::string url = check_saml(profile_text);
    if (url == NOT_FOUND)
        return std::nullopt;
    SignInPage page;
    page.url = url;
    page.origin = url_origin(url);
    return page;
}

bool SignInPage::is_web_address() const {
    return ksv::is_web_address(url);
}

std::string SignInPage::reopen_page() const {
    return _strip_end(url);
}

// A page with an empty origin refuses every payload, whatever the header says. Only the header is
// normalized here, so page.origin must already be in normalized form.
std::optional<std::string> payload_refusal(const SignInPage& page,
                                           const std::optional<std::string>& origin) {
    const std::string expected = page.origin.empty() ? "the profile's sign-in page" : page.origin;
    if (!origin)
        return "Sign-in payload without an Origin refused: only " + expected + " may send it";
    if (page.origin.empty() || normalize_origin(*origin) != page.origin) {
        return "Sign-in payload from origin " + log_text(*origin) + " refused: only " + expected +
               " may send it";
    }
    return std::nullopt;
}

// Changes nothing: the caller must report the opening through opened(). The first request passes;
// after that, 19 s is too soon and 20 s is enough.
bool ReopenLimit::allows(Clock::time_point now) const {
    return !last_ || now - *last_ >= REOPEN_INTERVAL;
}

}  // namespace ksv
