// The client's listener handler: sign-in payloads, exit callbacks and reopen
// requests arriving over a real loopback HTTP listener reach the controller.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "controller/controller_test_support.h"
#include "settings/constants.h"

namespace ksv::test {
namespace {

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

class SamlHandlerOverHttp : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        CFG_MGR().set_configuration("allow_legacy_https", false);
        port = free_port();
        globSAMLHandler().set_ports(port, free_port());
        ASSERT_EQ(globSAMLHandler().start(TCP_IP, "", ""), CallbackServer::StartResult::Listening);
    }
    void TearDown() override {
        globSAMLHandler().stop();
        ControllerTest::TearDown();
    }
    httplib::Client client() const {
        httplib::Client cli(TCP_IP, port);
        cli.set_connection_timeout(5);
        cli.set_read_timeout(10);
        return cli;
    }
    int port = 0;
};

TEST_F(SamlHandlerOverHttp, ExitFlagIsTheControllersOwn) {
    BaseRequest& handler = globSAMLHandler();
    handler.SetExitVar(0);
    EXPECT_EQ(GetExitVar(), 0);
    SetExitVar(1);
    EXPECT_EQ(handler.GetExitVar(), 1);
}

TEST_F(SamlHandlerOverHttp, SignInPayloadExitCallbackAndReopenReachTheController) {
    const std::string profile = dir.file("s.ovpn");
    write_file(profile, "client\nauth-user-pass\n#KestrovaController https://c.example/flask/x\n");
    StartSAML(profile);
    const std::string json = R"({"Email": "e@x.org", "Token": "T0KEN", "Profile": "p"})";
    auto cli = client();
    auto res = cli.Post("/" + percent_encode(percent_encode(percent_encode(json))),
                        {{"Origin", "https://c.example"}}, "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, RESPONSE_TEXT);
    ASSERT_TRUE(wait_until([&] { return service.count("connect_openvpn") == 1; }));
    EXPECT_EQ(service.requests().back().args[1], "e@x.org\nT0KENp");
    ASSERT_TRUE(wait_until([] { return GetUnipid() == 4242; }));

    res = cli.Get("/?propid=4242");
    ASSERT_TRUE(res);
    ASSERT_TRUE(wait_until([&] { return ui.has("ChangeStatusIcon:Disconn"); }));
    EXPECT_EQ(GetUnipid(), 0);
    EXPECT_EQ(ui.status(), STATUS_DISCONNECTED);

    res = cli.Get("/retry_page_again");
    ASSERT_TRUE(res);
    EXPECT_TRUE(wait_until([&] { return ui.has("ReopenPage:" + profile); }));
}

TEST_F(SamlHandlerOverHttp, OnlyTheControllersPageMayDeliverTheSignInPayload) {
    const std::string profile = dir.file("s.ovpn");
    write_file(
        profile,
        "client\nauth-user-pass\n#KestrovaController https://Login.Example.ORG:443/flask/x\n");
    StartSAML(profile);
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
        const auto jobs = globSAMLHandler().completed_jobs();
        httplib::Headers headers;
        if (origin)
            headers.emplace("Origin", *origin);
        auto res = cli.Post(path, headers, "", "text/plain");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, RESPONSE_TEXT);
        ASSERT_TRUE(wait_until([&] { return globSAMLHandler().completed_jobs() > jobs; }));
        EXPECT_EQ(service.count("connect_openvpn"), 0);
        EXPECT_TRUE(GetCanConnect());
        EXPECT_EQ(ui.status(), STATUS_WAITING_FOR_CONTROLLER);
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
    ASSERT_TRUE(wait_until([&] { return service.count("connect_openvpn") == 1; }));
    EXPECT_EQ(service.requests().back().args[1], "e@x.org\nT");
}

TEST_F(SamlHandlerOverHttp, AnExitCallbackForTheRunningOpenVpnChangesNothing) {
    // The real check, with a real process in OpenVPN's place.
    set_process_end_probe(nullptr);
    const pid_t openvpn = ::fork();
    if (openvpn == 0) {
        for (;;)
            ::pause();
    }
    ASSERT_GT(openvpn, 0);
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reaper{openvpn};
    service.set_connect_answer(openvpn);
    connect_without_auth("client\n");
    ASSERT_EQ(GetUnipid(), openvpn);
    ui.SetStatus(STATUS_CONNECTED);

    auto cli = client();
    const std::string callback = "/?propid=" + std::to_string(openvpn);
    auto jobs = globSAMLHandler().completed_jobs();
    ASSERT_TRUE(cli.Get(callback));
    ASSERT_TRUE(wait_until([&] { return globSAMLHandler().completed_jobs() > jobs; }));
    EXPECT_EQ(GetUnipid(), openvpn);
    EXPECT_EQ(GetState(), 1);
    EXPECT_EQ(ui.status(), STATUS_CONNECTED);

    // OpenVPN really ends: the service's report is acted on.
    ::kill(openvpn, SIGKILL);
    ::waitpid(openvpn, nullptr, 0);
    reaper.pid = -1;
    ASSERT_TRUE(cli.Get(callback));
    EXPECT_TRUE(wait_until([&] { return ui.status() == STATUS_DISCONNECTED; }));
    EXPECT_EQ(GetUnipid(), 0);
    EXPECT_EQ(GetState(), 0);
}

}  // namespace
}  // namespace ksv::test
