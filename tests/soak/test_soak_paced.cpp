// The callback listener at a rate its workers keep up with: eight senders,
// each sending its next valid call (exit callback, sign-in payload or
// reopen, quick or slow) only once its last one has been delivered, so that
// at most eight jobs wait at once, far below the worker queue's bound. Then
// nothing is dropped (no job refused by the full queue, none logged as
// "Listener is busy"): every call is answered and delivered exactly once.
// KSV_SOAK_PACED_REQUESTS
// calls (4,000 by default).
//   ctest -L load
#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "listener/https_server.h"
#include "listener/listener_test_env.h"
#include "listener_calls.h"
#include "settings/config_mgr.h"
#include "settings/constants.h"
#include "soak_support.h"
#include "support/test_support.h"

namespace ksv {
namespace {

using namespace soak;

TEST(ListenerSoak, CallsAtARateTheWorkersKeepUpWithAreNeverDropped) {
    const int total = test::soak_count("KSV_SOAK_PACED_REQUESTS", 4000);
    const int senders = test::soak_count("KSV_SOAK_SENDERS", 8);
    DeliveryHandler handler(total);
    const int port = start_plain_listener(handler);
    ASSERT_GT(port, 0);

    const std::vector<Kind> kinds = request_kinds();
    // The valid calls that do work, in turn.
    std::vector<std::size_t> valid;
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        if (kinds[k].work != Work::None) {
            valid.push_back(k);
        }
    }
    std::atomic<int> next{0};
    std::atomic<int> wrong{0};
    std::atomic<int> undelivered{0};
    std::atomic<int> reopens_answered{0};
    const auto sender = [&] {
        for (int i = next++; i < total; i = next++) {
            const Kind& kind = kinds[valid[static_cast<std::size_t>(i) % valid.size()]];
            test::RawRequest request = kind.request(i);
            request.half_close = request.half_close || request.gap.count() == 0;
            const std::string reply =
                test::raw_exchange(port, nullptr, request, std::chrono::seconds(20));
            if (!kind.answered_right(reply)) {
                ++wrong;
                continue;
            }
            // The next call once this one has reached its worker.
            bool delivered = false;
            if (kind.work == Work::Reopen) {
                const int answered = ++reopens_answered;
                delivered =
                    test::wait_until([&] { return handler.reopens >= answered; },
                                     std::chrono::seconds(30), std::chrono::milliseconds(1));
            } else {
                delivered =
                    test::wait_until([&] { return handler.times(i) >= 1; },
                                     std::chrono::seconds(30), std::chrono::milliseconds(1));
            }
            undelivered += delivered ? 0 : 1;
        }
    };
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back(sender);
    }
    for (auto& t : threads) {
        t.join();
    }
    std::printf(
        "paced listener calls: %d from %d senders; %d exit callbacks, %d payloads, %d "
        "reopens delivered, %zu dropped\n",
        total, senders, handler.callbacks.load(), handler.payloads.load(), handler.reopens.load(),
        handler.dropped_jobs());
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(undelivered.load(), 0);
    EXPECT_EQ(handler.dropped_jobs(), 0u);
    EXPECT_EQ(handler.callbacks + handler.payloads + handler.reopens, total);
    for (int i = 0; i < total; ++i) {
        const Work w = kinds[valid[static_cast<std::size_t>(i) % valid.size()]].work;
        if (w != Work::Reopen) {
            EXPECT_EQ(handler.times(i), 1) << "call " << i;
        }
    }
    EXPECT_EQ(handler.strange.load(), 0);
}

}  // namespace
}  // namespace ksv
