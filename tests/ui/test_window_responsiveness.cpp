// The window never waits: while the command service takes its time to
// answer a connect, the GUI thread keeps handling its events.
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "ui_test_env.h"

namespace ksv {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

// How long the calling thread has waited on a run queue for a processor,
// in nanoseconds (the second field of its schedstat); nullopt where the
// system does not tell. Time the thread could have run but another program
// had the processor is not the window's doing.
std::optional<std::uint64_t> run_queue_wait_ns() {
    std::ifstream in("/proc/thread-self/schedstat");
    std::uint64_t on_cpu = 0;
    std::uint64_t waiting = 0;
    if (!(in >> on_cpu >> waiting))
        return std::nullopt;
    return waiting;
}

class WindowNeverWaits : public WindowTest {};

TEST_F(WindowNeverWaits, WhileTheServiceTakesFiveSecondsToAnswerAConnect) {
    constexpr auto kAnswerDelay = std::chrono::seconds(5);
    constexpr auto kMaxGap = std::chrono::milliseconds(100);
    std::atomic<bool> asked{false};
    std::atomic<bool> answered{false};
    // The service answers the connect only after five seconds, on the
    // worker thread that sent it.
    connection().set_service_sender([&](const ServiceCall& call) -> std::optional<int> {
        if (call.operation != "connect_openvpn")
            return 0;
        asked = true;
        std::this_thread::sleep_for(kAnswerDelay);
        answered = true;
        return 4242;
    });
    add_profile("work");

    // A tick of the GUI thread every 10 ms, each timestamped, with what the
    // window shows at that moment.
    struct Tick {
        Clock::time_point at;
        std::optional<std::uint64_t> queued_ns;
        bool pending = false;  // the connect was asked and is not answered
        std::string status;
        QString caption;
    };
    std::vector<Tick> ticks;
    ticks.reserve(4096);
    QEventLoop loop;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, &loop, [&] {
        const bool was_asked = asked.load();
        const bool was_answered = answered.load();
        ticks.push_back({Clock::now(), run_queue_wait_ns(), was_asked && !was_answered,
                         status_text(), caption("work")});
        if (connection().GetUnipid() == 4242)
            loop.quit();
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] { loop.quit(); });
    ticker.start();
    deadline.start(std::chrono::milliseconds(kAnswerDelay + std::chrono::seconds(30)));

    // The person clicks Connect on the row.
    QTest::mouseClick(button("work")->button(), Qt::LeftButton);
    EXPECT_FALSE(answered.load());  // the click has returned long before the answer
    loop.exec();
    ticker.stop();
    ASSERT_TRUE(deadline.isActive()) << "the connect was never answered";
    ASSERT_EQ(connection().GetUnipid(), 4242);

    // The gaps between ticks while the answer was pending, less the time
    // the GUI thread waited for a processor held by other programs.
    int pending_ticks = 0;
    Clock::duration largest{};
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        if (!ticks[i].pending)
            continue;
        ++pending_ticks;
        EXPECT_EQ(ticks[i].status, STATUS_CONNECTING) << "tick " << i;
        EXPECT_EQ(ticks[i].caption, "Disconnect") << "tick " << i;
        if (!ticks[i - 1].pending)
            continue;
        Clock::duration gap = ticks[i].at - ticks[i - 1].at;
        if (ticks[i].queued_ns && ticks[i - 1].queued_ns) {
            const auto queued =
                std::chrono::nanoseconds(*ticks[i].queued_ns - *ticks[i - 1].queued_ns);
            gap = gap > queued ? gap - queued : Clock::duration{};
        }
        largest = std::max(largest, gap);
    }
    RecordProperty(
        "largest_gap_us",
        static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(largest).count()));
    // Five seconds of 10 ms ticks; even a loaded machine gives far more than this.
    EXPECT_GE(pending_ticks, 40);
    EXPECT_LT(largest, kMaxGap)
        << "largest gap " << std::chrono::duration_cast<std::chrono::milliseconds>(largest).count()
        << " ms";
}

}  // namespace
}  // namespace ksv
