// Single-instance rule shared by process-wide objects.
#pragma once

#include <utility>

namespace ksv {

// A class T deriving from Singleton<T> has at most one instance per process:
// the first instance() call constructs it with the given arguments; every later
// call, with whatever arguments, returns the same object and constructs nothing.
// The instance is never discarded or replaced.
template <typename T>
class Singleton {
  public:
    template <typename... Args>
    static T& instance(Args&&... args) {
        static T* object = new T(std::forward<Args>(args)...);
        return *object;
    }

    Singleton(const Singleton&) = delete;
    Singleton& operator=(const Singleton&) = delete;

  protected:
    Singleton() = default;
    ~Singleton() = default;
};

}  // namespace ksv

#include <mutex>
#include <optional>
#include <string>

namespace ksv {

// Fixed names of the command service's certificate files (in its current folder).
inline constexpr const char* BACK_CRT_FILE_NAME = "bgserver.crt";
inline constexpr const char* BACK_KEY_FILE_NAME = "bgserver.key";
inline constexpr const char* CL_AUTH_CA_FILE_NAME = "claca.crt";
// Name prefix of client-authentication files.
inline constexpr const char* TEMPFILE_TEMPLATE = "mvLOKecsEpki";

// The temporary folder of a role ("server" or "ui"), with its trailing
// separator; nullopt when the platform leaves none (unset TEMP, or HOME for
// the macOS "ui" role).
//
// The desktop client's files on Linux and BSD never lie under fixed names in
// the shared "/tmp/": its folder is private to the user, either
// "$XDG_RUNTIME_DIR/kestrova/" when XDG_RUNTIME_DIR names a folder of the user
// that nobody else may enter, or a folder of this process made by mkdtemp in
// the system's temporary folder ("$TMPDIR" when absolute, else "/tmp"), named
// "kestrova-<uid>-" and six random characters, so that no other user can
// create it first. That folder is made on the first call and kept; it is made
// anew when it has vanished or is no longer private. Throws
// std::system_error when it cannot be made.
std::optional<std::string> get_tmp_folder(const std::string& role = "server");

// The command service's ("server" role) files never lie in a folder that
// others can write to: on Linux "/run/kestrova-vpn/", on BSD and macOS
// "/var/run/kestrova-vpn/", a folder of root with mode 0700 (Windows: TEMP).
inline constexpr const char* SERVICE_WORK_FOLDER_LINUX = "/run/kestrova-vpn";
inline constexpr const char* SERVICE_WORK_FOLDER_BSD_MAC = "/var/run/kestrova-vpn";
// Replaces the "server" role's folder (the service's --run-dir option,
// tests); nullopt restores it. Takes effect when the role is next set.
void set_service_work_folder_override(std::optional<std::string> folder);

// Why path cannot serve as a folder private to this process's user: a link,
// not a folder, or owned by another user; nullopt when it is fine or does
// not exist. Creates nothing.
std::optional<std::string> private_folder_problem(const std::string& path);
// The folder made by mkdtemp for this process (see get_tmp_folder), if any;
// the exit routine removes it.
std::optional<std::string> made_private_folder();

// True when the role's folder is a private per-user folder (see above).
bool role_uses_private_folder(const std::string& role);

// Makes sure path is a folder that only this user can enter: creates it with
// mode 0700 when missing, tightens the mode of a folder the user owns, and
// throws std::runtime_error when path is a symbolic link, not a folder, or
// owned by another user (std::system_error when it cannot be created).
void ensure_private_folder(const std::string& path);

// Which process this is: "server" (the command service) from construction,
// "ui" once the desktop client sets it. The role decides the folder of the
// role's working certificate files.
class AppRole : public Singleton<AppRole> {
  public:
    std::string role() const;
    // Logs "Set the new role = <role>", stores it and recomputes the folder and
    // paths. Throws std::runtime_error when the role has no folder.
    void set_role(const std::string& role);

    std::string tmp_folder() const;
    std::string CRT_FILE_NAME() const;      // folder + "ksvserver.crt"
    std::string KEY_FILE_NAME() const;      // folder + "ksvserver.key"
    std::string BACK_CA_FILE_NAME() const;  // folder + "ksvbgca.crt"

  private:
    friend class Singleton<AppRole>;
    AppRole();
    void recompute_locked();

    mutable std::mutex mutex_;
    std::string role_ = "server";
    std::string folder_;
};

}  // namespace ksv
