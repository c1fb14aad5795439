// Who is at the other end of a loopback TCP connection: the user that owns
// the peer's socket. On Linux the kernel's socket table tells it (asked
// through NETLINK_SOCK_DIAG for the one connection, or read from
// /proc/net/tcp and /proc/net/tcp6 where netlink cannot answer), for the
// peer's real address, IPv4 or IPv6. Elsewhere it is not known, and a
// replacement can be installed for a platform that has its own way.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/socket_owner.h"

namespace ksv {

// The owner of the socket at `peer` that is connected to `local` (this
// side's end of the connection); nullopt when unknown.
std::optional<uid_t> peer_owner(const TcpEndpoint& local, const TcpEndpoint& peer);

// The same for several connections at once, in order, each given as (this
// side's end, the peer's end): one look-up of the kernel's table for all of
// them where it has to be read as a whole (platform/socket_owner.h).
std::vector<std::optional<uid_t>> peer_owners(
    const std::vector<std::pair<TcpEndpoint, TcpEndpoint>>& connections);

// The same for a connection between 127.0.0.1:peer_port and 127.0.0.1:local_port.
std::optional<uid_t> loopback_peer_owner(std::uint16_t local_port, std::uint16_t peer_port);

// The same, read from a /proc/net/tcp text (the fallback; exposed for tests).
std::optional<uid_t> peer_owner_from_proc_net_tcp(const std::string& table,
                                                  std::uint16_t local_port,
                                                  std::uint16_t peer_port);

// True when owners can be told here (Linux, or a replacement lookup).
bool peer_owners_known();

using PeerOwnerLookup =
    std::function<std::optional<uid_t>(const TcpEndpoint& local, const TcpEndpoint& peer)>;
// Replaces the lookup (tests, another platform); empty restores the default.
void set_peer_owner_lookup(PeerOwnerLookup lookup);

}  // namespace ksv
