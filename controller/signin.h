// A profile's sign-in page and the rules of a sign-in wait: which page may
// deliver the payload (the origin rule), and how often the page may be
// opened again. The page is read once from the profile's text, when the
// Connect click finds its "#KestrovaController" line.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace ksv {

struct SignInPage {
    // The marker's address, as the profile names it.
    std::string url;
    // "scheme://host[:port]" of that address, the one origin that may
    // deliver the payload; "" when the address is not an http or https one.
    std::string origin;

    // The page of a profile with the sign-in marker; nullopt for one without.
    static std::optional<SignInPage> of_profile(const std::string& profile_text);
    // True when the address may be opened in the browser (http or https).
    bool is_web_address() const;
    // The page that a reopen request opens: the address up to its "/flask"
    // (_strip_end, which logs when there is none), or "NotFound".
    std::string reopen_page() const;
};

// Why a sign-in payload with this Origin header must not be taken for the
// page's wait (the log line's text); nullopt when it may be taken.
std::optional<std::string> payload_refusal(const SignInPage& page,
                                           const std::optional<std::string>& origin);

// A reopen of the sign-in page at most once in REOPEN_INTERVAL: a page (or
// any local program) cannot make the client open browser tabs in a loop.
class ReopenLimit {
  public:
    static constexpr std::chrono::seconds REOPEN_INTERVAL{20};
    using Clock = std::chrono::steady_clock;
    // True when a reopen may happen at now.
    bool allows(Clock::time_point now) const;
    // The page was opened at now.
    void opened(Clock::time_point now) { last_ = now; }

  private:
    std::optional<Clock::time_point> last_;
};

}  // namespace ksv
