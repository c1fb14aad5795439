// The profile screening of the root service: any bytes, as the text of a
// profile. It must answer (or refuse non-UTF-8 text with its own error)
// without crashing, and a profile it accepts must not hold a line that
// starts a program or loads a library.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "service/vpn_profile_checker.h"

namespace {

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
    std::string_view open_tag;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
        while (!line.empty() &&
               (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        if (!open_tag.empty()) {
            // A block ends at the first line that starts with "</tag>".
            if (line.size() >= open_tag.size() + 3 && line.substr(0, 2) == "</" &&
                line.substr(2, open_tag.size()) == open_tag && line[open_tag.size() + 2] == '>') {
                open_tag = {};
            }
            continue;
        }
        if (line.size() > 2 && line.front() == '<' && line.back() == '>' && line[1] != '/') {
            open_tag = line.substr(1, line.size() - 2);
            continue;
        }
        const auto word_end = line.find_first_of(" \t");
        const std::string_view word = line.substr(0, word_end);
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
