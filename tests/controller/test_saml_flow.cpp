// The SAML sign-in flow: the wait and its time-out, the payload's gates and
// decoding, and reopening the sign-in page.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "controller/controller_test_support.h"

namespace ksv::test {
namespace {

// A payload as the listener hands it over: the page encodes three times and
// the listener has already decoded once.
std::string payload(const std::string& json) {
    return percent_encode(percent_encode(json));
}

const char* const TOKEN = "tok-SECRET-9f8e7d";
// The origin of the profile's sign-in page, as the browser sends it.
const std::string ORIGIN = "https://ctl.example";

class SamlFlow : public ControllerTest {
  protected:
    std::string profile_path() {
        const std::string path = dir.file("saml.ovpn");
        write_file(path,
                   "client\r\nauth-user-pass\r\n#KestrovaController "
                   "https://ctl.example/flask/saml/login\r\n");
        return path;
    }
    std::string valid_payload(const std::string& extra = "") {
        return payload(std::string(R"({"Email": "ann@example.org", "Token": ")") + TOKEN + "\"" +
                       extra + "}");
    }
    void expect_no_secret_logged() {
        const std::string text = log_text();
        EXPECT_EQ(text.find(TOKEN), std::string::npos);
        EXPECT_EQ(text.find("ann@example.org"), std::string::npos);
    }
};

TEST_F(SamlFlow, WaitOpensTheGateAndShowsTheWaitingText) {
    StartSAML(profile_path());
    EXPECT_TRUE(GetCanConnect());
    EXPECT_EQ(GetExitVar(), 0);
    EXPECT_EQ(GetConfFile(), profile_path());
    EXPECT_EQ(ui.status(), STATUS_WAITING_FOR_CONTROLLER);
}

TEST_F(SamlFlow, PayloadStartsTheConnectionWithEmailAndTokenPlusProfileAttribute) {
    struct Case {
        std::string extra;
        std::string password;
    };
    const std::vector<Case> cases = {
        {"", TOKEN},
        {R"(, "Profile": "-eng")", std::string(TOKEN) + "-eng"},
        {R"(, "Profile": null)", TOKEN},
    };
    for (const auto& c : cases) {
        const auto before = service.count("connect_openvpn");
        ui.SetStatus(STATUS_DISCONNECTED);
        ASSERT_TRUE(wait_until([] { return servervpn_testing::running_threads() == 0; }));
        StartSAML(profile_path());
        ProcessSAMLRequest(valid_payload(c.extra), ORIGIN);
        ASSERT_EQ(service.count("connect_openvpn"), before + 1);
        const auto request = service.requests().back();
        EXPECT_EQ(
            request.args[0],
            "client\nauth-user-pass\n#KestrovaController https://ctl.example/flask/saml/login\n");
        EXPECT_EQ(request.args[1], "ann@example.org\n" + c.password);
        EXPECT_FALSE(GetCanConnect());
        EXPECT_EQ(GetExitVar(), 1);
        EXPECT_EQ(GetState(), 1);
        EXPECT_EQ(ui.status(), STATUS_CONNECTING);
        EXPECT_NE(log_text().find("Going to connect"), std::string::npos);
    }
    EXPECT_NE(log_text().find("Successfully decoded the Message, profile_attr [hidden]"),
              std::string::npos);
    EXPECT_EQ(log_text().find("-eng"), std::string::npos);
    expect_no_secret_logged();
}

TEST_F(SamlFlow, PayloadWithoutOpenWaitIsIgnored) {
    ProcessSAMLRequest(valid_payload(), ORIGIN);
    EXPECT_EQ(service.count("connect_openvpn"), 0);
    EXPECT_TRUE(ui.calls().empty());
    EXPECT_NE(log_text().find("Cannot connect SAML disabled"), std::string::npos);
}

TEST_F(SamlFlow, UnreadablePayloadEndsTheWait) {
    StartSAML(profile_path());
    ProcessSAMLRequest("", ORIGIN);
    EXPECT_EQ(ui.status(), STATUS_PARSE_FAILED);
    EXPECT_EQ(GetState(), 0);
    EXPECT_EQ(GetExitVar(), 1);
    EXPECT_TRUE(ui.has("ChangeStatusIcon:Disconn"));
    EXPECT_TRUE(ui.has("ChangeButnEnable:true"));
    EXPECT_FALSE(GetCanConnect());
    // A later payload no longer starts anything.
    ProcessSAMLRequest(valid_payload(), ORIGIN);
    EXPECT_EQ(service.count("connect_openvpn"), 0);
    expect_no_secret_logged();
}

TEST_F(SamlFlow, DecodingRefusesEveryMalformedPayload) {
    struct Case {
        std::string name;
        std::string data;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"empty", "", "Data is empty"},
        {"empty first line", "\nxyz", "line1 is empty"},
        {"slash only", "/", "Unquote fail"},
        {"not json", payload("Email=ann"), "Json decode failed"},
        {"json null", payload("null"), "Decode failed"},
        {"json array", payload(R"(["ann", "tok"])"), "Decode failed"},
        {"json text", payload(R"("ann")"), "Decode failed"},
        {"email a number", payload(R"({"Email": 5, "Token": "t"})"), "Email is missing"},
        {"token missing", payload(R"({"Email": "a@b"})"), "Token is missing"},
        {"token an object", payload(R"({"Email": "a@b", "Token": {"x": 1}})"), "Token is missing"},
        {"profile a number", payload(R"({"Email": "a@b", "Token": "t", "Profile": 3})"),
         "Profile is not a text"},
        {"line feed in e-mail", payload(R"({"Email": "a@b\nroot", "Token": "t"})"),
         "Email holds a line break or NUL and is refused"},
        {"carriage return in token", payload(R"({"Email": "a@b", "Token": "t\r"})"),
         "Token holds a line break or NUL and is refused"},
        {"NUL in token", payload(R"({"Email": "a@b", "Token": "t\u0000x"})"),
         "Token holds a line break or NUL and is refused"},
        {"line feed in profile", payload(R"({"Email": "a@b", "Token": "t", "Profile": "p\nq"})"),
         "Profile holds a line break or NUL and is refused"},
    };
    for (const auto& c : cases) {
        capture_sink().clear();
        const SAMLCredentials creds = extract_key_from_data(c.data);
        EXPECT_TRUE(!creds.email || !creds.token) << c.name;
        EXPECT_NE(log_text().find(c.line), std::string::npos) << c.name << ": " << log_text();
    }
}

TEST_F(SamlFlow, DecodingHandlesPathPrefixLeadingSlashAndEncodingDepth) {
    const std::string json = R"({"Email": "a@b.c", "Token": "t%41/x"})";
    struct Case {
        std::string name;
        std::string data;
        std::string token;
    };
    const std::vector<Case> cases = {
        {"encoded three times", payload(json), "t%41/x"},
        {"prefix before the first slash", "saml/" + payload(json), "t%41/x"},
        {"only the first line", payload(json) + "\nignored", "t%41/x"},
        {"leading slash becomes a space", percent_encode(percent_encode("/" + json)), "t%41/x"},
        {"encoded twice: %41 decoded once more", percent_encode(json), "tA/x"},
        {"stray percent kept", payload(R"({"Email": "a@b.c", "Token": "100%"})"), "100%"},
    };
    for (const auto& c : cases) {
        const SAMLCredentials creds = extract_key_from_data(c.data);
        ASSERT_TRUE(creds.email && creds.token) << c.name;
        EXPECT_EQ(*creds.email, "a@b.c") << c.name;
        EXPECT_EQ(*creds.token, c.token) << c.name;
        EXPECT_EQ(creds.profile_attr, "") << c.name;
    }
}

TEST_F(SamlFlow, PercentDecodingKeepsWhatIsNotAnEscapeAndRepairsInvalidUtf8) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const Case c : {Case{"a%20b", "a b"}, Case{"100%", "100%"}, Case{"%zz%4", "%zz%4"},
                         Case{"a+b", "a+b"}, Case{"%C3%A9", "\xC3\xA9"},
                         Case{"%FF!", "\xEF\xBF\xBD!"}, Case{"%E2%82", "\xEF\xBF\xBD"}}) {
        EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
    }
}

TEST_F(SamlFlow, TimeOutReturnsToIdle) {
    StartSAML(profile_path());
    ASSERT_TRUE(wait_until([&] { return ui.status() == STATUS_TIMED_OUT; }));
    ASSERT_TRUE(wait_until([] { return servervpn_testing::running_threads() == 0; }));
    EXPECT_EQ(GetState(), 0);
    EXPECT_FALSE(GetCanConnect());
    EXPECT_EQ(GetExitVar(), 1);
    EXPECT_TRUE(ui.has("ChangeButnEnable:true"));
    EXPECT_TRUE(ui.has("ChangeStatusIcon:Disconn"));
    EXPECT_NE(log_text().find("Timeout complete...going to close socket\n"), std::string::npos);
}

TEST_F(SamlFlow, DisconnectDuringTheWaitEndsItWithoutTimeOut) {
    servervpn_testing::Timing timing = servervpn_testing::timing();
    timing.saml_timeout = 3600;
    servervpn_testing::set_timing(timing);
    StartSAML(profile_path());
    Disconnect();
    SetState(0);
    ASSERT_TRUE(wait_until([] { return servervpn_testing::running_threads() == 0; }));
    EXPECT_FALSE(ui.has("SetStatus:Status:Timed Out"));
    EXPECT_EQ(ui.status(), STATUS_DISCONNECTED);
}

TEST_F(SamlFlow, NewWaitReplacesTheOldOneWhichEndsAndStillTimesOutItself) {
    servervpn_testing::Timing timing = servervpn_testing::timing();
    timing.saml_timeout = 3600;
    servervpn_testing::set_timing(timing);
    StartSAML(profile_path());
    ASSERT_EQ(servervpn_testing::running_threads(), 1);
    timing.saml_timeout = 0.2;
    servervpn_testing::set_timing(timing);
    StartSAML(profile_path());
    // The first wait's thread ends on its own; the second times out.
    ASSERT_TRUE(wait_until([&] { return ui.status() == STATUS_TIMED_OUT; }));
    ASSERT_TRUE(wait_until([] { return servervpn_testing::running_threads() == 0; }));
    EXPECT_EQ(ui.count("SetStatus:Status:Timed Out"), 1);
    EXPECT_FALSE(GetCanConnect());
}

TEST_F(SamlFlow, TwoPayloadsForOneWaitStartOneConnection) {
    for (int round = 0; round < 20; ++round) {
        ui.SetStatus(STATUS_DISCONNECTED);
        ASSERT_TRUE(wait_until([] { return servervpn_testing::running_threads() == 0; }));
        servervpn_testing::reset_state();
        const auto before = service.count("connect_openvpn");
        StartSAML(profile_path());
        const std::string data = valid_payload();
        std::thread a([&] { ProcessSAMLRequest(data, ORIGIN); });
        std::thread b([&] { ProcessSAMLRequest(data, ORIGIN); });
        a.join();
        b.join();
        EXPECT_EQ(service.count("connect_openvpn"), before + 1) << "round " << round;
    }
}

TEST_F(SamlFlow, PayloadStopsTheEarlierOpenVpnWhoseLateExitDoesNotTearDownTheNewOne) {
    connect_without_auth("client\n");  // OpenVPN 4242
    service.set_connect_answer(5151);
    StartSAML(profile_path());
    ProcessSAMLRequest(valid_payload(), ORIGIN);
    EXPECT_EQ(service.count("disconnect_openvpn"), 1);
    EXPECT_NE(log_text().find("Finished disconnect"), std::string::npos);
    EXPECT_EQ(GetUnipid(), 5151);
    ui.clear();
    DisconnectCallback(4242);
    EXPECT_EQ(GetUnipid(), 5151);
    EXPECT_EQ(GetState(), 1);
    EXPECT_FALSE(ui.has("SetStatus:Status:Disconnected"));
}

TEST_F(SamlFlow, StripEndKeepsTheUrlUpToFlask) {
    struct Case {
        const char* url;
        const char* out;
    };
    for (const Case c : {Case{"https://c.example/flask/saml/x", "https://c.example/flask"},
                         Case{"https://c.example/a/flask/b/flask/c", "https://c.example/a/flask"},
                         Case{"https://c.example/flask", "NotFound"},
                         Case{"https://c.example/other/", "NotFound"}}) {
        EXPECT_EQ(_strip_end(c.url), c.out) << c.url;
    }
    EXPECT_NE(log_text().find("Could not find string in SAML url https://c.example/other/"),
              std::string::npos);
}

TEST_F(SamlFlow, ReopenOpensTheShortenedPageOnlyForAnExistingProfileWithFlaskUrl) {
    const std::string no_flask = dir.file("noflask.ovpn");
    write_file(no_flask, "#KestrovaController https://c.example/login\n");
    const std::string no_marker = dir.file("plain.ovpn");
    write_file(no_marker, "client\n");
    ReopenSAMLPage("");
    ReopenSAMLPage(dir.file("missing.ovpn"));
    ReopenSAMLPage(dir.path());
    ReopenSAMLPage(no_marker);
    ReopenSAMLPage(no_flask);
    EXPECT_TRUE(opened_urls().empty());
    EXPECT_NE(log_text().find("Could not find string in SAML url https://c.example/login"),
              std::string::npos);
    ReopenSAMLPage(profile_path());
    EXPECT_EQ(opened_urls(), std::vector<std::string>{"https://ctl.example/flask"});
    EXPECT_NE(log_text().find("Re-opening page"), std::string::npos);
}

TEST_F(SamlFlow, BrowserOpenerRunsXdgOpenWithTheUrlAsOneArgumentAndRefusesOptions) {
    set_browser_opener(nullptr);
    const std::string bin = dir.file("bin");
    std::filesystem::create_directory(bin);
    const std::string out = dir.file("opened.txt");
    write_file(bin + "/xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + out + "'\n");
    ::chmod((bin + "/xdg-open").c_str(), 0755);
    ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
    const std::string url = "https://c.example/flask?a=1&b=$(id);x";
    EXPECT_TRUE(open_url_in_browser(url));
    ASSERT_TRUE(wait_until([&] { return read_file(out) == "1|" + url; }));
    ASSERT_TRUE(wait_until([] { return servervpn_testing::running_threads() == 0; }));
    for (const char* bad : {"", "--help", "https://x\n--version"}) {
        EXPECT_FALSE(open_url_in_browser(bad)) << bad;
    }
}

// ---- only the controller's page delivers the payload -------------------------------------

TEST_F(SamlFlow, OriginsAreComparedAsBrowsersSendThem) {
    const std::vector<std::pair<std::string, std::string>> urls = {
        {"https://ctl.example/flask/saml/login", "https://ctl.example"},
        {"HTTPS://CTL.Example:443/flask", "https://ctl.example"},
        {"http://ctl.example:80/x", "http://ctl.example"},
        {"https://ctl.example:8443/flask?x=1#y", "https://ctl.example:8443"},
        {"https://user:pw@ctl.example/flask", "https://ctl.example"},
        {"https://[::1]:9000/flask", "https://[::1]:9000"},
        {"https://ctl.example", "https://ctl.example"},
        {"ftp://ctl.example/flask", ""},
        {"ctl.example/flask", ""},
        {"https:///flask", ""},
        {"https://ctl.example:99999/", ""},
        {"https://ctl.example:8x/", ""},
        {"javascript://ctl.example/", ""},
        {"", ""},
    };
    for (const auto& [url, origin] : urls) {
        EXPECT_EQ(url_origin(url), origin) << url;
    }
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"https://ctl.example", "https://ctl.example"},
        {"https://CTL.example:443", "https://ctl.example"},
        {"null", ""},
        {"", ""},
        {"https://ctl.example/", ""},
        {"https://a@ctl.example", ""},
        {"https://ctl.example?x", ""},
    };
    for (const auto& [header, origin] : headers) {
        EXPECT_EQ(normalize_origin(header), origin) << header;
    }
}

TEST_F(SamlFlow, APayloadFromAnotherPageIsIgnoredAndTheWaitGoesOn) {
    StartSAML(profile_path());
    EXPECT_EQ(GetSAMLOrigin(), "https://ctl.example");
    for (const std::optional<std::string>& origin :
         {std::optional<std::string>(), std::optional<std::string>("https://evil.example"),
          std::optional<std::string>("null"), std::optional<std::string>("http://ctl.example")}) {
        ProcessSAMLRequest(valid_payload(), origin);
    }
    EXPECT_EQ(service.count("connect_openvpn"), 0);
    EXPECT_TRUE(GetCanConnect());
    EXPECT_EQ(GetExitVar(), 0);
    EXPECT_EQ(GetState(), 0);
    EXPECT_EQ(ui.status(), STATUS_WAITING_FOR_CONTROLLER);
    expect_no_secret_logged();
    ProcessSAMLRequest(valid_payload(), "HTTPS://ctl.example:443");
    EXPECT_EQ(service.count("connect_openvpn"), 1);
}

TEST_F(SamlFlow, AProfileWithoutAWebSignInPageTakesNoPayload) {
    const std::string path = dir.file("odd.ovpn");
    write_file(path, "client\nauth-user-pass\n#KestrovaController file:///etc/passwd\n");
    StartSAML(path);
    EXPECT_EQ(GetSAMLOrigin(), "");
    ProcessSAMLRequest(valid_payload(), "null");
    ProcessSAMLRequest(valid_payload(), "file://");
    EXPECT_EQ(service.count("connect_openvpn"), 0);
    EXPECT_TRUE(GetCanConnect());
}

}  // namespace
}  // namespace ksv::test
