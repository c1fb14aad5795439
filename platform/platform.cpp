/*
 * Tells which system the process should behave as, with a process-wide override placed before the
 * name uname reports. The platform tests and path_sep go through system_name, so an override
 * switches them together; home_dir does not consult it.
 */
#include "platform/platform.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace ksv::platform {
namespace {

std::mutex g_mutex;
std::optional<std::string> g_override;

std::string reported_name() {
    // Computed once, on first use; the override is kept apart, so removing it brings this name
    // back.
    static const std::string name = [] {
        struct utsname u {};
        if (uname(&u) == 0 && u.sysname[0] != '\0') {
            return std::string(u.sysname);
        }
        return std::string(kLinux);
    }();
    return name;
}

}  // namespace

std::string system_name() {
    std::lock_guard lock(g_mutex);
    if (g_override) {
        return *g_override;
    }
    return reported_name();
}

void set_system_name(std::optional<std::string> name) {
    std::lock_guard lock(g_mutex);
    g_override = std::move(name);
}

bool is_windows() {
    return system_name() == kWindows;
}
bool is_macos() {
    return system_name() == kDarwin;
}
bool is_linux() {
    return system_name() == kLinux;
}
bool is_other_unix() {
    const auto n = system_name();
    return n != kWindows && n != kDarwin && n != kLinux;
}
bool is_posix() {
    return !is_windows();
}

const char* path_sep() {
    return is_windows() ? "\\" : "/";
}

std::string home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    struct passwd pw {};
    struct passwd* result = nullptr;
    char buf[4096];
    // The strings of pw live in buf, so pw_dir is copied into the returned string before buf goes
    // away. An entry too large for buf fails and gives "/".
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr) {
        return result->pw_dir;
    }
    return "/";
}

ScopedSystemName::ScopedSystemName(std::string name) {
    std::lock_guard lock(g_mutex);
    // Saved and replaced under one lock. Nested objects must end in reverse order, or an older
    // name comes back too early.
    previous_ = g_override;
    g_override = std::move(name);
}

ScopedSystemName::~ScopedSystemName() {
    set_system_name(previous_);
}

}  // namespace ksv::platform
