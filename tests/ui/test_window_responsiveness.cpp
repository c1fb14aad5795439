// The window never waits: while the command service withholds its answer to
// a connect, the GUI thread keeps handling its events.
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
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

TEST_F(WindowNeverWaits, WhileTheServiceWithholdsTheAnswerToAConnect) {
    // The service answers once the GUI thread has ticked this often while
    // the connect was pending (a window that waited for the answer would
    // never tick, and the service would answer only after its 30 s limit).
    constexpr int kTicksBeforeTheAnswer = 40;
    constexpr auto kMaxGap = std::chrono::milliseconds(100);
    std::atomic<bool> asked{false};
    std::atomic<bool> answered{false};
    std::atomic<int> pending_ticks_seen{0};
    std::mutex release_mutex;
    std::condition_variable release;
    // On the worker thread that sent it.
    connection().set_service_sender([&](const ServiceCall& call) -> std::optional<int> {
        if (call.operation != "connect_openvpn")
            return 0;
        asked = true;
        std::unique_lock lock(release_mutex);
        release.wait_for(lock, std::chrono::seconds(30),
                         [&] { return pending_ticks_seen.load() >= kTicksBeforeTheAnswer; });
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
        if (was_asked && !was_answered && ++pending_ticks_seen >= kTicksBeforeTheAnswer) {
            std::lock_guard lock(release_mutex);
            release.notify_all();
        }
        if (connection().GetUnipid() == 4242)
            loop.quit();
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] { loop.quit(); });
    ticker.start();
    deadline.start(std::chrono::seconds(60));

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
    EXPECT_GE(pending_ticks_seen.load(), kTicksBeforeTheAnswer)
        << "the service answered before the window had ticked";
    EXPECT_LT(largest, kMaxGap)
        << "largest gap " << std::chrono::duration_cast<std::chrono::milliseconds>(largest).count()
        << " ms";
}

}  // namespace
}  // namespace ksv
