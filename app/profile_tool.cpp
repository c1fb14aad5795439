// kestrova-vpn-profile: adds a profile to, or removes one from, the calling
// user's profile list, in the client's own settings file, without the
// client's window. Used by the demo set-up; the client must not be running
// (it would write its own copy of the list back).
//
//   kestrova-vpn-profile add NAME FILE      NAME points at FILE from now on;
//                                           refused when NAME names another file
//   kestrova-vpn-profile remove NAME FILE   removes NAME when it points at FILE
//
// Exit status: 0 done (or nothing to do), 1 refused or failed, 2 usage.
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "settings/config_mgr.h"

namespace fs = std::filesystem;

namespace {

int usage() {
    std::cerr << "usage: kestrova-vpn-profile add|remove NAME FILE" << std::endl;
    return 2;
}

// The path a stored profile points at ("" when its file is unknown), or
// nullopt when name is not in the list.
std::optional<std::string> stored_path(const ksv::ConfigManager& store, const std::string& name) {
    const auto list = store.get_profile_list();
    if (!list || !list->contains(name)) {
        return std::nullopt;
    }
    const std::string path = store.get_previous_ovpn_file(name);
    return path == ksv::FILE_DOESNT_EXIST ? "" : path;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        return usage();
    }
    const std::string command = argv[1];
    const std::string name = argv[2];
    if (name.empty() || (command != "add" && command != "remove")) {
        return usage();
    }
    std::error_code ec;
    const fs::path file = fs::absolute(argv[3], ec);
    if (ec) {
        std::cerr << "kestrova-vpn-profile: " << argv[3] << ": " << ec.message() << std::endl;
        return 1;
    }
    try {
        ksv::ConfigManager& store = ksv::CFG_MGR();
        const auto stored = stored_path(store, name);
        const bool present = stored.has_value();
        const std::string current = stored.value_or("");
        if (command == "add") {
            if (!fs::is_regular_file(file, ec)) {
                std::cerr << "kestrova-vpn-profile: " << file.string() << " is not a file"
                          << std::endl;
                return 1;
            }
            if (present && current != file.string()) {
                std::cerr << "kestrova-vpn-profile: the profile \"" << name
                          << "\" exists already and names another file" << std::endl;
                return 1;
            }
            store.set_prev_ovpn_file(file.string(), name);
        } else {
            if (!present || current != file.string()) {
                return 0;
            }
            store.delete_prev_profile(name);
        }
        if (!store.last_save_ok()) {
            std::cerr << "kestrova-vpn-profile: cannot write " << store.file_path() << std::endl;
            return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "kestrova-vpn-profile: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
