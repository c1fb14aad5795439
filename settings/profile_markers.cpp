#include "settings/profile_markers.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "app/log.h"

namespace ksv {

namespace {

constexpr const char* REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// Length of the sequence a lead byte starts, and the range its first
// continuation byte must fall in; 0 for a byte that cannot start one.
struct LeadInfo {
    int length;
    unsigned char low;
    unsigned char high;
};

LeadInfo lead_info(unsigned char c) {
    if (c >= 0xC2 && c <= 0xDF)
        return {2, 0x80, 0xBF};
    if (c == 0xE0)
        return {3, 0xA0, 0xBF};
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
        return {3, 0x80, 0xBF};
    if (c == 0xED)
        return {3, 0x80, 0x9F};
    if (c == 0xF0)
        return {4, 0x90, 0xBF};
    if (c >= 0xF1 && c <= 0xF3)
        return {4, 0x80, 0xBF};
    if (c == 0xF4)
        return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

bool is_leading_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n' ||
           (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string utf8_decode_replace(std::string_view bytes, bool final, std::size_t* consumed) {
    std::string out;
    out.reserve(bytes.size());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        const LeadInfo info = lead_info(c);
        if (info.length == 0) {
            out += REPLACEMENT_CHARACTER;
            ++i;
            continue;
        }
        int good = 1;  // bytes of the sequence that fit so far
        bool truncated = false;
        for (; good < info.length; ++good) {
            if (i + static_cast<std::size_t>(good) >= n) {
                truncated = true;
                break;
            }
            const auto cc = static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(good)]);
            const unsigned char low = good == 1 ? info.low : 0x80;
            const unsigned char high = good == 1 ? info.high : 0xBF;
            if (cc < low || cc > high)
                break;
        }
        if (good == info.length) {
            out.append(bytes.substr(i, static_cast<std::size_t>(good)));
            i += static_cast<std::size_t>(good);
        } else if (truncated && !final) {
            break;  // the rest of the character comes with the next read
        } else {
            out += REPLACEMENT_CHARACTER;
            i += static_cast<std::size_t>(good);
        }
    }
    if (consumed != nullptr)
        *consumed = i;
    return out;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (char ch : text) {
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80)
            ++count;
    }
    return count;
}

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
    const auto end = text.find('\n', start);
    std::string rest =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::size_t skip = 0;
    while (skip < rest.size() && is_leading_space(static_cast<unsigned char>(rest[skip])))
        ++skip;
    return rest.substr(skip);
}

long long check_auth_enabled(const std::string& text) {
    const auto pos = text.find(AUTH_STRING);
    return pos == std::string::npos ? -1 : static_cast<long long>(pos);
}

nlohmann::json check_system_use_notification(const std::string& text) {
    KLOG_INFO("Checking system use");
    const std::string marker = SYSTEM_USE_STRING;
    std::string notice;
    std::size_t line_start = 0;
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
                while (from < line.size() &&
                       (static_cast<unsigned char>(line[from]) & 0xC0) == 0x80) {
                    ++from;
                }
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
