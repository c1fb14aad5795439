// The settings file loader: any bytes as ~/.KesProf.conf. Loading must keep
// the store usable (defaults for what does not decode) and never crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "settings/config_mgr.h"

namespace {

std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ksv-fuzz-settings-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
        ksv::fuzz::fail();
    }
    g_path = tmpl + "/.KesProf.conf";
    // The folder goes when the process ends.
    static const struct Remover {
        std::string dir;
        ~Remover() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } remover{tmpl};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::error_code ec;
    std::filesystem::remove(g_path + ".bad", ec);
    {
        std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    ksv::ConfigManager store(g_path);
    for (const auto& [key, def] : ksv::DEFAULT_DICT().items()) {
        const auto value = store.get_configuration(key);
        // A stored value of another type than the default's reads as the default.
        ksv::fuzz::check(value.type() == def.type() ||
                         (value.is_number_integer() && def.is_number_integer()));
    }
    (void)store.get_profile_list();
    (void)store.get_prev_profile_name();
    (void)store.get_previous_ovpn_file("x");
    return 0;
}
