// The root-only directory that holds OpenVPN's profile and credential files
// while a connection runs.
#pragma once

#include "settings/classes.h"

#include <cstdint>
#include <map>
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
//
// Each connection gets its own pair of files under fresh names, created
// exclusively: a profile file and, when the connection has credentials, a
// credential file. Nothing writes them after set_ovpn_content, so what
// OpenVPN reads is exactly what was screened. A connection's files are
// emptied and removed once its OpenVPN has ended (release_process), or at
// once when it never started (cleanup_current_files); while its OpenVPN
// runs they stay, so it can read its credentials again at renegotiation.
class VPNCfgMgr : public Singleton<VPNCfgMgr> {
  public:
    // Establishes the directory (a root-owned folder that others could
    // write to is tightened to 0700 and emptied) and removes the files that
    // earlier runs left; does nothing once done. A directory failure is
    // remembered and logged, the manager stays not ready.
    void initialize();
    bool is_ready() const;
    std::optional<std::string> get_secure_dir_error() const;
    // Makes a new connection: a fresh profile file holding cfg_content and,
    // unless nullopt, a fresh credential file holding credential_content,
    // both 0600. It becomes the current connection; an earlier current
    // connection whose OpenVPN never started is removed. Gives the
    // connection's number (0 when not initialized). Throws std::system_error
    // when a file cannot be written (nothing is left behind then).
    std::uint64_t set_ovpn_content(const std::string& cfg_content,
                                   const std::optional<std::string>& credential_content);
    // The current connection's (profile file, credential file or nullopt);
    // (nullopt, nullopt) when there is none or before initialize.
    std::pair<std::optional<std::string>, std::optional<std::string>> get_ovpn_cfg_file_names()
        const;
    // Empties and removes the current connection's files unless its OpenVPN
    // was started (those stay until release_process).
    void cleanup_current_files();
    // Records that the OpenVPN of `connection` (nullopt: the current one) runs as pid.
    void attach_process(std::int64_t pid, std::optional<std::uint64_t> connection = std::nullopt);
    // The OpenVPN `pid` has ended: empties and removes its connection's files
    // (and no other). False when no connection belongs to pid.
    bool release_process(std::int64_t pid);
    // Empties and removes every connection's files (service shutdown).
    void destroy();

    // The directory in use (nullopt on Windows or before initialize).
    std::optional<std::string> secure_dir() const;
    // The directory the platform (or a test) asks for, ready or not; nullopt on Windows.
    std::optional<std::string> configured_dir() const;
    // Tests: use another directory (and folder for the leftover sweep, normally
    // "/tmp") instead of the platform's; forgets the state. nullopt restores.
    void set_dir_override_for_tests(std::optional<std::string> dir,
                                    std::optional<std::string> sweep_dir = std::nullopt);

  private:
    friend class Singleton<VPNCfgMgr>;
    VPNCfgMgr() = default;

    struct Connection {
        std::string ovpn_file;
        std::optional<std::string> auth_file;
        std::optional<std::int64_t> pid;
    };

    std::string establish_dir_locked() const;
    std::string folder_locked() const;
    void remove_locked(std::uint64_t id, const char* why);
    void reset_locked();

    mutable std::mutex mutex_;
    bool initialized_ = false;
    std::map<std::uint64_t, Connection> connections_;
    std::optional<std::uint64_t> current_;
    std::uint64_t next_id_ = 1;
    std::optional<std::string> folder_;
    std::optional<std::string> secure_dir_;
    std::optional<std::string> secure_dir_error_;
    std::optional<std::string> dir_override_;
    std::optional<std::string> sweep_override_;
};

}  // namespace ksv
