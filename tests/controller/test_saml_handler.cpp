// The client's listener handler: sign-in payloads, exit callbacks and reopen
// requests arriving over a real loopback HTTP listener reach the controller.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "controller/controller_test_support.h"
#include "controller/saml_handler.h"
#include "settings/constants.h"

namespace ksv::test {
namespace {

// Puts a real listener in front of the connection. A request travels from the HTTP client through
// the handler to conn, and its effect shows up after the reply, so the tests wait for it while
// processing events.
class SamlHandlerOverHttp : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        // With legacy HTTPS off, the plain HTTP listener is enough for these tests.
        CFG_MGR().set_configuration("allow_legacy_https", false);
        // Ports the system chooses, held by the listener from the start.
        handler.set_ports(0, 0);
        ASSERT_EQ(handler.start(TCP_IP, "", ""), CallbackServer::StartResult::Listening);
        // Port 0 was asked for, so the number actually bound has to be read back before a client
        // can connect.
        port = handler.http_bound_port();
        ASSERT_GT(port, 0);
    }
    void TearDown() override {
        // The listener's threads call into conn, so they are stopped before the base class takes
        // its part down.
        handler.stop();
        ControllerTest::TearDown();
    }
    httplib::Client client() const {
        httplib::Client cli(TCP_IP, port);
        cli.set_connection_timeout(5);
        cli.set_read_timeout(10);
        return cli;
    }
    // Takes the address as a parameter because the tests differ in how they write the host and
    // port that the origin is compared with.
    bool start_wait(const std::string& url) {
        const std::string path =
            write_profile("client\nauth-user-pass\n#KestrovaController " + url + "\n", "s.ovpn");
        conn.connect_clicked(QString::fromStdString(path), "S");
        return status_is(STATUS_WAITING_FOR_CONTROLLER);
    }
    // Keeps a pointer to conn, which belongs to the base class and is therefore destroyed after
    // the handler.
    SAMLHandler handler{&conn};
    int port = 0;
};

TEST_F(SamlHandlerOverHttp, SignInPayloadExitCallbackAndReopenReachTheConnection) {
    ASSERT_TRUE(start_wait("https://c.example/flask/x"));
    const std::string json = R"({"Email": "e@x.org", "Token": "T0KEN", "Profile": "p"})";
    auto cli = client();
    auto res = cli.Post("/" + percent_encode(percent_encode(percent_encode(json))),
                        {{"Origin", "https://c.example"}}, "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, RESPONSE_TEXT);
    ASSERT_TRUE(process_until([&] { return service.count("connect_openvpn") == 1; }));
    EXPECT_EQ(service.last("connect_openvpn").args[1], "e@x.org\nT0KENp");
    ASSERT_TRUE(process_until([&] { return conn.GetUnipid() == 4242; }));

    res = cli.Get("/?propid=4242");
    ASSERT_TRUE(res);
    ASSERT_TRUE(process_until([&] { return conn.status() == STATUS_DISCONNECTED; }));
    EXPECT_EQ(conn.GetUnipid(), 0);

    // A new wait: the page can be asked for again.
    ASSERT_TRUE(start_wait("https://c.example/flask/x"));
    const auto opened_before = opened_urls().size();
    res = cli.Get("/retry_page_again");
    ASSERT_TRUE(res);
    EXPECT_TRUE(process_until([&] { return opened_urls().size() == opened_before + 1; }));
    EXPECT_EQ(opened_urls().back(), "https://c.example/flask");
    conn.disconnect_clicked();
}

TEST_F(SamlHandlerOverHttp, OnlyTheControllersPageMayDeliverTheSignInPayload) {
    ASSERT_TRUE(start_wait("https://Login.Example.ORG:443/flask/x"));
    const std::string path =
        "/" +
        percent_encode(percent_encode(percent_encode(R"({"Email": "e@x.org", "Token": "T"})")));
    auto cli = client();
    const std::vector<std::optional<std::string>> refused = {
        std::nullopt,
        "null",
        "https://evil.example",
        "http://login.example.org",
        "https://login.example.org:8443",
        "https://login.example.org.evil.net",
        "https://evil.example/https://login.example.org",
    };
    for (const auto& origin : refused) {
        SCOPED_TRACE(origin.value_or("(none)"));
        const auto jobs = handler.completed_jobs();
        httplib::Headers headers;
        if (origin)
            headers.emplace("Origin", *origin);
        auto res = cli.Post(path, headers, "", "text/plain");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, RESPONSE_TEXT);
        ASSERT_TRUE(process_until([&] { return handler.completed_jobs() > jobs; }));
        QCoreApplication::processEvents();
        EXPECT_EQ(service.count("connect_openvpn"), 0);
        EXPECT_TRUE(accepts_sign_in(conn));
        EXPECT_EQ(conn.status(), STATUS_WAITING_FOR_CONTROLLER);
    }
    EXPECT_NE(log_text().find("Sign-in payload from origin https://evil.example refused: only "
                              "https://login.example.org may send it"),
              std::string::npos);
    EXPECT_NE(log_text().find("Sign-in payload without an Origin refused"), std::string::npos);

    // Preflights still echo whatever origin asks.
    auto preflight = cli.Options(
        path, {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}});
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), "https://evil.example");

    auto res = cli.Post(path, {{"Origin", "https://login.example.org"}}, "", "text/plain");
    ASSERT_TRUE(res);
    ASSERT_TRUE(process_until([&] { return service.count("connect_openvpn") == 1; }));
    EXPECT_EQ(service.last("connect_openvpn").args[1], "e@x.org\nT");
    ASSERT_TRUE(process_until([&] { return conn.GetUnipid() == 4242; }));
    conn.report_exit(4242);
    ASSERT_TRUE(process_until([&] { return conn.phase() == ConnectionPhase::Idle; }));
}

TEST_F(SamlHandlerOverHttp, AnExitCallbackForTheRunningOpenVpnChangesNothing) {
    // The real check, with a real process in OpenVPN's place.
    set_process_end_probe(nullptr);
    // The child does nothing but wait for a signal, so its pid stays valid until the test kills
    // it.
    const pid_t openvpn = ::fork();
    if (openvpn == 0) {
        for (;;)
            ::pause();
    }
    ASSERT_GT(openvpn, 0);
    // Kills and reaps the child on the way out, also when a failed ASSERT leaves the test early.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reaper{openvpn};
    // The service's answer becomes the connection's process id, so the callback below names a
    // process that really exists.
    service.set_connect_answer(openvpn);
    write_log("Initialization Sequence Completed\n");
    ASSERT_TRUE(start());
    ASSERT_EQ(conn.GetUnipid(), openvpn);
    ASSERT_TRUE(status_is(STATUS_CONNECTED));

    auto cli = client();
    const std::string callback = "/?propid=" + std::to_string(openvpn);
    ASSERT_TRUE(cli.Get(callback));
    // The log line shows that the callback was received and turned down. Without waiting for it,
    // the unchanged state below would prove nothing.
    ASSERT_TRUE(process_until([&] {
        return log_text().find("ignored: that process is still running") != std::string::npos;
    }));
    EXPECT_EQ(conn.GetUnipid(), openvpn);
    EXPECT_EQ(conn.GetState(), 1);
    EXPECT_EQ(conn.status(), STATUS_CONNECTED);

    // OpenVPN really ends: the service's report is acted on.
    ::kill(openvpn, SIGKILL);
    ::waitpid(openvpn, nullptr, 0);
    // The child is already reaped and its pid may be given to another process, so the destructor
    // must not signal it.
    reaper.pid = -1;
    // The same request as before is now acted on: the state of the process decides, not the
    // callback.
    ASSERT_TRUE(cli.Get(callback));
    EXPECT_TRUE(process_until([&] { return conn.status() == STATUS_DISCONNECTED; }));
    EXPECT_EQ(conn.GetUnipid(), 0);
    EXPECT_EQ(conn.GetState(), 0);
}

TEST_F(SamlHandlerOverHttp, AFloodOfReopenRequestsWritesAFewLinesAndTheWaitGoesOn) {
    // The user's own pages may send as many as they like (a page in a real
    // browser sent 78,500 in 45 s): each request's lines are limited to a few
    // in ten seconds, so the log cannot be rotated away by them.
    ASSERT_TRUE(start_wait("https://c.example/flask/x"));
    listener_testing::reset_refusal_log();
    capture_sink().clear();
    constexpr int kRequests = 3000;
    const auto start = std::chrono::steady_clock::now();
    int answered = 0;
    for (int i = 0; i < kRequests; ++i) {
        auto cli = client();
        if (cli.Get("/retry_page_again"))
            ++answered;
    }
    EXPECT_EQ(answered, kRequests);
    // Every request reached the connection: the last one's line is its
    // ignored report (one page opened at most per 20 s) or the count of them.
    EXPECT_TRUE(process_until([&] {
        return handler.completed_jobs() >= static_cast<std::size_t>(kRequests) &&
               conn.running_jobs() == 0;
    }));
    process_until([] { return false; }, std::chrono::milliseconds(200));
    const auto windows =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
                .count() /
            10 +
        2;
    const std::string log = log_text();
    const auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
            ++n;
        return n;
    };
    EXPECT_LE(count("Retrying the user login"), static_cast<std::size_t>(20 * windows)) << log;
    EXPECT_LE(count("Trying to reopen page"), static_cast<std::size_t>(20 * windows)) << log;
    EXPECT_GE(count("Trying to reopen page"), 1u);
    EXPECT_LT(std::count(log.begin(), log.end(), '\n'), 200) << log;
    // The page was opened once for all of them, and the wait goes on.
    EXPECT_LE(opened_urls().size(), 2u);
    EXPECT_EQ(conn.status(), STATUS_WAITING_FOR_CONTROLLER);
    conn.disconnect_clicked();
}

}  // namespace
}  // namespace ksv::test
