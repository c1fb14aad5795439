// Another local user who takes one of the client's fixed ports first is
// named as such at start-up: the user is not told that a copy of the client
// already runs. Against the real command service; the other user is nobody
// in a child process (the test needs root to make one).
#include "controller/startup_checks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controller/servervpn.h"
#include "exec/command_exec.h"
#include "listener/https_server.h"
#include "listener/listener_test_env.h"
#include "service/service_fixture.h"
#include "settings/config_mgr.h"
#include "settings/constants.h"
#include "settings/file_utils.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace ksv {
namespace {

using test::port_accepts;
using test::wait_until;
using Result = std::pair<std::string, std::string>;

constexpr uid_t kNobody = 65534;

// A listener of user nobody on 127.0.0.1:port; with `answer`, it answers
// every request as this client's listener would.
class OtherUsersListener {
  public:
    OtherUsersListener(int port, bool answer) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
                ::_exit(1);
            }
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            int yes = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                ::listen(fd, 16) != 0) {
                ::_exit(2);
            }
            (void)!::write(ready[1], "r", 1);
            ::close(ready[1]);
            for (;;) {
                const int c = ::accept(fd, nullptr, nullptr);
                if (c < 0 || !answer) {
                    continue;  // held unanswered
                }
                char buf[4096];
                (void)!::recv(c, buf, sizeof buf, 0);
                std::string reply(
                    "HTTP/1.1 200 OK\r\nContent-Length: 15\r\nConnection: close\r\n\r\n");
                reply.append(RESPONSE_TEXT, sizeof RESPONSE_TEXT - 1);
                (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                ::close(c);
            }
        }
        ::close(ready[1]);
        char byte = 0;
        listening_ = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~OtherUsersListener() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    OtherUsersListener(const OtherUsersListener&) = delete;
    OtherUsersListener& operator=(const OtherUsersListener&) = delete;
    bool listening() const { return listening_; }

  private:
    pid_t pid_ = -1;
    bool listening_ = false;
};

class StartupPortHolders : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) {
            return;
        }
        test::listener_install();
        ::setenv("KESTROVA_INSTALL_CONF", test::test_install_conf().c_str(), 1);
        CommandExecutor().set_service_port(test::test_service_port());
        set_service_log_folder_override(test::listener_install().root + "/service-log");
        fs::create_directories(test::listener_install().root + "/service-log");
        work_ = new test::TempDir();
        service_ = new test::ServiceProcess(work_->path());
    }
    static void TearDownTestSuite() {
        delete service_;
        delete work_;
        service_ = nullptr;
        work_ = nullptr;
    }
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "another user's listener needs root to make";
        }
        CFG_MGR().set_configuration("allow_legacy_https", false);
        startup_checks_testing::set_request_timeout(1.0);
    }
    void TearDown() override {
        handler_.stop();
        wait_until([] { return startup_checks_testing::name_checks_running() == 0; });
        set_fatal_error_handler(nullptr);
        startup_checks_testing::set_request_timeout(std::nullopt);
        CFG_MGR().set_configuration("allow_legacy_https", false);
    }
    std::vector<std::string> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    // The checks as the client runs them, with "init_openvpn" (which ends
    // every OpenVPN on the machine) recorded instead of sent.
    Result start_listening() {
        return ksv::start_listening(
            handler_,
            [this](const std::string& text) {
                std::lock_guard lock(mutex_);
                errors_.push_back(text);
            },
            [this](const ServiceCall& call) {
                std::lock_guard lock(mutex_);
                sent_.push_back(call.operation);
                return std::optional<int>(1);
            });
    }

    static inline test::TempDir* work_ = nullptr;
    static inline test::ServiceProcess* service_ = nullptr;
    std::mutex mutex_;
    std::vector<std::string> sent_;
    std::vector<std::string> errors_;
    CallbackSAMLHandler handler_;
};

TEST_F(StartupPortHolders, AnotherUsersListenerIsNamedAndNotTakenForAnInstance) {
    struct Case {
        const char* name;
        int port;
        bool answers;  // with this client's fixed reply text
        bool legacy;
    };
    const std::vector<Case> cases = {
        {"15395, answering like this client", DEF_HTTP_PORT, true, false},
        {"15395, never answering", DEF_HTTP_PORT, false, false},
        {"5005, never answering", TCP_PORT, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CFG_MGR().set_configuration("allow_legacy_https", c.legacy);
        OtherUsersListener other(c.port, c.answers);
        ASSERT_TRUE(other.listening());
        EXPECT_EQ(start_listening(),
                  Result(START_SOCKET_ERROR, port_held_message(c.port, kNobody)));
        // Nothing was done to OpenVPN, and no listener of this client runs.
        EXPECT_TRUE(sent().empty());
        EXPECT_FALSE(handler_.http_running());
        wait_until([] { return startup_checks_testing::name_checks_running() == 0; });
    }
    // Once the port is free again, the client starts.
    CFG_MGR().set_configuration("allow_legacy_https", false);
    EXPECT_EQ(start_listening(), Result(START_SUCCESS, ""));
}

// ---- ports kept by the command service ---------------------------------------------------

// What user nobody could bind on port, as bits: 1 127.0.0.1, 2 127.0.0.1
// with SO_REUSEPORT, 4 0.0.0.0, 8 [::1], 16 [::] (IPv6 only), 32 [::] (both
// families). 0: nothing.
int what_nobody_can_bind(int port) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(255);
        int got = 0;
        const auto try4 = [&](in_addr_t address, bool reuse_port, int bit) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            int yes = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            if (reuse_port)
                ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(address);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0)
                got |= bit;
            ::close(fd);
        };
        const auto try6 = [&](const in6_addr& address, int v6only, int bit) {
            const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
            int yes = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<uint16_t>(port));
            a.sin6_addr = address;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0)
                got |= bit;
            ::close(fd);
        };
        try4(INADDR_LOOPBACK, false, 1);
        try4(INADDR_LOOPBACK, true, 2);
        try4(INADDR_ANY, false, 4);
        try6(in6addr_loopback, 1, 8);
        try6(in6addr_any, 1, 16);
        try6(in6addr_any, 0, 32);
        ::_exit(got);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// What user nobody gets when it asks the service for the ports itself
// (times times; the last answer).
int nobody_asks_for_the_ports(int times = 1) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(255);
        ListenerPortsAnswer::Kind kind = ListenerPortsAnswer::Kind::NoKeeper;
        for (int i = 0; i < times; ++i)
            kind = take_listener_ports({DEF_HTTP_PORT}).kind;
        ::_exit(static_cast<int>(kind));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

class SignInRecorder : public CallbackSAMLHandler {
  public:
    ~SignInRecorder() override { stop(); }
    void ProcessSAMLRequest(const std::string& data, const std::optional<std::string>&) override {
        std::lock_guard lock(mutex);
        payloads.push_back(data);
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return payloads.size();
    }
    std::mutex mutex;
    std::vector<std::string> payloads;
};

class ServiceKeptPorts : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "another user (nobody) needs root to make";
        test::listener_install();
        ::setenv("KESTROVA_INSTALL_CONF", test::test_install_conf().c_str(), 1);
        CommandExecutor().set_service_port(test::test_service_port());
        set_service_log_folder_override(test::listener_install().root + "/service-log");
        fs::create_directories(test::listener_install().root + "/service-log");
        CFG_MGR().set_configuration("allow_legacy_https", false);
        startup_checks_testing::set_request_timeout(1.0);
        test::ServiceProcess::Options options;
        options.keep_listener_ports = true;
        service_ = std::make_unique<test::ServiceProcess>(work_.path(), options);
        ASSERT_TRUE(wait_until([this] {
            return test::read_file(service_->log_file())
                       .find("Holding the client's listener port 15395") != std::string::npos;
        }));
    }
    void TearDown() override {
        wait_until([] { return startup_checks_testing::name_checks_running() == 0; });
        set_fatal_error_handler(nullptr);
        startup_checks_testing::set_request_timeout(std::nullopt);
    }
    Result start(CallbackServer& handler) {
        return ksv::start_listening(
            handler, [](const std::string&) {},
            [](const ServiceCall&) { return std::optional<int>(1); });
    }
    test::TempDir work_;
    std::unique_ptr<test::ServiceProcess> service_;
};

TEST_F(ServiceKeptPorts, ASquatterStartedBeforeTheClientNeitherBlocksItNorGetsTheSignIn) {
    // The squatter comes after the service (which starts at boot) and before
    // the client: it can listen on neither port, on no loopback form of it.
    EXPECT_EQ(what_nobody_can_bind(DEF_HTTP_PORT), 0);
    EXPECT_EQ(what_nobody_can_bind(TCP_PORT), 0);
    // Nor can it have the ports from the service, however often it asks;
    // and its asking cannot flood the service's log.
    EXPECT_EQ(nobody_asks_for_the_ports(500), static_cast<int>(ListenerPortsAnswer::Kind::Refused));
    const std::string log = test::read_file(service_->log_file());
    std::size_t lines = 0;
    for (auto at = log.find("SECURITY: user 65534 (pid "); at != std::string::npos;
         at = log.find("SECURITY: user 65534 (pid ", at + 1))
        ++lines;
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 40u) << log;

    // The client starts on the ports the service hands over, and the sign-in
    // page's payload reaches it.
    auto client = std::make_unique<SignInRecorder>();
    ASSERT_EQ(start(*client), Result(START_SUCCESS, ""));
    EXPECT_TRUE(client->has_port_lease());
    httplib::Client cli(TCP_IP, DEF_HTTP_PORT);
    cli.set_connection_timeout(5);
    auto res = cli.Post("/%257B%257D", {{"Origin", "https://ctl.example"}}, "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, RESPONSE_TEXT);
    EXPECT_TRUE(wait_until([&] { return client->count() == 1; }));
    // Still nothing for the squatter while the client listens.
    EXPECT_EQ(what_nobody_can_bind(DEF_HTTP_PORT), 0);

    // A second instance of this user is told so; nothing else is done.
    SignInRecorder second;
    EXPECT_EQ(start(second), Result(START_WIN_MULTI_ERROR, DUPLICATE_INSTANCE_MESSAGE));
    EXPECT_FALSE(second.http_running());

    // When the client ends, the service takes the ports back: whatever
    // connects now is closed at once, the squatter still gets nothing, and
    // the next client starts.
    client.reset();
    ASSERT_TRUE(wait_until([this] {
        return test::read_file(service_->log_file()).find("gave the listener ports back") !=
               std::string::npos;
    }));
    EXPECT_EQ(what_nobody_can_bind(DEF_HTTP_PORT), 0);
    httplib::Client idle(TCP_IP, DEF_HTTP_PORT);
    idle.set_connection_timeout(2);
    idle.set_read_timeout(2);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(idle.Get("/"));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    SignInRecorder next;
    EXPECT_EQ(start(next), Result(START_SUCCESS, ""));
    EXPECT_TRUE(next.http_running());
}

TEST(StartupPortMessage, NamesThePortAndTheUser) {
    EXPECT_EQ(port_held_message(15395, 0),
              "Port 15395 on 127.0.0.1 is held by a program of user root (uid 0), not by this "
              "client. Please ask that user or your administrator to stop it, or reboot your PC");
    // A user the system has no name for is named by number.
    EXPECT_EQ(
        port_held_message(5005, 4242424)
            .rfind("Port 5005 on 127.0.0.1 is held by a program of user uid 4242424, not by", 0),
        0u);
}

}  // namespace
}  // namespace ksv
