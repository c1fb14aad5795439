// Deleting files (in this process, by a child process or through the command
// service) and opening a text file in the desktop editor: the file utilities
// that run commands through the executors of exec/command_exec.h. The
// files they remove are made by settings/file_utils.h.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ksv {

class BaseCommandExec;

// Removes the legacy listener's certificate chain and key (CRT_FILE_NAME,
// KEY_FILE_NAME of the current role; create_server_cert_files makes them).
// threaded=false waits until they are gone, so that a deletion still pending
// can never remove the files of a later start.
void delete_server_cert_files(BaseCommandExec* cmd_exec = nullptr, double delay = 0,
                              bool threaded = true);

// Removes the command service's "bgserver.crt", "bgserver.key" and
// "claca.crt" from its current folder (create_back_server_cert_files makes them).
void delete_back_server_cert_files(BaseCommandExec* cmd_exec = nullptr, double delay = 0);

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
