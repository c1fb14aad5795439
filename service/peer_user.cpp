#include "service/peer_user.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace ksv {

namespace {

constexpr int TCP_TIME_WAIT_STATE = 6;

// One exact look-up in the kernel's TCP socket table through sock_diag.
std::optional<uid_t> sock_diag_uid(const sockaddr_in& local, const sockaddr_in& peer) {
    const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) {
        return std::nullopt;
    }
    timeval tv{1, 0};
    ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.req.sdiag_family = AF_INET;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0U;
    // The socket looked for is the peer's: its local end is our remote one.
    msg.req.id.idiag_sport = peer.sin_port;
    msg.req.id.idiag_dport = local.sin_port;
    msg.req.id.idiag_src[0] = peer.sin_addr.s_addr;
    msg.req.id.idiag_dst[0] = local.sin_addr.s_addr;
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<uid_t> uid;
    if (::sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof msg)) {
        alignas(nlmsghdr) char buf[8192];
        const ssize_t n = ::recv(nl, buf, sizeof buf, 0);
        if (n > 0) {
            auto* h = reinterpret_cast<nlmsghdr*>(buf);
            int len = static_cast<int>(n);
            for (; NLMSG_OK(h, static_cast<unsigned>(len)); h = NLMSG_NEXT(h, len)) {
                if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) {
                    break;
                }
                const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                if (diag->idiag_state != TCP_TIME_WAIT_STATE) {
                    uid = diag->idiag_uid;
                    break;
                }
            }
        }
    }
    ::close(nl);
    return uid;
}

bool parse_endpoint(const std::string& text, unsigned& addr, unsigned& port) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    try {
        addr = static_cast<unsigned>(std::stoul(text.substr(0, colon), nullptr, 16));
        port = static_cast<unsigned>(std::stoul(text.substr(colon + 1), nullptr, 16));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

}  // namespace

std::optional<uid_t> uid_from_proc_net_tcp(const std::string& table, unsigned local_addr,
                                           unsigned local_port, unsigned remote_addr,
                                           unsigned remote_port) {
    std::istringstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string sl, local, remote, state, queues, timer, retransmits, uid;
        if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) {
            continue;
        }
        unsigned la = 0, lp = 0, ra = 0, rp = 0;
        if (!parse_endpoint(local, la, lp) || !parse_endpoint(remote, ra, rp)) {
            continue;
        }
        if (la != local_addr || lp != local_port || ra != remote_addr || rp != remote_port) {
            continue;
        }
        if (std::strtoul(state.c_str(), nullptr, 16) == TCP_TIME_WAIT_STATE) {
            continue;
        }
        try {
            return static_cast<uid_t>(std::stoul(uid));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<uid_t> loopback_peer_uid(int fd) {
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t llen = sizeof local;
    socklen_t plen = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0 ||
        local.sin_family != AF_INET || peer.sin_family != AF_INET) {
        return std::nullopt;
    }
    if (auto uid = sock_diag_uid(local, peer)) {
        return uid;
    }
    std::ifstream in("/proc/net/tcp");
    if (!in) {
        return std::nullopt;
    }
    std::stringstream table;
    table << in.rdbuf();
    // The peer's socket: its local end is our remote one.
    return uid_from_proc_net_tcp(table.str(), peer.sin_addr.s_addr, ntohs(peer.sin_port),
                                 local.sin_addr.s_addr, ntohs(local.sin_port));
}

}  // namespace ksv
