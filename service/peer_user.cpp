/*
 * Builds endpoints from both addresses of a connected socket and looks up the owner with the two
 * swapped, because the peer's local end is this side's remote end. An address that cannot be read
 * or converted gives nullopt.
 */
#include "service/peer_user.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/socket_owner.h"

namespace ksv {

std::optional<uid_t> loopback_peer_uid(int fd) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t llen = sizeof local;
    socklen_t plen = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
        return std::nullopt;
    }
    const auto own = TcpEndpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&local), llen);
    const auto remote = TcpEndpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&peer), plen);
    if (!own || !remote) {
        return std::nullopt;
    }
    // The peer's socket: its own end is our remote one.
    return tcp_socket_owner(*remote, *own);
}

}  // namespace ksv
