// The client's listener handler: sign-in payloads, exit callbacks and reopen
// requests arriving over a real loopback HTTP listener reach the controller.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
    auto res =
        cli.Post("/" + percent_encode(percent_encode(percent_encode(json))), "", "text/plain");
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

}  // namespace
}  // namespace ksv::test
