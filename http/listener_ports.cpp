/*
 * Takes over listening sockets that another process has bound, by asking for them over an abstract
 * Unix socket, and keeps them in a lease. take_listener_ports runs its steps in a fixed order:
 * connect and check the peer's user, set time limits, send one request line, read one answer with
 * its descriptors, check those, then build the lease. The answer's kind stays at NoKeeper until an
 * answer line says otherwise, so a failed step just fills in the detail. Received descriptors
 * belong to the local code until a grant is accepted, and to the lease afterwards.
 */
#include "http/listener_ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace ksv {

// Takes ownership of control_fd and of the sockets in the map: the destructor closes them, so the
// caller must not.
ListenerPortLease::ListenerPortLease(int control_fd, std::map<int, int> sockets)
    : control_fd_(control_fd), sockets_(std::move(sockets)) {}

ListenerPortLease::~ListenerPortLease() {
    // The listening sockets go first, so the lease has let go of them by the time the far end sees
    // the control connection close. A duplicate from socket_for keeps its socket listening until
    // its own owner closes it.
    for (const auto& [port, fd] : sockets_) {
        (void)port;
        ::close(fd);
    }
    if (control_fd_ >= 0) {
        ::close(control_fd_);
    }
}

int ListenerPortLease::socket_for(int port) const {
    const auto it = sockets_.find(port);
    // The duplicate refers to the same open socket, so closing it leaves the lease intact. A
    // failing fcntl also gives -1; has() tells the two cases apart.
    return it == sockets_.end() ? -1 : ::fcntl(it->second, F_DUPFD_CLOEXEC, 0);
}

socklen_t abstract_socket_address(const std::string& name, void* sockaddr_un_out) {
    auto* addr = static_cast<sockaddr_un*>(sockaddr_un_out);
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // The leading zero takes one byte of sun_path, so with Linux's 108 bytes a name keeps at most
    // 107 and the rest is cut off.
    const std::size_t n = std::min(name.size(), sizeof addr->sun_path - 1);
    std::memcpy(addr->sun_path + 1, name.data(), n);  // sun_path[0] == '\0': abstract
    // The length must be exact, because trailing zero bytes would count as part of an abstract
    // name. LISTENER_PORTS_SOCKET_NAME has 27 bytes, which gives 2 + 1 + 27 = 30.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

bool send_with_fds(int socket, const std::string& text, const std::vector<int>& fds) {
    iovec io{const_cast<char*>(text.data()), text.size()};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    std::vector<char> control;
    if (!fds.empty()) {
        // The space includes the padding after the data, the length set below does not. On 64-bit
        // Linux one descriptor needs 24 bytes of space but has a length of 20.
        control.resize(CMSG_SPACE(sizeof(int) * fds.size()));
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    for (;;) {
        const ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A partial send counts as failure, since the remainder is not sent later. Texts must
        // therefore be short enough to go out in one call.
        return n == static_cast<ssize_t>(text.size());
    }
}

bool receive_with_fds(int socket, std::string& text, std::vector<int>& fds, std::size_t max) {
    std::vector<char> buffer(max);
    iovec io{buffer.data(), buffer.size()};
    // Room for four descriptors. A message that carries more arrives with MSG_CTRUNC set and is
    // turned down below.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = -1;
    do {
        n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    fds.clear();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            // The length covers the header too. With two descriptors on 64-bit Linux it is 24, and
            // (24 - 16) / 4 = 2.
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                fds.push_back(fd);
            }
        }
    }
    // A message that was cut short may still have delivered descriptors. They are open in this
    // process already, so they are closed here; the caller gets an empty list and could not do it.
    if (n <= 0 || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
        for (const int fd : fds) {
            ::close(fd);
        }
        fds.clear();
        return false;
    }
    text.assign(buffer.data(), static_cast<std::size_t>(n));
    return true;
}

bool is_loopback_listener(int fd, int port) {
    int type = 0;
    int listening = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) {
        return false;
    }
    len = sizeof listening;
    // SO_ACCEPTCONN is nonzero once listen() was called, so a socket that is merely bound, or
    // already connected, does not pass.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0) {
        return false;
    }
    sockaddr_storage addr{};
    len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.ss_family != AF_INET) {
        return false;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    return in->sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(in->sin_port) == port;
}

namespace {

// take_listener_ports' steps. Each that can fail says why in answer.detail.

// Connects fd to the keeper's socket name. Only a keeper of root (the
// service) or of this user is believed: anyone can take a free abstract name.
bool connect_to_keeper(int fd, const std::string& socket_name, ListenerPortsAnswer& answer) {
    sockaddr_un addr{};
    const socklen_t addr_len = abstract_socket_address(socket_name, &addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
        answer.detail = std::string("no keeper of the listener's ports: ") + std::strerror(errno);
        return false;
    }
    // The kernel fills in these ids; the far end does not send them and so cannot choose them.
    ucred peer{};
    socklen_t peer_len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0 ||
        (peer.uid != 0 && peer.uid != ::geteuid())) {
        answer.detail = "the keeper of the listener's ports runs as user " +
                        std::to_string(peer.uid) + ", neither root nor this user";
        return false;
    }
    return true;
}

// limit for each read and write on fd.
void set_time_limit(int fd, std::chrono::milliseconds limit) {
    timeval tv{};
    // Split into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A limit of 0
    // would mean no time limit to the kernel.
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string ports_request(const std::vector<int>& ports) {
    std::string request = "ports";
    for (const int p : ports) {
        request += " " + std::to_string(p);
    }
    request += "\n";
    return request;
}

// Sends the request and reads the answer's line and the sockets sent with it.
bool ask_keeper(int fd, const std::string& request, std::string& line, std::vector<int>& fds,
                ListenerPortsAnswer& answer) {
    // A keeper that refuses the caller answers at once, before it reads the
    // request, and closes: the request may then fail to go, but the answer
    // is there to read all the same.
    const bool asked = send_with_fds(fd, request, {});
    // errno is copied now, because the receive that follows may overwrite it.
    const std::string send_error = asked ? std::string() : std::strerror(errno);
    if (!receive_with_fds(fd, line, fds, 128)) {
        answer.detail = asked ? std::string("the keeper did not answer")
                              : "cannot ask the keeper: " + send_error;
        return false;
    }
    return true;
}

// "granted" with one socket for each port: the lease (holding fd) when each
// socket is the port's loopback listener.
bool take_granted(int fd, const std::vector<int>& ports, const std::vector<int>& fds,
                  ListenerPortsAnswer& answer) {
    // Needs as many fds as ports, which the caller has checked. On failure nothing is closed here:
    // the descriptors are still the caller's.
    std::map<int, int> sockets;
    bool good = true;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        good = good && is_loopback_listener(fds[i], ports[i]);
        sockets[ports[i]] = fds[i];
    }
    if (!good) {
        answer.detail = "the keeper gave sockets that are not the listener's ports";
        return false;
    }
    answer.kind = ListenerPortsAnswer::Kind::Granted;
    // From here the lease owns fd and the sockets, so the caller must leave them open.
    answer.lease = std::make_shared<ListenerPortLease>(fd, std::move(sockets));
    return true;
}

// Every answer but a grant: busy (with its holder), unkept (with its port),
// refused, or something else.
void read_other_answer(const std::string& kind, std::istringstream& words,
                       ListenerPortsAnswer& answer) {
    if (kind == "busy") {
        long uid = -1;
        long pid = -1;
        words >> uid >> pid;
        answer.kind = ListenerPortsAnswer::Kind::Busy;
        answer.holder_uid = static_cast<uid_t>(uid);
        answer.holder_pid = static_cast<pid_t>(pid);
    } else if (kind == "unkept") {
        words >> answer.port;
        answer.kind = ListenerPortsAnswer::Kind::Unkept;
    } else if (kind == "refused") {
        answer.kind = ListenerPortsAnswer::Kind::Refused;
    } else if (answer.detail.empty()) {
        answer.detail = "the keeper answered something else";
    }
}

}  // namespace

ListenerPortsAnswer take_listener_ports(const std::vector<int>& ports,
                                        std::chrono::milliseconds limit,
                                        const std::string& socket_name) {
    ListenerPortsAnswer answer;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        answer.detail = std::strerror(errno);
        return answer;
    }
    // Closes fd on the way out of every return below unless a lease has taken it over. Closer
    // refers to this flag, so setting it later still counts.
    bool keep_fd = false;
    struct Closer {
        int fd;
        bool& keep;
        ~Closer() {
            if (!keep) {
                ::close(fd);
            }
        }
    } closer{fd, keep_fd};
    if (!connect_to_keeper(fd, socket_name, answer)) {
        return answer;
    }
    set_time_limit(fd, limit);
    std::string line;
    std::vector<int> fds;
    if (!ask_keeper(fd, ports_request(ports), line, fds, answer)) {
        return answer;
    }
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    // The sizes are compared before take_granted runs, because that indexes fds by the position of
    // each port.
    if (kind == "granted" && fds.size() == ports.size() && take_granted(fd, ports, fds, answer)) {
        keep_fd = true;
        return answer;
    }
    for (const int f : fds) {
        ::close(f);
    }
    // A detail left by take_granted is kept. A grant with the wrong number of sockets has none yet
    // and ends as "the keeper answered something else".
    read_other_answer(kind, words, answer);
    return answer;
}

}  // namespace ksv
