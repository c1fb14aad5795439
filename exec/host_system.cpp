#include "exec/host_system.h"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#ifdef _WIN32
// windows.h first: tlhelp32.h builds on its types.
#include <windows.h>

#include <tlhelp32.h>

#include <cwchar>
#endif

namespace ksv {

namespace fs = std::filesystem;

namespace {

std::mutex& host_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

std::shared_ptr<HostSystem>& current_host() {
    static auto* host = new std::shared_ptr<HostSystem>(std::make_shared<DefaultHostSystem>());
    return *host;
}

#ifdef _WIN32

std::string narrow(const wchar_t* text, int length) {
    if (length <= 0) {
        return {};
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
    }
    return out;
}

std::string win_error(const char* call, DWORD error) {
    return std::string(call) +
           " failed: " + std::system_category().message(static_cast<int>(error));
}

std::vector<HostProcess> win_processes() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        throw std::runtime_error(win_error("CreateToolhelp32Snapshot", GetLastError()));
    }
    std::vector<HostProcess> list;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
        list.push_back({static_cast<std::int64_t>(entry.th32ProcessID),
                        narrow(entry.szExeFile, static_cast<int>(wcslen(entry.szExeFile)))});
    }
    CloseHandle(snapshot);
    return list;
}

std::string win_process_exe(std::int64_t pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        const DWORD error = GetLastError();
        if (error == ERROR_INVALID_PARAMETER) {
            throw ProcessGone("process " + std::to_string(pid) + " has ended");
        }
        throw std::runtime_error(win_error("OpenProcess", error));
    }
    std::wstring path(32768, L'\0');
    DWORD size = static_cast<DWORD>(path.size());
    const BOOL ok = QueryFullProcessImageNameW(process, 0, path.data(), &size);
    const DWORD error = GetLastError();
    DWORD code = 0;
    const bool ended = GetExitCodeProcess(process, &code) != 0 && code != STILL_ACTIVE;
    CloseHandle(process);
    if (ok == 0) {
        if (ended) {
            throw ProcessGone("process " + std::to_string(pid) + " has ended");
        }
        throw std::runtime_error(win_error("QueryFullProcessImageNameW", error));
    }
    return narrow(path.data(), static_cast<int>(size));
}

std::string win_version_text() {
    // RtlGetVersion reports the real version; GetVersionEx answers what the
    // program's manifest declares.
    using RtlGetVersionFn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto* fn = ntdll == nullptr ? nullptr
                                : reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(
                                      GetProcAddress(ntdll, "RtlGetVersion")));
    if (fn == nullptr) {
        throw std::runtime_error("RtlGetVersion is not available");
    }
    RTL_OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (fn(&info) != 0) {
        throw std::runtime_error("RtlGetVersion failed");
    }
    return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
           std::to_string(info.dwBuildNumber);
}

std::string win_executable_path() {
    std::wstring path(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0 || n >= path.size()) {
        throw std::runtime_error(win_error("GetModuleFileNameW", GetLastError()));
    }
    return narrow(path.data(), static_cast<int>(n));
}

#endif  // _WIN32

}  // namespace

// ---- the system's own implementation ----------------------------------------------

std::vector<HostProcess> DefaultHostSystem::processes() {
#ifdef _WIN32
    return win_processes();
#else
    throw std::runtime_error(
        "listing processes with their executables needs the Windows process snapshot "
        "(CreateToolhelp32Snapshot), which this system does not have");
#endif
}

std::string DefaultHostSystem::process_exe(std::int64_t pid) {
#ifdef _WIN32
    return win_process_exe(pid);
#else
    throw std::runtime_error("reading the executable of process " + std::to_string(pid) +
                             " needs QueryFullProcessImageNameW, which this system does not have");
#endif
}

bool DefaultHostSystem::is_file(const std::string& path) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
            return false;
        }
        throw std::system_error(ec, path);
    }
    return fs::is_regular_file(st);
}

ChildProcess::Result DefaultHostSystem::run(
    const std::vector<std::string>& argv,
    const std::optional<std::map<std::string, std::string>>& env_extra) {
    return run_captured(argv, env_extra);
}

std::string DefaultHostSystem::windows_version_text() {
#ifdef _WIN32
    return win_version_text();
#else
    throw std::runtime_error(
        "the Windows version is read with RtlGetVersion, which this system does not have");
#endif
}

std::string DefaultHostSystem::executable_path() {
#ifdef _WIN32
    return win_executable_path();
#else
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        throw std::system_error(ec, "/proc/self/exe");
    }
    return exe.string();
#endif
}

// ---- the process-wide object ------------------------------------------------------

std::shared_ptr<HostSystem> host_system() {
    std::lock_guard lock(host_mutex());
    return current_host();
}

void set_host_system(std::shared_ptr<HostSystem> system) {
    std::lock_guard lock(host_mutex());
    current_host() = system ? std::move(system) : std::make_shared<DefaultHostSystem>();
}

ScopedHostSystem::ScopedHostSystem(std::shared_ptr<HostSystem> system) : previous_(host_system()) {
    set_host_system(std::move(system));
}

ScopedHostSystem::~ScopedHostSystem() {
    set_host_system(previous_);
}

}  // namespace ksv
