// Working certificate files of both process roles, the client-authentication
// file, and the small file utilities that go with them. Deleting them (and
// opening a file in the editor) runs commands: exec/file_commands.h.
#pragma once

#include <optional>
#include <string>

#include "settings/classes.h"

namespace ksv {

// The system's temporary folder for new files: TMPDIR, TEMP or TMP, else "/tmp".
std::string system_temp_folder();

// Writes content to path without following a link planted there: the text
// goes to a new exclusive file in the same folder, which then replaces path
// whole. Throws std::system_error on failure (nothing is left behind).
void write_file_replacing(const std::string& path, const std::string& content, unsigned mode);

// The legacy listener's certificate chain and key (CRT_FILE_NAME, KEY_FILE_NAME
// of the current role). Throws when a source cannot be read or a file written.
void create_server_cert_files();

// Where the command service's TLS working file `name` ("bgserver.crt",
// "bgserver.key", "claca.crt") lies: in the folder of the "server" role
// (/run/kestrova-vpn/, root's, 0700), never in the installation folder (which
// the service's sandbox keeps read-only); for other roles the name alone.
std::string back_server_file(const char* name);

// The command service's "bgserver.crt", "bgserver.key" and "claca.crt"
// (back_server_file). Throws like create_server_cert_files.
void create_back_server_cert_files();

// Writes the service CA file (BACK_CA_FILE_NAME) when write_ca, then creates a
// new owner-only "mvLOKecsEpki..." file in the system's temporary folder with
// the client-authentication key, certificate and CA, and gives its path.
std::string create_client_auth_files(bool write_ca = true);

// The glob pattern of files made like example: the part of example before
// `tmpl` (all of it when tmpl is absent), then tmpl and "*". nullopt for an
// unset or empty example.
std::optional<std::string> get_all_tempfiles_with_pattern(
    const std::optional<std::string>& example, const std::string& tmpl = TEMPFILE_TEMPLATE);

}  // namespace ksv
