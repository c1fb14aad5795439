// The SAML sign-in flow: the wait for the controller's payload with its
// time-out, the payload's two gates and its decoding, and reopening the
// sign-in page. No log line carries the payload, its JSON or the token.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/log.h"
#include "controller/controller_internal.h"
#include "controller/servervpn.h"
#include "platform/platform.h"
#include "settings/profile_markers.h"

extern char** environ;

namespace ksv {

namespace {

std::recursive_mutex can_connect_mutex;
bool can_connect = false;     // guarded by can_connect_mutex
std::int64_t timeout_id = 0;  // guarded by can_connect_mutex

std::mutex conf_file_mutex;
std::optional<std::string> conf_file;
// The origin that may deliver the current wait's payload: that of the
// profile's sign-in URL ("" when it has none). Guarded by conf_file_mutex.
std::string saml_origin;

// At most this much of a text sent by another program goes into a log line.
constexpr std::size_t SHOWN_TEXT_MAX = 120;

// A text from outside for a log line: control and non-ASCII bytes escaped,
// cut to SHOWN_TEXT_MAX bytes with the full length noted.
std::string shown(const std::string& text) {
    static const char* const hex = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < SHOWN_TEXT_MAX; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7F || c == '\\') {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > SHOWN_TEXT_MAX) {
        out += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return out;
}

std::string lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// "scheme://host[:port]" of an http or https URL, lower case, without a
// default port; "" when the text is no such URL. With origin_only, nothing
// may follow the host and port (an Origin header); otherwise a path, query
// or fragment may (a page URL).
std::string origin_of(const std::string& text, bool origin_only) {
    const auto sep = text.find("://");
    if (sep == std::string::npos || sep == 0)
        return "";
    const std::string scheme = lower(text.substr(0, sep));
    if (scheme != "http" && scheme != "https")
        return "";
    const std::size_t start = sep + 3;
    std::size_t end = text.find_first_of("/?#", start);
    if (end == std::string::npos)
        end = text.size();
    if (origin_only && end != text.size())
        return "";
    std::string authority = text.substr(start, end - start);
    if (const auto at = authority.rfind('@'); at != std::string::npos) {
        if (origin_only)
            return "";
        authority.erase(0, at + 1);
    }
    std::string host;
    std::string port;
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos)
            return "";
        host = authority.substr(0, close + 1);
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return "";
            port = rest.substr(1);
        }
    } else {
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos)
            port = authority.substr(colon + 1);
    }
    if (host.empty())
        return "";
    for (const char c : host) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F)
            return "";
    }
    std::string origin = scheme + "://" + lower(host);
    if (!port.empty()) {
        unsigned value = 0;
        for (const char c : port) {
            if (c < '0' || c > '9')
                return "";
            value = value * 10 + static_cast<unsigned>(c - '0');
            if (value > 65535)
                return "";
        }
        const unsigned default_port = scheme == "https" ? 443 : 80;
        if (value != default_port)
            origin += ":" + std::to_string(value);
    }
    return origin;
}

std::mutex opener_mutex;
BrowserOpener browser_opener;

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool has_line_break_or_nul(const std::string& text) {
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
    if (has_line_break_or_nul(value)) {
        KLOG_ERROR("{} holds a line break or NUL and is refused", name);
        return std::nullopt;
    }
    return value;
}

void process_saml_request(const std::string& data, const std::optional<std::string>& origin);

SAMLCredentials unreadable() {
    return {std::nullopt, std::nullopt, ""};
}

bool default_open_url(const std::string& url) {
    std::vector<std::string> argv;
    if (platform::is_macos()) {
        argv = {"open", url};
    } else if (platform::is_windows()) {
        argv = {"explorer", url};
    } else {
        argv = {"xdg-open", url};
    }
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (rc != 0) {
        KLOG_ERROR("Could not start {} to open the sign-in page (error {})", argv[0], rc);
        return false;
    }
    // The opener is reaped in the background; it may run as long as the browser.
    controller_detail::start_thread("browser opener", [pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    });
    return true;
}

}  // namespace

std::recursive_mutex& can_connect_lock() {
    return can_connect_mutex;
}

bool GetCanConnect() {
    std::lock_guard lock(can_connect_mutex);
    return can_connect;
}

std::string GetConfFile() {
    std::lock_guard lock(conf_file_mutex);
    return conf_file.value_or("");
}

namespace controller_detail {

void close_saml_gate() {
    std::lock_guard lock(can_connect_mutex);
    can_connect = false;
}

void reset_saml_state() {
    {
        std::lock_guard lock(can_connect_mutex);
        can_connect = false;
        timeout_id = 0;
    }
    std::lock_guard lock(conf_file_mutex);
    conf_file.reset();
    saml_origin.clear();
}

}  // namespace controller_detail

// ---- the wait ------------------------------------------------------------------------

std::string url_origin(const std::string& url) {
    return origin_of(url, false);
}

std::string normalize_origin(const std::string& origin) {
    return origin_of(origin, true);
}

std::string GetSAMLOrigin() {
    std::lock_guard lock(conf_file_mutex);
    return saml_origin;
}

void StartSAML(const std::string& profile_path) {
    try {
        // Only the sign-in page of this profile's controller may deliver the
        // payload: any other page in the browser can post to the listener.
        std::string origin;
        try {
            const std::string url = check_saml(read_profile_text(profile_path));
            if (url != NOT_FOUND)
                origin = url_origin(url);
        } catch (...) {
            KLOG_EXCEPTION("Could not read the sign-in URL of {}", profile_path);
        }
        if (origin.empty()) {
            KLOG_ERROR(
                "The profile {} names no http or https sign-in page: no sign-in payload "
                "will be accepted",
                profile_path);
        }
        {
            std::lock_guard lock(conf_file_mutex);
            conf_file = profile_path;
            saml_origin = origin;
        }
        std::int64_t generation = 0;
        {
            std::lock_guard lock(can_connect_mutex);
            generation = ++timeout_id;
            can_connect = true;
        }
        SetExitVar(0);
        CBPointer().SetStatus(STATUS_WAITING_FOR_CONTROLLER);
        controller_detail::start_thread("sign-in time-out",
                                        [generation] { TimeoutSAMLThread(generation); });
    } catch (...) {
        KLOG_EXCEPTION("Could not start the sign-in wait");
    }
}

void TimeoutSAMLThread(std::int64_t local_timeout_id) {
    try {
        const auto timing = servervpn_testing::timing();
        double elapsed = 0;
        KLOG_DEBUG("in timeout SAML {}", GetExitVar());
        while (GetExitVar() == 0 && elapsed < timing.saml_timeout) {
            {
                std::lock_guard lock(can_connect_mutex);
                // Ended by a payload or a disconnect, or replaced by a newer
                // wait, which has its own time-out thread.
                if (!can_connect || local_timeout_id != timeout_id)
                    return;
            }
            controller_detail::sleep_seconds(timing.saml_timeout_increment);
            elapsed += timing.saml_timeout_increment;
        }
        if (GetExitVar() != 0)
            return;
        KLOG_INFO("Timeout complete...going to close socket\n");
        SetExitVar(1);
        InterfBase& ui = CBPointer();
        if (ui.GetStatus() != STATUS_WAITING_FOR_CONTROLLER)
            return;
        bool current = false;
        {
            std::lock_guard lock(can_connect_mutex);
            current = local_timeout_id == timeout_id;
        }
        if (!current)
            return;
        ui.ChangeButnEnable(true);
        ui.SetStatus(STATUS_TIMED_OUT);
        ui.ChangeStatusIcon(ICON_DISCONN);
        SetState(0);
        controller_detail::close_saml_gate();
    } catch (...) {
        KLOG_EXCEPTION("Sign-in time-out failed");
    }
}

// ---- the payload ---------------------------------------------------------------------

void ProcessSAMLRequest(const std::string& data, const std::optional<std::string>& origin) {
    try {
        process_saml_request(data, origin);
    } catch (...) {
        KLOG_EXCEPTION("Could not handle the sign-in payload");
    }
}

namespace {

void process_saml_request(const std::string& data, const std::optional<std::string>& origin) {
    InterfBase& ui = CBPointer();
    {
        std::lock_guard lock(can_connect_mutex);
        if (!can_connect) {
            KLOG_DEBUG("Cannot connect SAML disabled");
            return;
        }
    }
    // The wait stays open for the right page.
    const std::string expected = GetSAMLOrigin();
    if (!origin) {
        KLOG_ERROR("Sign-in payload without an Origin refused: only {} may send it",
                   expected.empty() ? "the profile's sign-in page" : expected);
        return;
    }
    if (expected.empty() || normalize_origin(*origin) != expected) {
        KLOG_ERROR("Sign-in payload from origin {} refused: only {} may send it", shown(*origin),
                   expected.empty() ? "the profile's sign-in page" : expected);
        return;
    }
    KLOG_INFO("Can connect to SAML");
    SetExitVar(1);
    SetState(1);
    ui.ChangeButnEnable(true);
    ui.SetStatus(STATUS_CONNECTING);
    const int earlier = GetUnipid();
    if (earlier != 0) {
        Disconnect(true);
        KLOG_INFO("Finished disconnect");
        // The stopped OpenVPN's exit callback must not tear down the
        // connection that this payload starts.
        controller_detail::forget_unipid(earlier);
    }
    const SAMLCredentials creds = extract_key_from_data(data);
    if (!creds.email || !creds.token) {
        SetState(0);
        SetExitVar(1);
        ui.ChangeButnEnable(true);
        ui.SetStatus(STATUS_PARSE_FAILED);
        ui.ChangeStatusIcon(ICON_DISCONN);
        // The interface shows the client idle and no time-out runs any more:
        // the wait is over.
        controller_detail::close_saml_gate();
        return;
    }
    KLOG_INFO("Sending Response");
    {
        std::lock_guard lock(can_connect_mutex);
        if (!can_connect) {
            KLOG_ERROR("Could not obtain can_connect_lock");
            return;
        }
        can_connect = false;
    }
    KLOG_INFO("Going to connect");
    const std::string profile = read_profile_text(GetConfFile());
    const std::string credentials = *creds.email + "\n" + *creds.token + creds.profile_attr;
    connect_with_auth(profile, credentials);
}

}  // namespace

std::string percent_decode(const std::string& text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            bytes.push_back(
                static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    return utf8_decode_replace(bytes);
}

SAMLCredentials extract_key_from_data(const std::string& data) {
    KLOG_INFO("Trying to extract key");
    if (data.empty()) {
        KLOG_ERROR("Data is empty");
        return unreadable();
    }
    const std::string line1 = data.substr(0, data.find('\n'));
    if (line1.empty()) {
        KLOG_ERROR("line1 is empty");
        return unreadable();
    }
    const auto slash = line1.find('/');
    const std::string encoded = slash == std::string::npos ? line1 : line1.substr(slash + 1);
    std::string decoded = percent_decode(percent_decode(encoded));
    if (decoded.empty()) {
        KLOG_ERROR("Unquote fail");
        return unreadable();
    }
    if (decoded[0] == '/')
        decoded[0] = ' ';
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

// ---- reopening the sign-in page -------------------------------------------------

std::string _strip_end(const std::string& url) {
    const auto pos = url.find("/flask/");
    if (pos == std::string::npos) {
        KLOG_ERROR("Could not find string in SAML url {}", url);
        return NOT_FOUND;
    }
    return url.substr(0, pos + 6);
}

void ReopenSAMLPage(const std::string& profile_path) {
    try {
        KLOG_INFO("Trying to reopen page");
        std::error_code ec;
        if (profile_path.empty() || !std::filesystem::is_regular_file(profile_path, ec))
            return;
        const std::string url = check_saml(read_profile_text(profile_path));
        if (url == NOT_FOUND)
            return;
        KLOG_INFO("Re-opening page");
        const std::string page = _strip_end(url);
        if (page != NOT_FOUND)
            open_url_in_browser(page);
    } catch (...) {
        KLOG_EXCEPTION("Could not reopen the sign-in page");
    }
}

bool open_url_in_browser(const std::string& url) {
    // The URL comes from a profile: never let it pass for an option of the
    // opener, nor carry control characters.
    if (url.empty() || url[0] == '-') {
        KLOG_ERROR("Refusing to open a sign-in URL that is empty or begins with '-'");
        return false;
    }
    for (char c : url) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            KLOG_ERROR("Refusing to open a sign-in URL with control characters");
            return false;
        }
    }
    BrowserOpener opener;
    {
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
