// The root-only directory that holds OpenVPN's profile and credential files
// while a connection runs.
#pragma once

#include "settings/classes.h"

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace ksv {

inline constexpr const char* SECURE_CONFIG_DIR_DARWIN =
    "/Library/Application Support/Kestrova VPN Client/private";
inline constexpr const char* SECURE_CONFIG_DIR_POSIX = "/var/lib/ksvc";
// Name prefixes of the profile file and of the credential file.
inline constexpr const char* OVPN_TEMPLATE = "kjnsdfBSDFB";
inline constexpr const char* AUTH_FILE_TEMPLATE = "sdfvSDFVGv";

// The secure directory cannot be established; what() is the reason.
class SecureConfigDirError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One per process (VPNCfgMgr::instance()). Every operation runs under one lock.
class VPNCfgMgr : public Singleton<VPNCfgMgr> {
  public:
    // Establishes the directory and creates the two empty files; does nothing
    // once done. A directory failure is remembered and logged, the manager
    // stays not ready. A file that cannot be created throws std::system_error.
    void initialize();
    bool is_ready() const;
    std::optional<std::string> get_secure_dir_error() const;
    // Writes the profile text and, unless nullopt, the credential text.
    // Throws std::system_error when a file cannot be written.
    void set_ovpn_content(const std::string& cfg_content,
                          const std::optional<std::string>& credential_content);
    // (profile file, credential file or nullopt); (nullopt, nullopt) before initialize.
    std::pair<std::optional<std::string>, std::optional<std::string>> get_ovpn_cfg_file_names()
        const;
    // Empties both files in place and keeps them.
    void cleanup_current_files();
    // Removes both files (service shutdown).
    void destroy();

    // The directory in use (nullopt on Windows or before initialize).
    std::optional<std::string> secure_dir() const;

    // Tests: use another directory (and folder for the leftover sweep, normally
    // "/tmp") instead of the platform's; forgets the state. nullopt restores.
    void set_dir_override_for_tests(std::optional<std::string> dir,
                                    std::optional<std::string> sweep_dir = std::nullopt);

  private:
    friend class Singleton<VPNCfgMgr>;
    VPNCfgMgr() = default;

    std::string establish_dir_locked() const;
    void reset_locked();

    mutable std::mutex mutex_;
    bool initialized_ = false;
    std::optional<std::string> ovpn_file_;
    std::optional<std::string> auth_file_;
    // Whether the last written connection had credentials (the texts
    // themselves are not kept in memory).
    bool has_credentials_ = true;
    std::optional<std::string> secure_dir_;
    std::optional<std::string> secure_dir_error_;
    std::optional<std::string> dir_override_;
    std::optional<std::string> sweep_override_;
};

}  // namespace ksv
