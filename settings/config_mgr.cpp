#include "settings/config_mgr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include "log/log.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "settings/constants.h"

namespace fs = std::filesystem;

namespace ksv {

// Built once, on the first call. Besides seeding a new file, it fixes the expected JSON type of
// each known key, which get_configuration compares against through same_kind.
const ordered_json& DEFAULT_DICT() {
    static const ordered_json dict = [] {
        ordered_json d = ordered_json::object();
        d["reconnect"] = DEFAULT_RECONNECT;
        d["profile"] = ordered_json::object();
        d["disconnect"] = DISCONNECT_AUTO;
        d["override_manual_dns"] = DEFAULT_OVERRIDE_MANUALLY_SET_DNS;
        d["show_notification"] = DEFAULT_SHOW_NOTIFICATION;
        d["show_connection_window"] = SHOW_CONNECTION_WINDOW;
        d["profiles_reverse_sort_flag"] = PROFILES_REVERSE_SORT_FLAG;
        d["allow_legacy_https"] = DEFAULT_LEGACY_HTTPS;
        d["hide_sys_use_notif"] = DEFAULT_HIDE_SYS_USE_NOTIF;
        d["check_reachability"] = DEFAULT_VPN_DNS_SERVER;
        return d;
    }();
    return dict;
}

// Must be recursive because locked methods call one another: set_prev_ovpn_file holds it while
// set_configuration takes it again, and _save a third time.
std::recursive_mutex& CFG_MGR_LOCK() {
    static std::recursive_mutex lock;
    return lock;
}

std::string get_conf_dir() {
    if (platform::is_windows()) {
        const char* appdata = std::getenv("APPDATA");
        return appdata != nullptr ? appdata : "";
    }
    return platform::home_dir();
}

std::string get_conf_file() {
    if (platform::is_windows()) {
        return get_conf_dir() + "\\KesProf.conf";
    }
    return get_conf_dir() + "/.KesProf.conf";
}

// ---- serialisation -----------------------------------------------------------

namespace {

// An existing settings file of this user that others may read or write is
// made owner-only (a link or someone else's file is left alone).
void tighten_settings_file_mode(const std::string& path) {
    struct stat st {};
    // Comparing all of 07777 also catches set-id and sticky bits. A file at 0644 is changed to
    // 0600, and one already at 0600 causes no chmod.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 07777) != SETTINGS_FILE_MODE) {
        ::chmod(path.c_str(), SETTINGS_FILE_MODE);
    }
}

void dump_scalar(std::string& out, const ordered_json& v) {
    // nlohmann escapes everything outside printable ASCII as lower-case \u
    // escapes (with surrogate pairs) when ensure_ascii is on.
    out += v.dump(-1, ' ', true, ordered_json::error_handler_t::replace);
}

// Containers are written by hand because the library's one-line form puts no space after "," and
// ":". An object holding a list comes out as {"a": [1, 2]}. It recurses once per nesting level;
// for loaded data that depth is bounded by the check in _load.
void dump_value(std::string& out, const ordered_json& v) {
    if (v.is_object()) {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : v.items()) {
            if (!first) {
                out += ", ";
            }
            first = false;
            // Wrapping the key as a JSON string gives it the same quoting and escaping as a value.
            dump_scalar(out, ordered_json(key));
            out += ": ";
            dump_value(out, member);
        }
        out.push_back('}');
    } else if (v.is_array()) {
        out.push_back('[');
        bool first = true;
        for (const auto& item : v) {
            if (!first) {
                out += ", ";
            }
            first = false;
            dump_value(out, item);
        }
        out.push_back(']');
    } else {
        dump_scalar(out, v);
    }
}

bool same_kind(const ordered_json& stored, const ordered_json& def) {
    if (def.is_boolean()) {
        return stored.is_boolean();
    }
    // The library gives signed and unsigned integers different types: a parsed 1 is unsigned,
    // while a default made from an int is signed. Comparing type() would reject every such stored
    // value, so any integer is accepted; 1.0 is a float and is not.
    if (def.is_number_integer()) {
        return stored.is_number_integer();
    }
    if (def.is_object()) {
        return stored.is_object();
    }
    return stored.type() == def.type();
}

}  // namespace

std::string dump_settings_json(const ordered_json& value) {
    std::string out;
    dump_value(out, value);
    return out;
}

// ---- base64 ----------------------------------------------------------------------

std::string base64_encode(const std::string& bytes) {
    static constexpr char table[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Read as unsigned, since a plain char of 0x80 or above could be negative and spread its sign
    // bits over the neighbouring bytes when shifted.
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    for (; i + 2 < bytes.size(); i += 3) {
        // Three bytes form 24 bits, cut into four 6-bit indexes. "Man" is 0x4D616E, giving 19, 22,
        // 5 and 46, hence "TWFu".
        const std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
        out.push_back(table[(v >> 18) & 63]);
        out.push_back(table[(v >> 12) & 63]);
        out.push_back(table[(v >> 6) & 63]);
        out.push_back(table[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    // One leftover byte fills two characters, the second padded with zero bits: "M" gives indexes
    // 19 and 16, hence "TQ==".
    if (rest == 1) {
        const std::uint32_t v = b[i] << 16;
        out.push_back(table[(v >> 18) & 63]);
        out.push_back(table[(v >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        // Two leftover bytes fill three characters: "Ma" gives 19, 22 and 4, hence "TWE=".
        const std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
        out.push_back(table[(v >> 18) & 63]);
        out.push_back(table[(v >> 12) & 63]);
        out.push_back(table[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::optional<std::string> base64_decode(const std::string& text) {
    auto value_of = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    // Only whole groups are accepted, so missing padding is refused. Empty text passes and decodes
    // to an empty string, not to nullopt.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding counts only in the last two places of the final group. Elsewhere "=" falls
            // through to value_of, which yields -1, and the text is refused.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            // Refuses a group such as "TQ=A", where a character follows the first "=".
            if (pad > 0) {
                return std::nullopt;  // data after padding
            }
            v[k] = value_of(c);
            if (v[k] < 0) {
                return std::nullopt;
            }
        }
        const std::uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<char>((w >> 16) & 0xFF));
        // Each "=" drops one output byte: "TWE=" gives two bytes and "TQ==" gives one.
        if (pad < 2)
            out.push_back(static_cast<char>((w >> 8) & 0xFF));
        if (pad < 1)
            out.push_back(static_cast<char>(w & 0xFF));
    }
    return out;
}

// ---- the store ---------------------------------------------------------------------

ConfigManager::ConfigManager(std::string path) : _cfg_db_file(std::move(path)) {
    _load();
}

bool ConfigManager::last_save_ok() const {
    std::lock_guard lock(CFG_MGR_LOCK());
    return last_save_ok_;
}

// Leaves _cfg an object on every path. When an existing file cannot be used, undecodable_on_disk_
// is set, so the next _save moves it aside rather than replacing it.
void ConfigManager::_load() {
    std::lock_guard lock(CFG_MGR_LOCK());
    std::string text;
    std::error_code ec;
    // symlink_status looks at the entry itself, so a dangling link counts as existing. It then
    // fails at file_size and is flagged, instead of being replaced by a new default file.
    if (fs::exists(fs::symlink_status(_cfg_db_file, ec))) {
        const auto size = fs::file_size(_cfg_db_file, ec);
        if (ec) {
            KLOG_ERROR("Unable to read configuration file {}: {}", _cfg_db_file, ec.message());
            undecodable_on_disk_ = true;
            return;
        }
        // Tested before reading, so an oversized file is never pulled into memory. Exactly 16 MiB
        // is still accepted.
        if (size > MAX_SETTINGS_FILE_BYTES) {
            KLOG_ERROR("Unable to decode configuration file");
            undecodable_on_disk_ = true;
            return;
        }
        std::ifstream in(_cfg_db_file, std::ios::binary);
        if (!in) {
            KLOG_ERROR("Unable to read configuration file {}: {}", _cfg_db_file,
                       std::strerror(errno));
            undecodable_on_disk_ = true;
            return;
        }
        std::ostringstream buf;
        buf << in.rdbuf();
        text = buf.str();
        tighten_settings_file_mode(_cfg_db_file);
    } else {
        // The returned default text goes through the same parse below, so the defaults are in
        // memory even if the file could not be written.
        text = _create_empty_conf_file();
    }

    try {
        // The depth is measured on the raw text, before the parser builds a tree and before
        // dump_value could recurse through it.
        if (!is_valid_utf8(text) || json_nesting_exceeds(text, MAX_SETTINGS_JSON_DEPTH)) {
            throw std::runtime_error("not UTF-8 or nested too deeply");
        }
        ordered_json parsed = ordered_json::parse(text);
        // The rest of the class looks settings up by name, which needs an object; a list or a bare
        // number is valid JSON but unusable here.
        if (!parsed.is_object()) {
            throw std::runtime_error("top-level value is not an object");
        }
        _cfg = std::move(parsed);
    } catch (const std::exception&) {
        KLOG_ERROR("Unable to decode configuration file");
        _cfg = ordered_json::object();
        undecodable_on_disk_ = true;
    }
}

namespace {

// Writes text to path through a temporary file in the same folder that is
// flushed to disk and then renamed over the old file.
void write_file_atomically(const std::string& path, const std::string& text) {
    const fs::path target(path);
    // A bare file name has no parent path, and "." then stands for the current folder.
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // The temporary file sits next to the target because rename can replace a file only within one
    // file system. For "settings.conf" the pattern is "settings.conf.XXXXXX", filled in by
    // mkstemp.
    std::string tmpl = (folder / (target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(),
                                "create temporary file in " + folder.string());
    }
    // Removes the temporary file on each throw below. It copies the name after mkstemp has
    // completed it, so it unlinks the real file and not the pattern.
    struct Cleanup {
        std::string name;
        bool armed = true;
        ~Cleanup() {
            if (armed)
                ::unlink(name.c_str());
        }
    } cleanup{tmpl};

    // The settings are the user's alone, whatever the umask or an older file's mode.
    ::fchmod(fd, SETTINGS_FILE_MODE);

    if (!write_all(fd, text)) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), "write " + tmpl);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // pointing at an empty or partial file.
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), "fsync " + tmpl);
    }
    if (::close(fd) != 0) {
        throw std::system_error(errno, std::generic_category(), "close " + tmpl);
    }
    // Readers of path see either the whole old file or the whole new one. If the rename fails, the
    // old file stays as it was.
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "rename to " + path);
    }
    // After the rename the temporary name no longer exists, so there is nothing left to unlink.
    cleanup.armed = false;
}

}  // namespace

// Returns the text even when writing failed. That failure is only logged and does not change
// last_save_ok_.
std::string ConfigManager::_create_empty_conf_file() {
    const std::string text = dump_settings_json(DEFAULT_DICT());
    try {
        write_file_atomically(_cfg_db_file, text);
    } catch (const std::exception& e) {
        KLOG_ERROR("Unable to create configuration file {}: {}", _cfg_db_file, e.what());
    }
    return text;
}

void ConfigManager::_save() {
    std::lock_guard lock(CFG_MGR_LOCK());
    const std::string text = dump_settings_json(_cfg);
    try {
        // Runs before the first rewrite after a failed load, so the user's unreadable file
        // survives as ".bad". An older ".bad" file is replaced by the rename.
        if (undecodable_on_disk_) {
            const std::string kept = _cfg_db_file + ".bad";
            std::error_code ec;
            fs::rename(_cfg_db_file, kept, ec);
            // A failed rename matters only if the file is still there. Throwing then skips the
            // write and leaves the flag set, so the next save tries again to move it; if the file
            // has vanished, saving goes on.
            if (ec && fs::exists(fs::symlink_status(_cfg_db_file))) {
                throw std::system_error(ec, "keep undecodable file as " + kept);
            }
            if (!ec) {
                KLOG_WARNING("Undecodable configuration file kept as {}", kept);
            }
            undecodable_on_disk_ = false;
        }
        write_file_atomically(_cfg_db_file, text);
        last_save_ok_ = true;
    } catch (const std::exception& e) {
        last_save_ok_ = false;
        KLOG_ERROR("Unable to write configuration file {}: {}", _cfg_db_file, e.what());
    }
}

// Returns a copy, so edits to it change nothing until they are passed to set_configuration. A
// "profile" value that is not an object reads as no profiles at all.
std::optional<ordered_json> ConfigManager::profiles_locked() const {
    const auto it = _cfg.find("profile");
    if (it == _cfg.end() || !it->is_object()) {
        return std::nullopt;
    }
    return *it;
}

std::optional<ordered_json> ConfigManager::get_profile_list() const {
    std::lock_guard lock(CFG_MGR_LOCK());
    return profiles_locked();
}

ordered_json ConfigManager::get_configuration(const std::string& key) const {
    std::lock_guard lock(CFG_MGR_LOCK());
    const auto& defaults = DEFAULT_DICT();
    const auto def = defaults.find(key);
    const auto it = _cfg.find(key);
    if (it != _cfg.end()) {
        // A key without a default is returned whatever its type. For a known key the type must
        // match: a text stored under "disconnect" is passed over, and the default 0 is returned.
        if (def == defaults.end() || same_kind(*it, *def)) {
            return *it;
        }
    }
    if (def != defaults.end()) {
        return *def;
    }
    return nullptr;
}

// The value stays in memory even if the save fails; check last_save_ok to find out. Any key is
// accepted and no type is checked here, as that happens on reading.
void ConfigManager::set_configuration(const std::string& key, const ordered_json& val) {
    std::lock_guard lock(CFG_MGR_LOCK());
    _cfg[key] = val;
    KLOG_DEBUG("Conflist {}", dump_settings_json(_cfg));
    _save();
}

std::optional<std::string> decode_profile_path(const ordered_json& value, std::string* problem) {
    // Writes the reason only on refusal, so problem keeps its former content when decoding
    // succeeds.
    const auto refuse = [&](const char* why) -> std::optional<std::string> {
        if (problem != nullptr) {
            *problem = why;
        }
        return std::nullopt;
    };
    if (!value.is_string()) {
        return refuse("the value is not a text");
    }
    auto bytes = base64_decode(value.get<std::string>());
    if (!bytes) {
        return refuse("the value is not Base64");
    }
    if (!is_valid_utf8(*bytes)) {
        return refuse("the path is not UTF-8");
    }
    return bytes;
}

std::string ConfigManager::get_previous_ovpn_file(const std::string& profile) const {
    std::lock_guard lock(CFG_MGR_LOCK());
    const auto profiles = profiles_locked();
    if (!profiles || profiles->empty()) {
        return FILE_DOESNT_EXIST;
    }
    auto it = profiles->find(profile);
    // A sole profile answers for any name: with only "work" stored, asking for "default" yields
    // the path of "work". With two or more, the name must match.
    if (it == profiles->end() && profiles->size() == 1) {
        it = profiles->begin();
    }
    if (it == profiles->end()) {
        return FILE_DOESNT_EXIST;
    }
    // Failure is reported in-band: callers must compare the result with FILE_DOESNT_EXIST before
    // using it as a path.
    return decode_profile_path(*it).value_or(FILE_DOESNT_EXIST);
}

std::string ConfigManager::get_prev_profile_name() const {
    std::lock_guard lock(CFG_MGR_LOCK());
    const auto profiles = profiles_locked();
    if (!profiles || profiles->empty()) {
        return "default";
    }
    // Mirrors the fallback in get_previous_ovpn_file: only "work" stored gives "work", whereas
    // "home" and "work" together give "default", though no such profile exists.
    if (!profiles->contains("default") && profiles->size() == 1) {
        return profiles->begin().key();
    }
    return "default";
}

void ConfigManager::delete_prev_profile(const std::string& profile) {
    std::lock_guard lock(CFG_MGR_LOCK());
    auto profiles = profiles_locked();
    if (!profiles || profiles->empty()) {
        return;
    }
    profiles->erase(profile);
    move_profile_user_locked(profile, std::nullopt);
    set_configuration("profile", *profiles);
}

void ConfigManager::edit_prev_profile_name(const std::string& oldprofilename,
                                           const std::string& newprofilename) {
    std::lock_guard lock(CFG_MGR_LOCK());
    auto profiles = profiles_locked();
    if (!profiles || profiles->empty() || !profiles->contains(oldprofilename)) {
        return;
    }
    ordered_json value = (*profiles)[oldprofilename];
    profiles->erase(oldprofilename);
    (*profiles)[newprofilename] = std::move(value);
    if (oldprofilename != newprofilename)
        move_profile_user_locked(oldprofilename, newprofilename);
    set_configuration("profile", *profiles);
}

void ConfigManager::move_profile_user_locked(const std::string& from,
                                             const std::optional<std::string>& to) {
    const auto it = _cfg.find(PROFILE_USER_KEY);
    if (it == _cfg.end() || !it->is_object())
        return;
    ordered_json& users = *it;
    std::optional<ordered_json> user;
    if (const auto u = users.find(from); u != users.end()) {
        user = *u;
        users.erase(from);
    }
    if (!to)
        return;
    // The profile that bore the new name is the renamed one now.
    if (user) {
        users[*to] = std::move(*user);
    } else {
        users.erase(*to);
    }
}

std::string ConfigManager::get_profile_user(const std::string& profile) const {
    std::lock_guard lock(CFG_MGR_LOCK());
    const auto it = _cfg.find(PROFILE_USER_KEY);
    if (it == _cfg.end() || !it->is_object())
        return {};
    const auto u = it->find(profile);
    if (u == it->end() || !u->is_string())
        return {};
    return u->get<std::string>();
}

void ConfigManager::set_profile_user(const std::string& profile, const std::string& user) {
    std::lock_guard lock(CFG_MGR_LOCK());
    ordered_json users = ordered_json::object();
    if (const auto it = _cfg.find(PROFILE_USER_KEY); it != _cfg.end() && it->is_object())
        users = *it;
    const auto u = users.find(profile);
    if (user.empty()) {
        if (u == users.end())
            return;
        users.erase(profile);
    } else {
        if (u != users.end() && u->is_string() && u->get<std::string>() == user)
            return;  // unchanged: the file is not rewritten
        users[profile] = user;
    }
    set_configuration(PROFILE_USER_KEY, users);
}

void ConfigManager::set_prev_ovpn_file(const std::string& buf, const std::string& profile) {
    std::lock_guard lock(CFG_MGR_LOCK());
    auto profiles = profiles_locked();
    // With no usable "profile" object the code starts from a fresh one, which also replaces a
    // stored value of the wrong type.
    if (!profiles || profiles->empty()) {
        KLOG_DEBUG("Profile list is empty");
        profiles = ordered_json::object();
    }
    (*profiles)[profile] = base64_encode(buf);
    set_configuration("profile", *profiles);
}

ConfigManager& CFG_MGR() {
    // Allocated and never deleted, so code running during process exit can still reach it. The
    // first call does the file work of _load.
    static ConfigManager* store = new ConfigManager(get_conf_file());
    return *store;
}

bool setting_bool(const char* key, bool fallback) {
    try {
        const auto value = CFG_MGR().get_configuration(key);
        if (value.is_boolean())
            return value.get<bool>();
    } catch (...) {
        KLOG_EXCEPTION("Could not read the setting {}", key);
    }
    return fallback;
}

int setting_int(const char* key, int fallback) {
    try {
        const auto value = CFG_MGR().get_configuration(key);
        if (value.is_number_integer()) {
            const auto v = value.get<long long>();
            if (v >= INT32_MIN && v <= INT32_MAX)
                return static_cast<int>(v);
        }
    } catch (...) {
        KLOG_EXCEPTION("Could not read the setting {}", key);
    }
    return fallback;
}

}  // namespace ksv
