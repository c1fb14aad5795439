/*
 * Picks the state, parent and start time out of a stat line by walking its blank-separated fields.
 * A line without a state gives no result at all, while a missing or unreadable parent or start
 * time leaves just that member empty.
 */
#include "platform/proc_stat.h"

#include <algorithm>
#include <charconv>
#include <fstream>

namespace ksv {

namespace {

template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
    Number value{};
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so the end must have been reached:
    // "12x" is refused, not read as 12.
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view line) {
    // For "7 (a) b) S 1" the last ')' leaves " S 1", so the state is 'S' and the parent 1.
    const auto close = line.rfind(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = line.substr(close + 1);
    ProcStat st;
    bool has_state = false;
    // Fields are numbered from 1 ("pid"); the state is the 3rd.
    for (int index = 3; index <= 22; ++index) {
        const auto start = rest.find_first_not_of(" \t\n");
        if (start == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(start);
        // Without a further blank the search gives npos, which min cuts down to the rest of the
        // line.
        const auto end = std::min(rest.find_first_of(" \t\n"), rest.size());
        const std::string_view field = rest.substr(0, end);
        rest.remove_prefix(end);
        if (index == 3) {
            // A field has at least one character here, because a non-blank was found before it was
            // cut.
            st.state = field[0];
            has_state = true;
        } else if (index == 4) {
            st.ppid = parse_number<std::int64_t>(field);
        } else if (index == 22) {
            st.start_time = parse_number<std::uint64_t>(field);
        }
    }
    if (!has_state) {
        return std::nullopt;
    }
    return st;
}

std::optional<ProcStat> read_proc_stat(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return std::nullopt;
    }
    return parse_proc_stat(line);
}

}  // namespace ksv
