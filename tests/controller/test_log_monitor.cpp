// The OpenVPN log monitor, the disconnect monitor and the tail after exit,
// following a real log file in a temporary service log folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "controller/controller_test_support.h"

namespace ksv::test {
namespace {

class LogMonitor : public ControllerTest {
  protected:
    // Starts a connection whose log monitor follows openvpn_log().
    void start() {
        connect_without_auth("client\n");
        ASSERT_EQ(GetUnipid(), 4242);
    }
    bool popup_is(const std::string& text) {
        return wait_until([&] { return ui.popup() == text; });
    }
    bool status_is(const std::string& text) {
        return wait_until([&] { return ui.status() == text; });
    }
};

TEST_F(LogMonitor, ShowsEachNewPieceOnceAndRecognisesTheTunnel) {
    write_log("OpenVPN 2.6 starting\n");
    start();
    ASSERT_TRUE(popup_is("OpenVPN 2.6 starting\n"));
    append_log("TCP connection established\n");
    ASSERT_TRUE(popup_is("OpenVPN 2.6 starting\nTCP connection established\n"));
    append_log("Initialization Sequence Completed\n");
    ASSERT_TRUE(status_is(STATUS_CONNECTED));
    EXPECT_EQ(ui.popup(), test::read_file(openvpn_log()));
    EXPECT_TRUE(ui.has("ShowPopup:"));
    EXPECT_TRUE(ui.has("SetPopupText:"));
    EXPECT_TRUE(ui.has("HidePopup:"));
    EXPECT_TRUE(ui.has("ChangeStatusIcon:Conn"));
    EXPECT_EQ(GetAlreadyReadLength(), std::filesystem::file_size(openvpn_log()));
    EXPECT_NE(log_text().find("CONNECTED"), std::string::npos);
}

TEST_F(LogMonitor, FindsWordsSplitAcrossTwoPasses) {
    struct Case {
        std::string first, second;
        const char* status;
        bool ldap;
    };
    const std::vector<Case> cases = {
        {"line\nInitialization Seq", "uence Completed\n", STATUS_CONNECTED, false},
        {"AUTH_FA", "ILED: received\n", STATUS_CONNECTING, true},
    };
    for (const auto& c : cases) {
        write_log(c.first);
        ui.clear();
        start();
        ASSERT_TRUE(popup_is(c.first));
        append_log(c.second);
        ASSERT_TRUE(popup_is(c.first + c.second));
        if (c.ldap) {
            ASSERT_TRUE(wait_until([&] { return ui.has("ReconnectLDAP:"); }));
            ASSERT_TRUE(wait_until([] { return servervpn_testing::running_threads() == 0; }));
            EXPECT_EQ(ui.status(), c.status);
        } else {
            EXPECT_TRUE(status_is(c.status));
        }
        ui.SetStatus(STATUS_DISCONNECTED);
        ASSERT_TRUE(wait_until([] { return servervpn_testing::running_threads() == 0; }));
    }
}

TEST_F(LogMonitor, AuthFailureWinsOverTheConnectedLineInOnePass) {
    write_log("AUTH_FAILED\nInitialization Sequence Completed\n");
    start();
    ASSERT_TRUE(wait_until([&] { return ui.has("ReconnectLDAP:"); }));
    ASSERT_TRUE(wait_until([] { return servervpn_testing::running_threads() == 0; }));
    EXPECT_EQ(ui.status(), STATUS_CONNECTING);
    EXPECT_FALSE(ui.has("ChangeStatusIcon:Conn"));
}

TEST_F(LogMonitor, KeepsAnIncompleteCharacterForTheNextPassAndReplacesInvalidBytes) {
    write_log("caf\xC3");
    start();
    // Nothing of the half character is shown yet.
    ASSERT_TRUE(popup_is("caf"));
    EXPECT_EQ(GetAlreadyReadLength(), 3u);
    append_log("\xA9 \xFF ok\n");
    ASSERT_TRUE(popup_is("caf\xC3\xA9 \xEF\xBF\xBD ok\n"));
    append_log("Initialization Sequence Completed\n");
    EXPECT_TRUE(status_is(STATUS_CONNECTED));
}

TEST_F(LogMonitor, RestartsFromTheBeginningOfATruncatedLog) {
    write_log("an older OpenVPN wrote a long log here\n");
    start();
    ASSERT_TRUE(popup_is("an older OpenVPN wrote a long log here\n"));
    write_log("new\n");
    ASSERT_TRUE(popup_is("an older OpenVPN wrote a long log here\nnew\n"));
    append_log("Initialization Sequence Completed\n");
    EXPECT_TRUE(status_is(STATUS_CONNECTED));
}

TEST_F(LogMonitor, KeepsPollingWhileTheLogIsMissing) {
    // Never there: the monitor ends once the client is idle, without a window.
    start();
    const int before = ui.get_status_calls();
    ASSERT_TRUE(wait_until([&] { return ui.get_status_calls() > before + 3; }));
    EXPECT_FALSE(ui.has("ShowPopup:"));
    ui.SetStatus(STATUS_DISCONNECTED);
    ASSERT_TRUE(wait_until([] { return servervpn_testing::running_threads() == 0; }));
    EXPECT_FALSE(ui.has("ShowPopup:"));

    // Vanishes while followed and comes back.
    write_log("first\n");
    ui.clear();
    start();
    ASSERT_TRUE(popup_is("first\n"));
    std::filesystem::remove(openvpn_log());
    const int calls = ui.get_status_calls();
    ASSERT_TRUE(wait_until([&] { return ui.get_status_calls() > calls + 3; }));
    write_log("Initialization Sequence Completed\n");
    EXPECT_TRUE(status_is(STATUS_CONNECTED));
}

TEST_F(LogMonitor, ALogThatStaysUnreadableIsReportedAndTheConnectionStopped) {
    // The service accepted the connect, but its OpenVPN log is nowhere the
    // client can read it: the user hears of it instead of a lasting
    // "Connecting", and the tunnel nobody could follow is stopped.
    auto timing = servervpn_testing::timing();
    timing.log_open_limit = 0.05;
    servervpn_testing::set_timing(timing);
    start();
    ASSERT_TRUE(wait_until([&] { return service.count("disconnect_openvpn") == 1; }));
    const auto calls = ui.calls();
    const auto error = std::find_if(calls.begin(), calls.end(), [](const std::string& c) {
        return c.rfind("ShowError:", 0) == 0;
    });
    ASSERT_NE(error, calls.end());
    EXPECT_NE(error->find(openvpn_log()), std::string::npos) << *error;
    EXPECT_NE(error->find("No such file or directory"), std::string::npos) << *error;
    EXPECT_NE(error->find("|noexit"), std::string::npos) << *error;
    EXPECT_FALSE(ui.has("ShowPopup:"));
    EXPECT_NE(log_text().find("Cannot read the OpenVPN log " + openvpn_log()), std::string::npos);
}

TEST_F(LogMonitor, RestartAfterTheTunnelCameUpTearsDownAndReconnectsPerSetting) {
    for (const bool reconnect : {true, false}) {
        CFG_MGR().set_configuration("reconnect", reconnect);
        write_log("Initialization Sequence Completed\n");
        ui.clear();
        start();
        ASSERT_TRUE(status_is(STATUS_CONNECTED));
        const int before = service.count("disconnect_openvpn");
        append_log("SIGUSR1[soft,ping-restart] received, process restarting\n");
        // A stop request goes out on every pass until the exit callback.
        ASSERT_TRUE(wait_until([&] { return service.count("disconnect_openvpn") >= before + 2; }));
        EXPECT_EQ(GetReconnectTriggered(), reconnect);
        EXPECT_NE(log_text().find("Openvpn Status::SIGUSR1"), std::string::npos);
        DisconnectCallback(4242);
        EXPECT_EQ(ui.has("Reconnect:"), reconnect);
        ASSERT_TRUE(wait_until([] { return servervpn_testing::running_threads() == 0; }));
    }
}

TEST_F(LogMonitor, ShortTextAfterTheTunnelCameUpIsNotSearched) {
    write_log("Initialization Sequence Completed\n");
    start();
    ASSERT_TRUE(status_is(STATUS_CONNECTED));
    append_log("SIGUSR1\n");  // 8 characters
    const int calls = ui.get_status_calls();
    ASSERT_TRUE(wait_until([&] { return ui.get_status_calls() > calls + 5; }));
    EXPECT_EQ(service.count("disconnect_openvpn"), 0);
    append_log("xyz");  // now 11 characters
    EXPECT_TRUE(wait_until([&] { return service.count("disconnect_openvpn") > 0; }));
}

TEST_F(LogMonitor, TailAfterExitIsShownOnceWithTheTapHintWhenTheAdapterIsMissing) {
    struct Case {
        std::string tail;
        bool hint;
    };
    const std::vector<Case> cases = {
        {"There are no TAP\\-Windows adapters on this system\nExiting\n", true},
        {"SIGTERM[soft,exit-with-notification] received, process exiting\n", false},
    };
    for (const auto& c : cases) {
        write_log("head\n");
        ui.clear();
        start();
        ASSERT_TRUE(popup_is("head\n"));
        // The log monitor has ended; the tail is read by the exit callback alone.
        ui.SetStatus(STATUS_TRYING_TO_DISCONNECT);
        ui.SetStatus(STATUS_DISCONNECTED);
        ASSERT_TRUE(wait_until([] { return servervpn_testing::running_threads() == 0; }));
        append_log(c.tail);
        DisconnectCallback(4242);
        ASSERT_TRUE(wait_until([] { return servervpn_testing::running_threads() == 0; }));
        std::string expected = "head\n" + c.tail;
        if (c.hint) {
            expected += std::string(
                            "It appears that TAP drivers are not present on this windows PC\n"
                            "Please install them from \n ") +
                        TAP_DRIVER_URL;
        }
        EXPECT_EQ(ui.popup(), expected);
    }
}

TEST_F(LogMonitor, TailWithoutLogFileLogsThePath) {
    updateProcessLog();
    EXPECT_NE(log_text().find("Unable to open Ovpn log: " + openvpn_log()), std::string::npos);
}

// ---- a log that grew large ------------------------------------------------------------------

// Lines of OpenVPN-like text, n bytes in all, none holding a word the monitors look for.
std::string filler(std::size_t n) {
    const std::string line = "2024-01-01 00:00:00 us=1 Data Channel: using negotiated cipher\n";
    std::string text;
    text.reserve(n);
    while (text.size() + line.size() <= n)
        text += line;
    text.append(n - text.size(), '.');
    return text;
}

constexpr std::size_t SIX_MIB = 6u * 1024u * 1024u;

TEST_F(LogMonitor, ABacklogOfSixMegabytesIsReadToItsEnd) {
    const std::string backlog = filler(SIX_MIB);
    write_log(backlog + "Initialization Sequence Completed\n");
    start();
    ASSERT_TRUE(
        wait_until([&] { return ui.status() == STATUS_CONNECTED; }, std::chrono::seconds(60)));
    EXPECT_EQ(ui.popup().size(), backlog.size() + 34);
    EXPECT_EQ(GetAlreadyReadLength(), std::filesystem::file_size(openvpn_log()));
}

TEST_F(LogMonitor, ARestartSixMegabytesAfterTheTunnelCameUpIsSeen) {
    // The only restart word straddles the boundary of two reads (each read
    // takes at most 4 MiB).
    const std::string up = "Initialization Sequence Completed\n";
    const std::string restart = "TCP: connection reset, process restarting\n";
    const std::size_t boundary = up.size() + 4u * 1024u * 1024u;
    write_log(up);
    start();
    ASSERT_TRUE(status_is(STATUS_CONNECTED));
    const std::size_t into_word = restart.find("process restarting") + 4;
    append_log(filler(boundary - up.size() - into_word) + restart + filler(SIX_MIB - boundary));
    ASSERT_TRUE(wait_until([&] { return service.count("disconnect_openvpn") > 0; },
                           std::chrono::seconds(60)));
    const std::string text = log_text();
    const auto status_line = text.find("Openvpn Status::");
    ASSERT_NE(status_line, std::string::npos);
    EXPECT_NE(text.find("ess restarting", status_line), std::string::npos);
}

TEST_F(LogMonitor, ARestartAfterSixMegabytesOfQuietIsSeenWithItsWordSplitBetweenPasses) {
    write_log("Initialization Sequence Completed\n");
    start();
    ASSERT_TRUE(status_is(STATUS_CONNECTED));
    append_log(filler(SIX_MIB));
    // The monitor reads all of it first.
    const int calls = ui.get_status_calls();
    ASSERT_TRUE(
        wait_until([&] { return ui.get_status_calls() > calls + 8; }, std::chrono::seconds(60)));
    append_log("TCP: connection reset, process rest");
    const int later = ui.get_status_calls();
    ASSERT_TRUE(wait_until([&] { return ui.get_status_calls() > later + 8; }));
    EXPECT_EQ(service.count("disconnect_openvpn"), 0);
    append_log("arting\n");
    EXPECT_TRUE(wait_until([&] { return service.count("disconnect_openvpn") > 0; }));
}

TEST_F(LogMonitor, TheTailAfterExitIsTheEndOfASixMegabyteLog) {
    write_log("Initialization Sequence Completed\n");
    start();
    ASSERT_TRUE(status_is(STATUS_CONNECTED));
    const std::string last_lines =
        "SIGTERM[hard,] received, process exiting\nExiting due to signal\n";
    append_log(std::string("first line after the tunnel came up\n") + filler(SIX_MIB) + last_lines);
    ui.SetStatus(STATUS_TRYING_TO_DISCONNECT);
    ASSERT_TRUE(wait_until([] { return servervpn_testing::running_threads() == 0; }));
    const std::string before = ui.popup();
    DisconnectCallback(4242);
    ASSERT_TRUE(wait_until([] { return servervpn_testing::running_threads() == 0; }));
    const std::string tail = ui.popup().substr(before.size());
    EXPECT_LE(tail.size(), 256u * 1024u);
    EXPECT_GT(tail.size(), 200u * 1024u);
    EXPECT_EQ(tail.substr(tail.size() - last_lines.size()), last_lines);
    EXPECT_EQ(tail.find("first line after the tunnel came up"), std::string::npos);
    EXPECT_EQ(tail.rfind("2024-01-01", 0), 0u);  // it begins with a whole line
    EXPECT_NE(log_text().find("Showing the end of the OpenVPN log;"), std::string::npos);
    EXPECT_EQ(GetAlreadyReadLength(), std::filesystem::file_size(openvpn_log()));
}

}  // namespace
}  // namespace ksv::test
