#include "listener/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

namespace ksv {

namespace {

// Allocated once and not freed, so the mutex can still be locked by code that runs during static
// destruction at exit. custom_lookup() works the same way and must be touched only with this mutex
// held.
std::mutex& lookup_mutex() {
    static auto* const m = new std::mutex;
    return *m;
}
PeerOwnerLookup& custom_lookup() {
    static auto* const l = new PeerOwnerLookup;
    return *l;
}

// Asks the kernel for the one socket 127.0.0.1:peer_port -> 127.0.0.1:local_port.
// nullopt with `usable` false when netlink cannot be used at all.
std::optional<uid_t> ask_sock_diag(std::uint16_t local_port, std::uint16_t peer_port,
                                   bool& usable) {
    // Cleared first, so that each early return below counts as a netlink failure and sends the
    // caller to the table.
    usable = false;
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return std::nullopt;
    }
    // Closes the descriptor on every way out of the function.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Bounds the wait for a reply to one second; without it recv could block for ever. A timeout
    // ends in the n <= 0 branch, with usable still false.
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // All state bits are set, so the socket matches whatever TCP state it is in.
    message.request.idiag_states = ~0u;
    // The request describes the peer's socket, so its source is peer_port and its destination
    // local_port.
    message.request.id.idiag_sport = htons(peer_port);
    message.request.id.idiag_dport = htons(local_port);
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
    std::memcpy(&message.request.id.idiag_src[0], &loopback, sizeof loopback);
    std::memcpy(&message.request.id.idiag_dst[0], &loopback, sizeof loopback);
    message.request.id.idiag_if = 0;
    // With no cookie given, the kernel matches on addresses and ports alone.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
        return std::nullopt;
    }
    alignas(nlmsghdr) char buffer[8192];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
        return std::nullopt;
    }
    // From here on an empty result is the kernel's own "no", unless an error message below takes
    // that back.
    usable = true;
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            // EINVAL/EOPNOTSUPP: no such request here; ENOENT: no such socket.
            if (err->error != -ENOENT) {
                usable = false;
            }
            return std::nullopt;
        }
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (ntohs(diag->id.idiag_sport) == peer_port &&
                ntohs(diag->id.idiag_dport) == local_port) {
                return static_cast<uid_t>(diag->idiag_uid);
            }
        }
    }
    return std::nullopt;
}

std::optional<uid_t> default_lookup(std::uint16_t local_port, std::uint16_t peer_port) {
    bool usable = false;
    // Either a uid or a definite "no" ends the search. ENOENT leaves uid empty but usable true, so
    // nullopt is returned without reading the table; EINVAL sets usable to false, and the table is
    // read.
    if (auto uid = ask_sock_diag(local_port, peer_port, usable); uid || usable) {
        return uid;
    }
    std::ifstream in("/proc/net/tcp");
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream table;
    table << in.rdbuf();
    return peer_owner_from_proc_net_tcp(table.str(), local_port, peer_port);
}

}  // namespace

std::optional<uid_t> peer_owner_from_proc_net_tcp(const std::string& table,
                                                  std::uint16_t local_port,
                                                  std::uint16_t peer_port) {
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...",
    // addresses as hexadecimal "AAAAAAAA:PPPP" in the kernel's byte order.
    char local[16];
    char remote[16];
    // Rows are compared as text, so both strings must look just as the table prints them: upper
    // case, four port digits. Port 5006 gives "0100007F:138E", 13 characters and a terminator,
    // which fits the 16 bytes.
    std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(peer_port));
    std::snprintf(remote, sizeof remote, "0100007F:%04X", static_cast<unsigned>(local_port));
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        // The uid is the eighth field; the ones before it are read mainly to count up to it.
        std::string sl, local_address, rem_address, state, queues, timer, retransmits, uid;
        if (!(fields >> sl >> local_address >> rem_address >> state >> queues >> timer >>
              retransmits >> uid)) {
            continue;
        }
        if (local_address == local && rem_address == remote) {
            try {
                // The first matching row decides. stoul throws on text without digits or out of
                // range, which turns into "unknown" here.
                return static_cast<uid_t>(std::stoul(uid));
            } catch (...) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

std::optional<uid_t> loopback_peer_owner(std::uint16_t local_port, std::uint16_t peer_port) {
    PeerOwnerLookup lookup;
    {
        // The lock covers only the copy. The replacement runs after it is released, so it may be
        // slow, or call set_peer_owner_lookup itself, without a deadlock.
        std::lock_guard lock(lookup_mutex());
        lookup = custom_lookup();
    }
    return lookup ? lookup(local_port, peer_port) : default_lookup(local_port, peer_port);
}

void set_peer_owner_lookup(PeerOwnerLookup lookup) {
    std::lock_guard lock(lookup_mutex());
    // A lookup that has already taken its copy finishes with the old function; later ones see the
    // new one.
    custom_lookup() = std::move(lookup);
}

}  // namespace ksv
