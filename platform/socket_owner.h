// The local user that owns a TCP/IPv4 socket on this machine, from the
// kernel's socket table: asked through NETLINK_SOCK_DIAG for the one socket,
// or read from /proc/net/tcp where netlink cannot be used. Linux only; other
// systems answer "unknown".
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace ksv {

// The owner of the socket whose own end is `own` and whose remote end is
// `remote`; nullopt when there is no such socket (sockets in TIME_WAIT have
// no owner any more) or it cannot be told.
std::optional<uid_t> tcp_socket_owner(const sockaddr_in& own, const sockaddr_in& remote);

// The same, from the text of /proc/net/tcp.
std::optional<uid_t> tcp_socket_owner_in_table(const std::string& table, const sockaddr_in& own,
                                               const sockaddr_in& remote);

// 127.0.0.1:port (port in host order).
sockaddr_in loopback_endpoint(std::uint16_t port);

}  // namespace ksv
