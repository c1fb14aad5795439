#include "service/check_profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "service/command_server.h"
#include "service/log_text.h"
#include "service/vpn_profile_checker.h"

namespace ksv {

namespace {

constexpr std::size_t NO_CUT = std::numeric_limits<std::size_t>::max();

// Text from the file for the administrator's terminal: each line escaped
// as the log escapes client values (control characters, escape sequences
// and bytes that are not UTF-8 become \xNN), so that no line can rewrite
// what the screen shows. Line ends stay line ends.
std::string shown_lines(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        out += log_text(line, NO_CUT);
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
    const std::string name = log_text(file, NO_CUT);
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
