// Another local user who takes one of the client's fixed ports first is
// named as such at start-up: the user is not told that a copy of the client
// already runs. Against the real command service; the other user is nobody
// in a child process (the test needs root to make one).
#include "controller/startup_checks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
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
