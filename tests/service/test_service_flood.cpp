// Load test: another local user without a client certificate floods the
// real command service with idle connections and half-finished TLS
// handshakes; the legitimate client must still be answered in time.
//   ctest -L load
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exec/command_exec.h"
#include "service_fixture.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace ksv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uid_t NOBODY = 65534;
constexpr auto FLOOD_TIME = std::chrono::seconds(10);
constexpr auto TICK = std::chrono::milliseconds(20);  // 50 of each kind a second
constexpr auto CLIENT_LIMIT = std::chrono::seconds(3);

int open_connection(int port, bool wait_connected) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (!wait_connected) {
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        (wait_connected || errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The attacker, as user nobody: every tick one idle connection and one
// connection that sends its ClientHello and then nothing. It keeps them
// all open and reports how many of each it made.
[[noreturn]] void flood(int port, int report_fd) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    std::vector<int> fds;
    std::vector<SSL*> ssls;
    int idle = 0;
    int half = 0;
    const auto end = Clock::now() + FLOOD_TIME;
    for (auto next = Clock::now(); next < end; next += TICK) {
        std::this_thread::sleep_until(next);
        if (const int fd = open_connection(port, false); fd >= 0) {
            fds.push_back(fd);
            ++idle;
        }
        if (const int fd = open_connection(port, true); fd >= 0) {
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            SSL_connect(ssl);  // sends the ClientHello, then would wait
            ERR_clear_error();
            fds.push_back(fd);
            ssls.push_back(ssl);
            ++half;
        }
    }
    const std::string report = std::to_string(idle) + " " + std::to_string(half);
    [[maybe_unused]] auto n = ::write(report_fd, report.data(), report.size());
    ::_exit(0);
}

TEST(ServiceFlood, AnotherUsersIdleAndHalfOpenConnectionsDoNotLockOutTheClient) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the service runs as root and the attacker as nobody";
    }
    test::TempDir work;
    test::ServiceProcess::Options options;
    options.port = 0;
    test::ServiceProcess service(work.path(), options);
    int report[2];
    int go[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    // Forked before this process starts any thread.
    const pid_t parent = ::getpid();
    const pid_t attacker = ::fork();
    ASSERT_GE(attacker, 0);
    if (attacker == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        ::signal(SIGPIPE, SIG_IGN);  // the service closes refused connections
        rlimit files{8192, 8192};
        ::setrlimit(RLIMIT_NOFILE, &files);
        if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) {
            ::_exit(126);
        }
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1) {
            ::_exit(125);
        }
        flood(service.port(), report[1]);
    }
    ::close(report[1]);
    ::close(go[0]);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);

    // The legitimate client: one request after another, each on a fresh
    // connection with its certificate, for as long as the flood lasts.
    int asked = 0;
    int answered_in_time = 0;
    std::chrono::milliseconds slowest{0};
    const auto end = Clock::now() + FLOOD_TIME;
    while (Clock::now() < end) {
        const auto start = Clock::now();
        const auto ex = test::tls_exchange(service.port(), test::test_client_credentials(),
                                           "GET / HTTP/1.0\r\n\r\n", 0, CLIENT_LIMIT);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        ++asked;
        slowest = std::max(slowest, took);
        if (ex.reply.find(RP_RESPONSE_TEXT) != std::string::npos && took <= CLIENT_LIMIT) {
            ++answered_in_time;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    int status = 0;
    ASSERT_TRUE(test::wait_until([&] { return ::waitpid(attacker, &status, WNOHANG) == attacker; },
                                 std::chrono::seconds(30)));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    char buf[64] = {};
    const ssize_t n = ::read(report[0], buf, sizeof buf - 1);
    ::close(report[0]);
    ASSERT_GT(n, 0);
    int idle = 0;
    int half = 0;
    ASSERT_EQ(std::sscanf(buf, "%d %d", &idle, &half), 2);
    // The flood really happened: 500 attempts of each kind; on a loaded
    // machine some connects time out in a full accept queue.
    EXPECT_GE(idle, 300);
    EXPECT_GE(half, 300);
    std::printf(
        "flood: %d idle and %d half-finished handshakes made; %d of %d requests "
        "answered within 3 s (slowest %lld ms)\n",
        idle, half, answered_in_time, asked, static_cast<long long>(slowest.count()));

    EXPECT_GE(asked, 50);
    EXPECT_GE(answered_in_time * 100, asked * 99)
        << answered_in_time << " of " << asked << " answered in time; slowest " << slowest.count()
        << " ms";
    const std::string log = test::read_file(service.log_file());
    EXPECT_NE(log.find("SECURITY: TLS connection from"), std::string::npos);
    EXPECT_NE(log.find("already has 4 unfinished handshakes"), std::string::npos);
    // The refusals are logged within a limit: the flood cannot rotate the log.
    EXPECT_LT(log.size(), 256u * 1024u);
    EXPECT_TRUE(service.running());
}

}  // namespace
}  // namespace ksv
