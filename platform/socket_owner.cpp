#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <vector>

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#endif

namespace ksv {

namespace {

// The tables print the state in hexadecimal: LISTEN appears as 0A and TIME_WAIT as 06.
constexpr unsigned TCP_LISTEN_STATE = 10;
constexpr unsigned TCP_TIME_WAIT_STATE = 6;

// A socket still held by a process. One that its owner has closed (it has
// no inode any more) tells nothing: the kernel keeps it a while as a small
// time-wait record (state TIME_WAIT, or FIN_WAIT2 for one closed early)
// whose user reads as 0, root. A peer that sends its request and closes at
// once would otherwise pass for root.
bool owned(unsigned state, unsigned long inode) {
    return state != TCP_TIME_WAIT_STATE && inode != 0;
}

// What NETLINK_SOCK_DIAG has shown so far. Its ENOENT means "no such
// socket" once it has found one socket; until then it may as well mean that
// the kernel's diagnostics module could not be loaded, and the table files
// are asked instead. Once they found a socket that netlink denied, netlink
// is not asked again.
enum DiagState : int { DIAG_UNTRIED = 0, DIAG_ANSWERS = 1, DIAG_MISSING = 2 };
// Atomic because lookups on several threads may read and update it without a lock.
std::atomic<int> g_diag_state{DIAG_UNTRIED};
std::atomic<bool> g_simulate_missing{false};

// "0100007F:3C23" (IPv4) or 32 hexadecimal digits and a port (IPv6): each
// group of 8 digits is one 32-bit word of the address as the kernel keeps it.
bool parse_table_endpoint(const std::string& text, TcpEndpoint& out) {
    const auto colon = text.find(':');
    // The colon's place tells the family; text without a colon gives npos and is refused here too.
    if (colon != 8 && colon != 32) {
        return false;
    }
    out = TcpEndpoint{};
    out.family = colon == 8 ? AF_INET : AF_INET6;
    for (std::size_t word = 0; word * 8 < colon; ++word) {
        const std::string hex = text.substr(word * 8, 8);
        char* end = nullptr;
        const unsigned long v = std::strtoul(hex.c_str(), &end, 16);
        if (*end != '\0') {
            return false;
        }
        const auto w = static_cast<std::uint32_t>(v);
        // The kernel prints each word in the machine's own order, so copying the parsed word back
        // restores the network-order bytes. On a little-endian machine "0100007F" becomes 7F 00 00
        // 01, which is 127.0.0.1.
        std::memcpy(out.address.data() + word * 4, &w, 4);
    }
    const std::string p = text.substr(colon + 1);
    char* end = nullptr;
    const unsigned long port = std::strtoul(p.c_str(), &end, 16);
    // The port is printed as a plain number and needs no byte swap: "3C23" is 15395.
    if (p.empty() || *end != '\0' || port > 0xFFFF) {
        return false;
    }
    out.port = static_cast<std::uint16_t>(port);
    return true;
}

// One row of a /proc/net/tcp(6) table.
struct TableRow {
    TcpEndpoint local;
    TcpEndpoint remote;
    unsigned state = 0;
    uid_t uid = 0;
    unsigned long inode = 0;  // 0: its owner has closed it (see owned())
};

// The next blank-separated field of line from pos; empty at the end.
std::string_view next_field(std::string_view line, std::size_t& pos) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) {
        ++pos;
    }
    const std::size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') {
        ++pos;
    }
    return line.substr(start, pos - start);
}

// Calls fn for each readable row; stops when fn returns true. One pass over
// the text, without copying its lines (the table of a machine under a
// connection flood holds thousands of rows).
template <class Fn>
void for_each_row(const std::string& table, Fn fn) {
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    // ...".
    const std::string_view text(table);
    std::size_t line_start = text.find('\n');  // past the heading
    while (line_start != std::string_view::npos && line_start < text.size()) {
        ++line_start;
        const std::size_t line_end = text.find('\n', line_start);
        const std::string_view line =
            text.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                                       : line_end - line_start);
        line_start = line_end;
        std::size_t pos = 0;
        std::string_view fields[10];
        bool whole = true;
        for (auto& f : fields) {
            f = next_field(line, pos);
            whole = whole && !f.empty();
        }
        if (!whole) {
            continue;
        }
        TableRow row;
        if (!parse_table_endpoint(std::string(fields[1]), row.local) ||
            !parse_table_endpoint(std::string(fields[2]), row.remote)) {
            continue;
        }
        const std::string state(fields[3]);
        const std::string uid(fields[7]);
        const std::string inode(fields[9]);
        char* end = nullptr;
        row.state = static_cast<unsigned>(std::strtoul(state.c_str(), &end, 16));
        const unsigned long owner = std::strtoul(uid.c_str(), &end, 10);
        if (*end != '\0') {
            continue;
        }
        row.uid = static_cast<uid_t>(owner);
        row.inode = std::strtoul(inode.c_str(), &end, 10);
        if (fn(row)) {
            return;
        }
    }
}

std::atomic<std::size_t> g_table_reads{0};

std::string read_table(const char* path) {
    ++g_table_reads;
    std::ifstream in(path);
    if (!in) {
        return {};
    }
    std::ostringstream table;
    table << in.rdbuf();
    return table.str();
}

// The same pair of endpoints as the kernel may keep it: as given, and in
// the other family (IPv4-mapped IPv6 sockets talk to IPv4 ones).
std::vector<std::pair<TcpEndpoint, TcpEndpoint>> forms(const TcpEndpoint& own,
                                                       const TcpEndpoint& remote) {
    std::vector<std::pair<TcpEndpoint, TcpEndpoint>> out{{own, remote}};
    const auto o = own.other_family();
    const auto r = remote.other_family();
    if (o && r) {
        out.emplace_back(*o, *r);
    }
    return out;
}

// A pair of endpoints as a key of bytes (family, address, port of each).
std::string ends_key(const TcpEndpoint& own, const TcpEndpoint& remote) {
    std::string key;
    key.reserve(2 * 19);
    for (const TcpEndpoint* e : {&own, &remote}) {
        key.push_back(static_cast<char>(e->family == AF_INET ? 4 : 6));
        key.append(reinterpret_cast<const char*>(e->address.data()), e->address.size());
        key.push_back(static_cast<char>(e->port >> 8));
        key.push_back(static_cast<char>(e->port & 0xFF));
    }
    return key;
}

// The owners of sockets[i] for each i in wanted, from one pass over each
// table that is needed.
void owners_from_table_texts(const std::string* tcp, const std::string* tcp6,
                             const std::vector<TcpSocketEnds>& sockets,
                             const std::vector<std::size_t>& wanted,
                             std::vector<std::optional<uid_t>>& out) {
    // Each socket in each form the kernel may keep it, by table.
    std::unordered_map<std::string, std::vector<std::size_t>> by_key[2];
    for (const std::size_t i : wanted) {
        for (const auto& [o, r] : forms(sockets[i].first, sockets[i].second)) {
            by_key[o.family == AF_INET ? 0 : 1][ends_key(o, r)].push_back(i);
        }
    }
    const std::string* tables[2] = {tcp, tcp6};
    for (int t = 0; t < 2; ++t) {
        if (by_key[t].empty() || tables[t] == nullptr) {
            continue;
        }
        std::size_t left = by_key[t].size();
        for_each_row(*tables[t], [&](const TableRow& row) {
            const auto it = by_key[t].find(ends_key(row.local, row.remote));
            if (it == by_key[t].end() || !owned(row.state, row.inode)) {
                return false;
            }
            for (const std::size_t i : it->second) {
                if (!out[i]) {
                    out[i] = row.uid;
                }
            }
            by_key[t].erase(it);
            return --left == 0;
        });
    }
}

std::vector<std::optional<uid_t>> read_owners_from_tables(const std::vector<TcpSocketEnds>& sockets,
                                                          const std::vector<std::size_t>& wanted) {
    std::vector<std::optional<uid_t>> out(sockets.size());
    bool need[2] = {false, false};
    for (const std::size_t i : wanted) {
        for (const auto& [o, r] : forms(sockets[i].first, sockets[i].second)) {
            (void)r;
            need[o.family == AF_INET ? 0 : 1] = true;
        }
    }
    std::string tcp;
    std::string tcp6;
    if (need[0]) {
        tcp = read_table("/proc/net/tcp");
    }
    if (need[1]) {
        tcp6 = read_table("/proc/net/tcp6");
    }
    owners_from_table_texts(need[0] ? &tcp : nullptr, need[1] ? &tcp6 : nullptr, sockets, wanted,
                            out);
    return out;
}

// The kernel writes the tables bucket by bucket while sockets come and go, so
// one reading may miss a socket that existed all along (under a flood of
// connections it does): those not found are looked for in a second reading,
// and no further one.
std::vector<std::optional<uid_t>> owners_from_tables(const std::vector<TcpSocketEnds>& sockets,
                                                     const std::vector<std::size_t>& wanted) {
    auto out = read_owners_from_tables(sockets, wanted);
    std::vector<std::size_t> missing;
    for (const std::size_t i : wanted) {
        if (!out[i]) {
            missing.push_back(i);
        }
    }
    if (!missing.empty()) {
        const auto again = read_owners_from_tables(sockets, missing);
        for (const std::size_t i : missing) {
            out[i] = again[i];
        }
    }
    return out;
}

std::optional<uid_t> owner_from_tables(const TcpEndpoint& own, const TcpEndpoint& remote) {
    // Filled when a form of that family comes up, so a pair of ::1 addresses does not open
    // /proc/net/tcp.
    std::optional<std::string> tcp;
    std::optional<std::string> tcp6;
    for (const auto& [o, r] : forms(own, remote)) {
        auto& table = o.family == AF_INET ? tcp : tcp6;
        if (!table) {
            table = read_table(o.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
        }
        if (auto uid = tcp_socket_owner_in_table(*table, o, r)) {
            return uid;
        }
    }
    return std::nullopt;
}

#if defined(__linux__)
// Closed and NoSuchSocket both name no owner, but Closed proves that netlink works, whereas
// NoSuchSocket may come from a missing module. Unusable means that no verdict was had.
enum class DiagAnswer { Found, Closed, NoSuchSocket, Unusable };

// ---- ask_sock_diag's steps --------------------------------------------------------

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

// The request for the one TCP socket from own to remote, in any state.
DiagRequest diag_request(const TcpEndpoint& own, const TcpEndpoint& remote) {
    DiagRequest message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<std::uint8_t>(own.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(own.port);
    message.request.id.idiag_dport = htons(remote.port);
    const std::size_t bytes = own.family == AF_INET ? 4 : 16;
    std::memcpy(&message.request.id.idiag_src[0], own.address.data(), bytes);
    std::memcpy(&message.request.id.idiag_dst[0], remote.address.data(), bytes);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return message;
}

bool send_to_kernel(int fd, const DiagRequest& message) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel) == static_cast<ssize_t>(sizeof message);
}

// The kernel's answer of len bytes in buffer: the socket's owner (in uid),
// the socket closed, no such socket, or an error.
DiagAnswer read_diag_answer(char* buffer, int len, const TcpEndpoint& own,
                            const TcpEndpoint& remote, uid_t& uid) {
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<unsigned>(len));
         h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            // ENOENT: no such socket, or no diagnostics module; anything
            // else (EINVAL, EOPNOTSUPP): no such request here.
            return err->error == -ENOENT ? DiagAnswer::NoSuchSocket : DiagAnswer::Unusable;
        }
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (diag->id.idiag_sport == htons(own.port) &&
                diag->id.idiag_dport == htons(remote.port)) {
                if (!owned(diag->idiag_state, diag->idiag_inode)) {
                    return DiagAnswer::Closed;
                }
                uid = static_cast<uid_t>(diag->idiag_uid);
                return DiagAnswer::Found;
            }
        }
    }
    return DiagAnswer::NoSuchSocket;
}

// One exact look-up in the kernel's table.
DiagAnswer ask_sock_diag(const TcpEndpoint& own, const TcpEndpoint& remote, uid_t& uid) {
    if (g_simulate_missing) {
        return DiagAnswer::NoSuchSocket;
    }
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return DiagAnswer::Unusable;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!send_to_kernel(fd, diag_request(own, remote))) {
        return DiagAnswer::Unusable;
    }
    alignas(nlmsghdr) char buffer[8192];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
        return DiagAnswer::Unusable;
    }
    return read_diag_answer(buffer, static_cast<int>(n), own, remote, uid);
}

// ---- tcp_socket_owners' steps -----------------------------------------------------

// Asks netlink about one socket in each form the kernel may keep it: true
// when it told (the owner, in owner, or that the socket is closed); denied
// when it said there is no such socket in some form.
bool ask_netlink_about(const TcpSocketEnds& socket, std::optional<uid_t>& owner, bool& denied) {
    for (const auto& [o, r] : forms(socket.first, socket.second)) {
        uid_t uid = 0;
        const DiagAnswer a = ask_sock_diag(o, r, uid);
        if (a == DiagAnswer::Found) {
            g_diag_state = DIAG_ANSWERS;
            owner = uid;
            return true;
        }
        if (a == DiagAnswer::Closed) {
            g_diag_state = DIAG_ANSWERS;
            return true;
        }
        if (a == DiagAnswer::NoSuchSocket) {
            denied = true;
        }
    }
    return false;
}

// Of the sockets in from_tables, those netlink did not deny.
std::vector<std::size_t> undenied(const std::vector<std::size_t>& from_tables,
                                  const std::vector<bool>& denied) {
    std::vector<std::size_t> unasked;
    for (const std::size_t i : from_tables) {
        if (!denied[i]) {
            unasked.push_back(i);
        }
    }
    return unasked;
}

// The owners the tables found for the sockets in from_tables.
void take_table_owners(const std::vector<TcpSocketEnds>& sockets,
                       const std::vector<std::size_t>& from_tables, const std::vector<bool>& denied,
                       std::vector<std::optional<uid_t>>& out) {
    const auto found = owners_from_tables(sockets, from_tables);
    for (const std::size_t i : from_tables) {
        if (found[i]) {
            out[i] = found[i];
            if (denied[i]) {
                // Netlink said ENOENT of a socket that exists: its module is missing.
                g_diag_state = DIAG_MISSING;
            }
        }
    }
}
#endif

}  // namespace

std::optional<TcpEndpoint> TcpEndpoint::from_sockaddr(const sockaddr* sa, socklen_t len) {
    if (sa == nullptr) {
        return std::nullopt;
    }
    TcpEndpoint e;
    // The length is checked before the cast, so a truncated address gives nullopt and is not read
    // past its end.
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        e.family = AF_INET;
        std::memcpy(e.address.data(), &in->sin_addr, 4);
        e.port = ntohs(in->sin_port);
        return e;
    }
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        e.family = AF_INET6;
        std::memcpy(e.address.data(), &in6->sin6_addr, 16);
        e.port = ntohs(in6->sin6_port);
        return e;
    }
    return std::nullopt;
}

TcpEndpoint TcpEndpoint::loopback(std::uint16_t port) {
    // The literal is a valid IPv4 address, so the result can be dereferenced without a check.
    return *parse("127.0.0.1", port);
}

std::optional<TcpEndpoint> TcpEndpoint::parse(const std::string& address, std::uint16_t port) {
    TcpEndpoint e;
    e.port = port;
    if (::inet_pton(AF_INET, address.c_str(), e.address.data()) == 1) {
        e.family = AF_INET;
        return e;
    }
    if (::inet_pton(AF_INET6, address.c_str(), e.address.data()) == 1) {
        e.family = AF_INET6;
        return e;
    }
    return std::nullopt;
}

std::optional<TcpEndpoint> TcpEndpoint::other_family() const {
    static constexpr std::uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    TcpEndpoint e;
    e.port = port;
    if (family == AF_INET) {
        e.family = AF_INET6;
        std::memcpy(e.address.data(), mapped_prefix, 12);
        std::memcpy(e.address.data() + 12, address.data(), 4);
        return e;
    }
    if (std::memcmp(address.data(), mapped_prefix, 12) != 0) {
        return std::nullopt;
    }
    e.family = AF_INET;
    // The other 12 bytes stay zero, which operator== relies on because it compares all 16 for IPv4
    // as well.
    std::memcpy(e.address.data(), address.data() + 12, 4);
    return e;
}

std::string TcpEndpoint::text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, address.data(), buf, sizeof buf);
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    return family == AF_INET6 ? "[" + std::string(buf) + "]:" + std::to_string(port)
                              : std::string(buf) + ":" + std::to_string(port);
}

std::optional<uid_t> tcp_socket_owner_in_table(const std::string& table, const TcpEndpoint& own,
                                               const TcpEndpoint& remote) {
    std::optional<uid_t> found;
    for_each_row(table, [&](const TableRow& row) {
        // A row of the right endpoints without an owner does not end the search; later rows are
        // still looked at.
        if (row.local == own && row.remote == remote && owned(row.state, row.inode)) {
            found = row.uid;
            return true;
        }
        return false;
    });
    return found;
}

std::optional<uid_t> tcp_socket_owner(const TcpEndpoint& own, const TcpEndpoint& remote) {
#if defined(__linux__)
    // Once the module is known to be missing, the netlink step is skipped and the tables are read
    // directly.
    if (g_diag_state.load() != DIAG_MISSING) {
        bool denied = false;
        for (const auto& [o, r] : forms(own, remote)) {
            uid_t uid = 0;
            switch (ask_sock_diag(o, r, uid)) {
                case DiagAnswer::Found:
                    g_diag_state = DIAG_ANSWERS;
                    return uid;
                case DiagAnswer::Closed:
                    g_diag_state = DIAG_ANSWERS;
                    // A closed socket ends the search at once: neither the other form nor the
                    // tables are tried.
                    return std::nullopt;
                case DiagAnswer::NoSuchSocket:
                    // Only noted for now, because the socket may still be found in the other
                    // family's form.
                    denied = true;
                    break;
                case DiagAnswer::Unusable:
                    // Leaves g_diag_state unchanged, so the next call tries netlink again.
                    break;
            }
        }
        if (denied && g_diag_state.load() == DIAG_ANSWERS) {
            return std::nullopt;  // netlink works: there is no such socket
        }
        // Reached when netlink failed, or denied the socket before it had ever proved itself. If
        // the tables find nothing either, the state stays as it was, and the next call asks
        // netlink once more.
        const auto uid = owner_from_tables(own, remote);
        if (uid && denied) {
            // Netlink said ENOENT of a socket that exists: its module is missing.
            g_diag_state = DIAG_MISSING;
        }
        return uid;
    }
    return owner_from_tables(own, remote);
#else
    (void)own;
    (void)remote;
    return std::nullopt;
#endif
}

std::vector<std::optional<uid_t>> tcp_socket_owners_in_tables(
    const std::string& tcp, const std::string& tcp6, const std::vector<TcpSocketEnds>& sockets) {
    std::vector<std::optional<uid_t>> out(sockets.size());
    std::vector<std::size_t> all(sockets.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = i;
    }
    owners_from_table_texts(&tcp, &tcp6, sockets, all, out);
    return out;
}

std::vector<std::optional<uid_t>> tcp_socket_owners(const std::vector<TcpSocketEnds>& sockets) {
    std::vector<std::optional<uid_t>> out(sockets.size());
#if defined(__linux__)
    std::vector<std::size_t> from_tables;
    if (g_diag_state.load() == DIAG_MISSING) {
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            from_tables.push_back(i);
        }
        return owners_from_tables(sockets, from_tables);
    }
    // Netlink first, each socket on its own; the tables once for those it
    // could not tell while it has not shown that it works.
    std::vector<bool> denied(sockets.size(), false);
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        bool denied_here = false;
        if (!ask_netlink_about(sockets[i], out[i], denied_here)) {
            from_tables.push_back(i);
        }
        denied[i] = denied_here;
    }
    if (g_diag_state.load() == DIAG_ANSWERS) {
        // Netlink works: what it denied does not exist. Only those it could
        // not be asked about at all go to the tables.
        from_tables = undenied(from_tables, denied);
    }
    if (from_tables.empty()) {
        return out;
    }
    take_table_owners(sockets, from_tables, denied, out);
#else
    (void)sockets;
#endif
    return out;
}

std::optional<uid_t> loopback_listener_owner_in_tables(const std::string& tcp,
                                                       const std::string& tcp6,
                                                       std::uint16_t port) {
    const TcpEndpoint loop4 = TcpEndpoint::loopback(port);
    // Starts as a copy to keep family and port; clearing the address makes it 0.0.0.0.
    TcpEndpoint any4 = loop4;
    any4.address.fill(0);
    const TcpEndpoint loop6 = *loop4.other_family();
    const TcpEndpoint any6_mapped = *any4.other_family();
    TcpEndpoint any6;
    any6.family = AF_INET6;
    any6.port = port;
    std::optional<uid_t> found;
    const auto match = [&](const TableRow& row) {
        // Connected sockets can share the listener's local address and port, so the state has to
        // tell them apart.
        if (row.state != TCP_LISTEN_STATE) {
            return false;
        }
        if (row.local == loop4 || row.local == any4 || row.local == loop6 ||
            row.local == any6_mapped || row.local == any6) {
            found = row.uid;
            return true;
        }
        return false;
    };
    for_each_row(tcp, match);
    // The IPv4 table goes first and its first match wins; the IPv6 one is searched only if that
    // found nothing.
    if (!found) {
        for_each_row(tcp6, match);
    }
    return found;
}

std::optional<uid_t> loopback_listener_owner(std::uint16_t port) {
#if defined(__linux__)
    // Netlink is not involved here, so neither g_diag_state nor the simulated failure affects the
    // result.
    return loopback_listener_owner_in_tables(read_table("/proc/net/tcp"),
                                             read_table("/proc/net/tcp6"), port);
#else
    (void)port;
    return std::nullopt;
#endif
}

bool socket_owners_known_here() {
#if defined(__linux__)
    // Decided at compile time; it does not probe whether netlink or the tables can be read.
    return true;
#else
    return false;
#endif
}

sockaddr_in loopback_endpoint(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Both the address and the port must be in network order in a sockaddr_in.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

namespace socket_owner_testing {
void set_sock_diag_missing(bool missing) {
    g_simulate_missing = missing;
    g_diag_state = DIAG_UNTRIED;
}
void reset() {
    g_diag_state = DIAG_UNTRIED;
}
std::size_t table_reads() {
    return g_table_reads.load();
}
}  // namespace socket_owner_testing

}  // namespace ksv
