#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#endif

namespace ksv {

namespace {

constexpr unsigned TCP_TIME_WAIT_STATE = 6;

bool parse_endpoint(const std::string& text, unsigned long& addr, unsigned long& port) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    char* end = nullptr;
    const std::string a = text.substr(0, colon);
    const std::string p = text.substr(colon + 1);
    addr = std::strtoul(a.c_str(), &end, 16);
    if (a.empty() || *end != '\0') {
        return false;
    }
    port = std::strtoul(p.c_str(), &end, 16);
    return !p.empty() && *end == '\0';
}

#if defined(__linux__)
// One exact look-up in the kernel's table. `usable` is false when netlink
// cannot answer at all (then the table file is read instead).
std::optional<uid_t> ask_sock_diag(const sockaddr_in& own, const sockaddr_in& remote,
                                   bool& usable) {
    usable = false;
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return std::nullopt;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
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
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = own.sin_port;
    message.request.id.idiag_dport = remote.sin_port;
    std::memcpy(&message.request.id.idiag_src[0], &own.sin_addr.s_addr, 4);
    std::memcpy(&message.request.id.idiag_dst[0], &remote.sin_addr.s_addr, 4);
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
    usable = true;
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<unsigned>(len));
         h = NLMSG_NEXT(h, len)) {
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
            if (diag->id.idiag_sport == own.sin_port && diag->id.idiag_dport == remote.sin_port &&
                diag->idiag_state != TCP_TIME_WAIT_STATE) {
                return static_cast<uid_t>(diag->idiag_uid);
            }
        }
    }
    return std::nullopt;
}
#endif

}  // namespace

std::optional<uid_t> tcp_socket_owner_in_table(const std::string& table, const sockaddr_in& own,
                                               const sockaddr_in& remote) {
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...":
    // addresses are the in_addr word in hexadecimal, ports in host order.
    std::istringstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string sl, local, rem, state, queues, timer, retransmits, uid;
        if (!(fields >> sl >> local >> rem >> state >> queues >> timer >> retransmits >> uid)) {
            continue;
        }
        unsigned long la = 0, lp = 0, ra = 0, rp = 0;
        if (!parse_endpoint(local, la, lp) || !parse_endpoint(rem, ra, rp)) {
            continue;
        }
        if (la != own.sin_addr.s_addr || lp != ntohs(own.sin_port) ||
            ra != remote.sin_addr.s_addr || rp != ntohs(remote.sin_port)) {
            continue;
        }
        if (std::strtoul(state.c_str(), nullptr, 16) == TCP_TIME_WAIT_STATE) {
            continue;
        }
        char* end = nullptr;
        const unsigned long owner = std::strtoul(uid.c_str(), &end, 10);
        if (uid.empty() || *end != '\0') {
            return std::nullopt;
        }
        return static_cast<uid_t>(owner);
    }
    return std::nullopt;
}

std::optional<uid_t> tcp_socket_owner(const sockaddr_in& own, const sockaddr_in& remote) {
#if defined(__linux__)
    bool usable = false;
    if (auto uid = ask_sock_diag(own, remote, usable); uid || usable) {
        return uid;
    }
    std::ifstream in("/proc/net/tcp");
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream table;
    table << in.rdbuf();
    return tcp_socket_owner_in_table(table.str(), own, remote);
#else
    (void)own;
    (void)remote;
    return std::nullopt;
#endif
}

sockaddr_in loopback_endpoint(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

}  // namespace ksv
