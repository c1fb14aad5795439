// The log monitor wakes on the OpenVPN log's changes (inotify), on a real
// file in a temporary folder: every case gives the monitor a poll interval
// of an hour, so whatever it reports within the test's wait came from a
// change of the file, not from a pass at the interval. Without change
// watching it still follows the log at its interval; a large piece of log
// is searched whole but only its end is shown.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "controller/controller_test_support.h"
#include "controller/file_watch.h"

namespace ksv::test {
namespace {

constexpr double AN_HOUR = 3600.0;

// The monitor's reports as "name:text", in order; read from any thread.
class Seen {
  public:
    LogMonitorReports callbacks() {
        LogMonitorReports r;
        r.opened = [this] { add("opened", ""); };
        r.text = [this](const std::string& t) {
            std::lock_guard lock(mutex_);
            text_ += t;
            pieces_.push_back(t);
        };
        r.auth_failed = [this] { add("auth_failed", ""); };
        r.auth_failure_line = [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            auth_line_ = line;
        };
        r.tunnel_up = [this] { add("tunnel_up", ""); };
        r.restarted = [this](const std::string& line) { add("restarted", line); };
        r.unreadable = [this](const std::string& why) { add("unreadable", why); };
        r.passed = [this] { ++passes_; };
        return r;
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    std::vector<std::string> pieces() const {
        std::lock_guard lock(mutex_);
        return pieces_;
    }
    int count(const std::string& name) const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(events_.begin(), events_.end(), name));
    }
    int passes() const { return passes_.load(); }
    std::string auth_line() const {
        std::lock_guard lock(mutex_);
        return auth_line_;
    }

  private:
    void add(const char* name, const std::string&) {
        std::lock_guard lock(mutex_);
        events_.emplace_back(name);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<std::string> pieces_;
    std::string text_;
    std::string auth_line_;
    std::atomic<int> passes_{0};
};

class LogWatchTest : public ControllerTest {
  protected:
    // Polls once an hour: only a change of the file wakes it sooner.
    static LogMonitorTiming hourly() {
        LogMonitorTiming timing = short_timing().log;
        timing.log_delay = AN_HOUR;
        timing.disconnect_check_delay = AN_HOUR;
        timing.log_open_limit = AN_HOUR;
        timing.start_delay = 0;
        return timing;
    }
    std::unique_ptr<LogMonitor> monitor(const LogMonitorTiming& timing) {
        auto m = std::make_unique<LogMonitor>(openvpn_log(), timing, seen.callbacks());
        m->start();
        return m;
    }
    bool text_is(const std::string& text) {
        return wait_until([&] { return seen.text() == text; });
    }
    Seen seen;
};

TEST_F(LogWatchTest, EachWriteIsSeenWithoutWaitingForThePollInterval) {
    write_log("OpenVPN 2.6 starting\n");
    auto m = monitor(hourly());
    ASSERT_TRUE(m->sees_changes());
    ASSERT_TRUE(text_is("OpenVPN 2.6 starting\n"));
    append_log("TLS: Initial packet\n");
    ASSERT_TRUE(text_is("OpenVPN 2.6 starting\nTLS: Initial packet\n"));
    append_log("Initialization Sequence Completed\n");
    ASSERT_TRUE(wait_until([&] { return seen.count("tunnel_up") == 1; }));
    // The disconnect monitor wakes on the file too.
    append_log("SIGUSR1[soft,ping-restart] received, process restarting\n");
    ASSERT_TRUE(wait_until([&] { return seen.count("restarted") == 1; }));
    m->stop();
    // Once a restart is seen it is reported once per interval (an hour
    // here), however much OpenVPN writes meanwhile.
    EXPECT_EQ(seen.count("restarted"), 1);
}

TEST_F(LogWatchTest, ALogThatAppearsLateIsOpenedWhenItIsMade) {
    std::filesystem::remove(openvpn_log());
    auto m = monitor(hourly());
    write_log("OpenVPN 2.6 starting\n");
    ASSERT_TRUE(wait_until([&] { return seen.count("opened") == 1; }));
    ASSERT_TRUE(text_is("OpenVPN 2.6 starting\n")) << seen.text();
}

TEST_F(LogWatchTest, ALogRemovedMadeAnewOrMovedIntoPlaceIsFollowed) {
    write_log("first\n");
    auto m = monitor(hourly());
    ASSERT_TRUE(text_is("first\n"));
    // Removed, then made anew.
    std::filesystem::remove(openvpn_log());
    write_log("second log\n");
    ASSERT_TRUE(text_is("first\nsecond log\n"));
    // Another file moved into its place (a rotation).
    const std::string other = dir.file("ksvopenvpn.log.new");
    write_file(other, "third log, moved into place\n");
    std::filesystem::rename(other, openvpn_log());
    ASSERT_TRUE(text_is("first\nsecond log\nthird log, moved into place\n"));
    // The moved file is the one followed from now on.
    append_log("Initialization Sequence Completed\n");
    ASSERT_TRUE(wait_until([&] { return seen.count("tunnel_up") == 1; }));
    // Truncated in place.
    write_log("SIGUSR1[soft,ping-restart] received, process restarting\n");
    ASSERT_TRUE(wait_until([&] { return seen.count("restarted") == 1; }));
}

TEST_F(LogWatchTest, StopEndsAMonitorThatWaitsForAnHour) {
    write_log("OpenVPN 2.6 starting\n");
    auto m = monitor(hourly());
    ASSERT_TRUE(text_is("OpenVPN 2.6 starting\n"));
    const auto before = std::chrono::steady_clock::now();
    m->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::minutes(1));
}

TEST_F(LogWatchTest, WithoutChangeWatchingTheLogIsReadAtEachInterval) {
    write_log("OpenVPN 2.6 starting\n");
    LogMonitorTiming timing = short_timing().log;
    timing.watch_changes = false;
    auto m = monitor(timing);
    EXPECT_FALSE(m->sees_changes());
    ASSERT_TRUE(text_is("OpenVPN 2.6 starting\n"));
    // Passes go on while nothing is written.
    const int passes = seen.passes();
    ASSERT_TRUE(wait_until([&] { return seen.passes() >= passes + 3; }));
    append_log("Initialization Sequence Completed\n");
    ASSERT_TRUE(wait_until([&] { return seen.count("tunnel_up") == 1; }));
    append_log("SIGUSR1[soft,ping-restart] received, process restarting\n");
    ASSERT_TRUE(wait_until([&] { return seen.count("restarted") >= 2; }));
}

TEST_F(LogWatchTest, TheMonitorLooksAtTheLogAtOnceWhereTheServiceEmptiesIt) {
    // The service empties the log before it starts OpenVPN: no wait is
    // needed before the first look (Windows keeps one).
    EXPECT_EQ(LogMonitorTiming{}.start_delay, 0.0);
    EXPECT_EQ(default_log_start_delay(), 0.0);
    EXPECT_TRUE(LogMonitorTiming{}.watch_changes);
}

// ---- large pieces ---------------------------------------------------------------------

std::string filler(std::size_t bytes) {
    const std::string line = "2024-01-01 00:00:00 us=1 Data Channel: cipher AES-256-GCM\n";
    std::string text;
    text.reserve(bytes + line.size());
    while (text.size() < bytes)
        text += line;
    return text;
}

TEST_F(LogWatchTest, AWordInTheLeftOutPartOfALargePieceIsStillFound) {
    LogMonitorTiming timing = hourly();
    timing.show_max_bytes = 4096;
    timing.max_read_bytes = 1000;
    const std::string last = "the last line\n";
    write_log(filler(200000) + "Initialization Sequence Completed\n" + filler(300000) + last);
    auto m = monitor(timing);
    ASSERT_TRUE(wait_until([&] { return seen.count("tunnel_up") == 1; }));
    const std::string file = read_file(openvpn_log());
    const std::string shown = seen.text();
    // A line says how much is left out; then the end of the log, from a
    // line's start.
    const auto nl = shown.find('\n');
    ASSERT_NE(nl, std::string::npos);
    const std::string rest = shown.substr(nl + 1);
    EXPECT_EQ(shown.substr(0, nl + 1), left_out_line(file.size() - rest.size()));
    EXPECT_EQ(rest, file.substr(file.size() - rest.size()));
    EXPECT_LE(rest.size(), 4096u);
    EXPECT_EQ(rest.rfind("2024-01-01", 0), 0u);
    EXPECT_EQ(rest.substr(rest.size() - last.size()), last);
    EXPECT_EQ(m->shown_offset(), file.size());
    EXPECT_NE(log_text().find("bytes of the OpenVPN log are not shown"), std::string::npos);
}

TEST_F(LogWatchTest, AnAuthFailureAnywhereInALargePieceWinsOverTheTunnel) {
    LogMonitorTiming timing = hourly();
    timing.show_max_bytes = 2048;
    write_log(filler(100000) + "AUTH_FAILED\n" + filler(100000) +
              "Initialization Sequence Completed\n");
    auto m = monitor(timing);
    ASSERT_TRUE(wait_until([&] { return seen.count("auth_failed") == 1; }));
    m->stop();
    EXPECT_EQ(seen.count("tunnel_up"), 0);
}

TEST_F(LogWatchTest, AnAuthFailureLineInTheLeftOutPartIsReportedWhole) {
    LogMonitorTiming timing = hourly();
    timing.show_max_bytes = 2048;
    timing.max_read_bytes = 1000;
    const std::string line =
        "AUTH_FAILED,CRV1:R,E:Om01u7Fh4LrGBS7uh0SWmzwabUiGiW6l:dXNlcg==:Enter the code";
    write_log(filler(100000) + "2024-01-01 00:00:00 " + line + "\n" + filler(100000));
    auto m = monitor(timing);
    ASSERT_TRUE(wait_until([&] { return seen.count("auth_failed") == 1; }));
    EXPECT_EQ(seen.auth_line(), line);
    EXPECT_EQ(seen.text().find("AUTH_FAILED"), std::string::npos);
}

TEST_F(LogWatchTest, AnAuthFailureLineWrittenInTwoPartsIsWaitedFor) {
    write_log("2024-01-01 00:00:00 AUTH_FAILED,CRV1:R,E:Om01:dXNl");
    auto m = monitor(hourly());
    ASSERT_TRUE(text_is("2024-01-01 00:00:00 AUTH_FAILED,CRV1:R,E:Om01:dXNl"));
    append_log("cg==:Enter the code\n");
    ASSERT_TRUE(wait_until([&] { return seen.count("auth_failed") == 1; }));
    EXPECT_EQ(seen.auth_line(), "AUTH_FAILED,CRV1:R,E:Om01:dXNlcg==:Enter the code");
}

TEST_F(LogWatchTest, AWordAcrossTheEdgeOfTheLeftOutPartIsFound) {
    LogMonitorTiming timing = hourly();
    timing.show_max_bytes = 100;
    // The shown part starts `cut` bytes into the word: where no line break
    // follows (it starts there), or where one does (the bytes up to it are
    // left out as well).
    for (const bool line_break : {false, true}) {
        for (std::size_t cut = 1; cut < 33; cut += 7) {
            Seen s;
            std::string text = filler(5000) + "Initialization Sequence Completed";
            if (line_break)
                text += "\n" + std::string(100 - (34 - cut), 'y');
            else
                text += std::string(100 - (33 - cut), 'y');
            write_log(text);
            LogMonitor m(openvpn_log(), timing, s.callbacks());
            m.start();
            ASSERT_TRUE(wait_until([&] { return s.count("tunnel_up") == 1; }))
                << cut << " " << line_break;
            EXPECT_EQ(s.text().find("Initialization"), std::string::npos);
        }
    }
}

// ---- the watch itself -----------------------------------------------------------------

TEST_F(LogWatchTest, TheWatchWakesForItsFileAndNotForItsNeighbours) {
    write_log("");
    auto watch = make_file_watch(openvpn_log());
    ASSERT_TRUE(watch->sees_changes());
    watch->prepare();
    // Nothing changed: the ceiling ends the wait.
    EXPECT_EQ(watch->wait(std::chrono::milliseconds(1)), FileWatch::Wake::TimedOut);
    append_log("a line\n");
    EXPECT_EQ(watch->wait(std::chrono::hours(1)), FileWatch::Wake::Changed);
    // Another file of the folder: written, made and removed.
    write_file(dir.file("server.log"), "the service's own line\n");
    std::filesystem::remove(dir.file("server.log"));
    EXPECT_EQ(watch->wait(std::chrono::milliseconds(50)), FileWatch::Wake::TimedOut);
    EXPECT_FALSE(watch->prepare());
    // The file removed and made anew: the next read is of another file,
    // whatever inode number it got.
    std::filesystem::remove(openvpn_log());
    EXPECT_EQ(watch->wait(std::chrono::hours(1)), FileWatch::Wake::Changed);
    EXPECT_TRUE(watch->prepare());
    write_log("new\n");
    EXPECT_EQ(watch->wait(std::chrono::hours(1)), FileWatch::Wake::Changed);
    EXPECT_TRUE(watch->prepare());
    append_log("more\n");
    EXPECT_EQ(watch->wait(std::chrono::hours(1)), FileWatch::Wake::Changed);
    EXPECT_FALSE(watch->prepare());
    // stop() ends this wait and every later one.
    std::thread stopper([&] { watch->stop(); });
    EXPECT_EQ(watch->wait(std::chrono::hours(1)), FileWatch::Wake::Stopped);
    stopper.join();
    EXPECT_EQ(watch->wait(std::chrono::hours(1)), FileWatch::Wake::Stopped);
}

TEST_F(LogWatchTest, APollingWatchOnlyTimesOutOrStops) {
    auto watch = make_file_watch(openvpn_log(), false);
    EXPECT_FALSE(watch->sees_changes());
    EXPECT_FALSE(watch->prepare());
    append_log("a line\n");
    EXPECT_EQ(watch->wait(std::chrono::milliseconds(1)), FileWatch::Wake::TimedOut);
    std::thread stopper([&] { watch->stop(); });
    EXPECT_EQ(watch->wait(std::chrono::hours(1)), FileWatch::Wake::Stopped);
    stopper.join();
}

TEST_F(LogWatchTest, FileContainsFindsTextAcrossItsReadBlocks) {
    const std::string big = filler(3u << 20);
    write_log(big.substr(0, (1u << 20) - 5) + "AUTH_FAILED" + big);
    EXPECT_TRUE(openvpn_log_has_auth_failed(openvpn_log()));
    EXPECT_TRUE(file_contains(openvpn_log(), "AUTH_FAILED"));
    EXPECT_FALSE(file_contains(openvpn_log(), "Initialization Sequence Completed"));
    write_log(big);
    EXPECT_FALSE(openvpn_log_has_auth_failed(openvpn_log()));
    EXPECT_FALSE(file_contains(dir.file("missing.log"), "x"));
}

}  // namespace
}  // namespace ksv::test
