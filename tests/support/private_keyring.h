// A Secret Service of the test's own: a private session bus (dbus-daemon,
// with no service activation, so nothing else starts on it) and, on it, a
// GNOME keyring (gnome-keyring-daemon --unlock --components=secrets, its
// files under a temporary folder) whose login keyring is unlocked with a
// password given on its standard input. Never the desktop's own bus or
// keyring: the process's DBUS_SESSION_BUS_ADDRESS names the private bus
// while the object lives.
//
// GLib keeps one session-bus connection per process, so a test program
// uses one keyring for its whole life (shared_keyring()), and a case that
// needs a bus without a Secret Service runs in a child process of its own
// (run_case_in_child).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace ksv::test {

class PrivateKeyring {
  public:
    // Why none can be made here, or "" when one can (the two programs).
    static std::string missing();

    // with_keyring false: the bus alone, which no Secret Service answers on.
    explicit PrivateKeyring(bool with_keyring = true);
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    const std::string& address() const { return address_; }
    // The folder that holds everything of it (the keyring's files included).
    const std::string& folder() const { return dir_.path(); }

    // secret-tool's answer for these arguments on this bus (status, output).
    std::pair<int, std::string> secret_tool(const std::vector<std::string>& args) const;
    // The labels of the items whose attributes match (secret-tool search --all).
    std::vector<std::string> labels(const std::string& attribute, const std::string& value) const;

  private:
    TempDir dir_;
    std::string address_;
    pid_t bus_pid_ = -1;
    pid_t keyring_pid_ = -1;
    std::optional<ScopedEnv> bus_env_;
};

// The keyring of this test program, made at the first call (nullptr when
// PrivateKeyring::missing() says why not, or when it could not start: then
// failure says why).
PrivateKeyring* shared_keyring(std::string* failure = nullptr);

// Runs the current case again in a child process of this test program with
// the extra environment variables set; true when it passed there. The case
// tells the two runs apart by one of the variables.
bool run_case_in_child(const std::vector<std::pair<std::string, std::string>>& env,
                       std::string* output = nullptr);

}  // namespace ksv::test
