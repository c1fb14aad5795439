// Who is at the other end of a loopback TCP connection: the user that owns
// the peer's socket. On Linux the kernel's socket table tells it (asked
// through NETLINK_SOCK_DIAG for the one connection, or read from
// /proc/net/tcp where netlink cannot be used). Elsewhere it is not known,
// and a replacement can be installed for a platform that has its own way.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ksv {

// The owner of the socket at 127.0.0.1:peer_port that is connected to
// 127.0.0.1:local_port (ports in host order); nullopt when unknown.
std::optional<uid_t> loopback_peer_owner(std::uint16_t local_port, std::uint16_t peer_port);

// The same, read from a /proc/net/tcp text (the fallback; exposed for tests).
std::optional<uid_t> peer_owner_from_proc_net_tcp(const std::string& table,
                                                  std::uint16_t local_port,
                                                  std::uint16_t peer_port);

using PeerOwnerLookup =
    std::function<std::optional<uid_t>(std::uint16_t local_port, std::uint16_t peer_port)>;
// Replaces the lookup (tests, another platform); empty restores the default.
void set_peer_owner_lookup(PeerOwnerLookup lookup);

}  // namespace ksv
