// FIPS provider activation for the OpenVPN child. In the FIPS edition every
// OpenVPN that the service starts gets the OpenSSL 3 FIPS provider shipped
// with the installation, switched on for that child alone through its
// environment; a connection is refused unless the provider is confirmed active.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ksv {

// Build flag of the FIPS edition (CMake option ENABLE_FIPS). Only
// fips_impl.cpp is compiled differently in the two editions.
extern const bool ENABLE_FIPS;

// The installed macOS application and its resources.
inline constexpr const char* DEFAULT_APP_EXE =
    "/Applications/Kestrova VPN Client.app/Contents/MacOS/Kestrova VPN Client";
inline constexpr const char* DEFAULT_APP_RES_PATH =
    "/Applications/Kestrova VPN Client.app/Contents/Resources/";
// The product's own programs and OpenSSL files on Linux.
inline constexpr const char* LINUX_BIN_DIR = "/usr/bin/KSVC_bin";

// What the FIPS edition adds to its version text.
inline constexpr const char* FIPS_VERSION_SUFFIX = " FIPS 140-3";

// " FIPS 140-3" in the FIPS edition, the empty text otherwise; the About
// page puts it after "Kestrova VPN Client " and the version.
std::string fips_version_suffix();

class FIPSImpl {
  public:
    // The build flag.
    static bool is_fips();
    // The OpenSSL variables to lay over OpenVPN's environment; nullopt outside
    // a FIPS build or when the provider module or configuration is missing.
    static std::optional<std::map<std::string, std::string>> fips_env_vars(
        const std::optional<std::string>& res_path = std::nullopt);
    // True only when the FIPS provider is confirmed active by the shipped
    // OpenSSL tool ("list -providers" with the variables above).
    static bool check_fips_env_ready(bool log = true,
                                     const std::optional<std::string>& res_path = std::nullopt);
};

// The FIPS steps without the build flag, for the FIPS edition and for tests
// of the plain one. Every file test and program run goes through host_system().
namespace fips_detail {

struct FipsPaths {
    std::string module_dir;   // OPENSSL_MODULES
    std::string module_file;  // the provider module inside it
    std::string config;       // OPENSSL_CONF
    std::string config_dir;   // OPENSSL_CONF_INCLUDE
    std::string tool;         // the OpenSSL command-line tool
};

// Base of the macOS and Windows (and other systems') locations: on Windows
// the running program's folder with a trailing separator; elsewhere
// DEFAULT_APP_RES_PATH when DEFAULT_APP_EXE is a file, else the working
// directory followed by "/".
std::string default_res_path();
// The file locations for the current platform value.
FipsPaths fips_paths(const std::string& res_path);
// fips_env_vars without the build flag.
std::optional<std::map<std::string, std::string>> env_vars(
    const std::optional<std::string>& res_path);
// check_fips_env_ready without the build flag.
bool env_ready(bool log, const std::optional<std::string>& res_path);
// True when the tool's listing shows the provider "fips" with an active status:
// a line of two blanks and "fips" (trailing white space allowed), then, after
// any lines of four blanks, a name of letters, digits, '_' or '-', a colon and
// any text, a line of four blanks, "status:", optional white space and the
// word "active".
bool provider_active(std::string_view listing);

}  // namespace fips_detail

namespace fips_testing {
// Replaces LINUX_BIN_DIR in the Linux locations; nullopt restores it.
void set_linux_bin_dir(std::optional<std::string> dir);
}  // namespace fips_testing

}  // namespace ksv
