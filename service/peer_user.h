// The local user behind a loopback TCP connection: the owner of the peer's
// socket, from the kernel's socket table (sock_diag, or /proc/net/tcp).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace ksv {

// The user owning the socket at the other end of the connected IPv4
// socket fd, when that end lies on this machine; nullopt when it cannot be
// told.
std::optional<uid_t> loopback_peer_uid(int fd);

// From the text of /proc/net/tcp: the owner of the socket whose local
// address is local_addr:local_port and whose remote one is
// remote_addr:remote_port (addresses as in_addr.s_addr, ports in host order).
// Sockets in TIME_WAIT are skipped.
std::optional<uid_t> uid_from_proc_net_tcp(const std::string& table, unsigned local_addr,
                                           unsigned local_port, unsigned remote_addr,
                                           unsigned remote_port);

}  // namespace ksv
