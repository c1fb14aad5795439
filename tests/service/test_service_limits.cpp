// A member of the client group (it has a client certificate) who finishes
// TLS handshakes with the real command service and then sends nothing may
// keep only a few such connections: everyone else's requests are still
// answered in time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/command_exec.h"
#include "service/command_server.h"
#include "service_fixture.h"
#include "support/test_support.h"

namespace ksv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uid_t NOBODY = 65534;
constexpr int HELD = 30;
// Requests under way that the service allows one user.
const int ALLOWANCE = CommandServerOptions{}.max_unfinished_per_user;

// A group member, as `user` with the client certificate: `attempts`
// connections whose handshakes it tries to finish, then nothing. Reports
// how many handshakes finished and how many of its connections the service
// still keeps open once its refusals have settled, then holds them until it
// is killed.
[[noreturn]] void hold_finished_handshakes(int port, int report_fd, uid_t user = NOBODY,
                                           int attempts = HELD) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    const auto creds = test::test_client_credentials();
    if (SSL_CTX_use_certificate_file(ctx, creds.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, creds.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        ::_exit(124);
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) {
        ::_exit(126);
    }
    std::vector<int> finished;
    for (int i = 0; i < attempts; ++i) {
        const int fd = test::connect_loopback(port, std::chrono::seconds(2));
        if (fd < 0) {
            continue;
        }
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1) {
            finished.push_back(fd);
        }
        ERR_clear_error();
    }
    int open = 0;
    test::wait_until(
        [&] {
            open = 0;
            for (const int fd : finished) {
                open += test::closed_by_peer(fd) ? 0 : 1;
            }
            return open <= ALLOWANCE;
        },
        std::chrono::seconds(8));
    const std::string report = std::to_string(finished.size()) + " " + std::to_string(open) + "\n";
    [[maybe_unused]] auto n = ::write(report_fd, report.data(), report.size());
    ::close(report_fd);
    for (;;) {
        ::pause();
    }
}

TEST(ServiceLimits, FinishedHandshakesWithoutARequestAreCappedAndLockNobodyOut) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the service runs as root and the member as nobody";
    }
    test::TempDir work;
    test::ServiceProcess service(work.path());
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t parent = ::getpid();
    const pid_t member = ::fork();
    ASSERT_GE(member, 0);
    if (member == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        ::signal(SIGPIPE, SIG_IGN);
        ::close(report[0]);
        hold_finished_handshakes(service.port(), report[1]);
    }
    ::close(report[1]);
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{member};
    std::string text;
    char buf[64];
    ssize_t n = 0;
    while ((n = ::read(report[0], buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    int finished = 0;
    int open = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "%d %d", &finished, &open), 2) << text;
    // The member got its allowance and no more: the rest of its connections
    // were refused or closed.
    EXPECT_GE(finished, ALLOWANCE);
    EXPECT_EQ(open, ALLOWANCE);

    // While the member holds what it may, everyone else is answered in time.
    int answered = 0;
    for (int i = 0; i < 10; ++i) {
        const auto start = Clock::now();
        const auto ex = test::tls_exchange(service.port(), test::test_client_credentials(),
                                           "GET / HTTP/1.0\r\n\r\n", 0, std::chrono::seconds(3));
        if (ex.reply.find(RP_RESPONSE_TEXT) != std::string::npos &&
            Clock::now() - start <= std::chrono::seconds(3)) {
            ++answered;
        }
    }
    EXPECT_EQ(answered, 10);
    const std::string log = test::read_file(service.log_file());
    EXPECT_NE(log.find("SECURITY: TLS connection from 127.0.0.1:"), std::string::npos);
    EXPECT_NE(log.find("refused: user 65534 already has 4 unfinished requests"), std::string::npos)
        << log;
    EXPECT_TRUE(service.running());
}

// Several members of the client group, each holding as many silent
// connections with finished handshakes as it may: with a worker per
// connection, three of them would hold all twelve workers; served by the
// event loop, such connections hold none, and everyone else is answered.
TEST(ServiceLimits, SeveralMembersHoldingTheirAllowanceLockNobodyOut) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the members run as other users";
    }
    test::TempDir work;
    test::ServiceProcess service(work.path());
    const std::vector<uid_t> members = {NOBODY, NOBODY - 1, NOBODY - 2};
    std::vector<pid_t> children;
    std::vector<int> reports;
    const pid_t parent = ::getpid();
    for (const uid_t member : members) {
        int report[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) {
                ::_exit(127);
            }
            ::signal(SIGPIPE, SIG_IGN);
            ::close(report[0]);
            hold_finished_handshakes(service.port(), report[1], member, ALLOWANCE);
        }
        ::close(report[1]);
        children.push_back(child);
        reports.push_back(report[0]);
    }
    struct Reap {
        std::vector<pid_t>& pids;
        ~Reap() {
            for (const pid_t pid : pids) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reap{children};
    for (const int fd : reports) {
        std::string text;
        char buf[64];
        ssize_t n = 0;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) {
            text.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        int finished = 0;
        int open = 0;
        ASSERT_EQ(std::sscanf(text.c_str(), "%d %d", &finished, &open), 2) << text;
        EXPECT_EQ(open, ALLOWANCE);
    }
    int answered = 0;
    std::chrono::milliseconds slowest{0};
    for (int i = 0; i < 10; ++i) {
        const auto start = Clock::now();
        const auto ex = test::tls_exchange(service.port(), test::test_client_credentials(),
                                           "GET / HTTP/1.0\r\n\r\n", 0, std::chrono::seconds(3));
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        slowest = std::max(slowest, took);
        if (ex.reply.find(RP_RESPONSE_TEXT) != std::string::npos &&
            took <= std::chrono::seconds(3)) {
            ++answered;
        }
    }
    std::printf(
        "%zu members holding %d silent connections each: %d of 10 answered within 3 s "
        "(slowest %lld ms)\n",
        members.size(), ALLOWANCE, answered, static_cast<long long>(slowest.count()));
    EXPECT_EQ(answered, 10);
}

}  // namespace
}  // namespace ksv
