#include "service/listener_port_keeper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "exec/proc.h"
#include "http/listener_ports.h"
#include "log/log.h"
#include "log/log_limit.h"
#include "platform/socket_owner.h"

namespace ksv {

namespace {

int bind_loopback4(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a = loopback_endpoint(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// [::1]:port bound without SO_REUSEADDR and not listening: no other socket
// may be bound over it ([::1] or [::]), and a connection there is refused.
int reserve_loopback6(int port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

ListenerPortKeeper::ListenerPortKeeper(Options options) : options_(std::move(options)) {
    for (const int p : options_.ports) {
        Port port;
        port.number = p;
        ports_.push_back(port);
    }
}

ListenerPortKeeper::~ListenerPortKeeper() {
    stop();
    for (auto& p : ports_) {
        for (int* fd : {&p.listen_fd, &p.reserve_fd}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
    }
    if (unix_fd_ >= 0) {
        ::close(unix_fd_);
    }
    end_lease();
}

void ListenerPortKeeper::bind_missing() {
    for (auto& p : ports_) {
        if (p.listen_fd < 0) {
            p.listen_fd = bind_loopback4(p.number);
            if (p.listen_fd >= 0) {
                KLOG_INFO("Holding the client's listener port {} on 127.0.0.1", p.number);
                p.warned = false;
            } else if (!p.warned) {
                const auto holder = loopback_listener_owner(static_cast<std::uint16_t>(p.number));
                KLOG_WARNING(
                    "SECURITY: the client's listener port {} on 127.0.0.1 is held by {}; it is "
                    "tried again every second",
                    p.number,
                    holder ? "a program of user " + std::to_string(*holder)
                           : std::string("another socket"));
                p.warned = true;
            }
        }
        if (p.reserve_fd < 0) {
            p.reserve_fd = reserve_loopback6(p.number);
        }
    }
    callback_port_kept_ = !ports_.empty() && ports_.front().listen_fd >= 0;
    if (unix_fd_ < 0) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        const socklen_t len = abstract_socket_address(options_.socket_name, &addr);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
            ::listen(fd, 16) == 0) {
            unix_fd_ = fd;
            unix_warned_ = false;
        } else {
            if (fd >= 0) {
                ::close(fd);
            }
            if (!unix_warned_) {
                KLOG_ERROR("SECURITY: cannot take the local socket name {}: {}",
                           options_.socket_name, std::strerror(errno));
                unix_warned_ = true;
            }
        }
    }
}

void ListenerPortKeeper::start() {
    bind_missing();
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        KLOG_ERROR("The keeper of the listener ports cannot start: {}", std::strerror(errno));
        return;
    }
    thread_ = std::thread([this] { run(); });
}

void ListenerPortKeeper::stop() {
    stopping_ = true;
    if (wake_[1] >= 0) {
        const char b = 1;
        (void)!::write(wake_[1], &b, 1);
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    for (int* fd : {&wake_[0], &wake_[1]}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

std::optional<std::uint64_t> ListenerPortKeeper::lease() const {
    std::lock_guard lock(mutex_);
    return lease_;
}

bool ListenerPortKeeper::keeps_callback_port() const {
    return callback_port_kept_;
}

void ListenerPortKeeper::end_lease() {
    std::lock_guard lock(mutex_);
    if (lease_fd_ >= 0) {
        ::close(lease_fd_);
        lease_fd_ = -1;
        KLOG_INFO("The client of user {} (pid {}) gave the listener ports back", lease_uid_,
                  lease_pid_);
    }
    lease_.reset();
}

bool ListenerPortKeeper::allowed(int fd, uid_t& uid, pid_t& pid) const {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
        return false;
    }
    uid = peer.uid;
    pid = peer.pid;
    if (peer.uid == 0 || peer.uid == ::geteuid()) {
        return true;
    }
    if (!options_.group) {
        return false;
    }
    if (peer.gid == *options_.group) {
        return true;
    }
    // The groups the peer's process had when it connected (as for reading
    // the client-authentication key, which needs the same group).
    std::vector<gid_t> groups(256);
    len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) != 0) {
        return false;
    }
    groups.resize(len / sizeof(gid_t));
    return std::find(groups.begin(), groups.end(), *options_.group) != groups.end();
}

namespace {

// take_request's steps that need nothing of the keeper.

// Makes the member's socket blocking, with one second for each read and
// write (the request line may take a moment); gives the earlier flags.
int block_with_timeouts(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return flags;
}

// Reads the request line "ports P..." (one to most port numbers) into asked;
// descriptors sent along are closed. False, with fd closed, for any other
// line or none.
bool read_asked_ports(int fd, std::size_t most, std::vector<int>& asked) {
    std::string line;
    std::vector<int> ignored;
    if (!receive_with_fds(fd, line, ignored, 64)) {
        ::close(fd);
        return false;
    }
    for (const int f : ignored) {
        ::close(f);
    }
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    for (int p = 0; words >> p;) {
        asked.push_back(p);
    }
    if (verb != "ports" || asked.empty() || asked.size() > most) {
        ::close(fd);
        return false;
    }
    return true;
}

}  // namespace

void ListenerPortKeeper::refuse(int fd, uid_t uid, pid_t pid) {
    // Any local user may ask as often as it likes: a few lines in ten
    // seconds, the rest counted.
    std::uint64_t held = 0;
    if (refusal_lines_.allow(held)) {
        KLOG_ERROR(
            "SECURITY: user {} (pid {}) asked for the client's listener ports and is not a "
            "member of the client group{}",
            uid, pid, RefusalLogLimit::held_note(held));
    }
    (void)send_with_fds(fd, "refused\n", {});
    ::close(fd);
}

bool ListenerPortKeeper::not_leased(int fd) const {
    std::lock_guard lock(mutex_);
    if (lease_fd_ >= 0) {
        (void)send_with_fds(
            fd, "busy " + std::to_string(lease_uid_) + " " + std::to_string(lease_pid_) + "\n", {});
        ::close(fd);
        return false;
    }
    return true;
}

bool ListenerPortKeeper::kept_listen_fds(int fd, const std::vector<int>& asked,
                                         std::vector<int>& fds) const {
    for (const int p : asked) {
        const auto it = std::find_if(ports_.begin(), ports_.end(),
                                     [&](const Port& port) { return port.number == p; });
        if (it == ports_.end() || it->listen_fd < 0) {
            (void)send_with_fds(fd, "unkept " + std::to_string(p) + "\n", {});
            ::close(fd);
            return false;
        }
        fds.push_back(it->listen_fd);
    }
    return true;
}

void ListenerPortKeeper::start_lease(int fd, uid_t uid, pid_t pid) {
    std::lock_guard lock(mutex_);
    lease_fd_ = fd;
    lease_uid_ = uid;
    lease_pid_ = pid;
    lease_ = ++leases_;
    KLOG_INFO("The listener ports went to the client of user {} (pid {})", uid, pid);
}

void ListenerPortKeeper::take_request(int fd) {
    uid_t uid = 0;
    pid_t pid = 0;
    if (!allowed(fd, uid, pid)) {
        refuse(fd, uid, pid);
        return;
    }
    const int flags = block_with_timeouts(fd);
    std::vector<int> asked;
    if (!read_asked_ports(fd, ports_.size(), asked) || !not_leased(fd)) {
        return;
    }
    std::vector<int> fds;
    if (!kept_listen_fds(fd, asked, fds)) {
        return;
    }
    if (!send_with_fds(fd, "granted\n", fds)) {
        ::close(fd);
        return;
    }
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    start_lease(fd, uid, pid);
}

void ListenerPortKeeper::run() {
    std::vector<pollfd> fds;
    while (!stopping_) {
        bind_missing();
        int lease_fd = -1;
        {
            std::lock_guard lock(mutex_);
            lease_fd = lease_fd_;
        }
        fds.clear();
        fds.push_back({wake_[0], POLLIN, 0});
        fds.push_back({unix_fd_, POLLIN, 0});
        fds.push_back({lease_fd, POLLIN, 0});
        // While no client holds the ports, whatever connects is closed at once.
        for (const auto& p : ports_) {
            fds.push_back({lease_fd < 0 ? p.listen_fd : -1, POLLIN, 0});
        }
        // Something still to bind is tried again every second; with every
        // port and the local socket held, only a client or a peer wakes it.
        bool missing = unix_fd_ < 0;
        for (const auto& p : ports_) {
            missing = missing || p.listen_fd < 0 || p.reserve_fd < 0;
        }
        const int ready = ::poll(fds.data(), fds.size(), missing ? 1000 : -1);
        if (ready < 0 && errno != EINTR) {
            KLOG_ERROR("The keeper of the listener ports failed: {}", std::strerror(errno));
            return;
        }
        if (ready <= 0 || stopping_) {
            continue;
        }
        if (fds[2].revents != 0) {
            char buf[64];
            const ssize_t n = ::recv(lease_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                end_lease();
                continue;
            }
        }
        for (std::size_t i = 0; i < ports_.size(); ++i) {
            if (fds[3 + i].revents == 0) {
                continue;
            }
            for (int k = 0; k < 64; ++k) {
                const int c = ::accept4(ports_[i].listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) {
                    break;
                }
                ::close(c);
            }
        }
        if (fds[1].revents != 0) {
            for (int k = 0; k < 16; ++k) {
                const int c = ::accept4(unix_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (c < 0) {
                    break;
                }
                take_request(c);
            }
        }
    }
}

void install_exit_callback_audience(std::shared_ptr<ListenerPortKeeper> keeper) {
    set_exit_callback_audience([keeper]() -> std::function<bool()> {
        if (!keeper->keeps_callback_port()) {
            return nullptr;  // the port is someone else's: the usual rule
        }
        const auto lease = keeper->lease();
        if (!lease) {
            return [] { return false; };  // no client listens
        }
        return [keeper, lease] { return keeper->lease() == lease; };
    });
}

}  // namespace ksv
