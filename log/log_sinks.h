// Sinks of the "zedu" logger: the rotating log file with the fixed line format,
// and the console sink that prints the message alone.
#pragma once

#include "log/log.h"

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

namespace ksv {

// Formats one record as a log-file line, without the trailing newline:
// "YYYY-MM-DD HH:MM:SS,mmm pid tid LEVEL module function line message suffix".
std::string format_log_line(const spdlog::details::log_msg& msg, const std::string& suffix);

// "DEBUG", "INFO", "WARNING", "ERROR" or "CRITICAL".
const char* level_word(spdlog::level::level_enum lvl);

// Base name of a source path without its extension ("app/log.cpp" -> "log").
std::string module_name(const char* filename);

// A log file that rotates by size: before a record is written, when the file
// is not empty and its size plus the record reaches max_bytes, the file
// becomes ".1" (".1" becomes ".2" and so on, the last backup is dropped) and
// a fresh file is started. Every record is flushed at once.
//
// File mode: with `mode`, the live file is given exactly that mode (whatever
// the umask) when it is opened and whenever a fresh one is started. Without
// it, a new file gets 0666 less the umask. Either way, a fresh file after
// rotation keeps the group and (without `mode`) the mode of the file it
// replaces, so what an installer set stays.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Throws std::system_error when the file cannot be opened. With access,
    // every file the sink opens gets its mode and group.
    RotatingFileSink(std::string path, std::string suffix, std::size_t max_bytes, int backup_count,
                     std::optional<LogFileAccess> access = std::nullopt);
    ~RotatingFileSink() override;

    const std::string& path() const { return path_; }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

  private:
    // kept_from: the status of the file a rotation replaced.
    void open_file(const struct stat* kept_from = nullptr);
    void rotate();

    std::string path_;
    std::string suffix_;
    std::size_t max_bytes_;
    int backup_count_;
    std::optional<LogFileAccess> access_;
    int fd_ = -1;
    std::size_t size_ = 0;
};

// Writes the message text alone (and a failure's description) to standard output.
class ConsoleMessageSink final : public spdlog::sinks::base_sink<std::mutex> {
  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;
};

}  // namespace ksv
