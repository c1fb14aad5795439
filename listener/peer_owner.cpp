#include "listener/peer_owner.h"

#include <mutex>
#include <string>

#include "platform/socket_owner.h"

namespace ksv {

namespace {

std::mutex& lookup_mutex() {
    static auto* const m = new std::mutex;
    return *m;
}
PeerOwnerLookup& custom_lookup() {
    static auto* const l = new PeerOwnerLookup;
    return *l;
}

std::optional<uid_t> default_lookup(std::uint16_t local_port, std::uint16_t peer_port) {
    // The peer's socket: its own end is our remote one.
    return tcp_socket_owner(loopback_endpoint(peer_port), loopback_endpoint(local_port));
}

}  // namespace

std::optional<uid_t> peer_owner_from_proc_net_tcp(const std::string& table,
                                                  std::uint16_t local_port,
                                                  std::uint16_t peer_port) {
    return tcp_socket_owner_in_table(table, loopback_endpoint(peer_port),
                                     loopback_endpoint(local_port));
}

std::optional<uid_t> loopback_peer_owner(std::uint16_t local_port, std::uint16_t peer_port) {
    PeerOwnerLookup lookup;
    {
        std::lock_guard lock(lookup_mutex());
        lookup = custom_lookup();
    }
    return lookup ? lookup(local_port, peer_port) : default_lookup(local_port, peer_port);
}

void set_peer_owner_lookup(PeerOwnerLookup lookup) {
    std::lock_guard lock(lookup_mutex());
    custom_lookup() = std::move(lookup);
}

}  // namespace ksv
