// Installation settings: where the installed certificate sets lie, the
// loopback alias host name and the installation folder.
//
// The file is a small key=value text (one setting a line, '#' starts a
// comment line, blanks around keys and values are ignored; a relative path is
// taken from the file's own folder):
//
//   install_dir=/usr/lib/kestrova-vpn
//   loopback_alias_host=localhost
//   client_group=kestrova-vpn
//   service_log_dir=/var/log/KestrovaVPNS
//   remember_passwords=yes   (no: the client never stores a password in the keyring)
//   legacy_cert=...        legacy_key=...        legacy_ca=...
//   service_cert=...       service_key=...       service_ca=...
//   client_auth_cert=...   client_auth_key=...   client_auth_ca=...
//
// scripts/make-certs.sh writes one next to the certificates it makes.
#pragma once

#include <optional>
#include <string>

namespace ksv {

inline constexpr const char* DEFAULT_INSTALL_CONF = "/etc/kestrova-vpn/install.conf";
// Environment variable that names another settings file (tests, development).
inline constexpr const char* INSTALL_CONF_ENV = "KESTROVA_INSTALL_CONF";
inline constexpr const char* DEFAULT_LOOPBACK_ALIAS_HOST = "localhost";
inline constexpr const char* DEFAULT_INSTALL_DIR = "/usr/lib/kestrova-vpn";
// The group whose members may use the command service and read its logs.
inline constexpr const char* DEFAULT_CLIENT_GROUP = "kestrova-vpn";

// One certificate set: the certificate alone, its private key, and the chain
// of its issuing CA (root part, possibly empty, then the CA part).
struct CertSetFiles {
    std::string cert;
    std::string key;
    std::string ca;
};

struct InstallConfig {
    std::string source;  // the file the settings were read from
    std::string install_dir = DEFAULT_INSTALL_DIR;
    std::string loopback_alias_host = DEFAULT_LOOPBACK_ALIAS_HOST;
    std::string client_group = DEFAULT_CLIENT_GROUP;
    // The command service's log folder, where OpenVPN writes its log and the
    // client follows it; "" for the platform's own folder. Both programs read
    // it from here, so they cannot disagree about it.
    std::string service_log_dir;
    CertSetFiles legacy;       // the client's legacy HTTPS listener
    CertSetFiles service;      // the command service's TLS listener
    CertSetFiles client_auth;  // the client's certificate towards the service
    // The client may keep a profile's password in the desktop's keyring
    // (remember_passwords: yes/no, true/false, 1/0).
    bool remember_passwords = true;
};

// The settings file in use: the process override if set, else the file named
// by KESTROVA_INSTALL_CONF, else /etc/kestrova-vpn/install.conf.
std::string install_config_path();
// Replaces the settings file for this process (the service's command-line
// option); nullopt restores the environment / default choice.
void set_install_config_override(std::optional<std::string> path);

// Parses settings text; relative paths are resolved against base_dir. Unknown
// keys are ignored; a line without '=' throws std::runtime_error.
InstallConfig parse_install_config(const std::string& text, const std::string& base_dir);
// Reads install_config_path() at the moment of the call. Throws
// std::runtime_error when the file cannot be read or does not parse.
InstallConfig load_install_config();

// Whether the installation lets the client keep passwords in the desktop's
// keyring: yes without a settings file; no when the file exists but cannot
// be read or parsed (logged), so that a broken file never grants it.
bool password_storage_allowed();

// The loopback alias host name of the installation; the default "localhost"
// when the settings cannot be read.
std::string loopback_alias_host();

// Makes the service log folder of the installation settings this process's
// (set_service_log_folder_override); an installation that names none keeps
// the platform's folder. Returns the folder named, or "" for none; an
// unreadable settings file is logged and counts as none.
std::string apply_install_log_folder();

// Reads a PEM text (at most 1 MiB) from an installed file, with a line break
// at its end. Throws std::runtime_error naming the setting when the path is
// not configured or the file cannot be read. The content is never logged.
std::string read_pem_file(const std::string& path, const char* setting_name);

}  // namespace ksv
