// Interface calls from worker threads in bursts, and the repeating timer.
#include <QTextEdit>
#include <atomic>
#include <thread>

#include "ui/dialogs.h"
#include "ui/loop_timer.h"
#include "ui_test_env.h"

namespace ksv {
namespace {

using namespace test;

class UiThreads : public WindowTest {
  protected:
    RecordingService service;
};

TEST_F(UiThreads, BurstsOfCallsFromWorkersReachTheWidgetsInOrder) {
    add_profile("work");
    button("work")->on_clicked();
    constexpr int kThreads = 6;
    constexpr int kCalls = 1500;
    std::atomic<int> done{0};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            InterfBase& ui = CBPointer();
            for (int i = 0; i < kCalls; ++i) {
                const std::string status = "Status:Connecting " + std::to_string(t);
                ui.SetStatus(status);
                if (ui.GetStatus().rfind("Status:Connecting", 0) != 0)
                    ++mismatches;
                ui.ChangeStatusIcon(i % 2 ? ICON_BUSY : ICON_CONN);
                ui.ChangeLabel(i % 2 ? "Disconnect" : "Connect");
                ui.ChangeButnEnable(true);
                if (i % 50 == 0)
                    ui.AppendPopupText("t" + std::to_string(t) + " " + std::to_string(i));
                ui.ShowPopup();
                ui.HidePopup();
                ui.ChangeProfileText("");
            }
            ++done;
        });
    }
    // The GUI thread keeps handling the queued requests meanwhile.
    ASSERT_TRUE(process_until([&] { return done.load() == kThreads; }, std::chrono::seconds(120)));
    for (auto& w : workers)
        w.join();
    ASSERT_TRUE(process_until(
        [&] { return list().stat_text->text().toStdString() == list().get_btn_status(); }));
    EXPECT_EQ(mismatches.load(), 0);
    // Each worker's log lines arrived in the order it sent them.
    const QString log = window->popup_log_win()->log_output->toPlainText();
    for (int t = 0; t < kThreads; ++t) {
        int last = -1;
        for (int i = 0; i < kCalls; i += 50) {
            const int at = log.indexOf(QString("t%1 %2\n").arg(t).arg(i));
            const int at_end = log.indexOf(QString("t%1 %2").arg(t).arg(i));
            const int pos = at >= 0 ? at : at_end;
            ASSERT_GE(pos, 0) << t << " " << i;
            EXPECT_GT(pos, last);
            last = pos;
        }
    }
}

TEST(LoopTimer, TicksRepeatUntilCancelledAndACancelDuringATickWins) {
    std::atomic<int> ticks{0};
    LoopTimer timer(0.01, [&] { ++ticks; });
    timer.start();
    timer.start();  // running: nothing changes
    ASSERT_TRUE(wait_until([&] { return ticks.load() >= 5; }));
    timer.cancel();
    EXPECT_FALSE(timer.is_running());
    const int after = ticks.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_LE(ticks.load(), after + 1);  // at most the tick already under way
    timer.cancel();                      // not running: nothing happens
}

TEST(LoopTimer, StartAndCancelFromManyThreadsNeitherDeadlocksNorLeavesItRunning) {
    std::atomic<int> ticks{0};
    LoopTimer timer(0.001, [&] { ++ticks; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                timer.start();
                if (i % 3 == 0)
                    timer.cancel();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    timer.cancel();
    EXPECT_FALSE(timer.is_running());
    const int after = ticks.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_LE(ticks.load(), after + 1);
}

TEST(LoopTimer, ATickThatCancelsItsOwnTimerEndsTheLoop) {
    std::atomic<int> ticks{0};
    LoopTimer* self = nullptr;
    LoopTimer timer(0.005, [&] {
        ++ticks;
        self->cancel();  // the tick runs without the timer's mutex held
    });
    self = &timer;
    timer.start();
    ASSERT_TRUE(wait_until([&] { return ticks.load() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(ticks.load(), 1);
    EXPECT_FALSE(timer.is_running());
}

}  // namespace
}  // namespace ksv
