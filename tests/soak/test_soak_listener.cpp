// Soak test of the client's callback listener: eight concurrent senders make
// KSV_SOAK_LISTENER_REQUESTS requests (20,000 by default) of sign-in payloads, exit
// callbacks, reopen calls and preflights, mixed with the hostile requests of
// the listener tests (over-long paths, bad request lines, other methods,
// oversized and chunked bodies, half-sent requests, bytes that are no HTTP)
// and slow senders, as fast as the listener answers.
//
// What the listener promises under such a load, and what is checked:
//   - every exit callback is delivered: the senders send one again while it
//     gets no answer, as the command service does (the listener closes a
//     connection unanswered whose request has not come whole within its
//     deadline; a sender that sees no answer knows the call failed);
//   - every other call that was answered is delivered once, or dropped by
//     the bounded worker queue and counted as "Listener is busy" (load
//     shedding by design): delivered + dropped = answered;
//   - every answer is the one the listener tests expect, and a call closed
//     unanswered is one the listener counts as such;
//   - the resident memory of this process (listener and senders) stays flat.
// That nothing is dropped at a rate the workers keep up with is
// test_soak_paced.cpp's case.
//   ctest -L load
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "listener/https_server.h"
#include "listener/listener_test_env.h"
#include "listener_calls.h"
#include "settings/config_mgr.h"
#include "settings/constants.h"
#include "soak_support.h"
#include "support/test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define KSV_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test is nested because a compiler without __has_feature could not parse the call if
// both tests shared one #elif.
#define KSV_SOAK_ASAN 1
#endif
#endif

#ifdef KSV_SOAK_ASAN
// Freed memory waits in a quarantine of up to 256 MB before reuse; a small
// one keeps the resident size of this process meaningful. This program holds
// only this case, so no other case runs with the smaller quarantine.
extern "C" const char* __asan_default_options() {
    // The sanitizer's runtime calls this hook while it starts, before main, so it may only return
    // a constant and must not rely on initialised globals.
    return "quarantine_size_mb=1:thread_local_quarantine_size_kb=64";
}
#endif

namespace ksv {
namespace {

using namespace soak;
using Clock = std::chrono::steady_clock;

// Sends of one exit callback while it gets no answer.
constexpr int kCallbackTries = 10;

TEST(ListenerSoak, EveryExitCallbackIsDeliveredAndEveryOtherCallDeliveredOrDroppedWithFlatMemory) {
    const int total = test::soak_count("KSV_SOAK_LISTENER_REQUESTS", 20000);
    const int senders = test::soak_count("KSV_SOAK_SENDERS", 8);
    const int warm_up = std::max(total / 10, std::min(total, 1000));
    DeliveryHandler handler(total);
    const int port = start_plain_listener(handler);
    ASSERT_GT(port, 0);

    const std::vector<Kind> kinds = request_kinds();
    struct Tally {
        std::atomic<int> sent{0};
        std::atomic<int> wrong{0};
        std::atomic<int> unanswered{0};
        std::mutex mutex;
        std::string first_wrong;
    };
    std::vector<Tally> tallies(kinds.size());
    std::array<std::atomic<int>, 4> answered{};  // by Work
    std::atomic<int> callback_resends{0};
    std::mutex callbacks_mutex;
    std::vector<int> callback_numbers;

    const auto one = [&](int i) {
        const auto k =
            static_cast<std::size_t>(kRotation[static_cast<std::size_t>(i) % kRotation.size()]);
        const Kind& kind = kinds[k];
        // Quick senders end their side once the request is out: the listener
        // then neither waits for more nor lingers over unread input. Slow
        // senders keep it open.
        test::RawRequest request = kind.request(i);
        request.half_close = request.half_close || request.gap.count() == 0;
        std::string reply;
        for (int t = 0; t < (kind.work == Work::Callback ? kCallbackTries : 1); ++t) {
            if (t > 0) {
                ++callback_resends;
            }
            reply = test::raw_exchange(port, nullptr, request, std::chrono::seconds(20));
            if (!reply.empty()) {
                break;
            }
        }
        ++tallies[k].sent;
        if (kind.work == Work::Callback) {
            std::lock_guard lock(callbacks_mutex);
            callback_numbers.push_back(i);
        }
        if (kind.answered_right(reply)) {
            ++answered[static_cast<std::size_t>(kind.work)];
        } else if (reply.empty()) {
            ++tallies[k].unanswered;
        } else if (tallies[k].wrong++ == 0) {
            std::lock_guard lock(tallies[k].mutex);
            tallies[k].first_wrong = reply.substr(0, 300);
        }
    };
    const auto at = [&](Work w) { return answered[static_cast<std::size_t>(w)].load(); };
    // Every answered call is delivered or dropped; every exit callback
    // answered once at least.
    const auto all_accounted = [&] {
        return handler.callbacks >= at(Work::Callback) &&
               handler.payloads + handler.reopens + static_cast<int>(handler.dropped_jobs()) ==
                   at(Work::Payload) + at(Work::Reopen);
    };

    const auto start = Clock::now();
    long rss_warm = 0;
    test::run_in_two_phases(senders, warm_up, total, one, [&] {
        EXPECT_TRUE(test::wait_until(all_accounted, std::chrono::seconds(30)));
        rss_warm = test::resident_kb(::getpid());
    });
    EXPECT_TRUE(test::wait_until(all_accounted, std::chrono::seconds(30)))
        << handler.callbacks << " exit callbacks delivered of " << at(Work::Callback)
        << " answered; " << handler.payloads << " payloads and " << handler.reopens
        << " reopens delivered and " << handler.dropped_jobs() << " dropped of "
        << at(Work::Payload) << " and " << at(Work::Reopen) << " answered";
    const long rss_end = test::resident_kb(::getpid());
    const double seconds =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()) /
        1000.0;

    int valid = 0;
    int unanswered = 0;
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        if (k <= 6) {
            valid += tallies[k].sent;
        }
        unanswered += tallies[k].unanswered;
        std::printf("  %-26s %6d sent, %d answered wrongly, %d closed unanswered\n",
                    kinds[k].name.c_str(), tallies[k].sent.load(), tallies[k].wrong.load(),
                    tallies[k].unanswered.load());
        EXPECT_EQ(tallies[k].wrong.load(), 0)
            << kinds[k].name << ", first wrong answer: " << tallies[k].first_wrong;
    }
    std::printf(
        "listener soak: %d requests (%d valid) from %d senders in %.1f s; %d exit callbacks "
        "delivered (%d sent again), %d payloads, %d reopens delivered, %zu dropped as busy, "
        "%d closed unanswered (the listener counted %llu); VmRSS %ld kB after %d requests, "
        "%ld kB at the end\n",
        total, valid, senders, seconds, handler.callbacks.load(), callback_resends.load(),
        handler.payloads.load(), handler.reopens.load(), handler.dropped_jobs(), unanswered,
        static_cast<unsigned long long>(handler.closed_unanswered()), rss_warm, warm_up, rss_end);

    // Every exit callback arrived, more than once only after a send that got
    // no answer.
    int duplicates = 0;
    for (const int i : callback_numbers) {
        const int n = handler.times(i);
        EXPECT_GE(n, 1) << "exit callback " << i << " never delivered";
        duplicates += n > 1 ? n - 1 : 0;
    }
    EXPECT_LE(duplicates, callback_resends.load());
    EXPECT_EQ(static_cast<int>(callback_numbers.size()),
              tallies[0].sent.load() + tallies[4].sent.load());
    // Each payload at most once, nothing else arrived.
    for (int i = 0; i < total; ++i) {
        const auto k = kRotation[static_cast<std::size_t>(i) % kRotation.size()];
        if (kinds[static_cast<std::size_t>(k)].work == Work::Payload) {
            EXPECT_LE(handler.times(i), 1) << "payload " << i;
        }
    }
    EXPECT_EQ(handler.strange.load(), 0);
    // A call closed unanswered is one the listener closed for its deadline.
    EXPECT_LE(static_cast<std::uint64_t>(unanswered), handler.closed_unanswered());

    test::expect_flat_memory(rss_warm, rss_end, total - warm_up);
    EXPECT_TRUE(handler.http_running());
}

}  // namespace
}  // namespace ksv
