// Working certificate files of both process roles, the client-authentication
// file, and the small file utilities that go with them: deletion (in-process,
// by a child process or through the command service) and opening a text file
// in the desktop editor.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "settings/classes.h"

namespace ksv {

class BaseCommandExec;

// The system's temporary folder for new files: TMPDIR, TEMP or TMP, else "/tmp".
std::string system_temp_folder();

// Writes content to path without following a link planted there: the text
// goes to a new exclusive file in the same folder, which then replaces path
// whole. Throws std::system_error on failure (nothing is left behind).
void write_file_replacing(const std::string& path, const std::string& content, unsigned mode);

// The legacy listener's certificate chain and key (CRT_FILE_NAME, KEY_FILE_NAME
// of the current role). Throws when a source cannot be read or a file written.
void create_server_cert_files();
// threaded=false waits until they are gone, so that a deletion still pending
// can never remove the files of a later start.
void delete_server_cert_files(BaseCommandExec* cmd_exec = nullptr, double delay = 0,
                              bool threaded = true);

// The command service's "bgserver.crt", "bgserver.key" and "claca.crt" in its
// current folder. Throws like create_server_cert_files.
void create_back_server_cert_files();
void delete_back_server_cert_files(BaseCommandExec* cmd_exec = nullptr, double delay = 0);

// Writes the service CA file (BACK_CA_FILE_NAME) when write_ca, then creates a
// new owner-only "mvLOKecsEpki..." file in the system's temporary folder with
// the client-authentication key, certificate and CA, and gives its path.
std::string create_client_auth_files(bool write_ca = true);

// The glob pattern of files made like example: the part of example before
// `tmpl` (all of it when tmpl is absent), then tmpl and "*". nullopt for an
// unset or empty example.
std::optional<std::string> get_all_tempfiles_with_pattern(
    const std::optional<std::string>& example, const std::string& tmpl = TEMPFILE_TEMPLATE);

// Expands paths whose last element ends in "*" to the entries of their folder
// that begin with the text before the "*" (in name order); other paths stay.
std::vector<std::string> expand_delete_patterns(const std::vector<std::string>& filenames);

// Deletes files: with no executor, through the command service's "delete"
// task one path at a time; with LocalExecutor, in-process on Windows or by an
// "rm" "-rf" child (argument vector, never a shell) elsewhere; with another
// executor, through its "delete" task. threaded: runs in the background.
// The result is the last request's or the child's (nullopt: none).
std::optional<int> delete_file(const std::vector<std::string>& filenames,
                               BaseCommandExec* cmd_exec = nullptr, bool threaded = true);
std::optional<int> delete_file(const std::string& filename, BaseCommandExec* cmd_exec = nullptr,
                               bool threaded = true);

// In-process deletion of one file; failures are logged, never thrown.
void _delete_file(const std::string& filename);

// Opens fname in the desktop's text editor; the editor's process identifier,
// or -1 when it cannot be started.
int open_file_gui(const std::string& fname);

}  // namespace ksv
