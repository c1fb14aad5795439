#include "service/check_profile.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "service/vpn_profile_checker.h"

namespace ksv {

int run_check_profile(const std::string& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        std::fprintf(stderr, "cannot read %s: no such file\n", file.c_str());
        return 2;
    }
    try {
        const auto [flagged, remainder] = get_unsupported_params(file);
        std::printf("%s: %s\n", flagged ? "refused" : "accepted", file.c_str());
        if (flagged) {
            std::printf("not allowed:\n");
            std::fwrite(remainder.data(), 1, remainder.size(), stdout);
            if (!remainder.empty() && remainder.back() != '\n')
                std::fputc('\n', stdout);
        }
        std::fflush(stdout);
        return flagged ? 1 : 0;
    } catch (const ProfileEncodingError& e) {
        std::printf("refused: %s\nnot allowed: the file is not valid UTF-8\n", file.c_str());
        std::fflush(stdout);
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot read %s: %s\n", file.c_str(), e.what());
        return 2;
    }
}

}  // namespace ksv
