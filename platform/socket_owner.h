// The local user that owns a TCP socket on this machine, from the kernel's
// socket table: asked through NETLINK_SOCK_DIAG for the one socket, or read
// from /proc/net/tcp and /proc/net/tcp6 where netlink cannot answer. IPv4
// and IPv6 alike, with each socket's real addresses (127.0.0.2 is as much
// loopback as 127.0.0.1). Linux only; other systems answer "unknown".
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ksv {

// One end of a TCP connection.
struct TcpEndpoint {
    int family = AF_INET;  // AF_INET or AF_INET6
    // The address in network byte order: IPv4 in the first 4 bytes.
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;  // host order

    // From a socket address (AF_INET or AF_INET6); nullopt for anything else.
    static std::optional<TcpEndpoint> from_sockaddr(const sockaddr* sa, socklen_t len);
    // 127.0.0.1:port.
    static TcpEndpoint loopback(std::uint16_t port);
    // An address in text form ("127.0.0.2", "::1") and a port; nullopt when
    // the text is no address.
    static std::optional<TcpEndpoint> parse(const std::string& address, std::uint16_t port);

    // The IPv4 address inside an IPv4-mapped IPv6 one (::ffff:a.b.c.d), or
    // the IPv6 form of an IPv4 address; nullopt when there is none.
    std::optional<TcpEndpoint> other_family() const;
    // "127.0.0.1:5006", "[::1]:5006".
    std::string text() const;
    bool operator==(const TcpEndpoint& o) const {
        return family == o.family && address == o.address && port == o.port;
    }
};

// The owner of the socket whose own end is `own` and whose remote end is
// `remote`; nullopt when there is no such socket (sockets in TIME_WAIT have
// no owner any more) or it cannot be told. A socket of the other family
// with the same addresses (IPv4-mapped IPv6) is found too.
std::optional<uid_t> tcp_socket_owner(const TcpEndpoint& own, const TcpEndpoint& remote);

// One socket to look up: its own end and its remote end.
using TcpSocketEnds = std::pair<TcpEndpoint, TcpEndpoint>;

// The owners of several sockets, in the order asked. While NETLINK_SOCK_DIAG
// answers, it is asked once for each socket (an exact look-up); where it
// cannot, /proc/net/tcp and /proc/net/tcp6 are each read once for all of
// them (and once more for those the first reading missed: the kernel writes
// the tables while sockets come and go), so that a round of new connections
// costs at most two table reads however many connections it holds and
// however long the tables are.
std::vector<std::optional<uid_t>> tcp_socket_owners(const std::vector<TcpSocketEnds>& sockets);

// The same, from the texts of the two tables (a table that is not needed may
// be empty).
std::vector<std::optional<uid_t>> tcp_socket_owners_in_tables(
    const std::string& tcp, const std::string& tcp6, const std::vector<TcpSocketEnds>& sockets);

// The same, from the text of /proc/net/tcp or /proc/net/tcp6 (the table
// must be the one of the endpoints' family).
std::optional<uid_t> tcp_socket_owner_in_table(const std::string& table, const TcpEndpoint& own,
                                               const TcpEndpoint& remote);

// The owner of a listening socket that takes connections to
// 127.0.0.1:port (bound to 127.0.0.1, 0.0.0.0, :: or ::ffff:127.0.0.1);
// nullopt when none is found. From the tables of /proc/net.
std::optional<uid_t> loopback_listener_owner(std::uint16_t port);
// The same, from the texts of /proc/net/tcp and /proc/net/tcp6.
std::optional<uid_t> loopback_listener_owner_in_tables(const std::string& tcp,
                                                       const std::string& tcp6, std::uint16_t port);

// True when this platform can tell socket owners at all.
bool socket_owners_known_here();

// 127.0.0.1:port (port in host order).
sockaddr_in loopback_endpoint(std::uint16_t port);

namespace socket_owner_testing {
// Makes NETLINK_SOCK_DIAG answer ENOENT for every socket, as a kernel does
// whose diagnostics module cannot load; false restores the real answers.
// The lookups must then find owners in the /proc tables.
void set_sock_diag_missing(bool missing);
// Forgets what the lookups learned about NETLINK_SOCK_DIAG.
void reset();
// How often /proc/net/tcp or /proc/net/tcp6 has been read by the lookups.
std::size_t table_reads();
}  // namespace socket_owner_testing

}  // namespace ksv
