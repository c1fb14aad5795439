/*
 * Finds the user that owns the far end of a TCP connection by asking for the socket whose own end
 * is the peer's and whose remote end is ours, so each query to the socket table takes the two ends
 * swapped. A replacement lookup, kept in one process-wide slot behind a mutex, takes precedence
 * over the system's table and gets the ends unswapped. Only the parsing of a given table text
 * ignores it.
 */
#include "http/peer_owner.h"

#include <mutex>
#include <string>

namespace ksv {

namespace {

std::mutex& lookup_mutex() {
    // Allocated once and never freed, so a thread still running while the process exits does not
    // meet a destroyed mutex.
    static auto* const m = new std::mutex;
    return *m;
}
PeerOwnerLookup& custom_lookup() {
    static auto* const l = new PeerOwnerLookup;
    return *l;
}

}  // namespace

std::optional<uid_t> peer_owner_from_proc_net_tcp(const std::string& table,
                                                  std::uint16_t local_port,
                                                  std::uint16_t peer_port) {
    // The peer's socket: its own end is our remote one.
    return tcp_socket_owner_in_table(table, TcpEndpoint::loopback(peer_port),
                                     TcpEndpoint::loopback(local_port));
}

std::optional<uid_t> peer_owner(const TcpEndpoint& local, const TcpEndpoint& peer) {
    PeerOwnerLookup lookup;
    {
        std::lock_guard lock(lookup_mutex());
        // Copied under the lock and called outside it, so a slow lookup holds up nobody else, and
        // one that calls set_peer_owner_lookup() does not deadlock.
        lookup = custom_lookup();
    }
    return lookup ? lookup(local, peer) : tcp_socket_owner(peer, local);
}

std::vector<std::optional<uid_t>> peer_owners(
    const std::vector<std::pair<TcpEndpoint, TcpEndpoint>>& connections) {
    PeerOwnerLookup lookup;
    {
        std::lock_guard lock(lookup_mutex());
        lookup = custom_lookup();
    }
    if (lookup) {
        std::vector<std::optional<uid_t>> out;
        out.reserve(connections.size());
        for (const auto& [local, peer] : connections) {
            out.push_back(lookup(local, peer));
        }
        return out;
    }
    // The peer's socket: its own end is the peer's, its remote end ours.
    std::vector<TcpSocketEnds> sockets;
    sockets.reserve(connections.size());
    for (const auto& [local, peer] : connections) {
        sockets.emplace_back(peer, local);
    }
    return tcp_socket_owners(sockets);
}

std::optional<uid_t> loopback_peer_owner(std::uint16_t local_port, std::uint16_t peer_port) {
    return peer_owner(TcpEndpoint::loopback(local_port), TcpEndpoint::loopback(peer_port));
}

bool peer_owners_known() {
    {
        std::lock_guard lock(lookup_mutex());
        if (custom_lookup()) {
            return true;
        }
    }
    return socket_owners_known_here();
}

void set_peer_owner_lookup(PeerOwnerLookup lookup) {
    std::lock_guard lock(lookup_mutex());
    // Calls that have already copied the old lookup still finish with it.
    custom_lookup() = std::move(lookup);
}

}  // namespace ksv
