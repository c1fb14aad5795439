// Profile safety checker.
//
// How OpenVPN 2.6 reads a configuration file (checked against the real
// program), which this scan follows:
//  - Outside inline blocks it reads LF-terminated lines with fgets into a
//    256-byte piece; a piece of 256 bytes is a fatal "Maximum option line
//    length" error. A NUL byte hides that check (strlen stops at it), so the
//    rest of a long line becomes the next "line".
//  - Each line is cut into words by a small state machine: white space
//    (isspace, so CR, VT and FF too) separates words, "..." and '...' quote,
//    a backslash escapes a backslash, a quote or white space (any other use is
//    a fatal error), "#" or ";" at the start of a word ends the line. The first
//    word, less a leading "--", is the directive; names are case-sensitive.
//  - A line whose only word is "<tag>" opens an inline block of directive
//    "tag" (whatever the tag, in any quoting). The block is read in pieces of
//    at most 255 bytes, split at LF and at every 255th byte; it ends at the
//    first piece that, after leading white space, starts with "</tag>"; the
//    rest of that piece is ignored. Without such a piece OpenVPN stops with
//    "Endtag missing".
//  - CR is only white space to it; a lone CR does not end a line.
//
// The scan walks the profile once, line by line, and accepts only lines that
// both OpenVPN and a plain reading of the text agree on: blank lines,
// comments, allowed directives with harmless arguments, and blocks of the
// allowed tags written plainly. Anything else is kept in the remainder and
// flags the profile. Nothing here backtracks; the work is linear in the size
// of the profile.
#include "exec/vpn_profile_checker.h"

#include "platform/text.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

namespace ksv {

namespace {

// OpenVPN's piece sizes (see above).
constexpr std::size_t TOP_LEVEL_MAX_LINE = 254;  // bytes before the LF
constexpr std::size_t BLOCK_PIECE = 255;
// OpenVPN's limit on one word.
constexpr std::size_t MAX_WORD = 256;
// OpenVPN reads at most this many words of a line.
constexpr std::size_t MAX_WORDS = 16;

constexpr std::string_view MISSING_FILE_TEXT = "The ovpn file doesn't exist:";
constexpr std::string_view EMPTY_FILE_TEXT = "The ovpn file could not be opened:";

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_blank_or_tab(char c) {
    return c == ' ' || c == '\t';
}
// White space inside one line (no LF).
bool is_line_space(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// ---- OpenVPN's word splitting -----------------------------------------------------

enum class WordState { initial, unquoted, quoted, squoted };
enum class WordStep { go_on, word_done, comment };

// The end of the line counts as white space.
bool is_word_space(char c) {
    return c == '\0' || is_c_space(c);
}

// One character's transition; backslash tells whether a backslash came just
// before it. out is set to the character that goes into the word; a finished
// word sets the state back to initial.
WordStep word_step(WordState& state, bool backslash, char in, char& out) {
    switch (state) {
        case WordState::initial:
            if (!is_word_space(in)) {
                if (in == ';' || in == '#')
                    return WordStep::comment;  // the rest is a comment
                if (!backslash && in == '"') {
                    state = WordState::quoted;
                } else if (!backslash && in == '\'') {
                    state = WordState::squoted;
                } else {
                    out = in;
                    state = WordState::unquoted;
                }
            }
            return WordStep::go_on;
        case WordState::unquoted:
            if (!backslash && is_word_space(in)) {
                break;
            }
            out = in;
            return WordStep::go_on;
        case WordState::quoted:
            if (!backslash && in == '"') {
                break;
            }
            out = in;
            return WordStep::go_on;
        case WordState::squoted:
            if (in == '\'') {
                break;
            }
            out = in;
            return WordStep::go_on;
    }
    state = WordState::initial;
    return WordStep::word_done;
}

// OpenVPN's word splitting of one line (no LF inside). Returns false where
// OpenVPN reports an error for the line (unclosed quote, misused backslash,
// over-long word).
bool split_words(std::string_view line, std::vector<std::string>& words) {
    words.clear();
    WordState state = WordState::initial;
    bool backslash = false;
    std::string word;
    for (std::size_t i = 0; i <= line.size(); ++i) {
        const char in = i < line.size() ? line[i] : '\0';
        char out = 0;
        if (!backslash && in == '\\' && state != WordState::squoted) {
            backslash = true;
        } else {
            const WordStep step = word_step(state, backslash, in, out);
            if (step == WordStep::comment)
                return true;
            if (step == WordStep::word_done) {
                words.push_back(std::move(word));
                word.clear();
            }
            if (backslash && out && !(out == '\\' || out == '"' || is_word_space(out)))
                return false;
            backslash = false;
        }
        if (out) {
            if (word.size() >= MAX_WORD)
                return false;
            word.push_back(out);
        }
        if (words.size() >= MAX_WORDS)
            return true;
    }
    return state == WordState::initial;
}

// OpenVPN drops a leading "--" from the directive word.
std::string_view directive_word(std::string_view w) {
    if (w.size() >= 3 && w.substr(0, 2) == "--")
        w.remove_prefix(2);
    return w;
}

std::string_view field_name(std::string_view entry) {
    while (!entry.empty() && entry.back() == ' ')
        entry.remove_suffix(1);
    return entry;
}

bool is_allowed_directive(std::string_view name) {
    return std::any_of(VPN_PROFILE_FIELDS.begin(), VPN_PROFILE_FIELDS.end(),
                       [&](std::string_view e) { return field_name(e) == name; });
}

bool is_allowed_tag(std::string_view tag) {
    return std::find(VPN_PROFILE_INLINE_TAGS.begin(), VPN_PROFILE_INLINE_TAGS.end(), tag) !=
           VPN_PROFILE_INLINE_TAGS.end();
}

// Arguments that would make root OpenVPN read a file named by the profile.
bool has_file_argument(std::string_view name, const std::vector<std::string>& words) {
    if (name == "auth-user-pass")
        return words.size() > 1;
    if (name == "http-proxy") {
        return words.size() > 3 && words[3] != "auto" && words[3] != "auto-nct";
    }
    return false;
}

// Why an allowed directive's arguments are refused all the same, or nullopt
// when they are harmless. OpenVPN writes the control channel's keys into its
// log from verbosity 7 on, and that log is readable by the client group.
std::optional<std::string_view> refused_arguments(std::string_view name,
                                                  const std::vector<std::string>& words) {
    if (name == "verb" && words.size() > 1) {
        const std::string& level = words[1];
        const bool digits =
            words.size() == 2 && !level.empty() && level.size() <= 3 &&
            std::all_of(level.begin(), level.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
        if (!digits || std::stoi(level) > VPN_PROFILE_MAX_VERB) {
            return VERB_REFUSAL_REASON;
        }
    }
    return std::nullopt;
}

// Block data without a NUL (OpenVPN cuts the data there) and without a lone
// CR (a line break to a plain reading, plain data to OpenVPN).
bool plain_block_data(std::string_view data) {
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\0')
            return false;
        if (data[i] == '\r' && (i + 1 == data.size() || data[i + 1] != '\n'))
            return false;
    }
    return true;
}

// One LF-terminated line of the profile: [begin, end) without the LF.
struct Line {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool has_lf = false;
};

class LineReader {
  public:
    explicit LineReader(std::string_view text) : text_(text) {}
    bool next(Line& line) {
        if (pos_ >= text_.size())
            return false;
        line.begin = pos_;
        const auto lf = text_.find('\n', pos_);
        if (lf == std::string_view::npos) {
            line.end = text_.size();
            line.has_lf = false;
            pos_ = text_.size();
        } else {
            line.end = lf;
            line.has_lf = true;
            pos_ = lf + 1;
        }
        return true;
    }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// What is left of the profile, in pieces, for the remainder text.
enum class Kind { blank, comment, offending };
struct Piece {
    Kind kind;
    std::size_t begin;  // into the kept text (CR LF and lone CR already LF)
};

// Appends s with CR LF and lone CR turned into LF.
void append_normalised(std::string& out, std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '\r') {
            if (i + 1 < s.size() && s[i + 1] == '\n')
                continue;
            out.push_back('\n');
        } else {
            out.push_back(c);
        }
    }
}

class Screener {
  public:
    explicit Screener(std::string_view text) : text_(text), reader_(text) {}

    ProfileScreening run() {
        Line line;
        while (reader_.next(line))
            screen_top_level(line);
        return {flagged_, tidy(join_pieces())};
    }

  private:
    std::string_view raw(const Line& l) const {
        return text_.substr(l.begin, l.end - l.begin + (l.has_lf ? 1 : 0));
    }
    std::string_view content(const Line& l) const { return text_.substr(l.begin, l.end - l.begin); }

    void keep(Kind kind, std::string_view raw_text) {
        // Neighbours of one kind make one piece.
        if (pieces_.empty() || pieces_.back().kind != kind)
            pieces_.push_back({kind, kept_.size()});
        append_normalised(kept_, raw_text);
        if (kind == Kind::offending)
            flagged_ = true;
    }

    void screen_top_level(const Line& line) {
        std::string_view c = content(line);
        if (c.size() > TOP_LEVEL_MAX_LINE)
            return keep(Kind::offending, raw(line));

        bool line_end = line.has_lf;
        while (!c.empty() && c.back() == '\r') {
            c.remove_suffix(1);
            line_end = true;
        }
        if (std::all_of(c.begin(), c.end(), is_line_space))
            return keep(Kind::blank, raw(line));
        // OpenVPN ignores what follows a NUL, and a CR inside a line is a line
        // break to a plain reading but white space to OpenVPN.
        if (c.find('\0') != std::string_view::npos || c.find('\r') != std::string_view::npos) {
            return keep(Kind::offending, raw(line));
        }

        std::size_t first = 0;
        while (first < c.size() && is_line_space(c[first]))
            ++first;
        if (c[first] == '#') {
            // A comment needs text after "#" and its own line break.
            const bool comment = first + 1 < c.size() && line_end;
            return keep(comment ? Kind::comment : Kind::offending, raw(line));
        }
        if (c[first] == ';')
            return keep(Kind::offending, raw(line));

        if (!split_words(c, words_))
            return keep(Kind::offending, raw(line));
        if (words_.size() == 1) {
            const std::string_view w = directive_word(words_[0]);
            if (!w.empty() && w.front() == '<' && w.back() == '>') {
                return screen_block(line, c, first, std::string(w.substr(1, w.size() - 2)));
            }
        }

        // An allowed directive is written plainly: blanks or tabs, the name,
        // then a blank, a tab or the end of the line.
        if (!std::all_of(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(first),
                         is_blank_or_tab)) {
            return keep(Kind::offending, raw(line));
        }
        std::size_t name_end = first;
        while (name_end < c.size() && !is_blank_or_tab(c[name_end]))
            ++name_end;
        const std::string_view name = c.substr(first, name_end - first);
        if (!is_allowed_directive(name) || words_.empty() || words_[0] != name ||
            has_file_argument(name, words_)) {
            return keep(Kind::offending, raw(line));
        }
        if (const auto reason = refused_arguments(name, words_)) {
            // The line, then why it is refused.
            std::string shown(content(line));
            while (!shown.empty() && shown.back() == '\r')
                shown.pop_back();
            shown += " <- ";
            shown += *reason;
            if (line.has_lf)
                shown += '\n';
            return keep(Kind::offending, shown);
        }
        // Allowed: nothing of the line is left.
    }

    // An inline block opened by `open` (whose only word is "<tag>").
    void screen_block(const Line& open, std::string_view open_content, std::size_t first,
                      const std::string& tag) {
        // Written plainly: "<tag>" as it stands, then only white space or a comment.
        const std::string open_tag = "<" + tag + ">";
        const std::string close_tag = "</" + tag + ">";
        bool plain = is_allowed_tag(tag) &&
                     std::all_of(open_content.begin(),
                                 open_content.begin() + static_cast<std::ptrdiff_t>(first),
                                 is_blank_or_tab) &&
                     open_content.substr(first, open_tag.size()) == open_tag;
        if (plain) {
            const std::size_t after = first + open_tag.size();
            plain = after == open_content.size() || is_line_space(open_content[after]);
        }

        // Find the end as OpenVPN does: the first piece of at most 255 bytes
        // that starts, after white space, with the closing tag.
        std::size_t lines_inside = 0;
        Line line;
        bool closed = false;
        Line close_line;
        std::size_t close_piece = 0;        // where the closing tag starts
        std::size_t close_piece_start = 0;  // where its piece starts
        while (!closed && reader_.next(line)) {
            const std::size_t stop = line.end + (line.has_lf ? 1 : 0);
            for (std::size_t piece = line.begin; piece < stop; piece += BLOCK_PIECE) {
                const std::size_t piece_end = std::min(stop, piece + BLOCK_PIECE);
                std::size_t p = piece;
                while (p < piece_end && is_c_space(text_[p]))
                    ++p;
                if (piece_end - p >= close_tag.size() &&
                    text_.compare(p, close_tag.size(), close_tag) == 0) {
                    closed = true;
                    close_line = line;
                    close_piece = p;
                    close_piece_start = piece;
                    break;
                }
            }
            if (!closed)
                ++lines_inside;
        }

        if (closed && plain) {
            // The closing tag stands at the very start of its line with only
            // white space after it, and the block is not too long.
            const std::string_view rest = text_.substr(
                close_piece + close_tag.size(), close_line.end - close_piece - close_tag.size());
            const std::size_t data_begin = open.end + (open.has_lf ? 1 : 0);
            plain = close_piece == close_line.begin &&
                    plain_block_data(text_.substr(data_begin, close_piece - data_begin)) &&
                    std::all_of(rest.begin(), rest.end(), is_line_space) &&
                    lines_inside + 1 <= VPN_PROFILE_BLOCK_MAX_LINES;
            if (plain) {
                // The block goes; what stood before "<" and after ">" stays.
                std::string left(open_content.substr(0, first));
                left += text_.substr(
                    close_piece + close_tag.size(),
                    close_line.end + (close_line.has_lf ? 1 : 0) - close_piece - close_tag.size());
                return keep(Kind::blank, left);
            }
        }

        // Refused block: show its tags, not its data (it may hold a key).
        keep(Kind::offending, raw(open));
        // A closing tag inside a long line ends data that stays hidden too.
        const bool show_close = closed && close_piece_start == close_line.begin;
        if (closed && !show_close)
            ++lines_inside;
        if (lines_inside > 0) {
            keep(Kind::offending,
                 "[" + std::to_string(lines_inside) + " lines of inline data not shown]\n");
        }
        if (show_close)
            keep(Kind::offending, raw(close_line));
    }

    // Comments and blank lines at the start of what is left go; the rest is
    // joined as it stands.
    std::string join_pieces() const {
        std::size_t start = 0;
        for (std::size_t i = 0; i < pieces_.size(); ++i) {
            if (pieces_[i].kind == Kind::comment) {
                start = i + 1;
            } else if (pieces_[i].kind == Kind::offending) {
                break;
            }
        }
        return start < pieces_.size() ? kept_.substr(pieces_[start].begin) : std::string();
    }

    // Leading white space up to its last line break goes; every run of three
    // or more line breaks shrinks as text.replace(run, "\n") would, repeated
    // while such a run remains (first run's length each time).
    static std::string tidy(std::string s) {
        std::size_t ws = 0;
        std::size_t last_lf = std::string::npos;
        while (ws < s.size() && is_c_space(s[ws])) {
            if (s[ws] == '\n')
                last_lf = ws;
            ++ws;
        }
        if (last_lf != std::string::npos)
            s.erase(0, last_lf + 1);

        // Runs of line breaks, by position; their lengths only ever shrink and
        // equal lengths shrink alike, so work on the distinct lengths.
        struct Run {
            std::size_t pos;
            std::size_t len;
            std::size_t group = 0;  // index of its first length among the distinct ones
        };
        std::vector<Run> runs;
        for (std::size_t i = 0; i < s.size();) {
            if (s[i] != '\n') {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < s.size() && s[j] == '\n')
                ++j;
            if (j - i >= 3)
                runs.push_back({i, j - i});
            i = j;
        }
        if (runs.empty())
            return s;
        // Distinct first lengths (at most about the square root of twice the
        // text's size) and their current lengths.
        std::vector<std::size_t> now;
        for (const auto& r : runs)
            now.push_back(r.len);
        std::sort(now.begin(), now.end());
        now.erase(std::unique(now.begin(), now.end()), now.end());
        for (auto& r : runs) {
            r.group = static_cast<std::size_t>(std::lower_bound(now.begin(), now.end(), r.len) -
                                               now.begin());
        }
        std::size_t first = 0;
        for (;;) {
            while (first < runs.size() && now[runs[first].group] < 3)
                ++first;
            if (first == runs.size())
                break;
            const std::size_t k = now[runs[first].group];
            for (auto& current : now) {
                if (current >= k)
                    current = current / k + current % k;
            }
        }
        std::string out;
        out.reserve(s.size());
        std::size_t pos = 0;
        for (const auto& r : runs) {
            out.append(s, pos, r.pos - pos);
            out.append(now[r.group], '\n');
            pos = r.pos + r.len;
        }
        out.append(s, pos, std::string::npos);
        return out;
    }

    std::string_view text_;
    LineReader reader_;
    std::vector<Piece> pieces_;
    std::string kept_;
    std::vector<std::string> words_;
    bool flagged_ = false;
};

enum class ReadResult { ok, missing };

ReadResult read_profile(const std::string& file_name, std::string& text) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const auto st = fs::status(file_name, ec);
    if (st.type() == fs::file_type::not_found)
        return ReadResult::missing;
    if (ec)
        throw ProfileReadError("cannot examine " + file_name + ": " + ec.message());
    if (!fs::is_regular_file(st))
        throw ProfileReadError(file_name + " is not a regular file");
    std::ifstream in(file_name, std::ios::binary);
    if (!in)
        throw ProfileReadError("cannot open " + file_name);
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad())
        throw ProfileReadError("cannot read " + file_name);
    text = std::move(buf).str();
    return ReadResult::ok;
}

}  // namespace

ProfileScreening get_unsupported_params_in_text(std::string_view profile_text,
                                                std::string_view source_name) {
    if (!is_valid_utf8(profile_text)) {
        throw ProfileEncodingError("the ovpn profile is not valid UTF-8: " +
                                   std::string(source_name));
    }
    if (profile_text.empty())
        return {true, std::string(EMPTY_FILE_TEXT) + std::string(source_name)};
    return Screener(profile_text).run();
}

ProfileScreening get_unsupported_params(const std::string& ovpn_file_name) {
    std::string text;
    if (read_profile(ovpn_file_name, text) == ReadResult::missing) {
        return {false, std::string(MISSING_FILE_TEXT) + ovpn_file_name};
    }
    return get_unsupported_params_in_text(text, ovpn_file_name);
}

std::optional<std::string> remote_cert_tls_in_text(std::string_view profile_text) {
    if (!is_valid_utf8(profile_text))
        return std::nullopt;
    if (profile_text.find("remote-cert-tls") != std::string_view::npos)
        return std::nullopt;
    if (profile_text.find("TLS Web Client Authentication") != std::string_view::npos &&
        profile_text.find("Digital Signature") != std::string_view::npos) {
        return std::string(REMOTE_CERT_TLS_SERVER);
    }
    return std::nullopt;
}

std::optional<std::string> remote_cert_tls(const std::string& ovpn_file_name) {
    try {
        std::string text;
        if (read_profile(ovpn_file_name, text) == ReadResult::missing)
            return std::nullopt;
        return remote_cert_tls_in_text(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool split_openvpn_words(std::string_view line, std::vector<std::string>& words) {
    return split_words(line, words);
}

}  // namespace ksv
