// The OpenVPN log monitor on a real log file in a temporary folder: on its
// own (what it reports of what it reads), and under the connection (what
// the window then shows).
#include <gtest/gtest.h>

#include <filesystem>

#include "controller/controller_test_support.h"

namespace ksv::test {
namespace {

// The monitor's reports, in order, as "name:text"; read from any thread.
class Reports {
  public:
    // The lambdas capture this, so a Reports must outlive the monitor it is handed to. The tests
    // keep that order by declaring the Reports before the monitor.
    LogMonitorReports callbacks() {
        LogMonitorReports r;
        r.opened = [this] { add("opened", ""); };
        r.text = [this](const std::string& t) {
            // One lock covers both containers, so a reader finds the joined text and the event
            // list in step. Calling add() in here would lock the same non-recursive mutex twice.
            std::lock_guard lock(mutex_);
            text_ += t;
            events_.push_back("text:" + t);
        };
        r.auth_failed = [this] { add("auth_failed", ""); };
        r.tunnel_up = [this] { add("tunnel_up", ""); };
        r.restarted = [this](const std::string& line) { add("restarted", line); };
        r.unreadable = [this](const std::string& why) { add("unreadable", why); };
        // Passes are only counted and leave no event, so count("passed") stays 0.
        r.passed = [this] { ++passes_; };
        return r;
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    int count(const std::string& name) const {
        // The colon makes the whole name match, whatever text follows it: "restarted" counts
        // "restarted:SIGUSR1" but would not count a longer name that merely begins the same way.
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(events_.begin(), events_.end(), [&](const auto& e) {
            return e.rfind(name + ":", 0) == 0;
        }));
    }
    // Returns "" when there is no such report, but also when the report carried no text, as
    // "opened:" does; count() tells the two apart.
    std::string first(const std::string& name) const {
        std::lock_guard lock(mutex_);
        for (const auto& e : events_) {
            // The text begins after the name and its colon: for "restarted:SIGUSR1" the name has 9
            // characters, so the text is taken from index 10.
            if (e.rfind(name + ":", 0) == 0)
                return e.substr(name.size() + 1);
        }
        return "";
    }

  private:
    void add(const char* name, const std::string& text) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::string(name) + ":" + text);
    }

  public:
    // Waits until the monitor has made two more passes over the file.
    bool two_more_passes() {
        const int before = passes_.load();
        // One pass is not enough, since the next one counted may have begun before the caller
        // changed the file. With 5 passes before, this waits for the 7th, which began after the
        // 6th was counted.
        return wait_until([&] { return passes_.load() >= before + 2; });
    }

  private:
    // Mutable because the const readers lock it too.
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::string text_;
    // Atomic, as it is raised from the callback and polled by the test without the mutex.
    std::atomic<int> passes_{0};
};

class LogMonitorTest : public ControllerTest {
  protected:
    // A monitor with short waits; reads of at most `read` bytes.
    std::unique_ptr<LogMonitor> monitor(std::uint64_t read = 4u * 1024u * 1024u,
                                        std::uint64_t tail = 256u * 1024u) {
        // The limits are passed in so that a test can force small reads or a short tail; the other
        // waits stay those of short_timing().
        LogMonitorTiming timing = short_timing().log;
        timing.max_read_bytes = read;
        timing.tail_max_bytes = tail;
        // This bounds how long a log may be missing at the start. A test that wants its log
        // followed writes it before calling monitor(), which starts the monitor at once.
        timing.log_open_limit = 0.2;
        auto m = std::make_unique<LogMonitor>(openvpn_log(), timing, reports.callbacks());
        m->start();
        return m;
    }
    bool text_is(const std::string& text) {
        // Compares everything shown so far and not just the newest piece, so text shown twice or
        // left out makes the wait fail.
        return wait_until([&] { return reports.text() == text; });
    }
    Reports reports;
};

// The waits between the appends make the monitor take the log in separate pieces, and the
// comparison with the whole file then shows that no piece was lost or repeated.
TEST_F(LogMonitorTest, ShowsEachNewPieceOnceAndRecognisesTheTunnel) {
    write_log("OpenVPN 2.6 starting\n");
    auto m = monitor();
    ASSERT_TRUE(text_is("OpenVPN 2.6 starting\n"));
    EXPECT_EQ(reports.count("opened"), 1);
    append_log("TCP connection established\n");
    ASSERT_TRUE(text_is("OpenVPN 2.6 starting\nTCP connection established\n"));
    append_log("Initialization Sequence Completed\n");
    ASSERT_TRUE(wait_until([&] { return reports.count("tunnel_up") == 1; }));
    EXPECT_EQ(reports.text(), read_file(openvpn_log()));
    // The offset counts bytes of the file, so it equals the file's size once everything has been
    // shown.
    EXPECT_EQ(m->shown_offset(), std::filesystem::file_size(openvpn_log()));
    EXPECT_NE(log_text().find("CONNECTED"), std::string::npos);
}

TEST_F(LogMonitorTest, FindsWordsSplitAcrossTwoPassesAndReadsInPiecesOfAnySize) {
    struct Case {
        std::string first, second;
        const char* report;
        std::uint64_t read;
    };
    const std::vector<Case> cases = {
        {"line\nInitialization Seq", "uence Completed\n", "tunnel_up", 4096},
        {"AUTH_FA", "ILED: received\n", "auth_failed", 4096},
        // Pieces of 5 bytes: the words straddle every kind of boundary.
        {"line\nInitialization Seq", "uence Completed\n", "tunnel_up", 5},
        {"x AUTH_FA", "ILED: received\n", "auth_failed", 5},
    };
    for (const auto& c : cases) {
        // Each case has its own reports and its own log. The previous monitor is gone by the time
        // the next case overwrites the file, because it ends with its loop round.
        Reports r;
        write_log(c.first);
        LogMonitorTiming timing = short_timing().log;
        timing.max_read_bytes = c.read;
        LogMonitor m(openvpn_log(), timing, r.callbacks());
        m.start();
        // The first half must have been read before the second is written. Otherwise one pass
        // could take both and the split would go untested.
        ASSERT_TRUE(wait_until([&] { return r.text() == c.first; })) << c.first;
        append_log(c.second);
        ASSERT_TRUE(wait_until([&] { return r.count(c.report) == 1; })) << c.first;
        // Shown up to the piece that completed the word (the monitor then ends).
        const std::string all = c.first + c.second;
        // The shown text may stop short of the file. In pieces of 5, "uence Completed\n" completes
        // the phrase after 15 of its 16 bytes, leaving the newline unshown: 23 + 15 = 38 of 39
        // bytes. So only a matching beginning is required.
        EXPECT_EQ(r.text(), all.substr(0, r.text().size()));
        EXPECT_GT(r.text().size(), c.first.size());
    }
}

TEST_F(LogMonitorTest, AuthFailureWinsOverTheConnectedLineInOnePass) {
    // Both lines are in the file before the monitor starts, and the default read size is far
    // larger than the text, so a single read can hold the two of them.
    write_log("AUTH_FAILED\nInitialization Sequence Completed\n");
    auto m = monitor();
    ASSERT_TRUE(wait_until([&] { return reports.count("auth_failed") == 1; }));
    m->stop();
    EXPECT_EQ(reports.count("tunnel_up"), 0);
}

TEST_F(LogMonitorTest, KeepsAnIncompleteCharacterForTheNextPassAndReplacesInvalidBytes) {
    // \xC3 is the first byte of a two-byte UTF-8 character, and the \xA9 appended below completes
    // it.
    write_log("caf\xC3");
    auto m = monitor();
    // Nothing of the half character is shown yet.
    ASSERT_TRUE(text_is("caf"));
    // The file has 4 bytes, but the held-back one does not count as shown, so the offset stays at
    // 3.
    EXPECT_EQ(m->shown_offset(), 3u);
    append_log("\xA9 \xFF ok\n");
    // \xFF can occur nowhere in valid UTF-8 and becomes U+FFFD, the bytes EF BF BD, while the
    // character split over two passes arrives whole.
    ASSERT_TRUE(text_is("caf\xC3\xA9 \xEF\xBF\xBD ok\n"));
}

TEST_F(LogMonitorTest, RestartsFromTheBeginningOfATruncatedOrNewLog) {
    write_log("an older OpenVPN wrote a long log here\n");
    auto m = monitor();
    ASSERT_TRUE(text_is("an older OpenVPN wrote a long log here\n"));
    // The new content has 4 bytes where 39 were already shown, so the file is now shorter than the
    // offset. The earlier text stays and the new text follows it.
    write_log("new\n");
    ASSERT_TRUE(text_is("an older OpenVPN wrote a long log here\nnew\n"));
    // Removed (the monitor sees it gone) and made anew, longer than before.
    std::filesystem::remove(openvpn_log());
    // The new file will have 47 bytes against the 4 of the last one, so its size alone would look
    // like an ordinary append. The monitor has to pass once while the file is missing.
    ASSERT_TRUE(reports.two_more_passes());
    write_log("a fresh log that is longer than the one before\n");
    ASSERT_TRUE(text_is(
        "an older OpenVPN wrote a long log here\nnew\na fresh log that is longer than the one "
        "before\n"));
}

TEST_F(LogMonitorTest, ALogThatNeverAppearsIsReportedUnreadableOnce) {
    auto m = monitor();
    ASSERT_TRUE(wait_until([&] { return reports.count("unreadable") == 1; }));
    // This is the system's own wording for ENOENT, so the expected text depends on the platform's
    // error messages.
    EXPECT_EQ(reports.first("unreadable"), "No such file or directory");
    EXPECT_EQ(reports.count("opened"), 0);
    EXPECT_NE(log_text().find("Cannot read the OpenVPN log " + openvpn_log()), std::string::npos);
    // Appearing later changes nothing: the monitor has ended.
    write_log("Initialization Sequence Completed\n");
    // The count is taken after stop(), as a count taken while the monitor could still run would
    // say nothing about a later pass.
    m->stop();
    EXPECT_EQ(reports.count("tunnel_up"), 0);
}

TEST_F(LogMonitorTest, ALogThatVanishesWhileFollowedIsReadAgainWhenItComesBack) {
    write_log("first\n");
    auto m = monitor();
    ASSERT_TRUE(text_is("first\n"));
    std::filesystem::remove(openvpn_log());
    ASSERT_TRUE(reports.two_more_passes());
    // Only a read from the start finds this line. Going on from offset 6, where "first\n" ended,
    // would begin at "lization" and miss the phrase.
    write_log("Initialization Sequence Completed\n");
    ASSERT_TRUE(wait_until([&] { return reports.count("tunnel_up") == 1; }));
}

TEST_F(LogMonitorTest, ARestartAfterTheTunnelIsReportedOnEveryPassUntilStopped) {
    write_log("Initialization Sequence Completed\n");
    auto m = monitor();
    ASSERT_TRUE(wait_until([&] { return reports.count("tunnel_up") == 1; }));
    append_log("SIGUSR1[soft,ping-restart] received, process restarting\n");
    // A second report is awaited because this one repeats, unlike tunnel_up. The connection relies
    // on that to send its stop request again.
    ASSERT_TRUE(wait_until([&] { return reports.count("restarted") >= 2; }));
    // The report carries the log line without its newline.
    EXPECT_EQ(reports.first("restarted"),
              "SIGUSR1[soft,ping-restart] received, process restarting");
    m->stop();
    // Text after the tunnel came up is watched, not shown.
    EXPECT_EQ(reports.text(), "Initialization Sequence Completed\n");
}

TEST_F(LogMonitorTest, ShortTextAfterTheTunnelCameUpIsNotSearched) {
    write_log("Initialization Sequence Completed\n");
    auto m = monitor();
    ASSERT_TRUE(wait_until([&] { return reports.count("tunnel_up") == 1; }));
    append_log("SIGUSR1\n");  // 8 characters: below the threshold
    // Two passes later (the second began after the text was written) nothing
    // is reported...
    ASSERT_TRUE(reports.two_more_passes());
    EXPECT_EQ(reports.count("restarted"), 0);
    // These three characters hold no restart word themselves, so a report proves that the 8
    // unsearched ones were kept and searched together with them.
    append_log("xyz");  // now 11 characters
    EXPECT_TRUE(wait_until([&] { return reports.count("restarted") > 0; }));
}

TEST_F(LogMonitorTest, ARestartWordSplitBetweenTwoReadsOrTwoPassesIsSeen) {
    const std::string up = "Initialization Sequence Completed\n";
    // Reads of 16 bytes: the word straddles a read boundary...
    {
        // The inner block ends this monitor before the log is written anew for the second half, so
        // two monitors never follow the same file.
        Reports r;
        write_log(up);
        LogMonitorTiming timing = short_timing().log;
        timing.max_read_bytes = 16;
        LogMonitor m(openvpn_log(), timing, r.callbacks());
        m.start();
        ASSERT_TRUE(wait_until([&] { return r.count("tunnel_up") == 1; }));
        // Counted from the start of this text, pieces of 16 bytes end at "abcdef", "TCP: conn" and
        // "reset, pr", which leaves "ocess restarting" for the fourth.
        append_log("0123456789abcdef0123456TCP: connection reset, process restarting\n");
        ASSERT_TRUE(wait_until([&] { return r.count("restarted") > 0; }));
        // Only the end of the line is asked for, so the check also holds when the reported line
        // begins in the middle.
        EXPECT_NE(r.first("restarted").find("ess restarting"), std::string::npos);
    }
    // ...or two passes.
    write_log(up + "some quiet lines after the tunnel came up\n");
    auto m = monitor();
    ASSERT_TRUE(wait_until([&] { return reports.count("tunnel_up") == 1; }));
    append_log("TCP: connection reset, process rest");
    ASSERT_TRUE(reports.two_more_passes());
    // These 35 characters are well past the length below which text is not searched, so the
    // silence comes from the unfinished word and not from short text.
    EXPECT_EQ(reports.count("restarted"), 0);
    append_log("arting\n");
    EXPECT_TRUE(wait_until([&] { return reports.count("restarted") > 0; }));
}

TEST_F(LogMonitorTest, TheTailAfterExitIsTheEndOfALongLogStartingAtAWholeLine) {
    write_log("Initialization Sequence Completed\n");
    // Reads of 4096 bytes with a tail of at most 256, far less than is appended below.
    auto m = monitor(4096, 256);
    ASSERT_TRUE(wait_until([&] { return reports.count("tunnel_up") == 1; }));
    const std::string last_lines =
        "SIGTERM[hard,] received, process exiting\nExiting due to signal\n";
    std::string filler;
    // A line has 63 bytes, so the loop stops after 16 of them, at 1008 bytes.
    while (filler.size() < 1000)
        filler += "2024-01-01 00:00:00 us=1 Data Channel: using negotiated cipher\n";
    append_log("first line after the tunnel came up\n" + filler + last_lines);
    // Stopped right after the append, so it is open how much the monitor itself has read. The
    // checks below hold either way.
    m->stop();
    const LogMonitor::Tail tail = m->read_tail();
    ASSERT_TRUE(tail.opened);
    EXPECT_LE(tail.text.size(), 256u);
    EXPECT_GT(tail.text.size(), 150u);
    EXPECT_EQ(tail.text.substr(tail.text.size() - last_lines.size()), last_lines);
    EXPECT_EQ(tail.text.find("first line after the tunnel came up"), std::string::npos);
    EXPECT_EQ(tail.text.rfind("2024-01-01", 0), 0u);  // it begins with a whole line
    EXPECT_GT(tail.skipped, 0u);
    // Reading the tail moves the offset to the end of the file, including the part that was
    // skipped.
    EXPECT_EQ(m->shown_offset(), std::filesystem::file_size(openvpn_log()));
}

// ---- under the connection --------------------------------------------------------------------

TEST_F(LogMonitorTest, TheWindowShowsTheLogAndTheTunnelUp) {
    write_log("OpenVPN 2.6 starting\n");
    ASSERT_TRUE(start());
    ASSERT_TRUE(process_until([&] { return ui.popup() == "OpenVPN 2.6 starting\n"; }));
    append_log("Initialization Sequence Completed\n");
    ASSERT_TRUE(status_is(STATUS_CONNECTED));
    // The popup is built up from pieces, so equality with the file shows that they were joined in
    // order, without gaps.
    EXPECT_EQ(ui.popup(), read_file(openvpn_log()));
    EXPECT_TRUE(ui.has("ShowPopup:"));
    EXPECT_TRUE(ui.has("SetPopupText:"));
    EXPECT_TRUE(ui.has("HidePopup:"));
    EXPECT_EQ(conn.icon(), ICON_CONN);
    EXPECT_EQ(conn.phase(), ConnectionPhase::Connected);
    conn.report_exit(4242);
    ASSERT_TRUE(status_is(STATUS_DISCONNECTED));
}

TEST_F(LogMonitorTest, AnAuthFailureInTheLogOffersARetryOnce) {
    write_log("");
    ASSERT_TRUE(start());
    append_log("AUTH_FAILED\n");
    ASSERT_TRUE(process_until([&] { return ui.has("ReconnectLDAP:"); }));
    EXPECT_EQ(conn.status(), STATUS_CONNECTING);
    // OpenVPN then ends: its exit finds the failure again, without a second question.
    conn.report_exit(4242);
    ASSERT_TRUE(status_is(STATUS_DISCONNECTED));
    // A second question could still come from a running job or wait in the event loop. Both are
    // drained before counting, or the count of 1 could be taken too early.
    ASSERT_TRUE(process_until([&] { return conn.running_jobs() == 0; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(ui.count("ReconnectLDAP:"), 1);
}

TEST_F(LogMonitorTest, RestartAfterTheTunnelCameUpTearsDownAndReconnectsPerSetting) {
    for (const bool reconnect : {true, false}) {
        CFG_MGR().set_configuration("reconnect", reconnect);
        write_log("Initialization Sequence Completed\n");
        // The same connection and recorder serve both rounds, so what the first one showed is
        // cleared before the second begins.
        ui.clear();
        // The first round leaves the answer at 4243, so it is set back for this start.
        service.set_connect_answer(4242);
        ASSERT_TRUE(start());
        ASSERT_TRUE(status_is(STATUS_CONNECTED));
        // The service's counts run on over both rounds, so each check is made against a number
        // noted beforehand.
        const int before = service.count("disconnect_openvpn");
        append_log("SIGUSR1[soft,ping-restart] received, process restarting\n");
        // A stop request goes out on every pass until the exit callback.
        ASSERT_TRUE(
            process_until([&] { return service.count("disconnect_openvpn") >= before + 2; }));
        EXPECT_EQ(reconnect_follows(conn), reconnect);
        EXPECT_NE(log_text().find("Openvpn Status::SIGUSR1"), std::string::npos);
        // The log is emptied before the exit is reported. A reconnect would otherwise find the old
        // tunnel's "Completed" and SIGUSR1 lines and take them for its own.
        write_log("");
        service.set_connect_answer(4243);
        // Noted before report_exit, because the exit is what sets off the reconnect.
        const int connects = service.count("connect_openvpn");
        conn.report_exit(4242);
        if (reconnect) {
            ASSERT_TRUE(process_until([&] { return conn.GetUnipid() == 4243; }));
            EXPECT_EQ(service.count("connect_openvpn"), connects + 1);
            conn.report_exit(4243);
        }
        ASSERT_TRUE(status_is(STATUS_DISCONNECTED));
        // The next round starts on the same connection, which must be idle again first.
        ASSERT_TRUE(process_until([&] { return conn.phase() == ConnectionPhase::Idle; }));
        EXPECT_EQ(service.count("connect_openvpn"), connects + (reconnect ? 1 : 0));
    }
}

TEST_F(LogMonitorTest, TailAfterExitIsShownOnceWithTheTapHintWhenTheAdapterIsMissing) {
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
        ASSERT_TRUE(start());
        // The monitor has shown the head by now, so the expected text is the head once, then the
        // tail, then the hint if there is one.
        ASSERT_TRUE(process_until([&] { return ui.popup() == "head\n"; }));
        append_log(c.tail);
        conn.report_exit(4242);
        ASSERT_TRUE(status_is(STATUS_DISCONNECTED));
        std::string expected = "head\n" + c.tail;
        if (c.hint) {
            expected += std::string(
                            "It appears that TAP drivers are not present on this windows PC\n"
                            "Please install them from \n ") +
                        TAP_DRIVER_URL;
        }
        // Whether the running monitor or the read after the exit picks up the tail, it may appear
        // only once. Exact equality catches a repeat.
        EXPECT_EQ(ui.popup(), expected);
    }
}

TEST_F(LogMonitorTest, TailWithoutLogFileLogsThePath) {
    ASSERT_TRUE(start());
    // The file goes away only after the start, so it is the read after the exit that has to cope
    // with the missing log.
    std::filesystem::remove(openvpn_log());
    conn.report_exit(4242);
    ASSERT_TRUE(status_is(STATUS_DISCONNECTED));
    EXPECT_NE(log_text().find("Unable to open Ovpn log: " + openvpn_log()), std::string::npos);
}

TEST_F(LogMonitorTest, ALogThatStaysUnreadableIsReportedAndTheConnectionStopped) {
    // The service accepted the connect, but its OpenVPN log is nowhere the
    // client can read it: the person hears of it instead of a lasting
    // "Connecting", and the tunnel nobody could follow is stopped.
    ConnectionTiming timing = short_timing();
    timing.log.log_open_limit = 0.05;
    // Set before connecting, so that the monitor of this connection gets the shorter limit. No log
    // is written in this test.
    conn.set_timing(timing);
    const std::string path = write_profile("client\nremote x\n");
    conn.connect_clicked(QString::fromStdString(path), "P");
    ASSERT_TRUE(process_until([&] { return service.count("disconnect_openvpn") == 1; }));
    // A copy of the calls is kept, since both iterators and the one found must belong to the same
    // vector.
    const auto calls = ui.calls();
    const auto error = std::find_if(calls.begin(), calls.end(), [](const std::string& c) {
        return c.rfind("ShowError:", 0) == 0;
    });
    // Fatal on purpose: the checks below dereference the iterator.
    ASSERT_NE(error, calls.end());
    EXPECT_NE(error->find(openvpn_log()), std::string::npos) << *error;
    EXPECT_NE(error->find("No such file or directory"), std::string::npos) << *error;
    EXPECT_NE(error->find("|noexit"), std::string::npos) << *error;
    EXPECT_FALSE(ui.has("ShowPopup:"));
    EXPECT_NE(log_text().find("Cannot read the OpenVPN log " + openvpn_log()), std::string::npos);
    // The stop request alone does not finish the connection; the window shows it disconnected once
    // OpenVPN's exit is reported.
    conn.report_exit(4242);
    ASSERT_TRUE(status_is(STATUS_DISCONNECTED));
}

}  // namespace
}  // namespace ksv::test
