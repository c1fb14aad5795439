#include "platform/text.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

namespace ksv {

namespace {

// How many bytes from `at` on are ASCII.
std::size_t ascii_run(std::string_view text, std::size_t at) {
    std::size_t end = at;
    while (end + 8 <= text.size()) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + end, sizeof word);
        if ((word & 0x8080808080808080ULL) != 0)
            break;
        end += 8;
    }
    while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80)
        ++end;
    return end - at;
}

}  // namespace

Utf8Char decode_utf8_char(std::string_view text, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    // No bounds check here: the caller must pass at below text.size(), so the loops in this
    // namespace test the offset first.
    const unsigned char c = p[at];
    Utf8Char ch;
    if (c < 0x80) {
        ch.code_point = c;
        return ch;
    }
    // The lead byte gives the length and the range of the first continuation
    // byte: the narrower ranges leave out overlong forms (E0, F0), surrogates
    // (ED) and values above U+10FFFF (F4).
    std::size_t len = 0;
    char32_t value = 0;
    // Range of the first continuation byte; later ones use the full 80 to BF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        value = c & 0x0F;
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        value = c & 0x07;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else {
        return ch;  // a continuation byte, C0, C1 or F5 to FF: one invalid byte
    }
    for (std::size_t k = 1; k < len; ++k) {
        // The k bytes before the end were acceptable, so they form the length. A text ending in E2
        // 82 gives length 2 and truncated.
        if (at + k >= n) {
            ch.length = k;
            ch.truncated = true;
            return ch;
        }
        const unsigned char cc = p[at + k];
        // The offending byte is not counted, so the next call starts at it: in E2 41 the length is
        // 1 and the letter A is still read.
        if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) {
            ch.length = k;
            return ch;
        }
        // Each continuation byte adds six bits. E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
        // sign.
        value = (value << 6) | (cc & 0x3F);
    }
    ch.code_point = value;
    ch.length = len;
    return ch;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (const std::size_t ascii = ascii_run(s, i); ascii > 0) {
            i += ascii;
            continue;
        }
        const Utf8Char ch = decode_utf8_char(s, i);
        if (!ch.valid()) {
            return false;
        }
        i += ch.length;
    }
    return true;
}

std::string drop_invalid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const Utf8Char ch = decode_utf8_char(s, i);
        if (ch.valid()) {
            out.append(s.substr(i, ch.length));
        }
        // An invalid result still has a length of at least 1, so the loop moves on.
        i += ch.length;
    }
    return out;
}

std::string utf8_decode_replace(std::string_view bytes, bool final, std::size_t* consumed) {
    static constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // A run of ASCII (most of any log) is taken as it is, eight bytes a step.
        const std::size_t ascii = ascii_run(bytes, i);
        if (ascii > 0) {
            out.append(bytes.substr(i, ascii));
            i += ascii;
            continue;
        }
        const Utf8Char ch = decode_utf8_char(bytes, i);
        if (ch.valid()) {
            out.append(bytes.substr(i, ch.length));
        } else if (ch.truncated && !final) {
            break;  // the rest of the character comes with the next read
        } else {
            out += REPLACEMENT_CHARACTER;
        }
        i += ch.length;
    }
    if (consumed != nullptr) {
        *consumed = i;
    }
    return out;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        // Counts the bytes that are not continuation bytes (binary 10xxxxxx), which equals the
        // number of characters only in valid text: C3 A9 counts once.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

namespace {

// Follows the nesting as nlohmann's parser reads the text, and stops the
// parser at the first array or object that goes deeper than the bound.
// Nothing is built and nothing kept.
class NestingCheck final : public nlohmann::json::json_sax_t {
  public:
    explicit NestingCheck(std::size_t max_depth) : max_depth_(max_depth) {}

    bool exceeded() const { return exceeded_; }

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool key(string_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
        return false;  // not JSON: whoever parses it next reports that
    }

  private:
    bool enter() {
        // Returning false makes the parser stop. With a bound of 2, the third bracket of "[[["
        // raises the depth to 3 and sets the flag.
        if (++depth_ > max_depth_) {
            exceeded_ = true;
            return false;
        }
        return true;
    }
    bool leave() {
        --depth_;
        return true;
    }

    std::size_t max_depth_;
    std::size_t depth_ = 0;
    bool exceeded_ = false;
};

}  // namespace

bool json_nesting_exceeds(std::string_view text, std::size_t max_depth) {
    NestingCheck check(max_depth);
    // The parser's own result is ignored, because it is false both for bad JSON and for a stop at
    // the bound; only the flag tells them apart.
    nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &check);
    return check.exceeded();
}

namespace {

// Builds an ordered_json as its parser would, with an index of each open
// object's members so that a member is found without a walk of the list.
class OrderedBuilder final : public nlohmann::ordered_json::json_sax_t {
  public:
    using Json = nlohmann::ordered_json;

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
    bool string(string_t& v) override { return put(Json(std::move(v))); }
    bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }
    bool start_object(std::size_t) override {
        Json* at = put_place(Json::object());
        open_.push_back({at, {}, {}});
        return true;
    }
    bool key(string_t& k) override {
        open_.back().key = std::move(k);
        return true;
    }
    bool end_object() override {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        Json* at = put_place(Json::array());
        open_.push_back({at, {}, {}});
        return true;
    }
    bool end_array() override {
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        // As ordered_json::parse throws it.
        if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&e))
            throw *parse;
        if (const auto* range = dynamic_cast<const nlohmann::json::out_of_range*>(&e))
            throw *range;
        throw std::runtime_error(e.what());
    }

    Json take() { return std::move(root_); }

  private:
    struct Open {
        Json* value;
        std::unordered_map<std::string, std::size_t> members;  // object: name -> place
        std::string key;                                       // the member being read
    };

    bool put(Json v) {
        put_place(std::move(v));
        return true;
    }
    // Stores v where the parser is, and gives its place.
    Json* put_place(Json v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Open& top = open_.back();
        if (top.value->is_array()) {
            top.value->push_back(std::move(v));
            return &top.value->back();
        }
        auto& members = *top.value->get_ptr<Json::object_t*>();
        const auto found = top.members.find(top.key);
        if (found != top.members.end()) {
            auto place = members.begin() + static_cast<std::ptrdiff_t>(found->second);
            place->second = std::move(v);
            return &place->second;
        }
        top.members.emplace(top.key, members.size());
        members.emplace_back(std::move(top.key), std::move(v));
        return &members.back().second;
    }

    Json root_;
    std::vector<Open> open_;
};

}  // namespace

nlohmann::ordered_json parse_ordered_json(std::string_view text) {
    OrderedBuilder builder;
    nlohmann::ordered_json::sax_parse(text.data(), text.data() + text.size(), &builder);
    return builder.take();
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (k > 0) {
            out += ", ";
        }
        out += '\'';
        // Items go in unescaped, quotes included, so a caller that logs the list escapes the
        // result.
        out += items[k];
        out += '\'';
    }
    out += ']';
    return out;
}

void append_hex_escape(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\x";
    // High half first: 0x1B becomes \x1b.
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xF]);
}

void append_escaped(std::string& out, unsigned char c) {
    switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        // The backslash is escaped too, so that a backslash and an n in the input cannot be
        // mistaken for an escaped line break.
        case '\\':
            out += "\\\\";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                append_hex_escape(out, c);
            } else {
                // Bytes from 0x80 up pass unchanged, which keeps multi-byte characters whole when
                // a text is fed through byte by byte.
                out.push_back(static_cast<char>(c));
            }
    }
}

std::string escape_control_chars(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        append_escaped(out, static_cast<unsigned char>(ch));
    }
    return out;
}

std::string log_text(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const Utf8Char ch = decode_utf8_char(text, i);
        // A byte that is no part of a UTF-8 character is shown as its value.
        const std::size_t len = ch.valid() ? ch.length : 1;
        // The limit counts input bytes, so escapes can make the output longer. With a limit of 4,
        // "abc" and a three-byte character stop at i = 3 and give "abc...(6 bytes)".
        if (i + len > limit) {
            break;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (!ch.valid()) {
            append_hex_escape(out, c);
        } else if (len == 1) {
            append_escaped(out, c);
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    if (i < text.size()) {
        out += "...(" + std::to_string(text.size()) + " bytes)";
    }
    return out;
}

std::string escape_rich_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        // Works on the input only, so the & of an entity just written is not escaped again.
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

bool write_all(int fd, std::string_view data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // write may take only part of the data; p and left then move past what was taken. After a
        // failure, earlier parts may already be written.
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace ksv
