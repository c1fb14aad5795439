/*
 * Turns a profile file into uniform text and searches that text for the marker lines.
 * read_profile_text has to come first: the searches take '\n' alone as the end of a line, so other
 * line endings would be cut in the wrong places. The searches share no state and leave the text
 * unchanged, so their order is free.
 */
#include "settings/profile_markers.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "log/log.h"
#include "platform/text.h"

namespace ksv {

namespace {

bool is_leading_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n' ||
           (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string read_profile_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open the profile file " + path);
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad())
        throw std::runtime_error("cannot read the profile file " + path);
    const std::string text = utf8_decode_replace(buf.str());
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A pair counts as one line break and a lone '\r' as one too: "a\r\n\rb" becomes "a\n\nb".
        if (text[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string check_saml(const std::string& text) {
    const std::string marker = CONTROLLER_STRING;
    const auto pos = text.find(marker);
    if (pos == std::string::npos)
        return NOT_FOUND;
    const auto start = pos + marker.size();
    // Without a later line break the URL runs to the end of the text.
    const auto end = text.find('\n', start);
    std::string rest =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::size_t skip = 0;
    while (skip < rest.size() && is_leading_space(static_cast<unsigned char>(rest[skip])))
        ++skip;
    return rest.substr(skip);
}

// The offset is that of the line break before the directive: "client\nauth-user-pass" gives 6.
long long check_auth_enabled(const std::string& text) {
    const auto pos = text.find(AUTH_STRING);
    return pos == std::string::npos ? -1 : static_cast<long long>(pos);
}

nlohmann::json check_system_use_notification(const std::string& text) {
    KLOG_INFO("Checking system use");
    const std::string marker = SYSTEM_USE_STRING;
    std::string notice;
    std::size_t line_start = 0;
    // Ends for empty text too: line_end is then 0, and line_start becomes 1, past the size.
    while (line_start <= text.size()) {
        auto line_end = text.find('\n', line_start);
        if (line_end == std::string::npos)
            line_end = text.size();
        const std::string_view line(text.data() + line_start, line_end - line_start);
        const auto pos = line.find(marker);
        if (pos != std::string_view::npos) {
            std::size_t from = pos + marker.size();
            if (from < line.size()) {
                // Drop the one character after the marker, whole.
                ++from;
                // UTF-8 continuation bytes are 10xxxxxx: for C3 A9 the step above passes C3 and
                // this loop A9, so no half character reaches the parser.
                while (from < line.size() &&
                       (static_cast<unsigned char>(line[from]) & 0xC0) == 0x80) {
                    ++from;
                }
                // Joined without a separator, so one JSON value may span several marker lines:
                // "{\"a\":" and "1}" give {"a":1}.
                notice.append(line.substr(from));
            }
        }
        line_start = line_end + 1;
    }
    if (notice.empty())
        return "";
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(notice);
    } catch (const nlohmann::json::exception& e) {
        KLOG_ERROR("{}", e.what());
        return "";
    }
    KLOG_ERROR("Parsed System use notification {}",
               parsed.is_string() ? parsed.get<std::string>() : parsed.dump());
    return parsed;
}

}  // namespace ksv
