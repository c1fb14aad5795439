#include "service/check_profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "exec/vpn_profile_checker.h"
#include "platform/text.h"
#include "service/command_server.h"

namespace ksv {

namespace {

constexpr std::size_t NO_CUT = std::numeric_limits<std::size_t>::max();

// Characters that are valid UTF-8 and yet steer a terminal or the order in
// which it shows text: the C1 controls (U+0080 to U+009F; U+009B starts an
// escape sequence on terminals that take 8-bit controls) and the Unicode
// direction marks, embeddings, overrides and isolates. Their length at
// text[i], or 0.
std::size_t steering_length_at(std::string_view text, std::size_t i) {
    const auto at = [&](std::size_t k) {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
    };
    if (at(0) == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F) {
        return 2;
    }
    if (at(0) == 0xE2 && at(1) == 0x80 &&
        (at(2) == 0x8E || at(2) == 0x8F || (at(2) >= 0xAA && at(2) <= 0xAE))) {
        return 3;  // U+200E, U+200F, U+202A to U+202E
    }
    if (at(0) == 0xE2 && at(1) == 0x81 && at(2) >= 0xA6 && at(2) <= 0xA9) {
        return 3;  // U+2066 to U+2069
    }
    return 0;
}

// One line for the administrator's terminal: escaped as the log escapes
// client values (control characters, escape sequences and bytes that are
// not UTF-8 become \xNN), and the steering characters above as their bytes.
std::string shown_line(std::string_view line) {
    std::string out;
    std::size_t plain = 0;
    for (std::size_t i = 0; i < line.size();) {
        const std::size_t steering = steering_length_at(line, i);
        if (steering == 0) {
            ++i;
            continue;
        }
        out += log_text(line.substr(plain, i - plain), NO_CUT);
        for (std::size_t k = 0; k < steering; ++k) {
            append_hex_escape(out, static_cast<unsigned char>(line[i + k]));
        }
        i += steering;
        plain = i;
    }
    out += log_text(line.substr(plain), NO_CUT);
    return out;
}

// Text from the file for the terminal, line by line; line ends stay line
// ends (a CR before one is dropped), so no line can rewrite what the
// screen shows.
std::string shown_lines(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        out += shown_line(line);
        out.push_back('\n');
        start = end + 1;
    }
    return out;
}

enum class Read { Ok, Missing, TooLarge, Failed };

// The file's bytes, at most `limit` of them; never waits on a FIFO or a
// device, never reads more than limit + 1 bytes.
Read read_bounded(const std::string& file, std::size_t limit, std::string& out,
                  std::string& error) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = std::strerror(errno);
        return errno == ENOENT ? Read::Missing : Read::Failed;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        return Read::Failed;
    }
    if (!S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? "a folder" : "not a regular file";
        return Read::Failed;
    }
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
        return Read::TooLarge;
    }
    char block[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = std::strerror(errno);
            return Read::Failed;
        }
        if (n == 0) {
            return Read::Ok;
        }
        out.append(block, static_cast<std::size_t>(n));
        if (out.size() > limit) {
            return Read::TooLarge;  // it grew while it was read
        }
    }
}

}  // namespace

int run_check_profile(const std::string& file) {
    const std::string name = shown_line(file);
    std::string text;
    std::string error;
    switch (read_bounded(file, MAX_REQUEST_BODY, text, error)) {
        case Read::Missing:
            std::fprintf(stderr, "cannot read %s: no such file\n", name.c_str());
            return 2;
        case Read::Failed:
            std::fprintf(stderr, "cannot read %s: %s\n", name.c_str(), error.c_str());
            return 2;
        case Read::TooLarge:
            std::printf(
                "refused: %s\nnot allowed: the file is larger than %zu bytes, the most the "
                "service takes\n",
                name.c_str(), MAX_REQUEST_BODY);
            std::fflush(stdout);
            return 1;
        case Read::Ok:
            break;
    }
    try {
        const auto [flagged, remainder] = get_unsupported_params_in_text(text, file);
        std::printf("%s: %s\n", flagged ? "refused" : "accepted", name.c_str());
        if (flagged) {
            std::printf("not allowed:\n");
            const std::string shown = shown_lines(remainder);
            std::fwrite(shown.data(), 1, shown.size(), stdout);
        }
        std::fflush(stdout);
        return flagged ? 1 : 0;
    } catch (const ProfileEncodingError&) {
        std::printf("refused: %s\nnot allowed: the file is not valid UTF-8\n", name.c_str());
        std::fflush(stdout);
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot read %s: %s\n", name.c_str(), log_text(e.what()).c_str());
        return 2;
    }
}

}  // namespace ksv
