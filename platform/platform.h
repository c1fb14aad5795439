// The running platform as a runtime value, so that every per-platform branch
// can be exercised by tests on Linux.
#pragma once

#include <optional>
#include <string>

namespace ksv::platform {

// Names as the operating system reports them (uname's sysname, or "Windows").
inline constexpr const char* kLinux = "Linux";
inline constexpr const char* kDarwin = "Darwin";
inline constexpr const char* kWindows = "Windows";

// The platform's name: the override if one is set, otherwise what the
// system reports ("Linux", "Darwin", "Windows", "FreeBSD", "OpenBSD", ...).
std::string system_name();

// Replaces the reported name for the whole process (tests); nullopt restores it.
void set_system_name(std::optional<std::string> name);

bool is_windows();
bool is_macos();
bool is_linux();
// Any platform that is not Windows, macOS or Linux (the BSD family and others).
bool is_other_unix();
// Everything but Windows.
bool is_posix();

// Path separator of the current platform value: "\\" on Windows, "/" elsewhere.
const char* path_sep();

// The user's home folder: HOME, else the account's entry in the password database.
std::string home_dir();

// Sets the platform name for the lifetime of the object (tests).
class ScopedSystemName {
  public:
    explicit ScopedSystemName(std::string name);
    ~ScopedSystemName();
    ScopedSystemName(const ScopedSystemName&) = delete;
    ScopedSystemName& operator=(const ScopedSystemName&) = delete;

  private:
    std::optional<std::string> previous_;
};

}  // namespace ksv::platform
