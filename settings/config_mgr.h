// The settings and profile store: one small JSON file in the user's folder.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace ksv {

using ordered_json = nlohmann::ordered_json;

// The ten settings keys with their defaults, in file order.
const ordered_json& DEFAULT_DICT();

// Process-wide re-entrant lock guarding the settings file and the in-memory mapping.
std::recursive_mutex& CFG_MGR_LOCK();

inline constexpr const char* FILE_DOESNT_EXIST = "File doesn't exist";
// The member that maps profile names to the user names last given for them.
inline constexpr const char* PROFILE_USER_KEY = "profile_user";
inline constexpr std::size_t MAX_SETTINGS_FILE_BYTES = 16u * 1024u * 1024u;
inline constexpr std::size_t MAX_SETTINGS_JSON_DEPTH = 64;
// The settings file is its user's alone.
inline constexpr unsigned SETTINGS_FILE_MODE = 0600;

std::string get_conf_dir();
std::string get_conf_file();

// Serialises a JSON value on one line with ", " and ": " separators, every
// character outside printable ASCII written as a \u escape (surrogate pairs
// beyond U+FFFF), member order kept.
std::string dump_settings_json(const ordered_json& value);

// Standard base64 (RFC 4648, padded) of bytes, and its strict inverse.
std::string base64_encode(const std::string& bytes);
std::optional<std::string> base64_decode(const std::string& text);

// The path a stored profile value holds: the base64 text of the path's
// UTF-8 bytes. nullopt when it holds none; then problem, when given, tells
// why ("the value is not a text", "... not Base64", "the path is not UTF-8").
std::optional<std::string> decode_profile_path(const ordered_json& value,
                                               std::string* problem = nullptr);

class ConfigManager {
  public:
    // Loads (or creates) the settings file at path.
    explicit ConfigManager(std::string path);

    ConfigManager(const ConfigManager&) = delete;
    ConfigManager& operator=(const ConfigManager&) = delete;

    // The ordered profile mapping, or nullopt when none is stored. A copy.
    std::optional<ordered_json> get_profile_list() const;
    // The stored value; else its default; else null. A stored value of
    // another JSON type than the default's reads as the default.
    ordered_json get_configuration(const std::string& key) const;
    void set_configuration(const std::string& key, const ordered_json& val);

    std::string get_previous_ovpn_file(const std::string& profile = "default") const;
    std::string get_prev_profile_name() const;
    void delete_prev_profile(const std::string& profile);
    void edit_prev_profile_name(const std::string& oldprofilename,
                                const std::string& newprofilename);
    void set_prev_ovpn_file(const std::string& buf, const std::string& profile = "default");

    // The user name last given for a profile ("" for none). Not a secret: it
    // is kept beside the profile list under PROFILE_USER_KEY, which older
    // files lack and older clients leave alone; renaming a profile moves it,
    // deleting the profile drops it.
    std::string get_profile_user(const std::string& profile) const;
    // Stores it; an empty user name drops the entry.
    void set_profile_user(const std::string& profile, const std::string& user);

    const std::string& file_path() const { return _cfg_db_file; }
    // True when the last save reached the disk.
    bool last_save_ok() const;

  private:
    void _load();
    void _save();
    std::string _create_empty_conf_file();
    // Profiles with an object value, or nullopt; caller holds the lock.
    std::optional<ordered_json> profiles_locked() const;
    // The user names of a renamed or deleted profile follow it in _cfg (no
    // save of its own: the profile's change saves both); caller holds the lock.
    void move_profile_user_locked(const std::string& from, const std::optional<std::string>& to);

    std::string _cfg_db_file;
    ordered_json _cfg = ordered_json::object();
    // The file on disk did not decode; it is set aside before the first rewrite.
    bool undecodable_on_disk_ = false;
    bool last_save_ok_ = true;
};

// The process's one store, loaded on first use from get_conf_file().
ConfigManager& CFG_MGR();

// A boolean or integer setting of the store; the fallback when it is stored
// with another type (or cannot be read, which is logged).
bool setting_bool(const char* key, bool fallback);
int setting_int(const char* key, int fallback);

}  // namespace ksv
