// The client's fixed listener ports (15395, 5005) are a contract with the
// controllers' sign-in pages and cannot move, so whoever binds them first
// would have them. The root command service binds them when it starts (at
// boot, before any user can) and hands the listening sockets to one client
// at a time over a local socket, after checking who asks (SO_PEERCRED: root,
// the service's own user, or a member of the client group). The client keeps
// that local connection open as long as it listens; when it ends, the
// service takes the ports back. The service also reserves [::1] on both
// ports (bound, not listening: a connection there is refused at once), so
// that no other user can listen on localhost's other address either.
//
// The local socket is an abstract one ("\0kestrova-vpn-listener-ports"),
// which lives in the network namespace of the service, as the ports do. The
// client trusts only a keeper that runs as root or as its own user.
//
// The exchange, one line each way:
//   client:  "ports 15395 5005\n"        (the ports it wants, 1 or 2)
//   service: "granted\n" + the sockets    (SCM_RIGHTS, in the order asked)
//            "busy <uid> <pid>\n"         (another client holds them)
//            "unkept <port>\n"            (the service could not bind it)
//            "refused\n"                  (the caller may not have them)
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ksv {

inline constexpr char LISTENER_PORTS_SOCKET_NAME[] = "kestrova-vpn-listener-ports";

// Held by the client while it listens on ports it was given; closing it
// (destruction) hands them back.
class ListenerPortLease {
  public:
    ListenerPortLease(int control_fd, std::map<int, int> sockets);
    ~ListenerPortLease();
    ListenerPortLease(const ListenerPortLease&) = delete;
    ListenerPortLease& operator=(const ListenerPortLease&) = delete;

    // A new descriptor of the listening socket of port (the caller owns
    // it), or -1 when the lease has none.
    int socket_for(int port) const;
    bool has(int port) const { return sockets_.count(port) != 0; }

  private:
    int control_fd_;
    std::map<int, int> sockets_;  // port -> listening socket
};

struct ListenerPortsAnswer {
    enum class Kind {
        NoKeeper,  // no service keeps the ports here (or not a trusted one)
        Granted,
        Busy,     // another client holds them: holder_uid, holder_pid
        Unkept,   // the service could not bind `port`
        Refused,  // this user may not have them
    } kind = Kind::NoKeeper;
    std::shared_ptr<ListenerPortLease> lease;
    uid_t holder_uid = 0;
    pid_t holder_pid = 0;
    int port = 0;
    std::string detail;  // why, for the log
};

// Asks the service for the listening sockets of ports (waits at most
// `limit`). Every socket received is checked: a listening TCP socket bound
// to 127.0.0.1 and the port asked for.
ListenerPortsAnswer take_listener_ports(
    const std::vector<int>& ports,
    std::chrono::milliseconds limit = std::chrono::milliseconds(3000),
    const std::string& socket_name = LISTENER_PORTS_SOCKET_NAME);

// The address of an abstract local socket name, and its length.
socklen_t abstract_socket_address(const std::string& name, void* sockaddr_un_out);

// Sends text and, with fds, those descriptors (SCM_RIGHTS) in one message.
bool send_with_fds(int socket, const std::string& text, const std::vector<int>& fds);
// Receives one message of at most max bytes and the descriptors it carries
// (close-on-exec); false on failure or end.
bool receive_with_fds(int socket, std::string& text, std::vector<int>& fds, std::size_t max);

// True when fd is a listening TCP socket bound to 127.0.0.1:port.
bool is_loopback_listener(int fd, int port);

}  // namespace ksv
