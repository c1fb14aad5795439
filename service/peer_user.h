// The local user behind a loopback TCP connection: the owner of the peer's
// socket, from the kernel's socket table.
#pragma once

#include <sys/types.h>

#include <optional>

namespace ksv {

// The user owning the socket at the other end of the connected socket fd
// (IPv4 or IPv6), when that end lies on this machine; nullopt when it cannot
// be told.
std::optional<uid_t> loopback_peer_uid(int fd);

}  // namespace ksv
