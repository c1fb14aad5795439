// Load test: while another local user floods the callback listener with
// idle and half-sent connections, the command service's exit callbacks and
// the sign-in page's payloads are still answered within the 3 s the service
// allows its callback. Bounded: a 10 s flood of 50 idle and 50 half-sent
// connections a second, only on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "listener/https_server.h"
#include "listener/listener_test_env.h"
#include "platform/socket_owner.h"
#include "settings/config_mgr.h"
#include "settings/constants.h"
#include "support/test_support.h"

// POSIX leaves this declaration to the program; the spawn below passes it on so the flood process
// runs with the test's own environment.
extern char** environ;

namespace ksv {
namespace {

using Clock = std::chrono::steady_clock;

class CountingHandler : public CallbackSAMLHandler {
  public:
    // Stopping here, while the counters and overrides still exist, keeps a late callback from
    // reaching a half-destroyed object.
    ~CountingHandler() override { stop(); }
    void DisconnectCallback(int) override { ++callbacks; }
    void ProcessSAMLRequest(const std::string&, const std::optional<std::string>&) override {
        ++payloads;
    }
    // Atomic because the test thread reads the counts while the server may still be delivering
    // callbacks.
    std::atomic<int> callbacks{0};
    std::atomic<int> payloads{0};
};

// One request as the service's callback client or the browser sends it:
// true when the whole answer came within limit.
bool answered_within(int port, const std::string& request, std::chrono::milliseconds limit) {
    // One deadline covers connecting, sending and receiving together, so a slow connect leaves
    // less time for the answer.
    const auto deadline = Clock::now() + limit;
    // Non-blocking, so that only poll waits and a stalled server cannot hold the thread past the
    // limit.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EINPROGRESS is the normal result for a non-blocking connect. The socket turns writable once
    // the attempt ends, and a failed attempt then shows up as an error from send.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
        return false;
    }
    std::size_t sent = 0;
    std::string answer;
    while (Clock::now() < deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Waits for room to write until the whole request is out, and only then for data to read.
        pollfd p{fd, static_cast<short>(sent < request.size() ? POLLOUT : POLLIN), 0};
        // The cast drops fractions, so with 0.4 ms left it gives 0; adding 1 makes poll wait
        // instead of spinning. A timeout goes back to the loop's deadline check.
        if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0)
            continue;
        if (sent < request.size()) {
            // MSG_NOSIGNAL turns a connection closed by the server into an error return; otherwise
            // SIGPIPE could end the whole test process.
            const ssize_t n =
                ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN)
                return false;
            if (n > 0)
                sent += static_cast<std::size_t>(n);
            continue;
        }
        char buf[1024];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            answer.append(buf, static_cast<std::size_t>(n));
            // Searches everything received so far, since the text may be split over two reads.
            // Finding it is enough; the server need not close the connection first.
            if (answer.find(RESPONSE_TEXT) != std::string::npos)
                return true;
        } else if (n == 0 || errno != EAGAIN) {
            return false;
        }
    }
    return false;
}

TEST(ListenerLoad, AnotherUsersIdleAndHalfSentConnectionsKeepNoCallbackOut) {
    test::listener_install();
    CFG_MGR().set_configuration("allow_legacy_https", false);
    CountingHandler handler;
    // Ports the system chooses, held by the listener from the start.
    handler.set_ports(0, 0);
    ASSERT_EQ(handler.start(TCP_IP, "", ""), CallbackServer::StartResult::Listening);
    const int port = handler.http_bound_port();
    ASSERT_GT(port, 0);

    // The attacker: another user when this test can make one (root).
    test::TempDir out;
    std::string program = test::binary_dir() + "/tests/listener/listener_flood";
    std::vector<std::string> args = {program, std::to_string(port), "10", "50", "50"};
    if (::geteuid() == 0)
        args.push_back("65534");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string report = out.file("flood.txt");
    posix_spawn_file_actions_addopen(&actions, 1, report.c_str(), O_WRONLY | O_CREAT, 0644);
    pid_t flood = -1;
    ASSERT_EQ(posix_spawn(&flood, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Legitimate traffic during the flood: an exit callback every 50 ms and a
    // sign-in payload every 100 ms, each given the service's 3 s.
    const std::string callback =
        "GET /?propid=4242 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nConnection: close\r\n\r\n";
    const std::string payload =
        "POST /%257B%257D HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nOrigin: https://ctl.example\r\nContent-Length: 0\r\n\r\n";
    std::atomic<int> sent_callbacks{0}, sent_payloads{0}, in_time{0};
    std::vector<std::thread> requests;
    const auto send = [&](const std::string& request) {
        requests.emplace_back([&, request] {
            if (answered_within(port, request, std::chrono::seconds(3)))
                ++in_time;
        });
    };
    const auto start = Clock::now();
    for (int tick = 0; tick < 200; ++tick) {
        send(callback);
        ++sent_callbacks;
        if (tick % 2 == 1) {
            send(payload);
            ++sent_payloads;
        }
        std::this_thread::sleep_until(start + std::chrono::milliseconds(50) * (tick + 1));
    }
    for (auto& t : requests)
        t.join();
    int status = 0;
    ::waitpid(flood, &status, 0);
    const std::string flood_report = test::read_file(report);
    std::printf("flood: %s", flood_report.c_str());

    const int sent = sent_callbacks + sent_payloads;
    std::printf("legitimate requests: %d sent, %d answered within 3 s\n", sent, in_time.load());
    ASSERT_TRUE(WIFEXITED(status)) << flood_report;
    EXPECT_EQ(WEXITSTATUS(status), 0) << flood_report;
    EXPECT_GE(in_time.load() * 100, sent * 99) << in_time.load() << " of " << sent;
    // Every answered request also reached its worker.
    EXPECT_TRUE(
        test::wait_until([&] { return handler.callbacks + handler.payloads >= in_time.load(); }));
}

// Starts listener_flood with args (and, as root, as user nobody); its report
// goes to report_file.
pid_t start_flood(std::vector<std::string> args, const std::string& report_file) {
    std::string program = test::binary_dir() + "/tests/listener/listener_flood";
    args.insert(args.begin(), program);
    if (::geteuid() == 0)
        args.push_back("65534");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, report_file.c_str(), O_WRONLY | O_CREAT, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Where the kernel's socket diagnostics (sock_diag) cannot be asked, the
// owner of each connection comes from /proc/net/tcp, whose length grows with
// the flood. Read once per connection, a user holding 2,500 idle connections
// slowed the listener's loop until the service's exit callbacks were no
// longer taken (2 of 20 answered); read once per round of new connections,
// every callback is answered in time.
TEST(ListenerLoad, WithoutSockDiagAFloodOfHeldConnectionsKeepsNoCallbackOut) {
    socket_owner_testing::set_sock_diag_missing(true);
    struct Restore {
        ~Restore() { socket_owner_testing::set_sock_diag_missing(false); }
    } restore;
    // Descriptors for the flood's connections in the flood's process only;
    // this process holds the listener's few.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < 8192 &&
        (files.rlim_max == RLIM_INFINITY || files.rlim_max >= 8192 || ::geteuid() == 0)) {
        files.rlim_cur = 8192;
        if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 8192)
            files.rlim_max = 8192;
        ::setrlimit(RLIMIT_NOFILE, &files);  // the flood inherits it
    }
    test::listener_install();
    CFG_MGR().set_configuration("allow_legacy_https", false);
    CountingHandler handler;
    handler.set_ports(0, 0);
    ASSERT_EQ(handler.start(TCP_IP, "", ""), CallbackServer::StartResult::Listening);
    const int port = handler.http_bound_port();
    ASSERT_GT(port, 0);

    test::TempDir out;
    const std::string report = out.file("flood.txt");
    const pid_t flood = start_flood({"hold", std::to_string(port), "12", "2500"}, report);
    ASSERT_GT(flood, 0);
    // The flood builds up first: the table is long before the callbacks come.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    // Twenty callbacks as the service sends them, one every 0.4 s: each try
    // given the service's 3 s, a try that got no answer sent again after
    // 0.2 s (the service's first pause), for at most 9 s.
    const std::string callback =
        "GET /?propid=4242 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nConnection: close\r\n\r\n";
    std::atomic<int> in_time{0};
    std::atomic<int> delivered{0};
    std::vector<std::thread> requests;
    const auto start = Clock::now();
    for (int i = 0; i < 20; ++i) {
        requests.emplace_back([&] {
            const auto give_up = Clock::now() + std::chrono::seconds(9);
            for (int tries = 1; Clock::now() < give_up; ++tries) {
                if (answered_within(port, callback, std::chrono::seconds(3))) {
                    ++delivered;
                    if (tries == 1)
                        ++in_time;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
        std::this_thread::sleep_until(start + std::chrono::milliseconds(400) * (i + 1));
    }
    for (auto& t : requests)
        t.join();
    int status = 0;
    ::waitpid(flood, &status, 0);
    const std::string flood_report = test::read_file(report);
    std::printf("flood: %s", flood_report.c_str());
    std::printf(
        "exit callbacks: 20 sent, %d answered at the first try within 3 s, %d in all; /proc/net "
        "tables read %zu times\n",
        in_time.load(), delivered.load(), socket_owner_testing::table_reads());
    ASSERT_TRUE(WIFEXITED(status)) << flood_report;
    EXPECT_EQ(WEXITSTATUS(status), 0) << flood_report;
    // Every callback reached the client, most at once (before, with a table
    // read for each connection: none within 3 s; beside a second run of this
    // test, with twice the flood, 15 of 20 at the first try).
    EXPECT_EQ(delivered.load(), 20);
    EXPECT_GE(in_time.load(), 10);
    EXPECT_TRUE(test::wait_until([&] { return handler.callbacks >= 20; }));
}

}  // namespace
}  // namespace ksv
