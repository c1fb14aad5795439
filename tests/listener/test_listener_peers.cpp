// Who is at the other end of a loopback connection, and what the callback
// listener lets each one ask for. Real sockets throughout: from 127.0.0.1,
// other loopback addresses (127.0.0.2, 127.0.0.4), IPv6 ::1 and IPv4-mapped
// IPv6, as this test's user and, when the test runs as root, as user nobody
// in a child process. The listeners use ports the system chooses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/peer_owner.h"
#include "listener/https_server.h"
#include "listener/listener_test_env.h"
#include "platform/socket_owner.h"
#include "settings/config_mgr.h"
#include "settings/constants.h"
#include "support/test_support.h"

namespace ksv {
namespace {

using test::wait_until;

// One number serves as both user and group id in the child. The table row and the log line checked
// further down spell it out as 65534, so those texts must change together with it.
constexpr uid_t kNobody = 65534;

// Tests ask this before they use AsNobody, because its child can't change user without privilege
// and would hand back an empty result.
bool is_root() {
    return ::geteuid() == 0;
}

// Any family but AF_INET is taken as IPv6. The length comes back through `len` because bind and
// connect need the size of the family's own struct, not that of the storage.
sockaddr_storage to_sockaddr(const TcpEndpoint& e, socklen_t& len) {
    sockaddr_storage s{};
    if (e.family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&s);
        in->sin_family = AF_INET;
        in->sin_port = htons(e.port);
        // The address bytes are copied unswapped, so `e.address` has to hold them in network order
        // already. The port is in host order and needs htons.
        std::memcpy(&in->sin_addr, e.address.data(), 4);
        len = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(e.port);
        std::memcpy(&in6->sin6_addr, e.address.data(), 16);
        len = sizeof(sockaddr_in6);
    }
    return s;
}

// A connection from `from` (any port) to `to`; -1 when it cannot be made.
int connect_from(const std::string& from, const TcpEndpoint& to) {
    // Port 0 leaves the source port to the kernel, so many connections from one address don't
    // collide.
    const auto local = TcpEndpoint::parse(from, 0);
    if (!local) {
        return -1;
    }
    const int fd = ::socket(local->family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    socklen_t len = 0;
    const sockaddr_storage l = to_sockaddr(*local, len);
    socklen_t tlen = 0;
    const sockaddr_storage t = to_sockaddr(to, tlen);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&l), len) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&t), tlen) != 0) {
        ::close(fd);
        return -1;
    }
    test::set_io_limit(fd, std::chrono::seconds(10));
    return fd;
}

// Sends a request from `from` and reads the answer until the listener closes.
std::string exchange(const std::string& from, const TcpEndpoint& to, const std::string& request) {
    const int fd = connect_from(from, to);
    if (fd < 0) {
        return "no connection";
    }
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[2048];
    ssize_t n = 0;
    // The loop ends on 0, when the listener has closed, and on -1, when the read failed. Either
    // way the text read so far is returned, so callers search it for what they expect instead of
    // testing for an error.
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// Runs fn in a child process as user nobody; what it returns comes back
// through a pipe. The child then waits, holding its sockets, until the
// object goes.
class AsNobody {
  public:
    explicit AsNobody(const std::function<std::string()>& fn) {
        int fds[2];
        // When no pipe can be made, both members stay -1: result() then gives an empty string and
        // the destructor has nothing to do.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        // The child starts with only the thread that called fork. `fn` must not wait for the
        // parent's threads or need a lock that one of them may hold. If fork itself fails,
        // result() reads end of file at once and gives an empty string.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            // The order matters: groups and group id go first, because after setuid the process no
            // longer has the right to change them. A failure leaves by _exit, so none of the test
            // program's exit handlers run in the child, and the parent gets an empty result.
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
                ::_exit(1);
            }
            // `fn` runs after the change of user, so the sockets it makes belong to kNobody. What
            // it changes in memory stays in the child; the returned text is the way back.
            const std::string out = fn();
            (void)!::write(fds[1], out.data(), out.size());
            ::close(fds[1]);
            // The child must never leave this constructor, or it would carry on with the rest of
            // the test as a second process. Staying alive also keeps its sockets open while the
            // parent looks up their owner.
            for (;;) {
                ::pause();
            }
        }
        ::close(fds[1]);
        // The parent has just closed its copy of the write end. If it kept that copy, the read
        // loop in result() would never see end of file, even after the child had closed its own.
        read_fd_ = fds[0];
    }
    ~AsNobody() {
        if (read_fd_ >= 0) {
            ::close(read_fd_);
        }
        // The test for a positive id is essential: kill with -1 signals every process the caller
        // may reach. Waiting afterwards reaps the child, so no zombie is left behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would close the same descriptor and kill the same process id a second time.
    AsNobody(const AsNobody&) = delete;
    AsNobody& operator=(const AsNobody&) = delete;

    // What fn returned (waits for it).
    std::string result() {
        // The text is kept after the first call, since the drained pipe would give nothing on a
        // second one. Reading goes on until the child closes its end, so output longer than the
        // buffer, or arriving in pieces, is joined.
        if (!result_ && read_fd_ >= 0) {
            std::string out;
            char buf[4096];
            ssize_t n = 0;
            while ((n = ::read(read_fd_, buf, sizeof buf)) > 0) {
                out.append(buf, static_cast<std::size_t>(n));
            }
            result_ = out;
        }
        return result_.value_or("");
    }

  private:
    pid_t pid_ = -1;
    int read_fd_ = -1;
    std::optional<std::string> result_;
};

// ---- the owner of a peer ----------------------------------------------------------------

struct AddressCase {
    const char* name;
    const char* server;  // the listening address
    const char* client;  // the address the peer connects from
    const char* target;  // the address it connects to (the server's, or its mapped form)
};

// The first three rows change only the client's address. In the last one the client's socket is
// IPv6 while the accepted one is IPv4, so the two ends of one connection are held under different
// families and the lookup has to bridge them.
const std::vector<AddressCase> kAddressCases = {
    {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
    {"127.0.0.2", "127.0.0.1", "127.0.0.2", "127.0.0.1"},
    {"127.0.0.4", "127.0.0.1", "127.0.0.4", "127.0.0.1"},
    {"::1", "::1", "::1", "::1"},
    // An IPv6 socket talking to the IPv4 listener through mapped addresses.
    {"::ffff:127.0.0.2", "127.0.0.1", "::ffff:127.0.0.2", "::ffff:127.0.0.1"},
};

// The owner that peer_owner() tells for a connection made as `as_nobody` or not.
std::optional<uid_t> owner_seen(const AddressCase& c, bool as_nobody) {
    // Port 0 makes the kernel choose a free port, which is read back after the bind. The result of
    // parse is used unchecked, so the addresses in kAddressCases must be well formed.
    const auto server_end = TcpEndpoint::parse(c.server, 0);
    const int server = ::socket(server_end->family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = 0;
    sockaddr_storage addr = to_sockaddr(*server_end, len);
    if (server_end->family == AF_INET6) {
        int yes = 1;
        ::setsockopt(server, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    }
    EXPECT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(server, 8), 0);
    test::set_io_limit(server, std::chrono::seconds(10));  // accept gives up too
    // getsockname takes the length as the room available, so it is set back to the whole storage
    // after bind used it for the size of one address.
    len = sizeof addr;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
    const auto bound = TcpEndpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&addr), len);
    const auto target = *TcpEndpoint::parse(c.target, bound->port);

    int mine = -1;
    // Declared outside the branch so that the child, and with it the peer's socket, lives until
    // the function returns. Inside the branch it would be killed before peer_owner() is asked.
    std::optional<AsNobody> other;
    if (as_nobody) {
        // The child leaves the connected descriptor open on purpose. Connecting works before
        // accept is called, because the kernel completes the handshake for a listening socket and
        // queues the connection.
        other.emplace([&] { return connect_from(c.client, target) >= 0 ? "ok" : "failed"; });
        // Waiting for the result also makes sure that the connection is in the queue before accept
        // runs.
        EXPECT_EQ(other->result(), "ok");
    } else {
        mine = connect_from(c.client, target);
        EXPECT_GE(mine, 0);
    }
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    const int accepted = ::accept(server, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    EXPECT_GE(accepted, 0);
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    ::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &local_len);
    const auto l = TcpEndpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&local), local_len);
    const auto p = TcpEndpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&peer), peer_len);
    std::optional<uid_t> owner;
    // If either end can't be read, the owner stays empty. The callers expect a definite user, so
    // this shows up as a failed comparison.
    if (l && p) {
        owner = peer_owner(*l, *p);
    }
    ::close(accepted);
    // The client's end is closed only after the lookup. Closed earlier, it would be the case of a
    // vanished peer, which has a test of its own below.
    if (mine >= 0) {
        ::close(mine);
    }
    ::close(server);
    return owner;
}

// The parameter says whether socket diagnostics are made to look missing. The switch is not part
// of the fixture object, so TearDown has to turn it off, or later tests would run with it still
// set.
class PeerOwnerAddresses : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { socket_owner_testing::set_sock_diag_missing(GetParam()); }
    void TearDown() override { socket_owner_testing::set_sock_diag_missing(false); }
};

bool ipv6_loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = 0;
    const sockaddr_storage a = to_sockaddr(*TcpEndpoint::parse("::1", 0), len);
    // Binding is tried, not just creating the socket, because a system can offer IPv6 sockets and
    // still have no ::1 address.
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), len) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

// Calls fn for each address case this machine has (IPv6 ones only with an
// IPv6 loopback).
template <class Fn>
void for_each_address_case(Fn fn) {
    const bool ipv6 = ipv6_loopback();
    for (const auto& c : kAddressCases) {
        SCOPED_TRACE(c.name);
        if (!ipv6 && std::strchr(c.client, ':') != nullptr) {
            std::cout << "no IPv6 loopback here: " << c.name << " left out\n";
            continue;
        }
        fn(c);
    }
}

TEST_P(PeerOwnerAddresses, EveryLoopbackAddressAndFamilyGivesTheRealOwner) {
    for_each_address_case([](const auto& c) { EXPECT_EQ(owner_seen(c, false), ::geteuid()); });
}

// The same for another user's sockets (made as nobody: needs root).
using PeerOwnerAddressesAsRoot = PeerOwnerAddresses;

TEST_P(PeerOwnerAddressesAsRoot, EveryLoopbackAddressAndFamilyGivesAnotherUsersOwner) {
    if (!is_root()) {
        GTEST_SKIP() << "another user's sockets need root to make";
    }
    for_each_address_case([](const auto& c) { EXPECT_EQ(owner_seen(c, true), kNobody); });
}

// Netlink as the kernel answers; and as a kernel answers whose socket
// diagnostics module cannot load (ENOENT for every socket): the tables of
// /proc/net tell the same.
std::string diag_name(const ::testing::TestParamInfo<bool>& case_info) {
    return case_info.param ? std::string("DiagMissing") : std::string("Diag");
}
INSTANTIATE_TEST_SUITE_P(NetlinkAndTables, PeerOwnerAddresses, ::testing::Values(false, true),
                         diag_name);
INSTANTIATE_TEST_SUITE_P(NetlinkAndTables, PeerOwnerAddressesAsRoot, ::testing::Values(false, true),
                         diag_name);

// A peer that has closed its socket leaves the kernel a time-wait record
// whose user reads as 0: it must count as unknown, never as root.
TEST_P(PeerOwnerAddresses, APeerThatClosedItsSocketIsUnknownNotRoot) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(server, 8), 0);
    test::set_io_limit(server, std::chrono::seconds(10));
    socklen_t len = sizeof addr;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
    const auto to = TcpEndpoint::loopback(ntohs(addr.sin_port));
    const auto closed_peer = [&](bool as_nobody) {
        // The same steps run here or in the child. The child stays alive after closing its socket,
        // so an unknown owner is the result of the closed socket and not of a process that has
        // ended.
        const auto send_and_close = [to] {
            const int fd = connect_from("127.0.0.2", to);
            const std::string request = "GET /?propid=1 HTTP/1.1\r\n\r\n";
            (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            ::close(fd);
            return std::string(fd >= 0 ? "ok" : "failed");
        };
        std::optional<AsNobody> other;
        if (as_nobody) {
            other.emplace(send_and_close);
            EXPECT_EQ(other->result(), "ok");
        } else {
            EXPECT_EQ(send_and_close(), "ok");
        }
        sockaddr_storage peer{};
        socklen_t peer_len = sizeof peer;
        // The peer has closed by now, but its connection still waits in the queue and can be
        // accepted.
        const int accepted = ::accept(server, reinterpret_cast<sockaddr*>(&peer), &peer_len);
        sockaddr_storage local{};
        socklen_t local_len = sizeof local;
        ::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &local_len);
        const auto l = TcpEndpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&local), local_len);
        const auto p = TcpEndpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&peer), peer_len);
        // A made-up user stands here in place of an empty value. If the endpoints couldn't be read
        // and no lookup took place, the comparison with nullopt would otherwise pass without
        // testing anything.
        std::optional<uid_t> owner = uid_t{12345};
        if (l && p) {
            owner = peer_owner(*l, *p);
        }
        ::close(accepted);
        return owner;
    };
    EXPECT_EQ(closed_peer(false), std::nullopt);
    if (is_root()) {
        EXPECT_EQ(closed_peer(true), std::nullopt);
    }
    ::close(server);
}

TEST(PeerOwnerTables, IPv6RowsAndListenersAreRead) {
    const std::string tcp6 =
        "  sl  local_address                         remote_address                        st "
        "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000001000000:A1B2 00000000000000000000000001000000:3C23 01 "
        "00000000:00000000 00:00000000 00000000 65534        0 1 1 0 20 4 30 10 -1\n"
        "   1: 00000000000000000000000000000000:3C25 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000     8        0 2 1 0 100 0 0 10 0\n";
    // The table prints an IPv6 address as four 32-bit words in the machine's byte order, so the
    // last word of ::1 reads 01000000 on a little-endian machine. Ports are plain hex, so A1B2 is
    // 0xA1B2.
    const auto own = *TcpEndpoint::parse("::1", 0xA1B2);
    const auto remote = *TcpEndpoint::parse("::1", 0x3C23);
    EXPECT_EQ(tcp_socket_owner_in_table(tcp6, own, remote), uid_t{65534});
    // A row belongs to the socket at its local end. With the ends swapped, the wanted socket is
    // the one on port 3C23, which has no row here, and the user of the other end must not be given
    // for it.
    EXPECT_EQ(tcp_socket_owner_in_table(tcp6, remote, own), std::nullopt);

    const std::string tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 0100007F:3C23 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 "
        "       0 1 1 0 100 0 0 10 0\n"
        "   1: 00000000:3C24 00000000:0000 0A 00000000:00000000 00:00000000 00000000     7 "
        "       0 1 1 0 100 0 0 10 0\n"
        // Listening on 127.0.0.2 takes no connection to 127.0.0.1.
        "   2: 0200007F:3C26 00000000:0000 0A 00000000:00000000 00:00000000 00000000     9 "
        "       0 1 1 0 100 0 0 10 0\n"
        // A connection on the port, not a listener.
        "   3: 0100007F:3C27 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000    10 "
        "       0 1 1 0 100 0 0 10 0\n";
    struct Case {
        std::uint16_t port;
        std::optional<uid_t> holder;
    };
    // 0x3C23 is held by row 0 with user 1000, although the IPv6 table also names that port as a
    // remote one, with user 65534. 0x3C24 matches the IPv4 wildcard, 0x3C25 the IPv6 wildcard in
    // the other table, and 0x3C28 is in neither. A failure prints the port in decimal, 15395 for
    // 0x3C23.
    for (const auto& c : std::vector<Case>{{0x3C23, 1000},
                                           {0x3C24, 7},
                                           {0x3C25, 8},
                                           {0x3C26, std::nullopt},
                                           {0x3C27, std::nullopt},
                                           {0x3C28, std::nullopt}}) {
        EXPECT_EQ(loopback_listener_owner_in_tables(tcp, tcp6, c.port), c.holder) << c.port;
    }
}

TEST(PeerOwnerTables, ARealListenerOfThisUserIsFound) {
    const int mine = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(mine, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(mine, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(mine, reinterpret_cast<sockaddr*>(&addr), &len);
    EXPECT_EQ(loopback_listener_owner(ntohs(addr.sin_port)), ::geteuid());
    ::close(mine);
}

TEST(PeerOwnerTablesAsRoot, ARealListenerOfAnotherUserIsFound) {
    if (!is_root()) {
        GTEST_SKIP() << "another user's listener needs root to make";
    }
    // Another user's, on every address that takes connections to 127.0.0.1.
    for (const char* where : {"127.0.0.1", "0.0.0.0", "::"}) {
        SCOPED_TRACE(where);
        AsNobody other([where] {
            const auto e = *TcpEndpoint::parse(where, 0);
            const int fd = ::socket(e.family, SOCK_STREAM, 0);
            socklen_t l = 0;
            sockaddr_storage a = to_sockaddr(e, l);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), l) != 0 || ::listen(fd, 1) != 0) {
                return std::string("0");
            }
            l = sizeof a;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
            return std::to_string(
                TcpEndpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&a), l)->port);
        });
        const int port = std::stoi(other.result());
        ASSERT_GT(port, 0);
        EXPECT_EQ(loopback_listener_owner(static_cast<std::uint16_t>(port)), kNobody);
    }
}

// ---- the order of the workers' jobs ---------------------------------------------------

TEST(WorkerPool, UrgentJobsRunFirstAndTheFirstClassAheadOfThem) {
    // A single worker makes the order of the jobs definite; with two, they could finish in either
    // order.
    BoundedThreadPool pool(1, 8);
    std::mutex mutex;
    std::condition_variable cond;
    bool released = false;
    bool blocked = false;
    std::vector<std::string> order;
    // The one worker waits until everything below is queued.
    ASSERT_TRUE(pool.submit(
        [&] {
            std::unique_lock lock(mutex);
            blocked = true;
            cond.notify_all();
            cond.wait(lock, [&] { return released; });
        },
        false));
    {
        // The worker must have taken the blocking job before the others are queued. That job is an
        // ordinary one, so urgent jobs submitted while it was still queued would run ahead of it.
        std::unique_lock lock(mutex);
        cond.wait(lock, [&] { return blocked; });
    }
    const auto job = [&](std::string name) {
        // The name is captured by copy because the parameter is gone once this lambda is returned,
        // long before the job runs.
        return [&, name] {
            std::lock_guard lock(mutex);
            order.push_back(name);
        };
    };
    ASSERT_TRUE(pool.submit(job("ordinary"), false));
    // The number is the bound on waiting urgent jobs. When "own 3" comes, four are waiting, two
    // own and two root, so it is refused: the first class counts toward the bound too, though
    // "root 3" itself gets in.
    ASSERT_TRUE(pool.submit_urgent(job("own 1"), 4));
    ASSERT_TRUE(pool.submit_urgent(job("root 1"), 0, true));
    ASSERT_TRUE(pool.submit_urgent(job("own 2"), 4));
    ASSERT_TRUE(pool.submit_urgent(job("root 2"), 0, true));
    // The bounded class refuses beyond its bound; the unbounded one does not.
    EXPECT_FALSE(pool.submit_urgent(job("own 3"), 4));
    EXPECT_TRUE(pool.submit_urgent(job("root 3"), 0, true));
    {
        // The flag changes under the mutex, so the worker can't test it as false and then miss the
        // notification.
        std::lock_guard lock(mutex);
        released = true;
    }
    cond.notify_all();
    // `order` is read below without the mutex, so the queued jobs have to be finished by the time
    // this returns.
    pool.shutdown(true);
    // "ordinary" was queued first and runs last. Within each urgent class the jobs keep the order
    // in which they were submitted.
    EXPECT_EQ(order, (std::vector<std::string>{"root 1", "root 2", "root 3", "own 1", "own 2",
                                               "ordinary"}));
}

// ---- who may ask the listener for what -------------------------------------------------

TEST(CallerRules, EachRequestKindHasItsOwners) {
    // A fixed user keeps the table independent of whoever runs the test. Root may report an exit
    // for this user but may neither sign in nor reopen, and an owner that can't be told is refused
    // for all three kinds.
    constexpr uid_t kSelf = 1000;
    struct Case {
        CallerKind kind;
        std::optional<uid_t> owner;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {CallerKind::ExitCallback, 0, true},              // the command service
        {CallerKind::ExitCallback, kSelf, true},          // the client's own user
        {CallerKind::ExitCallback, 1001, false},          // another user
        {CallerKind::ExitCallback, std::nullopt, false},  // nobody can tell
        {CallerKind::SignIn, kSelf, true},                // the user's browser
        {CallerKind::SignIn, 0, false},                   // root is not the user's browser
        {CallerKind::SignIn, 1001, false},
        {CallerKind::SignIn, std::nullopt, false},
        {CallerKind::Reopen, kSelf, true},
        {CallerKind::Reopen, 0, false},
        {CallerKind::Reopen, kNobody, false},
        {CallerKind::Reopen, std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(caller_allowed(c.kind, c.owner, kSelf), c.allowed)
            << static_cast<int>(c.kind) << " " << (c.owner ? std::to_string(*c.owner) : "none");
    }
    // A client running as root: root is its own user too.
    EXPECT_TRUE(caller_allowed(CallerKind::SignIn, 0, 0));
}

// Records what the workers were asked to do; sign-in payloads and reopens
// can be held until released.
class GatedHandler : public CallbackSAMLHandler {
  public:
    // The gate opens first, because a worker held in wait_gate() can't finish its job. The stop
    // belongs here and not in the base class, since by then the overrides and the mutex they use
    // would be gone.
    ~GatedHandler() override {
        release();
        stop();
    }
    // This one doesn't pass the gate, so exits are recorded even while sign-ins and reopens are
    // held.
    void DisconnectCallback(int propid) override { add("disconnect:" + std::to_string(propid)); }
    // The event is recorded before the wait, so a call that is still held already counts.
    void ReopenCallback() override {
        add("reopen");
        wait_gate();
    }
    void ProcessSAMLRequest(const std::string& data, const std::optional<std::string>&) override {
        add("saml:" + data);
        wait_gate();
    }
    // Gives a copy made under the lock, because workers may append while the test looks through
    // it.
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t count(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& e : events()) {
            // This compares the start of the text only: "disconnect:424" counts both 4242 and
            // 4243, and "disconnect:5" would count 57 as well.
            n += e.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }
    // Affects calls that reach the gate from now on; one that has passed it isn't called back.
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        cond_.notify_all();
    }
    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

  private:
    void add(std::string e) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
    }
    void wait_gate() {
        std::unique_lock lock(mutex_);
        // The count and the wait share one lock. With the gate open the lock isn't given up in
        // between, so waiting() shows only calls that are really held.
        ++waiting_;
        cond_.wait(lock, [this] { return !held_; });
        --waiting_;
    }
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::string> events_;
    bool held_ = false;
    std::size_t waiting_ = 0;
};

class ListenerPeers : public ::testing::Test {
  protected:
    void SetUp() override {
        test::listener_install();
        CFG_MGR().set_configuration("allow_legacy_https", false);
    }
    // The handler is released and stopped before the hooks go back to their defaults. The
    // handler's destructor does both again afterwards, so release and stop have to bear a second
    // call.
    void TearDown() override {
        handler.release();
        handler.stop();
        listener_testing::set_limits(std::nullopt);
        set_peer_owner_lookup(nullptr);
        socket_owner_testing::set_sock_diag_missing(false);
    }
    // The limits are set before the handler starts, and `to` is filled in last because the port
    // isn't known earlier. A failed assertion here leaves start() but not the test that called it.
    void start(std::optional<LoopbackServerLimits> limits = std::nullopt) {
        listener_testing::reset_refusal_log();
        listener_testing::set_limits(limits);
        handler.set_ports(0, 0);
        ASSERT_EQ(handler.start(TCP_IP, "", ""), CallbackServer::StartResult::Listening);
        to = TcpEndpoint::loopback(static_cast<std::uint16_t>(handler.http_bound_port()));
    }
    // Takes an offset from an earlier log_size(). Tests note it before the step they examine, so
    // lines already in the log can't satisfy a check.
    std::string log_since(std::uintmax_t from) const {
        return test::read_file(test::listener_install().log).substr(from);
    }
    static std::uintmax_t log_size() {
        return std::filesystem::file_size(test::listener_install().log);
    }

    GatedHandler handler;
    // Holds the listener's address only after start() has succeeded.
    TcpEndpoint to;
};

// The payload travels in the path, percent-encoded, and the body is empty.
const std::string kSignIn =
    "POST /%7B%22Email%22%3A%22a%40b%22%7D HTTP/1.1\r\nOrigin: https://ctl.example\r\n"
    "Content-Length: 0\r\n\r\n";
const std::string kReopen = "GET /retry_page_again HTTP/1.1\r\n\r\n";
std::string exit_callback(int pid) {
    return "GET /?propid=" + std::to_string(pid) + " HTTP/1.1\r\n\r\n";
}

// Another user's requests and connections (made as nobody: needs root).
class ListenerPeersAsRoot : public ListenerPeers {};

TEST_F(ListenerPeersAsRoot, AnotherUserCanNeitherSignInNorReopenNorReportAnExit) {
    if (!is_root()) {
        GTEST_SKIP() << "another user's requests need root to make";
    }
    for (const bool diag_missing : {false, true}) {
        SCOPED_TRACE(diag_missing ? "sock_diag missing" : "sock_diag");
        const std::size_t round = diag_missing ? 2 : 1;
        socket_owner_testing::set_sock_diag_missing(diag_missing);
        const auto from = log_size();
        start();
        // From every loopback address, the same refusal; the answer looks as usual.
        for (const char* address : {"127.0.0.1", "127.0.0.2", "127.0.0.4"}) {
            for (const std::string& request :
                 {kSignIn, kReopen, exit_callback(4242),
                  std::string("GET /retry_page_again?propid=4243 HTTP/1.1\r\n\r\n")}) {
                SCOPED_TRACE(std::string(address) + " " + request.substr(0, 30));
                AsNobody other([&, address, request] { return exchange(address, to, request); });
                EXPECT_NE(other.result().find(RESPONSE_TEXT), std::string::npos);
            }
        }
        // This user's own requests are served (and come after the refused ones).
        EXPECT_NE(exchange("127.0.0.3", to, exit_callback(77)).find(RESPONSE_TEXT),
                  std::string::npos);
        EXPECT_TRUE(wait_until([&] { return handler.count("disconnect:77") == round; }));
        EXPECT_NE(exchange("127.0.0.1", to, kSignIn).find(RESPONSE_TEXT), std::string::npos);
        EXPECT_NE(exchange("127.0.0.1", to, kReopen).find(RESPONSE_TEXT), std::string::npos);
        EXPECT_TRUE(wait_until([&] { return handler.count("reopen") == round; }));
        EXPECT_TRUE(wait_until([&] { return handler.count("saml:") == round; }));
        handler.stop();
        EXPECT_EQ(handler.count("disconnect:424"), 0u);
        const std::string log = log_since(from);
        for (const char* line : {"SECURITY: sign-in request from 127.0.0.2:",
                                 "SECURITY: reopen request from 127.0.0.4:",
                                 "SECURITY: exit callback from 127.0.0.1:"}) {
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        }
        EXPECT_NE(log.find("refused: its socket belongs to user 65534"), std::string::npos);
        // Nothing the peer sent reaches the log.
        EXPECT_EQ(log.find("a%40b"), std::string::npos);
        EXPECT_EQ(log.find("a@b"), std::string::npos);
    }
}

TEST_F(ListenerPeersAsRoot, AnotherUsersConnectionsFromAnyLoopbackAddressShareItsCap) {
    if (!is_root()) {
        GTEST_SKIP() << "another user's connections need root to make";
    }
    LoopbackServerLimits limits;
    limits.request_deadline = std::chrono::seconds(60);
    limits.max_per_foreign_user = LISTENER_MAX_PER_FOREIGN_USER;
    limits.max_unknown_owner = LISTENER_MAX_UNKNOWN_OWNER;
    limits.body_max = LISTENER_PAYLOAD_MAX;
    const auto from = log_size();
    start(limits);
    // Its share from three addresses, then one more from a fourth: that one
    // is closed at once, the others stay open.
    AsNobody other([this] {
        std::vector<int> held;
        const char* addresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
        for (std::size_t i = 0; i < LISTENER_MAX_PER_FOREIGN_USER; ++i) {
            held.push_back(connect_from(addresses[i % 3], to));
        }
        const int extra = connect_from("127.0.0.5", to);
        const bool extra_closed = wait_until([&] { return test::closed_by_peer(extra); });
        std::string out = extra_closed ? "extra closed;" : "extra open;";
        for (const int fd : held) {
            out += fd >= 0 && !test::closed_by_peer(fd) ? "o" : "x";
        }
        return out;
    });
    EXPECT_EQ(other.result(), "extra closed;" + std::string(LISTENER_MAX_PER_FOREIGN_USER, 'o'));
    // Meanwhile this user is served.
    EXPECT_NE(exchange("127.0.0.2", to, exit_callback(5)).find(RESPONSE_TEXT), std::string::npos);
    EXPECT_TRUE(wait_until([&] { return handler.count("disconnect:5") == 1; }));
    handler.stop();
    EXPECT_NE(log_since(from).find("refused 1 connections of other users beyond 8 each"),
              std::string::npos)
        << log_since(from);
}

TEST_F(ListenerPeers, PeersWhoseOwnerCannotBeToldShareOneCapAndMayAskNothing) {
    set_peer_owner_lookup([](const TcpEndpoint&, const TcpEndpoint&) { return std::nullopt; });
    LoopbackServerLimits limits;
    limits.request_deadline = std::chrono::seconds(60);
    limits.max_unknown_owner = LISTENER_MAX_UNKNOWN_OWNER;
    const auto from = log_size();
    start(limits);
    std::vector<int> held;
    for (std::size_t i = 0; i < LISTENER_MAX_UNKNOWN_OWNER; ++i) {
        held.push_back(connect_from("127.0.0.1", to));
        ASSERT_GE(held.back(), 0);
    }
    const int extra = connect_from("127.0.0.1", to);
    EXPECT_TRUE(wait_until([&] { return test::closed_by_peer(extra); }));
    ::close(extra);
    for (const int fd : held) {
        EXPECT_FALSE(test::closed_by_peer(fd));
        ::close(fd);
    }
    // Whole requests, once the listener has seen those go: answered, and
    // nothing is done for them. An exit callback is asked to come again (a
    // socket missed in the kernel's table is told apart on the next try).
    for (const std::string& request : {kSignIn, kReopen}) {
        EXPECT_TRUE(wait_until([&] {
            return exchange("127.0.0.1", to, request).find(RESPONSE_TEXT) != std::string::npos;
        }));
    }
    EXPECT_TRUE(wait_until([&] {
        const std::string answer = exchange("127.0.0.1", to, exit_callback(9));
        return answer.find(" 503 ") != std::string::npos &&
               answer.find(RESPONSE_TEXT) == std::string::npos;
    }));
    handler.stop();
    EXPECT_TRUE(handler.events().empty());
    const std::string log = log_since(from);
    EXPECT_NE(log.find("connections whose owner could not be told, beyond 16 at once"),
              std::string::npos)
        << log;
}

TEST_F(ListenerPeers, ExitCallbacksGoAheadOfAFullQueueAndAreNeverDropped) {
    start();
    // The gate must be shut before the first sign-in, or workers would finish at once and none
    // would be tied up.
    handler.hold();
    // Every worker waits inside a sign-in, and the queue behind them is full.
    for (std::size_t i = 0; i < LISTENER_WORKER_THREADS; ++i) {
        exchange("127.0.0.1", to, kSignIn);
    }
    // Each worker has to be inside the gate before the queue is filled. A sign-in still on its way
    // to a worker would take a place there and upset the exact counts below.
    ASSERT_TRUE(wait_until([&] { return handler.waiting() == LISTENER_WORKER_THREADS; }));
    const auto from = log_size();
    // Twenty more than the queue can hold. Each still gets the usual answer, so only the log tells
    // that some were dropped.
    for (std::size_t i = 0; i < LISTENER_PENDING_JOBS + 20; ++i) {
        ASSERT_NE(exchange("127.0.0.1", to, kSignIn).find(RESPONSE_TEXT), std::string::npos);
    }
    EXPECT_NE(log_since(from).find("Listener is busy: a POST request was dropped"),
              std::string::npos);
    // The exit callbacks still run at once, while all of that waits.
    for (int pid = 100; pid < 110; ++pid) {
        EXPECT_NE(exchange("127.0.0.1", to, exit_callback(pid)).find(RESPONSE_TEXT),
                  std::string::npos);
    }
    EXPECT_TRUE(wait_until([&] { return handler.count("disconnect:") == 10; }));
    // The same number of calls is still held, so the ten exits ran without any sign-in having to
    // finish first.
    EXPECT_EQ(handler.waiting(), LISTENER_WORKER_THREADS);
    EXPECT_EQ(handler.count("saml:"), LISTENER_WORKER_THREADS);
    handler.release();
    // The sign-ins held in workers and those that fitted in the queue now run; the twenty dropped
    // ones never do.
    EXPECT_TRUE(wait_until(
        [&] { return handler.count("saml:") == LISTENER_WORKER_THREADS + LISTENER_PENDING_JOBS; },
        std::chrono::seconds(30)));
}

}  // namespace
}  // namespace ksv
