// The SAML sign-in flow: the wait and its time-out, the payload's gates and
// decoding, and reopening the sign-in page.
#include <gtest/gtest.h>

#include <QTimer>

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

// A text found nowhere else in the tests' input, so a search of the log for it can only hit if the
// token itself was written there.
const char* const TOKEN = "tok-SECRET-9f8e7d";
// The origin of the profile's sign-in page, as the browser sends it.
const std::string ORIGIN = "https://ctl.example";

// Drives one sign-in from Connect to its end: start_wait() opens the wait, post() plays the
// listener that hands over the browser's payload, and idle() confirms that the connection is back
// at rest before the next round.
class SamlFlow : public ControllerTest {
  protected:
    // The CRLF line ends matter: the payload test expects the service to get this same text with
    // bare line feeds. Each call writes the same file name again, so the path stays the same
    // within a test.
    std::string profile_path() {
        return write_profile(
            "client\r\nauth-user-pass\r\n#KestrovaController "
            "https://ctl.example/flask/saml/login\r\n",
            "saml.ovpn");
    }
    // Clicks Connect on the sign-in profile and waits for the wait to open.
    bool start_wait() {
        conn.connect_clicked(QString::fromStdString(profile_path()), "S");
        return status_is(STATUS_WAITING_FOR_CONTROLLER);
    }
    // Leave origin unset to play a request without an Origin header. One pass of the event loop is
    // enough for checks of a refusal or a parse error; a connection that starts takes longer and
    // has to be awaited with process_until.
    void post(const std::string& data, const std::optional<std::string>& origin) {
        conn.report_signin_payload(data, origin);
        QCoreApplication::processEvents();
    }
    // The extra text is pasted as raw JSON after the token's closing quote, so it has to begin
    // with a comma: `, "Profile": null` gives an object with three members.
    std::string valid_payload(const std::string& extra = "") {
        return payload(std::string(R"({"Email": "ann@example.org", "Token": ")") + TOKEN + "\"" +
                       extra + "}");
    }
    // Looks through all that the sink has captured since it was last cleared. The profile
    // attribute is not covered here; the test that sends one checks for it separately.
    void expect_no_secret_logged() {
        const std::string text = log_text();
        EXPECT_EQ(text.find(TOKEN), std::string::npos);
        EXPECT_EQ(text.find("ann@example.org"), std::string::npos);
    }
    bool idle() {
        return process_until([this] { return conn.phase() == ConnectionPhase::Idle; });
    }
};

TEST_F(SamlFlow, WaitOpensTheBrowserAndTheGateAndShowsTheWaitingText) {
    ASSERT_TRUE(start_wait());
    EXPECT_TRUE(accepts_sign_in(conn));
    EXPECT_EQ(sign_in_file(conn), profile_path());
    EXPECT_EQ(sign_in_origin(conn), ORIGIN);
    EXPECT_EQ(conn.phase(), ConnectionPhase::WaitingForSignIn);
    // State 1 stands for the wait and for the connecting stage alike, so only phase() tells the
    // two apart.
    EXPECT_EQ(conn.GetState(), 1);
    EXPECT_EQ(opened_urls(), std::vector<std::string>{"https://ctl.example/flask/saml/login"});
}

TEST_F(SamlFlow, PayloadStartsTheConnectionWithEmailAndTokenPlusProfileAttribute) {
    struct Case {
        std::string extra;
        std::string password;
    };
    // A Profile of null counts as absent, while a text is appended to the token with nothing in
    // between.
    const std::vector<Case> cases = {
        {"", TOKEN},
        {R"(, "Profile": "-eng")", std::string(TOKEN) + "-eng"},
        {R"(, "Profile": null)", TOKEN},
    };
    for (const auto& c : cases) {
        // The service's count runs on through all rounds, so each round compares with the value it
        // started from.
        const auto before = service.count("connect_openvpn");
        ASSERT_TRUE(start_wait());
        post(valid_payload(c.extra), ORIGIN);
        ASSERT_TRUE(process_until([&] { return conn.GetUnipid() == 4242; }));
        ASSERT_EQ(service.count("connect_openvpn"), before + 1);
        const auto request = service.last("connect_openvpn");
        EXPECT_EQ(
            request.args[0],
            "client\nauth-user-pass\n#KestrovaController https://ctl.example/flask/saml/login\n");
        // The credentials travel as two lines, e-mail first and password second. This is why a
        // line break inside a field must be refused: an e-mail of "a@b\nroot" would make "root"
        // the password line.
        EXPECT_EQ(request.args[1], "ann@example.org\n" + c.password);
        EXPECT_FALSE(accepts_sign_in(conn));
        EXPECT_EQ(conn.GetState(), 1);
        EXPECT_EQ(conn.status(), STATUS_CONNECTING);
        EXPECT_NE(log_text().find("Going to connect"), std::string::npos);
        // Without this exit the connection would still be in use when the next round clicks
        // Connect.
        conn.report_exit(4242);
        ASSERT_TRUE(idle());
    }
    EXPECT_NE(log_text().find("Successfully decoded the Message, profile_attr [hidden]"),
              std::string::npos);
    // The attribute is part of the password sent to the service, so it is as secret as the token
    // and the log shows only [hidden].
    EXPECT_EQ(log_text().find("-eng"), std::string::npos);
    expect_no_secret_logged();
}

// Even with the right origin and valid content, a payload counts only while a wait is open; here
// Connect was never clicked, so neither the service nor the user interface may be touched.
TEST_F(SamlFlow, PayloadWithoutOpenWaitIsIgnored) {
    post(valid_payload(), ORIGIN);
    EXPECT_EQ(service.count("connect_openvpn"), 0);
    EXPECT_TRUE(ui.calls().empty());
    EXPECT_NE(log_text().find("Cannot connect SAML disabled"), std::string::npos);
}

// An unreadable payload from the right page uses up the wait, unlike one from a foreign page,
// which leaves the wait open.
TEST_F(SamlFlow, UnreadablePayloadEndsTheWait) {
    ASSERT_TRUE(start_wait());
    post("", ORIGIN);
    EXPECT_EQ(conn.status(), STATUS_PARSE_FAILED);
    EXPECT_EQ(conn.GetState(), 0);
    EXPECT_EQ(conn.phase(), ConnectionPhase::Idle);
    EXPECT_EQ(conn.icon(), ICON_DISCONN);
    EXPECT_TRUE(conn.button_enabled());
    EXPECT_FALSE(accepts_sign_in(conn));
    // A later payload no longer starts anything.
    post(valid_payload(), ORIGIN);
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
        // Cleared for each case, or a line logged by an earlier case could satisfy the search
        // below.
        capture_sink().clear();
        const SAMLCredentials creds = extract_key_from_data(c.data);
        // One missing credential is enough to make the result unusable; the other may still be
        // filled in.
        EXPECT_TRUE(!creds.email || !creds.token) << c.name;
        EXPECT_NE(log_text().find(c.line), std::string::npos) << c.name << ": " << log_text();
    }
}

TEST_F(SamlFlow, DecodingHandlesPathPrefixLeadingSlashAndEncodingDepth) {
    // The token holds `%41` to reveal how often the data is decoded. Decoding runs twice:
    // `%252541` becomes `%2541` and then `%41`. Data encoded only once starts as `%2541`, so the
    // second pass turns it into `%41` and the JSON parser would see that, were it not for one more
    // step; the expected values below pin the outcome for each depth.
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
        // Unlike e-mail and token, which are optional values, a missing attribute is an empty text
        // and can be appended as it is.
        EXPECT_EQ(creds.profile_attr, "") << c.name;
    }
}

TEST_F(SamlFlow, PercentDecodingKeepsWhatIsNotAnEscapeAndRepairsInvalidUtf8) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Bytes that are not valid UTF-8 become U+FFFD, written EF BF BD. The cut-off sequence
    // `%E2%82` yields one such character, not one for each byte. A plus sign stays a plus sign, as
    // this is not form decoding.
    for (const Case c : {Case{"a%20b", "a b"}, Case{"100%", "100%"}, Case{"%zz%4", "%zz%4"},
                         Case{"a+b", "a+b"}, Case{"%C3%A9", "\xC3\xA9"},
                         Case{"%FF!", "\xEF\xBF\xBD!"}, Case{"%E2%82", "\xEF\xBF\xBD"}}) {
        EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
    }
}

// Runs the event loop until a precise timer started now, a little longer
// than a sign-in wait of `seconds` (whose timer may fire up to 5 % late), has
// fired: the event loop serves its timers in the order they expire, so a
// sign-in time-out started before this call would have fired first.
bool process_past_a_signin_timeout(double seconds) {
    QTimer marker;
    marker.setSingleShot(true);
    // Qt's default coarse timer may fire up to 5 % early or late, and an early marker could
    // overtake the time-out it is meant to follow.
    marker.setTimerType(Qt::PreciseTimer);
    bool fired = false;
    QObject::connect(&marker, &QTimer::timeout, [&] { fired = true; });
    // For 0.2 seconds this gives 220 + 20 = 240 ms, while a 200 ms wait that fires 5 % late ends
    // at 210 ms.
    marker.start(static_cast<int>(seconds * 1100.0) + 20);
    return process_until([&] { return fired; });
}

TEST_F(SamlFlow, TimeOutReturnsToIdle) {
    // Set before Connect is clicked, so that the wait opens with the short time.
    with_short_sign_in_wait();
    ASSERT_TRUE(start_wait());
    ASSERT_TRUE(status_is(STATUS_TIMED_OUT));
    EXPECT_EQ(conn.GetState(), 0);
    EXPECT_EQ(conn.phase(), ConnectionPhase::Idle);
    EXPECT_FALSE(accepts_sign_in(conn));
    EXPECT_TRUE(conn.button_enabled());
    EXPECT_EQ(conn.icon(), ICON_DISCONN);
    EXPECT_NE(log_text().find("Timeout complete...going to close socket\n"), std::string::npos);
}

TEST_F(SamlFlow, DisconnectDuringTheWaitEndsItWithoutTimeOut) {
    with_short_sign_in_wait();
    ASSERT_TRUE(start_wait());
    conn.disconnect_clicked();
    EXPECT_EQ(conn.status(), STATUS_DISCONNECTED);
    // Past the moment of the wait's time-out nothing more happens.
    ASSERT_TRUE(process_past_a_signin_timeout(0.2));
    EXPECT_FALSE(ui.has("SetStatus:Status:Timed Out"));
    EXPECT_EQ(conn.status(), STATUS_DISCONNECTED);
}

TEST_F(SamlFlow, ANewWaitReplacesTheOldOneAndTimesOutOnce) {
    ConnectionTiming timing = short_timing();
    // An hour for the first wait means that the time-out seen below can only come from the second
    // one, which has to use its own 0.2 seconds.
    timing.saml_timeout = 3600;
    conn.set_timing(timing);
    ASSERT_TRUE(start_wait());
    conn.disconnect_clicked();
    timing.saml_timeout = 0.2;
    conn.set_timing(timing);
    ASSERT_TRUE(start_wait());
    ASSERT_TRUE(status_is(STATUS_TIMED_OUT));
    // Past the moment a second time-out of the same length would come.
    ASSERT_TRUE(process_past_a_signin_timeout(0.2));
    EXPECT_EQ(ui.count("SetStatus:Status:Timed Out"), 1);
    EXPECT_FALSE(accepts_sign_in(conn));
}

TEST_F(SamlFlow, TwoPayloadsForOneWaitStartOneConnection) {
    // Repeated because the order in which two threads arrive differs from run to run.
    for (int round = 0; round < 20; ++round) {
        const auto before = service.count("connect_openvpn");
        ASSERT_TRUE(start_wait());
        const std::string data = valid_payload();
        std::thread a([&] { conn.report_signin_payload(data, ORIGIN); });
        std::thread b([&] { conn.report_signin_payload(data, ORIGIN); });
        // Both threads are joined before this thread runs its event loop, so both reports have
        // been made by the time the connection is awaited.
        a.join();
        b.join();
        ASSERT_TRUE(process_until([&] { return conn.GetUnipid() == 4242; }));
        // A second connection might still be under way when the first has its pid; only after all
        // jobs have ended is the count below final.
        ASSERT_TRUE(process_until([&] { return conn.running_jobs() == 0; }));
        EXPECT_EQ(service.count("connect_openvpn"), before + 1) << "round " << round;
        conn.report_exit(4242);
        ASSERT_TRUE(idle());
    }
}

TEST_F(SamlFlow, StripEndKeepsTheUrlUpToFlask) {
    struct Case {
        const char* url;
        const char* out;
    };
    // The cut comes after the first `/flask` that is followed by a slash. A URL that ends in
    // `/flask` has no such slash and gives "NotFound", as does one without the word.
    for (const Case c : {Case{"https://c.example/flask/saml/x", "https://c.example/flask"},
                         Case{"https://c.example/a/flask/b/flask/c", "https://c.example/a/flask"},
                         Case{"https://c.example/flask", "NotFound"},
                         Case{"https://c.example/other/", "NotFound"}}) {
        EXPECT_EQ(_strip_end(c.url), c.out) << c.url;
    }
    EXPECT_NE(log_text().find("Could not find string in SAML url https://c.example/other/"),
              std::string::npos);
}

TEST_F(SamlFlow, ReopenOpensTheShortenedPageOnlyWhileASignInWaitsAndNotInAFlood) {
    // No wait: nothing opens.
    conn.report_reopen_request();
    QCoreApplication::processEvents();
    EXPECT_TRUE(opened_urls().empty());
    ASSERT_TRUE(start_wait());
    // Connect has already opened the full sign-in page, so requests to reopen are counted from
    // here.
    const auto opened_by_connect = opened_urls().size();
    // A flood of requests opens the page once.
    for (int i = 0; i < 200; ++i)
        conn.report_reopen_request();
    ASSERT_TRUE(process_until([&] { return opened_urls().size() == opened_by_connect + 1; }));
    // One more pass gives a second opening, if any were pending, the chance to show up before the
    // count is checked again.
    QCoreApplication::processEvents();
    EXPECT_EQ(opened_urls().size(), opened_by_connect + 1);
    EXPECT_EQ(opened_urls().back(), "https://ctl.example/flask");
    EXPECT_NE(log_text().find("Re-opening page"), std::string::npos);
    conn.disconnect_clicked();
    conn.report_reopen_request();
    QCoreApplication::processEvents();
    EXPECT_EQ(opened_urls().size(), opened_by_connect + 1);
}

TEST_F(SamlFlow, ReopenNeedsAFlaskPageOfTheWeb) {
    // The sign-in address passes Connect's check, the page to reopen does not.
    const std::string path = write_profile(
        "client\nauth-user-pass\n#KestrovaController https://c.example/login\n", "noflask.ovpn");
    conn.connect_clicked(QString::fromStdString(path), "S");
    ASSERT_TRUE(status_is(STATUS_WAITING_FOR_CONTROLLER));
    const auto opened_by_connect = opened_urls().size();
    conn.report_reopen_request();
    // Nothing opens in this case, so the log line is the sign that the request was handled;
    // checking the count earlier would prove nothing.
    ASSERT_TRUE(process_until([&] {
        return log_text().find("Could not find string in SAML url https://c.example/login") !=
               std::string::npos;
    }));
    EXPECT_EQ(opened_urls().size(), opened_by_connect);
    conn.disconnect_clicked();
}

TEST_F(SamlFlow, BrowserOpenerRunsXdgOpenWithTheUrlAsOneArgumentAndRefusesOptions) {
    // Takes out any replacement opener, so that the call below really launches a program, here the
    // script placed first on PATH.
    set_browser_opener(nullptr);
    const std::string bin = dir.file("bin");
    std::filesystem::create_directory(bin);
    const std::string out = dir.file("opened.txt");
    // The script records its number of arguments and the first of them, so "1|" followed by the
    // URL shows that it arrived in one piece.
    write_file(bin + "/xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + out + "'\n");
    ::chmod((bin + "/xdg-open").c_str(), 0755);
    ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
    // The `&`, `$(id)` and `;` would split the address or run a command if it passed through a
    // shell.
    const std::string url = "https://c.example/flask?a=1&b=$(id);x";
    EXPECT_TRUE(open_url_in_browser(url));
    // The script runs as a process of its own and may write its file after the call has returned.
    ASSERT_TRUE(wait_until([&] { return read_file(out) == "1|" + url; }));
    for (const char* bad : {"", "--help", "https://x\n--version"}) {
        EXPECT_FALSE(open_url_in_browser(bad)) << bad;
    }
}

// ---- only the controller's page delivers the payload -------------------------------------

TEST_F(SamlFlow, OriginsAreComparedAsBrowsersSendThem) {
    // An origin is scheme, host and port: letter case is levelled, user info and path are dropped,
    // and so is a default port (443 for https, 80 for http). An empty result means that the
    // address has no web origin, as with port 99999, which is above 65535.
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
    // A header is judged more strictly than a URL: a trailing slash, user info or a query, which
    // url_origin() would drop, make it no origin at all.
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
    ASSERT_TRUE(start_wait());
    EXPECT_EQ(sign_in_origin(conn), "https://ctl.example");
    // In turn: no header, another host, the opaque origin "null", and the right host over http,
    // which differs in scheme alone.
    for (const std::optional<std::string>& origin :
         {std::optional<std::string>(), std::optional<std::string>("https://evil.example"),
          std::optional<std::string>("null"), std::optional<std::string>("http://ctl.example")}) {
        post(valid_payload(), origin);
    }
    EXPECT_EQ(service.count("connect_openvpn"), 0);
    EXPECT_TRUE(accepts_sign_in(conn));
    EXPECT_EQ(conn.status(), STATUS_WAITING_FOR_CONTROLLER);
    expect_no_secret_logged();
    // The rightful page still gets through after the refusals, even with its origin spelled in
    // another case and with the default port.
    post(valid_payload(), "HTTPS://ctl.example:443");
    ASSERT_TRUE(process_until([&] { return conn.GetUnipid() == 4242; }));
    EXPECT_EQ(service.count("connect_openvpn"), 1);
    conn.report_exit(4242);
    ASSERT_TRUE(idle());
}

TEST_F(SamlFlow, AProfileWithoutAWebSignInPageTakesNoPayload) {
    const std::string path =
        write_profile("client\nauth-user-pass\n#KestrovaController http://\n", "odd.ovpn");
    conn.connect_clicked(QString::fromStdString(path), "S");
    ASSERT_TRUE(status_is(STATUS_WAITING_FOR_CONTROLLER));
    // An address without a host gives an empty origin, and so does a header of "null". A bare
    // comparison would find the two equal, so an empty expected origin must match nothing.
    EXPECT_EQ(sign_in_origin(conn), "");
    post(valid_payload(), "null");
    post(valid_payload(), "http://");
    EXPECT_EQ(service.count("connect_openvpn"), 0);
    EXPECT_TRUE(accepts_sign_in(conn));
    conn.disconnect_clicked();
}

TEST_F(SamlFlow, ASignInAddressThatIsNoWebAddressIsRefusedAtConnect) {
    const std::string path = write_profile(
        "client\nauth-user-pass\n#KestrovaController file:///etc/passwd\n", "odd.ovpn");
    conn.connect_clicked(QString::fromStdString(path), "S");
    ASSERT_TRUE(process_until([&] { return conn.phase() == ConnectionPhase::Idle; }));
    EXPECT_TRUE(opened_urls().empty());
    EXPECT_EQ(conn.status(), STATUS_DISCONNECT);
    // The failure is reported to the user interface exactly once, and no browser is started for
    // the file address.
    EXPECT_EQ(ui.count_named("StartFailed"), 1);
    EXPECT_FALSE(accepts_sign_in(conn));
}

}  // namespace
}  // namespace ksv::test
