// The profile screening of the root service: any bytes, as the text of a
// profile. It must answer (or refuse non-UTF-8 text with its own error)
// without crashing, and a profile it accepts must not hold a line that
// starts a program or loads a library.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "exec/vpn_profile_checker.h"
#include "fuzz/fuzz_support.h"

namespace {

// What OpenVPN calls a blank between words: whatever isspace() does.
bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n';
}

// OpenVPN reads its configuration in pieces of at most 255 bytes: a line
// that is longer reaches it as several lines.
constexpr std::size_t kPiece = 255;

struct Words {
    std::string first;  // the directive, unquoted and unescaped
    bool more = false;  // a second word follows
};

// OpenVPN's splitting of a configuration line into words, as far as the
// first two: blanks separate words, a word may be in double quotes
// (backslash escapes) or single quotes (none), a backslash outside them
// takes the next character as it is, and "#" or ";" where a word would
// start begins a comment. A line with a stray backslash is ignored whole
// (no words).
Words first_words(std::string_view line) {
    enum class State { Between, Plain, Quoted, SingleQuoted } state = State::Between;
    Words w;
    std::string word;
    int count = 0;
    bool backslash = false;
    const auto done = [&] {
        if (count == 0) {
            w.first = word;
        }
        ++count;
        word.clear();
        state = State::Between;
    };
    std::size_t i = 0;
    for (; i < line.size() && count < 2; ++i) {
        const char c = line[i];
        if (c == '\0') {
            break;
        }
        if (!backslash && c == '\\' && state != State::SingleQuoted) {
            backslash = true;
            continue;
        }
        char out = 0;
        switch (state) {
            case State::Between:
                if (!blank(c)) {
                    if (c == '#' || c == ';') {
                        i = line.size();
                        continue;
                    }
                    if (!backslash && c == '"') {
                        state = State::Quoted;
                    } else if (!backslash && c == '\'') {
                        state = State::SingleQuoted;
                    } else {
                        out = c;
                        state = State::Plain;
                    }
                }
                break;
            case State::Plain:
                if (!backslash && blank(c)) {
                    done();
                } else {
                    out = c;
                }
                break;
            case State::Quoted:
                if (!backslash && c == '"') {
                    done();
                } else {
                    out = c;
                }
                break;
            case State::SingleQuoted:
                if (c == '\'') {
                    done();
                } else {
                    out = c;
                }
                break;
        }
        if (backslash && out != 0 && out != '\\' && out != '"' && !blank(out)) {
            return {};
        }
        backslash = false;
        if (out != 0) {
            word.push_back(out);
        }
    }
    if (state == State::Quoted || state == State::SingleQuoted) {
        return {};  // no closing quote: OpenVPN refuses the line
    }
    if (state == State::Plain && count < 2) {
        done();
    }
    w.more = count >= 2;
    return w;
}

// Directives that start a program or name a file, which must never survive
// the screening outside an inline block.
bool holds_forbidden_directive(std::string_view text) {
    static constexpr std::string_view forbidden[] = {"up",
                                                     "down",
                                                     "plugin",
                                                     "script-security",
                                                     "route-up",
                                                     "tls-verify",
                                                     "learn-address",
                                                     "ipchange",
                                                     "client-connect",
                                                     "management",
                                                     "config",
                                                     "log",
                                                     "log-append",
                                                     "writepid",
                                                     "status",
                                                     "cd",
                                                     "chroot",
                                                     "tmp-dir",
                                                     "auth-user-pass-verify"};
    std::string open_tag;
    // A byte-order mark before the first line is skipped.
    std::size_t pos = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        end = end == std::string_view::npos ? text.size() : end + 1;
        end = std::min(end, pos + kPiece);
        std::string_view line = text.substr(pos, end - pos);
        pos = end;
        if (open_tag.empty() && line.size() == kPiece && line.back() != '\n') {
            return false;  // a directive line too long: OpenVPN refuses the whole profile
        }
        if (!open_tag.empty()) {
            // A block ends at the first line that starts, after blanks, with "</tag>".
            while (!line.empty() && blank(line.front())) {
                line.remove_prefix(1);
            }
            if (line.substr(0, open_tag.size() + 3) == "</" + open_tag + ">") {
                open_tag.clear();
            }
            continue;
        }
        const Words words = first_words(line);
        std::string_view word = words.first;
        if (word.substr(0, 2) == "--") {
            word.remove_prefix(2);
        }
        // A tag stands alone on its line (a comment may follow it).
        if (!words.more && word.size() > 2 && word.front() == '<' && word.back() == '>') {
            open_tag = word.substr(1, word.size() - 2);
            continue;
        }
        for (const auto bad : forbidden) {
            if (word == bad) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto [flagged, remainder] = ksv::get_unsupported_params_in_text(text, "fuzz");
        if (!flagged) {
            ksv::fuzz::check(!holds_forbidden_directive(text));
        }
        (void)remainder;
    } catch (const ksv::ProfileEncodingError&) {
        // Not UTF-8: refused with its own error.
    }
    (void)ksv::remote_cert_tls_in_text(text);
    return 0;
}
