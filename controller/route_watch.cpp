/*
 * Follows the machine's default routes through two kinds of rtnetlink socket: a lasting one that
 * receives change notices, and a short-lived one that dumps the kernel's tables. A relevant notice
 * does not say what the network now is; it restarts a settle timer, and when that runs out the
 * tables are read afresh in the background. The resulting view is compared with the last usable
 * one kept in the watch, and signals tell whether it differs. A single read runs at a time, and
 * requests made meanwhile are folded into one more read after it.
 */
#include "controller/route_watch.h"

#include <arpa/inet.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "log/log.h"

namespace ksv {

namespace {

// The notices that may change the default routes.
constexpr unsigned NOTICE_GROUPS =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;

struct Link {
    std::string name;
    unsigned flags = 0;
    unsigned type = 0;  // ARPHRD_*
    std::string kind;   // IFLA_INFO_KIND: "tun", "veth", ...
};

// One address of one interface, tied to its link by ifindex. The routes look here for the IPv4
// address of the device they leave through.
struct Address {
    int family = 0;
    int ifindex = 0;
    unsigned char scope = 0;
    std::string text;
};

// Gives the empty text for another family or for a payload too short for the address, so callers
// treat a malformed attribute like a missing one and inet_ntop does not read past the data.
std::string address_text(int family, const void* data, std::size_t len) {
    char buf[INET6_ADDRSTRLEN] = {};
    if ((family == AF_INET && len >= 4) || (family == AF_INET6 && len >= 16)) {
        if (::inet_ntop(family, data, buf, sizeof buf) != nullptr)
            return buf;
    }
    return {};
}

// Every attribute of a message's payload after its fixed header.
void each_attribute(const void* first, int len,
                    const std::function<void(unsigned short, const void*, std::size_t)>& fn) {
    // RTA_OK checks what is left before an attribute is touched, and RTA_NEXT lowers len by the
    // aligned size of the one just passed. A truncated attribute therefore ends the walk.
    for (auto* rta = static_cast<const rtattr*>(first); RTA_OK(rta, len); rta = RTA_NEXT(rta, len))
        fn(rta->rta_type, RTA_DATA(rta), RTA_PAYLOAD(rta));
}

// A routing socket that has asked the kernel for one table.
class Dump {
  public:
    Dump() {
        // The socket joins no notice group, so it carries answers to its own requests and not the
        // stream of changes.
        fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd_ >= 0) {
            // The kernel answers at once; a bound keeps a surprise from hanging the reader.
            timeval tv{2, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
    }
    ~Dump() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    Dump(const Dump&) = delete;
    Dump& operator=(const Dump&) = delete;

    // Asks for the table of type (RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE) and
    // hands each answer to fn; the problem, or "" when the table was read whole.
    std::string read(unsigned short type, const std::function<void(const nlmsghdr*)>& fn) {
        if (fd_ < 0)
            return std::string("no routing socket: ") + std::strerror(errno);
        struct {
            nlmsghdr header;
            rtgenmsg body;
        } request{};
        // The length covers the netlink header and the one-byte body, 16 + 1 = 17, not the padding
        // the compiler adds to the struct.
        request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
        request.header.nlmsg_type = type;
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        // A new number for each request lets the loop below tell its answers from any left over on
        // the socket, which serves several tables in turn.
        request.header.nlmsg_seq = ++seq_;
        // AF_UNSPEC asks for IPv4 and IPv6 in the same dump.
        request.body.rtgen_family = AF_UNSPEC;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_, &request, request.header.nlmsg_len, 0,
                     reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
            return std::string("cannot ask the kernel: ") + std::strerror(errno);
        }
        std::vector<char> buf(64 * 1024);
        // A table may come as many datagrams, each holding several messages, and ends with
        // NLMSG_DONE rather than with an empty read. The two-second timeout applies to each recv,
        // not to the whole table.
        for (;;) {
            const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return std::string("no answer from the kernel: ") + std::strerror(errno);
            }
            int len = static_cast<int>(n);
            for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
                 h = NLMSG_NEXT(h, len)) {
                if (h->nlmsg_seq != seq_)
                    continue;
                if (h->nlmsg_type == NLMSG_DONE)
                    return {};
                if (h->nlmsg_type == NLMSG_ERROR) {
                    const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                    // The kernel sends the error as a negative errno, -EPERM for instance, so the
                    // sign is turned before strerror.
                    return std::string("the kernel refused: ") + std::strerror(-err->error);
                }
                fn(h);
            }
        }
    }

  private:
    int fd_ = -1;
    unsigned seq_ = 0;
};

// The kind is known just for links whose driver reports one, so the hardware type serves as a
// second test: ARPHRD_NONE is a link without a hardware address. Loopback is ruled out here too,
// as it leads off the machine no more than a tunnel does.
bool is_tunnel_link(const Link& link) {
    return link.kind == "tun" || link.kind == "wireguard" || link.type == ARPHRD_NONE ||
           link.type == ARPHRD_LOOPBACK;
}

}  // namespace

// ---- what the network is -------------------------------------------------------------------

bool NetworkView::same_network(const NetworkView& o) const {
    // Comparing by position works because read_network() puts IPv4 before IPv6 with at most one
    // route of each. Gaining or losing the route of one family changes the count and so makes
    // another network. The read flag is not compared: an unread view equals one without routes, so
    // callers must look at it themselves.
    if (routes.size() != o.routes.size())
        return false;
    for (std::size_t i = 0; i < routes.size(); ++i) {
        if (!routes[i].same_network(o.routes[i]))
            return false;
    }
    return true;
}

std::string NetworkView::describe() const {
    if (!read)
        return "the routes could not be read (" + problem + ")";
    if (routes.empty())
        return "no usable network";
    std::string out;
    for (const DefaultRoute& r : routes) {
        if (!out.empty())
            out += "; ";
        if (!r.gateway.empty())
            out += "via " + r.gateway + " ";
        out += "dev " + r.device;
        if (!r.address.empty())
            out += " src " + r.address;
    }
    return out;
}

// Reads links, then addresses, then routes, because a route names its device by index alone and is
// judged by what the first two tables said of it. A failure skips the remaining tables and returns
// a view with read false, the problem and no routes, so a half-read table does not pass for a lost
// network.
NetworkView read_network() {
    NetworkView view;
    Dump dump;
    std::map<int, Link> links;
    std::string problem = dump.read(RTM_GETLINK, [&](const nlmsghdr* h) {
        // The length is checked before the cast, so a message too short for its fixed header is
        // passed over instead of read beyond its end.
        if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
            return;
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
        Link link;
        link.flags = info->ifi_flags;
        link.type = info->ifi_type;
        each_attribute(IFLA_RTA(info), static_cast<int>(IFLA_PAYLOAD(h)),
                       [&](unsigned short type, const void* data, std::size_t len) {
                           if (type == IFLA_IFNAME) {
                               // The name normally carries its terminating zero inside the
                               // payload; strnlen drops it and still stays within len if it is
                               // missing.
                               link.name.assign(static_cast<const char*>(data),
                                                ::strnlen(static_cast<const char*>(data), len));
                           } else if (type == IFLA_LINKINFO) {
                               // The kind is nested one level deeper, as an attribute inside
                               // IFLA_LINKINFO.
                               each_attribute(
                                   data, static_cast<int>(len),
                                   [&](unsigned short t, const void* d, std::size_t l) {
                                       if (t == IFLA_INFO_KIND) {
                                           link.kind.assign(
                                               static_cast<const char*>(d),
                                               ::strnlen(static_cast<const char*>(d), l));
                                       }
                                   });
                           }
                       });
        links[info->ifi_index] = link;
    });
    std::vector<Address> addresses;
    if (problem.empty()) {
        problem = dump.read(RTM_GETADDR, [&](const nlmsghdr* h) {
            if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
                return;
            const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
            Address a;
            a.family = info->ifa_family;
            a.ifindex = static_cast<int>(info->ifa_index);
            a.scope = info->ifa_scope;
            std::string local;
            std::string address;
            each_attribute(IFA_RTA(info), static_cast<int>(IFA_PAYLOAD(h)),
                           [&](unsigned short type, const void* data, std::size_t len) {
                               if (type == IFA_LOCAL)
                                   local = address_text(a.family, data, len);
                               if (type == IFA_ADDRESS)
                                   address = address_text(a.family, data, len);
                           });
            // On a point-to-point IPv4 link IFA_ADDRESS is the far end and IFA_LOCAL the device's
            // own address, so the local one wins. IPv6 addresses usually come with IFA_ADDRESS
            // alone.
            a.text = local.empty() ? address : local;
            if (!a.text.empty())
                addresses.push_back(a);
        });
    }
    std::map<int, DefaultRoute> best;  // per family
    if (problem.empty()) {
        problem = dump.read(RTM_GETROUTE, [&](const nlmsghdr* h) {
            if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
                return;
            const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
            // A destination prefix of length 0 is a default route. Asking for RTN_UNICAST leaves
            // out entries such as unreachable or blackhole, which lead nowhere.
            if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST ||
                (rt->rtm_family != AF_INET && rt->rtm_family != AF_INET6)) {
                return;
            }
            // The header's table field has eight bits; RTA_TABLE, when present, carries the full
            // number and replaces it.
            unsigned table = rt->rtm_table;
            int oif = 0;
            // A route without RTA_PRIORITY keeps metric 0 and so is preferred to one with metric
            // 100.
            int metric = 0;
            std::string gateway;
            bool linkdown = (rt->rtm_flags & (RTNH_F_LINKDOWN | RTNH_F_DEAD)) != 0;
            each_attribute(
                RTM_RTA(rt), static_cast<int>(RTM_PAYLOAD(h)),
                [&](unsigned short type, const void* data, std::size_t len) {
                    if (type == RTA_TABLE && len >= sizeof(unsigned))
                        std::memcpy(&table, data, sizeof table);
                    if (type == RTA_OIF && len >= sizeof(int))
                        std::memcpy(&oif, data, sizeof oif);
                    if (type == RTA_PRIORITY && len >= sizeof(int))
                        std::memcpy(&metric, data, sizeof metric);
                    if (type == RTA_GATEWAY)
                        gateway = address_text(rt->rtm_family, data, len);
                    if (type == RTA_MULTIPATH && oif == 0 && len >= sizeof(rtnexthop)) {
                        // The first way of a route of several.
                        const auto* hop = static_cast<const rtnexthop*>(data);
                        oif = hop->rtnh_ifindex;
                        linkdown =
                            linkdown || (hop->rtnh_flags & (RTNH_F_LINKDOWN | RTNH_F_DEAD)) != 0;
                        // rtnh_len counts the hop's own 8-byte header. A hop of 16 bytes thus
                        // leaves 8 for attributes, enough for one IPv4 gateway (4 bytes of
                        // attribute header and 4 of address).
                        if (hop->rtnh_len > sizeof(rtnexthop)) {
                            each_attribute(RTNH_DATA(hop),
                                           static_cast<int>(hop->rtnh_len - sizeof(rtnexthop)),
                                           [&](unsigned short t, const void* d, std::size_t l) {
                                               if (t == RTA_GATEWAY)
                                                   gateway = address_text(rt->rtm_family, d, l);
                                           });
                        }
                    }
                });
            // Tested after the attributes are walked, since the table, the device and the hop's
            // flags may come from them.
            if (table != RT_TABLE_MAIN || oif == 0 || linkdown)
                return;
            const auto link = links.find(oif);
            if (link == links.end() || is_tunnel_link(link->second))
                return;
            // Both flags are needed: IFF_UP alone says the device was switched on, and stays set
            // when the cable is pulled. Comparing with the whole mask keeps one flag from being
            // enough.
            const unsigned up = IFF_UP | IFF_RUNNING;
            if ((link->second.flags & up) != up)
                return;
            DefaultRoute r;
            r.family = rt->rtm_family;
            r.ifindex = oif;
            r.device = link->second.name;
            r.gateway = gateway;
            r.metric = metric;
            if (r.family == AF_INET) {
                // Takes the first address in the kernel's order, so a second address added behind
                // it does not make another network. For IPv6 the field stays empty.
                for (const Address& a : addresses) {
                    if (a.family == AF_INET && a.ifindex == oif) {
                        r.address = a.text;
                        break;
                    }
                }
                if (r.address.empty())
                    return;  // no address: nothing goes out there yet
            }
            const auto have = best.find(r.family);
            // With metrics 600 and 100 the route with 100 is kept, whichever comes first. Equal
            // metrics keep the one the kernel listed first, as the comparison is strict.
            if (have == best.end() || r.metric < have->second.metric)
                best[r.family] = r;
        });
    }
    if (!problem.empty()) {
        view.problem = problem;
        return view;
    }
    view.read = true;
    // The fixed order of families is what same_network() relies on.
    for (const int family : {AF_INET, AF_INET6}) {
        const auto it = best.find(family);
        if (it != best.end())
            view.routes.push_back(it->second);
    }
    return view;
}

// ---- the watch --------------------------------------------------------------------------------

RouteWatch::RouteWatch(QObject* parent) : QObject(parent) {
    // Single shot: one quiet period gives one read, and the timer rests until the next relevant
    // notice.
    settle_timer_.setSingleShot(true);
    connect(&settle_timer_, &QTimer::timeout, this, [this] { read_now(); });
}

RouteWatch::~RouteWatch() {
    background_.close();
    // The notifier goes before the descriptor it watches is closed.
    delete notifier_;
    if (fd_ >= 0)
        ::close(fd_);
}

// Calling it again while running changes nothing and returns true. After a failure fd_ is back at
// -1 and no notifier exists, so it may be tried again.
bool RouteWatch::start() {
    if (notifier_ != nullptr)
        return true;
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = NOTICE_GROUPS;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        KLOG_ERROR("The network's changes cannot be followed: {}", std::strerror(errno));
        // Closed after the message is logged, since close may overwrite the errno it reports.
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        return false;
    }
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { on_notice(); });
    // The first read comes after the bind, so a change made during that read arrives as a notice
    // instead of being missed.
    read_now();
    return true;
}

// Empties the non-blocking socket until recv has nothing more, and merely decides whether the
// routes deserve another look. A burst of notices handled here restarts the timer once.
void RouteWatch::on_notice() {
    bool relevant = false;
    std::vector<char> buf(16 * 1024);
    for (;;) {
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == ENOBUFS)
                relevant = true;  // notices were lost: look anyway
            break;
        }
        if (n == 0)
            break;
        int len = static_cast<int>(n);
        for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
             h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == RTM_NEWROUTE || h->nlmsg_type == RTM_DELROUTE) {
                // Routes to other places (a tunnel's own) leave the default routes alone.
                if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg)) &&
                    static_cast<const rtmsg*>(NLMSG_DATA(h))->rtm_dst_len == 0) {
                    relevant = true;
                }
            } else if (h->nlmsg_type == RTM_NEWLINK) {
                // Not a wireless driver's frequent events (scans, signal),
                // which change no flag of the link.
                if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
                    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
                    bool wireless = false;
                    each_attribute(IFLA_RTA(info), static_cast<int>(IFLA_PAYLOAD(h)),
                                   [&](unsigned short type, const void*, std::size_t) {
                                       wireless = wireless || type == IFLA_WIRELESS;
                                   });
                    // A wireless link's notice counts when ifi_change names changed flags or when
                    // it lacks the IFLA_WIRELESS attribute. A scan result, with the attribute and
                    // ifi_change 0, is ignored; notices of other links count regardless.
                    relevant = relevant || info->ifi_change != 0 || !wireless;
                }
            } else if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR ||
                       h->nlmsg_type == RTM_DELLINK) {
                relevant = true;
            }
        }
    }
    // Starting a running timer begins its time anew. With the default of 3 s, notices at 0, 1 and
    // 2.5 s lead to one read at about 5.5 s.
    if (relevant)
        settle_timer_.start(settle_);
}

// However many requests come during a read, one flag remembers them: a single later read sees the
// state they all pointed to. Without it, a change made after the running read passed its table
// would be lost.
void RouteWatch::read_now() {
    if (reading_) {
        read_again_ = true;
        return;
    }
    reading_ = true;
    // The reading function captures nothing and so touches no member of the watch. Its view is
    // handed to the second function, which does all the changes to the state.
    background_.run(
        "network read", [] { return read_network(); },
        [this](NetworkView view) {
            // Cleared before evaluate(), so settling() no longer counts this read when slots run
            // on the signals.
            reading_ = false;
            evaluate(view);
            if (read_again_) {
                read_again_ = false;
                read_now();
            }
        });
}

// Ends every pass with one settled signal, whichever way it goes; when the network differs,
// changed comes just before it.
void RouteWatch::evaluate(const NetworkView& view) {
    ++passes_;
    if (first_read_) {
        // The first view is the baseline, even one that failed or has no route, and is not
        // announced as a change. If it had no route, the first usable view later is.
        first_read_ = false;
        network_ = view;
        KLOG_INFO("The network: {}", view.describe());
        emit settled(false);
        return;
    }
    // The last network is kept through a failed read, so the next good one is compared with what
    // was known before the failure.
    if (!view.read) {
        KLOG_ERROR("The network cannot be read: {}", view.problem);
        emit settled(false);
        return;
    }
    if (!view.usable()) {
        // Left as it was: coming back on the same routes is no change.
        if (!reported_unusable_)
            KLOG_INFO("The network: no usable network (was {})", network_.describe());
        reported_unusable_ = true;
        emit settled(false);
        return;
    }
    reported_unusable_ = false;
    if (network_.read && view.same_network(network_)) {
        emit settled(false);
        return;
    }
    // Built before network_ is overwritten, while the old routes can still be described.
    const std::string what = network_.describe() + " -> " + view.describe();
    KLOG_INFO("The network changed: {}", what);
    // Stored before the signals go out, so a slot that calls network() gets the new routes.
    network_ = view;
    emit changed(QString::fromStdString(what));
    emit settled(true);
}

}  // namespace ksv
