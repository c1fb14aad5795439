// The service's shell word splitting (the OpenVPN option string) and quoting
// (file names in shell texts): splitting any text either gives words or
// refuses it, and splitting a quoted word always gives back that one word.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "exec/shell_words.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        (void)ksv::split_shell_words(text);
    } catch (const std::invalid_argument&) {
        // Unterminated quote or trailing backslash: refused.
    }
    if (text.find('\0') == std::string::npos) {
        for (const auto& quoted : {ksv::shell_quote(text), ksv::shell_quote_ascii(text)}) {
            const auto words = ksv::split_shell_words(quoted);
            ksv::fuzz::check(words.size() == 1 && words.front() == text);
        }
    }
    return 0;
}
