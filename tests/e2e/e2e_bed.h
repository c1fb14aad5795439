// The end-to-end test bed shared by the e2e programs (each case run in
// scripts/isolate.sh --server-netns): child processes, a throwaway OpenVPN PKI, OpenVPN
// servers in the server's own network namespace (joined to the program's by
// a veth pair), their sign-in check, and what the program's namespace holds
// (addresses, OpenVPN processes, the service's secure files).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ksv::e2e {

inline constexpr const char* OPENVPN_PROGRAM = "/usr/sbin/openvpn";

// The one user name and password the checking server accepts.
inline constexpr const char* E2E_USER = "alice";
inline constexpr const char* E2E_PASSWORD = "s3cret";
// The one SAML sign-in it accepts: the e-mail as user name, the token
// directly followed by the profile attribute as password.
inline constexpr const char* SAML_EMAIL = "saml.user@e2e.kestrova.test";
inline constexpr const char* SAML_TOKEN = "tok-7f3a9c";
inline constexpr const char* SAML_PROFILE_ATTR = "engineering";
// The one-time code of the static challenge and the server's challenge
// (state and the answer it accepts), on a server with `challenges`.
inline constexpr const char* E2E_CODE = "123456";
inline constexpr const char* E2E_CHALLENGE_STATE = "st42e2e";
inline constexpr const char* E2E_CHALLENGE_TEXT = "Enter the code from your token";
inline constexpr const char* E2E_CHALLENGE_ANSWER = "654321";
// What every server pushes.
inline constexpr const char* PUSHED_DNS = "10.77.0.53";
inline constexpr const char* PUSHED_DOMAIN = "e2e.kestrova.test";

// ---- namespaces ---------------------------------------------------------------------------

// Why the bed cannot run here, or "" when it can: root, the namespaces of
// scripts/isolate.sh --server-netns and the OpenVPN program.
std::string bed_missing();
std::string server_netns();    // KSV_E2E_SERVER_NETNS
std::string server_address();  // KSV_E2E_SERVER_ADDR (the server host's veth side)
// /etc/resolv.conf when isolate.sh made it a private file; else "".
std::string private_resolv_conf();

// This process as the client of the service on port: role "ui", the port,
// the service's own CA, and a client key and certificate of its own; and the
// undoing of it (the key file removed).
void become_client_of(int port);
void stop_being_client();

// The world of a suite, made once for all its cases. Where the bed is
// missing it is not made and `skip` says why (every case then skips); where
// making it failed, `error` says why (every case then fails with it).
template <typename World>
struct SuiteWorld {
    template <typename... Args>
    void open(Args&&... args) {
        skip = bed_missing();
        if (!skip.empty())
            return;
        try {
            world = std::make_unique<World>(std::forward<Args>(args)...);
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    void close() { world.reset(); }

    std::unique_ptr<World> world;
    std::string skip;
    std::string error;
};

// ---- child processes ----------------------------------------------------------------------

// A program started with an argument vector, its output going to out_file;
// killed with the test process, stopped (SIGTERM, then SIGKILL) when dropped.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::string& out_file);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Waits for the end; the exit status (or -signal), nullopt at the deadline.
    std::optional<int> wait_for_exit(std::chrono::milliseconds deadline);
    void stop();
    // SIGKILL and wait: for the end of a case, where nothing waits for a
    // clean exit.
    void kill_now();

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// ---- throwaway PKI of the OpenVPN servers (test data only) ---------------------------------

struct VpnPki {
    std::string ca, server_cert, server_key, client_cert, client_key;
};
VpnPki make_vpn_pki(const std::string& dir);
// The PKI of the build folder (<build>/test-certs-vpn), made once by the first
// case that asks and shared by every later one; a folder of this process
// where the build folder cannot hold it.
VpnPki shared_vpn_pki();

// ---- OpenVPN servers --------------------------------------------------------------------------

struct VpnServerOptions {
    int port = 1194;
    std::string pool;          // "10.77.91.0": the server's tunnel address is pool .1
    std::string device;        // tun device name of the server
    bool check_users = false;  // only E2E_USER and the SAML sign-in get in
    // With check_users: E2E_USER gets in with the static challenge's answer
    // ("SCRV1:" base64(E2E_PASSWORD) ":" base64(E2E_CODE)); the plain
    // password earns the challenge "CRV1:R,E:E2E_CHALLENGE_STATE:..." (its
    // AUTH_FAILED text), and "CRV1::<state>::E2E_CHALLENGE_ANSWER" gets in.
    bool challenges = false;
};

// An OpenVPN server (UDP, keepalive 1 4, explicit-exit-notify, DNS and
// domain pushed) in the server's network namespace, listening on
// server_address(). Started by the constructor; stop() and start() take it
// down and up again under live tunnels.
class VpnServer {
  public:
    VpnServer(const std::string& dir, const VpnPki& pki, const VpnServerOptions& o);
    ~VpnServer();
    void start();  // waits for its "Initialization Sequence Completed"
    void stop();   // SIGTERM: the clients are told to restart
    // Ends it at once (SIGKILL), without the two seconds of its exit notice
    // to the clients: at the end of a case.
    void stop_at_once();
    pid_t pid() const;
    std::string log() const;
    // Lines "accepted NAME" / "refused NAME" of the sign-in check.
    std::string decisions() const;
    std::string tunnel_address() const;  // pool .1
    std::string pool_prefix() const;     // "10.77.91."

  private:
    std::vector<std::string> argv_;
    std::string dir_;
    std::string log_;
    std::string decisions_;
    std::string pool_;
    std::unique_ptr<Child> child_;
};

// A client profile for server_address():port with the PKI's CA, certificate
// and key; extra directives go before the blocks, between_blocks after <ca>.
std::string profile_for(const VpnPki& pki, int port, const std::string& extra_directives,
                        const std::string& between_blocks = "");

// ---- what the program's namespace holds ------------------------------------------------------

// IPv4 addresses of the namespace's interfaces: (interface, address).
std::vector<std::pair<std::string, std::string>> interface_addresses();
// Processes of this network namespace running the OpenVPN program.
std::vector<pid_t> openvpn_processes_here();
// Sizes of the service's profile and credential files in its secure folder.
std::vector<std::pair<std::string, std::uintmax_t>> secure_files(const std::string& secure_dir);
// One ICMP echo to address answered within two seconds.
bool ping_once(const std::string& address);

}  // namespace ksv::e2e
