#include "listener/https_server.h"
#include "support/captured_log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/peer_owner.h"
#include "listener/listener_test_env.h"
#include "settings/classes.h"
#include "settings/config_mgr.h"
#include "settings/constants.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace ksv {
namespace {

using test::port_accepts;
using test::wait_until;

// Records what the workers were asked to do.
class RecordingHandler : public CallbackSAMLHandler {
  public:
    ~RecordingHandler() override { stop(); }

    void DisconnectCallback(int propid) override { add("disconnect:" + std::to_string(propid)); }
    void ReopenCallback() override { add("reopen"); }
    void ProcessSAMLRequest(const std::string& data,
                            const std::optional<std::string>& origin) override {
        add("saml:" + data + (origin ? " origin:" + *origin : ""));
    }

    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    void add(std::string e) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

void set_legacy_https(bool on) {
    CFG_MGR().set_configuration("allow_legacy_https", on);
}

// Sends request bytes as they are and reads the answer until the server closes.
std::string raw_exchange(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
            out.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

httplib::Client client() {
    httplib::Client cli(TCP_IP, DEF_HTTP_PORT);
    cli.set_connection_timeout(5);
    cli.set_read_timeout(10);
    return cli;
}

class CallbackListener : public ::testing::Test {
  protected:
    void SetUp() override {
        test::listener_install();
        set_legacy_https(false);
        ASSERT_TRUE(run(handler));
        ASSERT_TRUE(handler.http_running());
    }
    void TearDown() override { handler.stop(); }

    // Waits until `jobs` more worker jobs than at the test's start have finished.
    void wait_for_jobs(std::size_t jobs) {
        EXPECT_TRUE(wait_until([&] { return handler.completed_jobs() >= jobs; }))
            << handler.completed_jobs() << " of " << jobs;
    }

    RecordingHandler handler;
};

// ---- routes ----------------------------------------------------------------------------

TEST_F(CallbackListener, ExitCallbackOnTheRootCallsDisconnectCallbackAndAnswersAtOnce) {
    auto cli = client();
    auto res = cli.Get("/?propid=1234");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, RESPONSE_TEXT);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    wait_for_jobs(1);
    EXPECT_EQ(handler.events(), std::vector<std::string>{"disconnect:1234"});
}

struct GetCase {
    const char* target;
    std::vector<std::string> events;
};

TEST_F(CallbackListener, GetRequestsCallWhatTheirPathAndPropidAskFor) {
    const std::vector<GetCase> cases = {
        {"/?propid=77", {"disconnect:77"}},
        {"/some/where?propid=78", {"disconnect:78"}},
        {"/?propid=+79", {"disconnect:79"}},
        {"/?propid=%2080%20", {"disconnect:80"}},
        {"/?propid=81&propid=82", {"disconnect:81"}},  // the first value counts
        {"/retry_page_again", {"reopen"}},
        {"/x/retry_page_again/y?z=1", {"reopen"}},
        {"/retry_page_again?propid=83", {"disconnect:83", "reopen"}},
        // Not a process identifier: logged, and the reopen of the same request is skipped.
        {"/retry_page_again?propid=abc", {}},
        {"/?propid=-5", {}},
        {"/?propid=0", {}},
        {"/?propid=", {}},
        {"/?propid=1e3", {}},
        {"/?propid=12abc", {}},
        {"/?propid=2147483648", {}},
        {"/?propid=99999999999999999999999999999999999999", {}},
        {"/?propid=%00", {}},
        {"/?other=1", {}},
        {"/", {}},
    };
    auto cli = client();
    std::size_t jobs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto before = handler.events().size();
        auto res = cli.Get(c.target);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, RESPONSE_TEXT);
        wait_for_jobs(++jobs);
        const auto all = handler.events();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
                  c.events);
    }
    EXPECT_NE(
        test::read_file(test::listener_install().log).find("Could not handle the GET request"),
        std::string::npos);
}

TEST_F(CallbackListener, PostHandsTheDecodedPathWithoutItsSlashToTheSignInHandler) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/", ""},
        {"/abc", "abc"},
        {"/%7B%22Email%22%3A%22a%40b%22%7D", "{\"Email\":\"a@b\"}"},
        {"/a%2Fb/c", "a/b/c"},
        {"/%25257B", "%257B"},
        {"/a+b%20c", "a+b c"},
        {"/%zz%", "%zz%"},
        {"/caf%C3%A9", "caf\xC3\xA9"},
        {"/bad%C3%28", "bad\xC3("},
    };
    auto cli = client();
    std::size_t jobs = 0;
    for (const auto& [target, decoded] : cases) {
        SCOPED_TRACE(target);
        auto res = cli.Post(target.c_str(), "ignored body", "text/plain");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, RESPONSE_TEXT);
        wait_for_jobs(++jobs);
        EXPECT_EQ(handler.events().back(), "saml:" + decoded);
    }
}

TEST_F(CallbackListener, PostBodyIsIgnoredUpToTheLimitAndRefusedBeyondIt) {
    auto cli = client();
    auto res = cli.Post("/p", std::string(LISTENER_PAYLOAD_MAX, 'x'), "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    wait_for_jobs(1);
    EXPECT_EQ(handler.events(), std::vector<std::string>{"saml:p"});

    auto big = cli.Post("/q", std::string(LISTENER_PAYLOAD_MAX + 1, 'x'), "text/plain");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    // The listener goes on serving; the refused body started no work.
    auto after = cli.Get("/?propid=5");
    ASSERT_TRUE(after);
    wait_for_jobs(2);
    EXPECT_EQ(handler.events(), (std::vector<std::string>{"saml:p", "disconnect:5"}));
}

TEST_F(CallbackListener, HeadAndOptionsAnswerWithoutStartingWork) {
    auto cli = client();
    auto head = cli.Head("/?propid=9");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
    auto options = cli.Options("/anything");
    ASSERT_TRUE(options);
    EXPECT_EQ(options->status, 200);
    EXPECT_EQ(options->body, RESPONSE_TEXT);
    auto marker = cli.Get("/?propid=10");
    ASSERT_TRUE(marker);
    wait_for_jobs(1);
    EXPECT_EQ(handler.events(), std::vector<std::string>{"disconnect:10"});
}

TEST_F(CallbackListener, OtherMethodsAreRefusedWith405) {
    auto cli = client();
    for (const char* method : {"PUT", "DELETE", "PATCH", "TRACE", "CONNECT"}) {
        SCOPED_TRACE(method);
        httplib::Request req;
        req.method = method;
        req.path = "/?propid=11";
        auto res = cli.send(req);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 405);
        EXPECT_EQ(res->get_header_value("Allow"), "GET, HEAD, POST, OPTIONS");
    }
    auto marker = cli.Get("/?propid=12");
    ASSERT_TRUE(marker);
    wait_for_jobs(1);
    EXPECT_EQ(handler.events(), std::vector<std::string>{"disconnect:12"});
}

// ---- cross-origin calls ------------------------------------------------------------------

TEST_F(CallbackListener, PreflightIsAnsweredWithWhatItAsksForAndTheOriginEchoed) {
    auto cli = client();
    auto res = cli.Options("/payload", {{"Origin", "https://controller.example.org"},
                                        {"Access-Control-Request-Method", "POST"},
                                        {"Access-Control-Request-Headers", "content-type,x-y"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"),
              "https://controller.example.org");
    EXPECT_EQ(res->get_header_value("Vary"), "Origin");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"), "POST");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"), "content-type,x-y");
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Credentials"));
}

TEST_F(CallbackListener, SimpleCrossOriginCallsEchoTheOriginAndOthersGetNoCorsHeaders) {
    auto cli = client();
    auto with = cli.Post("/x", {{"Origin", "http://page.test:8080"}}, "", "text/plain");
    ASSERT_TRUE(with);
    EXPECT_EQ(with->get_header_value("Access-Control-Allow-Origin"), "http://page.test:8080");
    EXPECT_EQ(with->get_header_value("Vary"), "Origin");
    EXPECT_FALSE(with->has_header("Access-Control-Allow-Credentials"));
    EXPECT_FALSE(with->has_header("Access-Control-Allow-Methods"));

    auto without = cli.Get("/");
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->has_header("Access-Control-Allow-Origin"));
    EXPECT_FALSE(without->has_header("Vary"));
}

// ---- the Host field (DNS rebinding) -------------------------------------------------------

TEST_F(CallbackListener, OnlyTheLoopbackNamesWithThisPortAreServed) {
    const std::string port = std::to_string(DEF_HTTP_PORT);
    const auto ask = [&](const std::string& host_lines) {
        return raw_exchange(DEF_HTTP_PORT, "GET /retry_page_again?propid=77 HTTP/1.1\r\n" +
                                               host_lines + "Origin: http://evil.example:" + port +
                                               "\r\n\r\n");
    };
    for (const std::string& host : std::vector<std::string>{"127.0.0.1", "127.0.0.1:" + port,
                                                            "localhost", "LocalHost:" + port}) {
        SCOPED_TRACE(host);
        const std::string answer = ask("Host: " + host + "\r\n");
        EXPECT_NE(answer.find(" 200 "), std::string::npos) << answer;
        EXPECT_NE(answer.find(RESPONSE_TEXT), std::string::npos) << answer;
    }
    wait_for_jobs(4);
    EXPECT_EQ(handler.events().size(), 8u);  // each: the exit callback, then the reopen

    const std::size_t before = handler.completed_jobs();
    test::captured_log().clear();
    listener_testing::reset_refusal_log();
    for (const std::string& lines : std::vector<std::string>{
             "Host: evil.example:" + port + "\r\n", "Host: evil.example\r\n",
             "Host: 127.0.0.1.evil.example:" + port + "\r\n", "Host: 127.0.0.1:1\r\n",
             "Host: localhost:0" + port + "\r\n", "Host: localhost.:" + port + "\r\n",
             "Host: 127.0.0.2:" + port + "\r\n", "Host: [::1]:" + port + "\r\n",
             "Host: 127.0.0.1:\r\n", "Host: \r\n", "Host: 127.0.0.1\r\nHost: evil.example\r\n"}) {
        SCOPED_TRACE(lines);
        const std::string answer = ask(lines);
        EXPECT_NE(answer.find(" 400 "), std::string::npos) << answer;
        EXPECT_EQ(answer.find(RESPONSE_TEXT), std::string::npos) << answer;
        // The cross-origin answer stays as it is for every request.
        EXPECT_NE(answer.find("Access-Control-Allow-Origin: http://evil.example:" + port),
                  std::string::npos)
            << answer;
    }
    // A sign-in payload for another name is refused the same way.
    const std::string post =
        raw_exchange(DEF_HTTP_PORT, "POST /%7B%7D HTTP/1.1\r\nHost: evil.example:" + port +
                                        "\r\nOrigin: http://evil.example:" + port +
                                        "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_NE(post.find(" 400 "), std::string::npos) << post;
    // Nothing was done for any of them, and each is logged.
    auto probe = client();
    ASSERT_TRUE(probe.Get("/?propid=78"));
    wait_for_jobs(before + 1);
    EXPECT_EQ(handler.completed_jobs(), before + 1);
    EXPECT_EQ(handler.events().back(), "disconnect:78");
    EXPECT_TRUE(test::captured_log().contains("SECURITY: request from 127.0.0.1:"));
    EXPECT_TRUE(test::captured_log().contains(
        "for host evil.example:" + port +
        " refused: only 127.0.0.1 and localhost are this listener's names"));
}

TEST(ListenerHost, TheRuleOnItsOwn) {
    const auto req = [](std::vector<std::string> hosts) {
        HttpRequest r;
        for (auto& h : hosts)
            r.headers.emplace_back("host", h);
        return r;
    };
    EXPECT_TRUE(host_allowed(req({}), 15395));
    EXPECT_TRUE(host_allowed(req({"127.0.0.1:5005"}), 5005));
    EXPECT_FALSE(host_allowed(req({"127.0.0.1:5005"}), 15395));
    EXPECT_FALSE(host_allowed(req({"127.0.0.1:99999999"}), 15395));
    EXPECT_FALSE(host_allowed(req({"localhost", "localhost"}), 15395));
    EXPECT_FALSE(host_allowed(req({"0x7f000001"}), 15395));
    EXPECT_FALSE(host_allowed(req({"2130706433"}), 15395));
}

// ---- hostile input -----------------------------------------------------------------------

TEST_F(CallbackListener, PathsOfAnyLengthAndEncodingNeverBreakTheListener) {
    struct RawCase {
        std::string request;
        const char* status;
    };
    const std::string longest(8000, 'a');
    const std::vector<RawCase> cases = {
        {"POST /" + longest + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n", " 200 "},
        {"GET /" + std::string(9000, 'b') + " HTTP/1.1\r\n\r\n", " 414 "},
        {"GET /\x80\xff\xfe%%%41%4 HTTP/1.1\r\n\r\n", " 200 "},
        {"POST /%00%0d%0a%ff HTTP/1.1\r\nContent-Length: 0\r\n\r\n", " 200 "},
        {"GET * HTTP/1.1\r\n\r\n", " 400 "},
        {"GET http://127.0.0.1/ HTTP/1.1\r\n\r\n", " 400 "},
        {"GET /a?b?c HTTP/1.1\r\n\r\n", " 400 "},
        {"FOO / HTTP/1.1\r\n\r\n", " 400 "},
        {"GET\r\n\r\n", " 400 "},
        {"\r\n\r\n", ""},
        {"GET / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", " 200 "},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", " 400 "},
        {"GET /?propid=1&propid=2&propid=" + std::string(5000, '9') + " HTTP/1.1\r\n\r\n", " 200 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 60));
        const std::string answer = raw_exchange(DEF_HTTP_PORT, c.request);
        if (*c.status == '\0') {
            continue;
        }
        ASSERT_GE(answer.size(), 12u);
        EXPECT_EQ(answer.substr(8, 5), c.status);
    }
    auto cli = client();
    auto res = cli.Get("/?propid=4242");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, RESPONSE_TEXT);
    EXPECT_TRUE(wait_until([&] {
        const auto e = handler.events();
        return std::find(e.begin(), e.end(), "disconnect:4242") != e.end();
    }));
}

TEST_F(CallbackListener, AThousandConcurrentRequestsAreAllAnsweredWithoutNewThreads) {
    const int kClients = std::getenv("KSV_FLOOD") ? std::atoi(std::getenv("KSV_FLOOD")) : 1000;
    // Each connection holds two descriptors in this process (the client's and
    // the listener's). The soft limit (often 1024 for a normal user) is raised
    // for the test, as root the hard limit too; where the hard limit leaves
    // no room for the whole burst, the case fails and says so.
    constexpr rlim_t kSpare = 128;  // the test's and the listener's other descriptors
    const rlim_t needed = static_cast<rlim_t>(2 * kClients) + kSpare;
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    const rlimit old_files = files;
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < needed && ::geteuid() == 0) {
        files.rlim_max = needed;
    }
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    struct RestoreLimit {
        rlimit old;
        ~RestoreLimit() { ::setrlimit(RLIMIT_NOFILE, &old); }
    } restore{old_files};
    ASSERT_TRUE(files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= needed)
        << "the open-file limit " << files.rlim_cur << " leaves no room for " << kClients
        << " connections (" << needed << " descriptors); raise the hard limit (ulimit -Hn)";
    auto cli = client();
    ASSERT_TRUE(cli.Get("/"));  // the request threads exist from the first request on
    wait_for_jobs(1);
    const std::size_t threads_before = thread_count();

    struct Conn {
        int fd = -1;
        std::string request;
        std::size_t sent = 0;
        std::string answer;
        bool done = false;
    };
    std::vector<Conn> conns(kClients);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(DEF_HTTP_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < kClients; ++i) {
        auto& c = conns[static_cast<size_t>(i)];
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(c.fd, 0);
        const int rc = ::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
        c.request =
            "GET /?propid=" + std::to_string(i + 1) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    }

    std::size_t max_threads = threads_before;
    std::size_t open = conns.size();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> fds;
        std::vector<Conn*> owners;
        for (auto& c : conns) {
            if (!c.done) {
                fds.push_back(
                    {c.fd, static_cast<short>(c.sent < c.request.size() ? POLLOUT : POLLIN), 0});
                owners.push_back(&c);
            }
        }
        ASSERT_GE(::poll(fds.data(), fds.size(), 1000), 0);
        for (std::size_t k = 0; k < fds.size(); ++k) {
            Conn& c = *owners[k];
            if (fds[k].revents == 0) {
                continue;
            }
            if (c.sent < c.request.size()) {
                const ssize_t n = ::send(c.fd, c.request.data() + c.sent, c.request.size() - c.sent,
                                         MSG_NOSIGNAL);
                if (n > 0) {
                    c.sent += static_cast<size_t>(n);
                } else if (errno != EAGAIN) {
                    c.done = true;
                    --open;
                }
                continue;
            }
            char buf[1024];
            const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) {
                c.answer.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EAGAIN) {
                c.done = true;
                --open;
            }
        }
        max_threads = std::max(max_threads, thread_count());
    }
    int answered = 0;
    for (auto& c : conns) {
        ::close(c.fd);
        if (c.answer.find(RESPONSE_TEXT) != std::string::npos) {
            ++answered;
        }
    }
    EXPECT_EQ(answered, kClients);
    EXPECT_EQ(max_threads, threads_before);
    // Every exit callback reached a worker; none was lost or doubled.
    wait_for_jobs(1 + kClients);
    EXPECT_EQ(handler.events().size(), static_cast<size_t>(kClients));
    auto res = cli.Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, RESPONSE_TEXT);
}

// ---- connections that never finish their request ------------------------------------------

// A connection to 127.0.0.1:port from local_port (0: any) that has sent bytes.
int open_connection(int port, const std::string& bytes, int local_port = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (local_port != 0) {
        addr.sin_port = htons(static_cast<uint16_t>(local_port));
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    if (!bytes.empty()) {
        (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    return fd;
}

int local_port_of(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// What the listener sent before it closed fd; nullopt while it is still open.
std::optional<std::string> closed_by_listener(int fd) {
    std::string got;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0)
            return std::nullopt;
        char buf[1024];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return std::nullopt;
        return got;
    }
}

class ListenerLimits : public ::testing::Test {
  protected:
    void SetUp() override {
        test::listener_install();
        set_legacy_https(false);
    }
    void TearDown() override {
        handler.stop();
        listener_testing::set_limits(std::nullopt);
        set_peer_owner_lookup(nullptr);
        set_legacy_https(false);
    }
    void start(std::chrono::milliseconds deadline) {
        LoopbackServerLimits limits;
        limits.request_deadline = deadline;
        limits.max_per_foreign_user = LISTENER_MAX_PER_FOREIGN_USER;
        limits.body_max = LISTENER_PAYLOAD_MAX;
        listener_testing::set_limits(limits);
        ASSERT_TRUE(run(handler));
    }
    RecordingHandler handler;
};

TEST_F(ListenerLimits, IdleAndHalfSentConnectionsAreClosedUnansweredAndHoldNothing) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "HTTPS" : "HTTP");
        set_legacy_https(tls);
        start(std::chrono::milliseconds(300));
        const int port = tls ? TCP_PORT : DEF_HTTP_PORT;
        std::vector<int> stalled;
        for (int i = 0; i < 20; ++i) {
            stalled.push_back(open_connection(port, ""));
            stalled.push_back(
                open_connection(port, "GET /?propid=7 HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
        }
        // Over TLS also: a finished handshake, then half a request.
        std::vector<SSL*> sessions;
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        for (int i = 0; tls && i < 4; ++i) {
            const int fd = open_connection(port, "");
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            ASSERT_EQ(SSL_connect(ssl), 1);
            const std::string half = "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc";
            ASSERT_GT(SSL_write(ssl, half.data(), static_cast<int>(half.size())), 0);
            sessions.push_back(ssl);
            stalled.push_back(fd);
        }
        // Whole requests are answered meanwhile.
        auto res = client().Get("/?propid=8");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, RESPONSE_TEXT);
        for (const int fd : stalled) {
            ASSERT_GE(fd, 0);
            std::optional<std::string> sent;
            EXPECT_TRUE(wait_until([&] { return (sent = closed_by_listener(fd)).has_value(); }));
            EXPECT_EQ(sent.value_or("?").find("HTTP/1.1"), std::string::npos);
            ::close(fd);
        }
        for (SSL* ssl : sessions)
            SSL_free(ssl);
        SSL_CTX_free(ctx);
        handler.stop();
    }
    EXPECT_EQ(handler.events(), (std::vector<std::string>{"disconnect:8", "disconnect:8"}));
    EXPECT_NE(
        test::read_file(test::listener_install().log)
            .find("HTTP listener: closed 40 connections that sent no whole request within 300 ms"),
        std::string::npos);
}

TEST_F(ListenerLimits, AnotherUsersConnectionsBeyondItsShareAreRefusedAndOthersServed) {
    // Every peer counts as user 4321, except sockets bound to the ports in `own`.
    std::mutex own_mutex;
    std::set<int> own;
    set_peer_owner_lookup([&](const TcpEndpoint&, const TcpEndpoint& peer) -> std::optional<uid_t> {
        std::lock_guard lock(own_mutex);
        return own.count(peer.port) != 0 ? ::geteuid() : 4321;
    });
    start(std::chrono::seconds(60));
    std::vector<int> held;
    for (std::size_t i = 0; i < LISTENER_MAX_PER_FOREIGN_USER; ++i) {
        held.push_back(open_connection(DEF_HTTP_PORT, "GET /?propid=1 HTTP/1.1\r\n"));
    }
    // One more of the same user is closed at once, without an answer.
    const int refused = open_connection(DEF_HTTP_PORT, "GET /?propid=2 HTTP/1.1\r\n\r\n");
    std::optional<std::string> sent;
    EXPECT_TRUE(wait_until([&] { return (sent = closed_by_listener(refused)).has_value(); }));
    EXPECT_EQ(sent.value_or("?"), "");
    ::close(refused);
    for (const int fd : held)
        EXPECT_FALSE(closed_by_listener(fd).has_value());

    // This process's own user (and root) are served while the other user is at its limit.
    // The local port is held by the probe (both bound with SO_REUSEADDR, the
    // probe never listening) until the connection from it exists.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int reuse = 1;
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    const int own_port = local_port_of(probe);
    {
        std::lock_guard lock(own_mutex);
        own.insert(own_port);
    }
    const int mine = open_connection(DEF_HTTP_PORT, "GET /?propid=3 HTTP/1.1\r\n\r\n", own_port);
    ::close(probe);
    ASSERT_GE(mine, 0);
    EXPECT_TRUE(wait_until([&] { return (sent = closed_by_listener(mine)).has_value(); }));
    EXPECT_NE(sent.value_or("").find(RESPONSE_TEXT), std::string::npos);
    ::close(mine);
    EXPECT_TRUE(
        wait_until([&] { return handler.events() == std::vector<std::string>{"disconnect:3"}; }));

    // Once one of its connections is gone, the other user gets a new one.
    ::close(held.back());
    held.pop_back();
    int again = -1;
    EXPECT_TRUE(wait_until([&] {
        again = open_connection(DEF_HTTP_PORT, "GET /?propid=4 HTTP/1.1\r\n\r\n");
        const auto answer = [&] {
            std::optional<std::string> got;
            wait_until([&] { return (got = closed_by_listener(again)).has_value(); });
            return got.value_or("");
        }();
        ::close(again);
        return answer.find(RESPONSE_TEXT) != std::string::npos;
    }));
    for (const int fd : held)
        ::close(fd);
    handler.stop();
    EXPECT_NE(test::read_file(test::listener_install().log)
                  .find("refused 1 connections of other users beyond 8 each"),
              std::string::npos);
}

// ---- the owner of a loopback peer ----------------------------------------------------------

// A listening socket on a loopback port of its own.
int loopback_server() {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(server, 8) != 0) {
        ::close(server);
        return -1;
    }
    return server;
}

TEST(PeerOwner, ReadFromTheKernelForThisUser) {
    const int server = loopback_server();
    ASSERT_GE(server, 0);
    const int port = local_port_of(server);
    const int mine = open_connection(port, "");
    ASSERT_GE(mine, 0);
    EXPECT_EQ(loopback_peer_owner(static_cast<uint16_t>(port),
                                  static_cast<uint16_t>(local_port_of(mine))),
              ::geteuid());
    EXPECT_EQ(loopback_peer_owner(static_cast<uint16_t>(port), 1), std::nullopt);
    ::close(mine);
    ::close(server);
}

// Needs root (label root): the other user's connection is made by a child
// that becomes nobody.
TEST(PeerOwnerAsRoot, ReadFromTheKernelForAnotherUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "another user's socket needs root to make";
    }
    const int server = loopback_server();
    ASSERT_GE(server, 0);
    const int port = local_port_of(server);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(1);
        const int fd = open_connection(port, "");
        const uint16_t p = static_cast<uint16_t>(local_port_of(fd));
        (void)!::write(ready[1], &p, sizeof p);
        ::pause();
        ::_exit(0);
    }
    uint16_t peer_port = 0;
    ASSERT_EQ(::read(ready[0], &peer_port, sizeof peer_port),
              static_cast<ssize_t>(sizeof peer_port));
    EXPECT_EQ(loopback_peer_owner(static_cast<uint16_t>(port), peer_port), uid_t{65534});
    // The fallback reads the same from the kernel's table.
    EXPECT_EQ(peer_owner_from_proc_net_tcp(test::read_file("/proc/net/tcp"),
                                           static_cast<uint16_t>(port), peer_port),
              uid_t{65534});
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(server);
}

TEST(PeerOwner, ReadFromTheProcTableText) {
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 0100007F:3C23 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 "
        "       0 1 1 0 100 0 0 10 0\n"
        // An earlier connection on the same ports, gone: a TIME_WAIT socket has no owner.
        "   1: 0100007F:A1B2 0100007F:3C23 06 00000000:00000000 03:00000A9C 00000000     0 "
        "       0 0 3 0000000000000000\n"
        "   1: 0100007F:A1B2 0100007F:3C23 01 00000000:00000000 00:00000000 00000000 65534 "
        "       0 2 1 0 20 4 30 10 -1\n"
        "   2: 0100007F:3C23 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000  1000 "
        "       0 3 1 0 20 4 30 10 -1\n";
    EXPECT_EQ(peer_owner_from_proc_net_tcp(table, 0x3C23, 0xA1B2), uid_t{65534});
    EXPECT_EQ(peer_owner_from_proc_net_tcp(table, 0x3C23, 0xA1B3), std::nullopt);
    EXPECT_EQ(peer_owner_from_proc_net_tcp("", 0x3C23, 0xA1B2), std::nullopt);
}

// ---- start and stop ------------------------------------------------------------------------

class ListenerStart : public ::testing::Test {
  protected:
    void SetUp() override {
        test::listener_install();
        set_fatal_error_handler([this](const std::string& text) {
            std::lock_guard lock(mutex_);
            fatal_.push_back(text);
        });
    }
    void TearDown() override {
        handler.stop();
        set_fatal_error_handler(nullptr);
        set_legacy_https(false);
    }
    std::vector<std::string> fatal() {
        std::lock_guard lock(mutex_);
        return fatal_;
    }
    static bool cert_files_gone() {
        const auto& role = AppRole::instance();
        return !fs::exists(role.CRT_FILE_NAME()) && !fs::exists(role.KEY_FILE_NAME());
    }

    RecordingHandler handler;
    std::mutex mutex_;
    std::vector<std::string> fatal_;
};

TEST_F(ListenerStart, WithoutLegacyHttpsNothingListensOn5005AndNoCertificateIsRead) {
    // Installation settings that name no certificate at all.
    test::ScopedEnv conf("KESTROVA_INSTALL_CONF", test::listener_install().root + "/none.conf");
    set_legacy_https(false);
    ASSERT_TRUE(run(handler));
    EXPECT_TRUE(port_accepts(DEF_HTTP_PORT));
    EXPECT_FALSE(port_accepts(TCP_PORT));
    EXPECT_FALSE(handler.https_running());
    EXPECT_TRUE(fatal().empty());
}

TEST_F(ListenerStart, LegacyHttpsServesTls12AndLaterOnlyAndRemovesItsCertificateFiles) {
    set_legacy_https(true);
    ASSERT_TRUE(run(handler));
    ASSERT_TRUE(handler.https_running());
    EXPECT_EQ(handler.https_min_proto_version(), TLS1_2_VERSION);
    EXPECT_TRUE(wait_until(cert_files_gone));

    httplib::SSLClient tls(TCP_IP, TCP_PORT);
    ASSERT_TRUE(tls.is_valid());
    tls.set_ca_cert_path((test::listener_install().certs + "/legacy-ca.crt").c_str());
    tls.enable_server_certificate_verification(true);
    tls.set_connection_timeout(5);
    auto res = tls.Post("/%7B%7D", "", "text/plain");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->body, RESPONSE_TEXT);
    EXPECT_TRUE(wait_until([&] { return handler.completed_jobs() == 1; }));
    EXPECT_EQ(handler.events(), std::vector<std::string>{"saml:{}"});
    // Another name for this machine is refused here too, and does nothing.
    auto rebound = tls.Post("/%7B%7D", {{"Host", "evil.example:5005"}}, "", "text/plain");
    ASSERT_TRUE(rebound) << httplib::to_string(rebound.error());
    EXPECT_EQ(rebound->status, 400);
    auto named = tls.Post("/%7B%22a%22%7D", {{"Host", "localhost:5005"}}, "", "text/plain");
    ASSERT_TRUE(named) << httplib::to_string(named.error());
    EXPECT_EQ(named->status, 200);
    EXPECT_TRUE(wait_until([&] { return handler.completed_jobs() == 2; }));
    EXPECT_EQ(handler.events(), (std::vector<std::string>{"saml:{}", "saml:{\"a\"}"}));

    // A client limited to TLS 1.1 (even with every security check relaxed) gets no session.
    for (int max_version : {TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(max_version);
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0");
        SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(ctx, max_version);
        const int fd = open_connection(TCP_PORT, "");
        ASSERT_GE(fd, 0);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        const bool connected = SSL_connect(ssl) == 1;
        EXPECT_EQ(connected, max_version != TLS1_1_VERSION);
        SSL_free(ssl);
        ::close(fd);
        SSL_CTX_free(ctx);
    }
    EXPECT_TRUE(fatal().empty());
}

std::atomic<int> g_listener_tickets{0};

TEST_F(ListenerStart, LegacyHttpsSendsNoSessionTickets) {
    set_legacy_https(true);
    ASSERT_TRUE(run(handler));
    ASSERT_TRUE(handler.https_running());
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, [](SSL*, SSL_SESSION*) {
        ++g_listener_tickets;
        return 0;
    });
    const int fd = open_connection(TCP_PORT, "");
    ASSERT_GE(fd, 0);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    std::string reply;
    if (SSL_connect(ssl) == 1) {
        const std::string head = "HEAD / HTTP/1.0\r\n\r\n";
        SSL_write(ssl, head.data(), static_cast<int>(head.size()));
        char buf[4096];
        int n = 0;
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) {
            reply.append(buf, static_cast<std::size_t>(n));
        }
    }
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_EQ(g_listener_tickets.load(), 0);
}

TEST_F(ListenerStart, UnusableCertificateShowsTheFatalErrorAndNeitherPortListens) {
    const auto& inst = test::listener_install();
    const std::string garbage = inst.root + "/garbage.key";
    test::write_file(garbage,
                     "-----BEGIN RSA PRIVATE KEY-----\nnot a key\n-----END RSA PRIVATE KEY-----\n");
    const std::string conf_text = test::read_file(inst.certs + "/install.conf");
    const auto with_key = [&](const std::string& key_path) {
        std::string text;
        std::size_t pos = 0;
        while (pos < conf_text.size()) {
            std::size_t nl = conf_text.find('\n', pos);
            if (nl == std::string::npos)
                nl = conf_text.size();
            std::string line = conf_text.substr(pos, nl - pos);
            if (line.rfind("legacy_key=", 0) == 0)
                line = "legacy_key=" + key_path;
            text += line + "\n";
            pos = nl + 1;
        }
        return text;
    };
    for (const std::string& key : {garbage, inst.root + "/missing.key"}) {
        SCOPED_TRACE(key);
        const std::string conf = inst.root + "/broken.conf";
        test::write_file(conf, with_key(key));
        test::ScopedEnv env("KESTROVA_INSTALL_CONF", conf);
        set_legacy_https(true);
        {
            std::lock_guard lock(mutex_);
            fatal_.clear();
        }
        EXPECT_TRUE(run(handler));  // the failure has its own closing error window
        EXPECT_EQ(fatal(),
                  std::vector<std::string>{"Callback listener Error: Could not obtain cert files"});
        EXPECT_FALSE(port_accepts(DEF_HTTP_PORT));
        EXPECT_FALSE(port_accepts(TCP_PORT));
        EXPECT_TRUE(wait_until(cert_files_gone));
        handler.stop();
    }
    EXPECT_NE(test::read_file(inst.log).find("Could not obtain cert files"), std::string::npos);
}

TEST_F(ListenerStart, PortsInUseMakeTheStartFailAndLeaveNothingListening) {
    for (int busy_port : {DEF_HTTP_PORT, TCP_PORT}) {
        SCOPED_TRACE(busy_port);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(busy_port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(fd, 4), 0);
        set_legacy_https(true);
        EXPECT_FALSE(run(handler));
        EXPECT_FALSE(handler.http_running());
        EXPECT_FALSE(handler.https_running());
        ::close(fd);
        EXPECT_FALSE(port_accepts(busy_port == DEF_HTTP_PORT ? TCP_PORT : DEF_HTTP_PORT));
    }
    EXPECT_TRUE(fatal().empty());
}

TEST_F(ListenerStart, ASecondListenerOnTheSamePortFailsWhileTheFirstServes) {
    set_legacy_https(false);
    ASSERT_TRUE(run(handler));
    RecordingHandler second;
    EXPECT_FALSE(run(second));
    auto cli = client();
    auto res = cli.Get("/?propid=3");
    ASSERT_TRUE(res);
    EXPECT_TRUE(wait_until([&] { return handler.events().size() == 1; }));
    EXPECT_TRUE(second.events().empty());
}

TEST_F(ListenerStart, StopsAndStartsAgain) {
    set_legacy_https(true);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(run(handler));
        EXPECT_TRUE(fatal().empty());
        // Removed before the start returned: a removal still running could
        // take the files the next round writes.
        EXPECT_TRUE(cert_files_gone());
        auto cli = client();
        auto res = cli.Get("/");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, RESPONSE_TEXT);
        handler.stop();
        EXPECT_FALSE(port_accepts(DEF_HTTP_PORT));
        EXPECT_FALSE(port_accepts(TCP_PORT));
    }
}

TEST(CallbackListenerParts, BoundedPoolRefusesBeyondItsQueueAndRunsEveryAcceptedJob) {
    std::atomic<int> ran{0};
    std::atomic<bool> started{false};
    std::mutex gate;
    std::unique_lock hold(gate);
    {
        BoundedThreadPool pool(1, 2);
        EXPECT_TRUE(pool.submit(
            [&] {
                started = true;
                std::lock_guard g(gate);
                ++ran;
            },
            false));
        // The single thread now waits on the gate; at most two more jobs may queue.
        ASSERT_TRUE(wait_until([&] { return started.load(); }));
        EXPECT_TRUE(pool.submit([&] { ++ran; }, false));
        EXPECT_TRUE(pool.submit([&] { ++ran; }, false));
        EXPECT_FALSE(pool.submit([&] { ++ran; }, false));
        hold.unlock();
        EXPECT_TRUE(wait_until([&] { return ran == 3; }));
        pool.shutdown(true);
        EXPECT_FALSE(pool.submit([&] { ++ran; }, true));
    }
    EXPECT_EQ(ran, 3);
}

}  // namespace
}  // namespace ksv
