/*
 * Turns a SAML sign-in payload into credentials and opens sign-in pages in the browser.
 * extract_key_from_data cuts the encoded part out of the first line, decodes it in two rounds with
 * percent_decode and reads the result as JSON, reporting failure through null members instead of
 * exceptions. url_origin and normalize_origin share origin_of, so that a page's address and an
 * Origin header come out in one comparable form. The browser opener is the one piece of shared
 * state, and a mutex guards it.
 */
#include "controller/saml.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <cctype>
#include <mutex>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "settings/profile_markers.h"

namespace ksv {

namespace {

// Guards browser_opener, which set_browser_opener replaces and open_url_in_browser copies.
std::mutex opener_mutex;
BrowserOpener browser_opener;

std::string lower(std::string text) {
    for (char& c : text) {
        // The cast matters: std::tolower is undefined for a negative char, as a UTF-8 byte can be.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// "scheme://host[:port]" of an http or https URL as QUrl reads it; "" when
// it is no such URL. With origin_only, nothing may follow the host and port
// and no user may precede it (an Origin header).
std::string origin_of(const std::string& text, bool origin_only) {
    const auto sep = text.find("://");
    // Turns away texts such as "null" or "://host" before QUrl sees them.
    if (sep == std::string::npos || sep == 0)
        return "";
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (!url.isValid())
        return "";
    const std::string scheme = url.scheme().toLower().toStdString();
    if (scheme != "http" && scheme != "https")
        return "";
    if (url.host().isEmpty())
        return "";
    if (origin_only && (!url.path().isEmpty() || url.hasQuery() || url.hasFragment() ||
                        !url.userInfo().isEmpty() || text.back() == '?' || text.back() == '#')) {
        return "";
    }
    // QUrl gives an IPv6 address without its brackets.
    const std::string host = url.host(QUrl::FullyEncoded).toLower().toStdString();
    std::string origin =
        scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
    const int default_port = scheme == "https" ? 443 : 80;
    const int port = url.port(default_port);
    if (port != default_port)
        origin += ":" + std::to_string(port);
    return origin;
}

bool has_line_break_or_nul(const std::string& text) {
    // The explicit length 3 keeps the NUL in the search set; without it the string would end
    // before that character.
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// A member that must be a text without line breaks; nullopt otherwise.
std::optional<std::string> text_member(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) {
        KLOG_ERROR("{} is missing", name);
        return std::nullopt;
    }
    std::string value = it->get<std::string>();
    // The connection joins e-mail and token with a line break, so a break inside either would move
    // text into the wrong line.
    if (has_line_break_or_nul(value)) {
        KLOG_ERROR("{} holds a line break or NUL and is refused", name);
        return std::nullopt;
    }
    return value;
}

// Both members null is what the connection takes for an unreadable payload.
SAMLCredentials unreadable() {
    return {std::nullopt, std::nullopt, ""};
}

bool is_hex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool default_open_url(const std::string& url) {
    QString program = "xdg-open";
    if (platform::is_macos()) {
        program = "open";
    } else if (platform::is_windows()) {
        program = "explorer";
    }
    // Detached: the opener may run as long as the browser, and nothing here
    // waits for it.
    if (!QProcess::startDetached(program, QStringList{QString::fromStdString(url)})) {
        KLOG_ERROR("Could not start {} to open the sign-in page", program.toStdString());
        return false;
    }
    return true;
}

}  // namespace

std::string url_origin(const std::string& url) {
    return origin_of(url, false);
}

std::string normalize_origin(const std::string& origin) {
    return origin_of(origin, true);
}

std::string percent_decode(const std::string& text) {
    // Qt decodes every "%" as the start of an escape: one that starts none is
    // written as its own escape first, so that it comes out unchanged.
    QByteArray escaped;
    escaped.reserve(static_cast<int>(text.size()));
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "%41" stays an escape and becomes "A"; "5%" and "%zz" are first written as "5%25" and
        // "%25zz" and come back unchanged.
        const bool escape =
            text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]);
        if (text[i] == '%' && !escape) {
            escaped.append("%25");
        } else {
            escaped.append(text[i]);
        }
    }
    const QByteArray bytes = QByteArray::fromPercentEncoding(escaped);
    return utf8_decode_replace(
        std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

SAMLCredentials extract_key_from_data(const std::string& data) {
    KLOG_INFO("Trying to extract key");
    if (data.empty()) {
        KLOG_ERROR("Data is empty");
        return unreadable();
    }
    // Without a line break, find gives npos and the whole text counts as the first line.
    const std::string line1 = data.substr(0, data.find('\n'));
    if (line1.empty()) {
        KLOG_ERROR("line1 is empty");
        return unreadable();
    }
    const auto slash = line1.find('/');
    const std::string encoded = slash == std::string::npos ? line1 : line1.substr(slash + 1);
    // The JSON arrives encoded twice: "%257B" becomes "%7B" in the first round and "{" in the
    // second.
    std::string decoded = percent_decode(percent_decode(encoded));
    if (decoded.empty()) {
        KLOG_ERROR("Unquote fail");
        return unreadable();
    }
    // JSON skips leading blanks, so a second slash in front of the object does no harm once it is
    // a space.
    if (decoded[0] == '/')
        decoded[0] = ' ';
    // With false as the third argument a syntax error gives a discarded value instead of an
    // exception.
    nlohmann::json parsed = nlohmann::json::parse(decoded, nullptr, false);
    if (parsed.is_discarded()) {
        KLOG_ERROR("Json decode failed");
        return unreadable();
    }
    if (!parsed.is_object()) {
        KLOG_ERROR("Decode failed");
        return unreadable();
    }
    SAMLCredentials creds;
    creds.email = text_member(parsed, "Email");
    creds.token = text_member(parsed, "Token");
    const auto profile = parsed.find("Profile");
    // An absent or null Profile is allowed and leaves the attribute empty; another JSON type makes
    // the whole payload unreadable.
    if (profile != parsed.end() && !profile->is_null()) {
        if (!profile->is_string()) {
            KLOG_ERROR("Profile is not a text");
            return unreadable();
        }
        creds.profile_attr = profile->get<std::string>();
        if (has_line_break_or_nul(creds.profile_attr)) {
            KLOG_ERROR("Profile holds a line break or NUL and is refused");
            return unreadable();
        }
    }
    // The profile attribute ends the password, so only its presence is logged.
    KLOG_INFO("Successfully decoded the Message, profile_attr {}",
              creds.profile_attr.empty() ? "" : "[hidden]");
    return creds;
}

std::string _strip_end(const std::string& url) {
    const auto pos = url.find("/flask/");
    if (pos == std::string::npos) {
        KLOG_ERROR("Could not find string in SAML url {}", log_text(url));
        return NOT_FOUND;
    }
    return url.substr(0, pos + 6);
}

bool is_web_address(const std::string& url) {
    const std::string start = lower(url.substr(0, 8));
    return start.rfind("http://", 0) == 0 || start.rfind("https://", 0) == 0;
}

bool open_url_in_browser(const std::string& url) {
    // The URL comes from a profile: never let it pass for an option of the
    // opener, nor carry control characters.
    if (url.empty() || url[0] == '-') {
        KLOG_ERROR("Refusing to open a sign-in URL that is empty or begins with '-'");
        return false;
    }
    for (char c : url) {
        // The cast keeps UTF-8 bytes from 0x80 up out of the test where char is signed.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            KLOG_ERROR("Refusing to open a sign-in URL with control characters");
            return false;
        }
    }
    BrowserOpener opener;
    {
        // Copied under the lock but called after it, so that an opener may itself call
        // set_browser_opener without a deadlock.
        std::lock_guard lock(opener_mutex);
        opener = browser_opener;
    }
    try {
        return opener ? opener(url) : default_open_url(url);
    } catch (...) {
        KLOG_EXCEPTION("Could not open the sign-in page");
        return false;
    }
}

void set_browser_opener(BrowserOpener opener) {
    std::lock_guard lock(opener_mutex);
    browser_opener = std::move(opener);
}

}  // namespace ksv
