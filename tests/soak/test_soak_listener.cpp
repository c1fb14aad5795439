// Soak test of the client's callback listener: eight concurrent senders make
// KSV_SOAK_LISTENER_REQUESTS requests (20,000 by default) of sign-in payloads, exit
// callbacks, reopen calls and preflights, mixed with the hostile requests of
// the listener tests (over-long paths, bad request lines, other methods,
// oversized and chunked bodies, half-sent requests, bytes that are no HTTP)
// and slow senders. Every valid call must be answered and delivered exactly
// once, every bad one refused as the listener tests expect, and the
// resident memory of this process (listener and senders) must stay flat.
//   ctest -L load
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "listener/https_server.h"
#include "listener/listener_test_env.h"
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
// one keeps the resident size of this process meaningful.
extern "C" const char* __asan_default_options() {
    // The sanitizer's runtime calls this hook while it starts, before main, so it may only return
    // a constant and must not rely on initialised globals.
    return "quarantine_size_mb=1:thread_local_quarantine_size_kb=64";
}
#endif

namespace ksv {
namespace {

using Clock = std::chrono::steady_clock;

// Request i sends propid 100000 + i and the handler subtracts the base again. The small propids in
// other kinds (1, 5) therefore give a negative index and count as strange if they are ever
// delivered. The six digits also fix where the slow exit callback is cut.
constexpr int kPropidBase = 100000;
const std::string kOrigin = "https://controller.soak.example";

// Records what reached the workers, by request number.
class DeliveryHandler : public CallbackSAMLHandler {
  public:
    // One slot per request number, including numbers whose kind delivers nothing; those slots stay
    // 0.
    explicit DeliveryHandler(int requests) : delivered_(static_cast<std::size_t>(requests), 0) {}
    // Stopping here rather than in a base destructor means the overrides and the members they
    // write still exist while the server shuts down.
    ~DeliveryHandler() override { stop(); }

    void DisconnectCallback(int propid) override {
        ++callbacks;
        mark(propid - kPropidBase);
    }
    void ReopenCallback() override { ++reopens; }
    void ProcessSAMLRequest(const std::string& data,
                            const std::optional<std::string>& origin) override {
        ++payloads;
        // An absent origin compares unequal to kOrigin, so it counts as strange too. Such a
        // payload is still in the payloads count, which lets the wait for deliveries finish and
        // leaves the failure to the check on strange.
        const auto at = data.find("\"Token\":\"t");
        if (at == std::string::npos || origin != kOrigin) {
            ++strange;
            return;
        }
        // The searched text is 10 characters long, so the number starts at at + 10, and atoi stops
        // at the closing quote: "Token":"t42" marks request 42.
        mark(std::atoi(data.c_str() + at + 10));
    }

    // Requests delivered once, and those delivered more than once.
    std::pair<int, int> delivered() const {
        std::lock_guard lock(mutex_);
        int once = 0;
        int more = 0;
        for (const char d : delivered_) {
            once += d == 1 ? 1 : 0;
            more += d > 1 ? 1 : 0;
        }
        return {once, more};
    }

    std::atomic<int> callbacks{0};
    std::atomic<int> reopens{0};
    std::atomic<int> payloads{0};
    std::atomic<int> strange{0};

  private:
    void mark(int i) {
        std::lock_guard lock(mutex_);
        // The sign is tested before the cast, which would turn a negative index into a huge one.
        // Propid 5, for example, arrives here as -99995.
        if (i < 0 || static_cast<std::size_t>(i) >= delivered_.size()) {
            ++strange;
            return;
        }
        // The count stops at 2, which is enough to tell once from more than once and keeps the
        // char from overflowing.
        if (delivered_[static_cast<std::size_t>(i)] < 2) {
            ++delivered_[static_cast<std::size_t>(i)];
        }
    }

    mutable std::mutex mutex_;
    // Guarded by mutex_, since callbacks and payloads may be marked from different threads.
    std::vector<char> delivered_;
};

// The values index the expected array in the test, which has four slots; a new value needs a
// larger array there.
enum class Work { None, Callback, Payload, Reopen };

struct Kind {
    std::string name;
    Work work;  // what a valid request must deliver
    // Builds the request for number i. Kinds that deliver a callback or payload put i in the text
    // so that the delivery can be traced back; the others ignore it.
    std::function<test::RawRequest(int i)> request;
    std::function<bool(const std::string& reply)> answered_right;
};

bool ok_answer(const std::string& r) {
    return test::http_status(r) == 200 && test::http_body(r) == RESPONSE_TEXT;
}

// The order of the list matters: kRotation refers to kinds by position, and the summary counts
// positions 0 to 6 as valid. Inserting or moving a kind means updating both.
std::vector<Kind> request_kinds() {
    const auto status_is = [](int status) {
        return [status](const std::string& r) { return test::http_status(r) == status; };
    };
    // Accepts an empty reply as well. For these kinds the test relies on the delivery counts and
    // on the listener still running at the end.
    const auto any = [](const std::string&) { return true; };
    // The text is captured by value because the returned function outlives this call.
    const auto one = [](std::string text) {
        return [text](int) { return test::RawRequest{{text}}; };
    };
    const auto callback = [](int i) {
        return "GET /?propid=" + std::to_string(kPropidBase + i) +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    };
    // The JSON travels percent-encoded in the path, and the handler looks for its token in decoded
    // form. The five-byte body only has to match Content-Length.
    const auto payload = [](int i) {
        const std::string json = "{\"Email\":\"user" + std::to_string(i) +
                                 "@soak.example\",\"Token\":\"t" + std::to_string(i) +
                                 "\",\"Profile\":\"soak\"}";
        return "POST /" + test::percent_encode(json) +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + kOrigin +
               "\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nbody!";
    };
    return {
        // Valid calls.
        {"exit callback", Work::Callback, [=](int i) { return test::RawRequest{{callback(i)}}; },
         ok_answer},
        {"sign-in payload", Work::Payload, [=](int i) { return test::RawRequest{{payload(i)}}; },
         ok_answer},
        {"preflight", Work::None,
         one("OPTIONS /payload HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + kOrigin +
             "\r\nAccess-Control-Request-Method: POST\r\n"
             "Access-Control-Request-Headers: content-type\r\n\r\n"),
         [](const std::string& r) {
             return ok_answer(r) &&
                    r.find("Access-Control-Allow-Origin: " + kOrigin) != std::string::npos &&
                    r.find("Access-Control-Allow-Methods: POST") != std::string::npos;
         }},
        {"reopen", Work::Reopen, one("GET /retry_page_again HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
         ok_answer},
        {"slow exit callback", Work::Callback,
         [=](int i) {
             // The cuts fall inside tokens. For i = 0 the pieces are "GET /?pro", then "pid=100000
             // HTTP/1.1" with the carriage return, then the line feed and the headers, so the
             // listener has to join a split name and a split line ending.
             const std::string r = callback(i);
             return test::RawRequest{{r.substr(0, 9), r.substr(9, 20), r.substr(29)},
                                     std::chrono::milliseconds(5)};
         },
         ok_answer},
        {"slow sign-in payload", Work::Payload,
         [=](int i) {
             // The headers alone exceed 90 characters, so substr(90) cannot throw, and both cuts
             // fall before the blank line that ends them.
             const std::string r = payload(i);
             return test::RawRequest{{r.substr(0, 30), r.substr(30, 60), r.substr(90)},
                                     std::chrono::milliseconds(5)};
         },
         ok_answer},
        {"HEAD", Work::None, one("HEAD /?propid=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
         [](const std::string& r) {
             return test::http_status(r) == 200 && test::http_body(r).empty();
         }},
        // Hostile or broken requests.
        {"propid not a number", Work::None, one("GET /?propid=12abc HTTP/1.1\r\n\r\n"), ok_answer},
        {"path over the limit", Work::None,
         one("GET /" + std::string(9000, 'b') + " HTTP/1.1\r\n\r\n"), status_is(414)},
        {"asterisk target", Work::None, one("GET * HTTP/1.1\r\n\r\n"), status_is(400)},
        {"absolute target", Work::None, one("GET http://127.0.0.1/ HTTP/1.1\r\n\r\n"),
         status_is(400)},
        {"unknown method", Work::None, one("FOO / HTTP/1.1\r\n\r\n"), status_is(400)},
        {"request line cut short", Work::None, one("GET\r\n\r\n"), status_is(400)},
        {"other method", Work::None, one("PUT /?propid=5 HTTP/1.1\r\nContent-Length: 2\r\n\r\nxx"),
         status_is(405)},
        {"chunked body", Work::None,
         one("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"), status_is(400)},
        {"body over the limit", Work::None,
         one("POST /big HTTP/1.1\r\nContent-Length: " + std::to_string(LISTENER_PAYLOAD_MAX + 1) +
             "\r\n\r\n" + std::string(LISTENER_PAYLOAD_MAX + 1, 'x')),
         status_is(413)},
        {"blank lines", Work::None, one("\r\n\r\n"), any},
        {"binary bytes", Work::None, one(std::string("\x16\x03\x01\x00\xff\x00\x80\xfe", 8)), any},
        {"half-sent then closed", Work::None,
         [](int) {
             // The text stops inside a header name, so the request never becomes complete and must
             // deliver nothing.
             return test::RawRequest{
                 {"POST /never HTTP/1.1\r\nContent-Le"}, std::chrono::milliseconds(0), true};
         },
         any},
    };
}

// Request i of the run: valid calls first in the rotation, every kind in it.
constexpr std::array<int, 32> kRotation = {0, 1,  7, 0, 2,  8, 1,  3, 9,  0, 4,  10, 1,  5, 11, 0,
                                           6, 12, 1, 2, 13, 0, 14, 1, 15, 3, 16, 0,  17, 1, 18, 4};

TEST(ListenerSoak, MixedCallsFromEightSendersAreAllDeliveredWithFlatMemory) {
    const int total = test::soak_count("KSV_SOAK_LISTENER_REQUESTS", 20000);
    const int senders = test::soak_count("KSV_SOAK_SENDERS", 8);
    // At least a tenth of the run, and at least 1000 requests when there are that many: 20000
    // gives 2000, 5000 gives 1000, and 600 makes the whole run warm-up.
    const int warm_up = std::max(total / 10, std::min(total, 1000));
    ::signal(SIGPIPE, SIG_IGN);
    test::listener_install();
    CFG_MGR().set_configuration("allow_legacy_https", false);
    DeliveryHandler handler(total);
    // Port 0 lets the system pick a free port, so the real number can be read only after start has
    // succeeded.
    handler.set_ports(0, 0);
    ASSERT_EQ(handler.start(TCP_IP, "", ""), CallbackServer::StartResult::Listening);
    const int port = handler.http_bound_port();
    ASSERT_GT(port, 0);

    const std::vector<Kind> kinds = request_kinds();
    // The atomics and the mutex make this type neither copyable nor movable, so the vector below
    // is built at its final size and cannot grow.
    struct Tally {
        std::atomic<int> sent{0};
        std::atomic<int> wrong{0};
        std::mutex mutex;
        std::string first_wrong;
    };
    std::vector<Tally> tallies(kinds.size());
    // Counts requests that were answered correctly, not those sent. A wrong answer is reported
    // through its tally.
    std::array<std::atomic<int>, 4> expected{};  // by Work

    // Runs on several sender threads at once, so it shares only constant data, atomics and the
    // locked first_wrong. The kind depends on i alone: i = 2 gives kind 7, and i = 32 starts the
    // rotation again at kind 0. Of each 32 requests, 20 are valid calls and each broken kind comes
    // once.
    const auto one = [&](int i) {
        const auto k =
            static_cast<std::size_t>(kRotation[static_cast<std::size_t>(i) % kRotation.size()]);
        const Kind& kind = kinds[k];
        // Quick senders end their side once the request is out: the listener
        // then neither waits for more nor lingers over unread input. Slow
        // senders keep it open.
        test::RawRequest request = kind.request(i);
        request.half_close = request.half_close || request.gap.count() == 0;
        const std::string reply =
            test::raw_exchange(port, nullptr, request, std::chrono::seconds(20));
        ++tallies[k].sent;
        if (kind.answered_right(reply)) {
            ++expected[static_cast<std::size_t>(kind.work)];
        } else if (tallies[k].wrong++ == 0) {
            std::lock_guard lock(tallies[k].mutex);
            tallies[k].first_wrong = reply.substr(0, 300);
        }
    };
    // Polled because a reply can reach the sender before the handler has run. The counts must be
    // equal, so an extra delivery also makes the wait time out and fail.
    const auto all_delivered = [&] {
        return handler.callbacks == expected[static_cast<std::size_t>(Work::Callback)] &&
               handler.payloads == expected[static_cast<std::size_t>(Work::Payload)] &&
               handler.reopens == expected[static_cast<std::size_t>(Work::Reopen)];
    };

    const auto start = Clock::now();
    long rss_warm = 0;
    test::run_in_two_phases(senders, warm_up, total, one, [&] {
        // Waiting first keeps requests still being delivered out of the memory baseline.
        EXPECT_TRUE(test::wait_until(all_delivered, std::chrono::seconds(30)));
        rss_warm = test::resident_kb(::getpid());
    });
    EXPECT_TRUE(test::wait_until(all_delivered, std::chrono::seconds(30)));
    const long rss_end = test::resident_kb(::getpid());
    const double seconds =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()) /
        1000.0;

    int valid = 0;
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        // Positions 0 to 6 are the valid calls in request_kinds.
        if (k <= 6) {
            valid += tallies[k].sent;
        }
        // The explicit load() calls are needed because an atomic cannot be passed through printf's
        // variable arguments.
        std::printf("  %-26s %6d sent, %d answered wrongly\n", kinds[k].name.c_str(),
                    tallies[k].sent.load(), tallies[k].wrong.load());
        EXPECT_EQ(tallies[k].wrong.load(), 0)
            << kinds[k].name << ", first wrong answer: " << tallies[k].first_wrong;
    }
    const auto [once, more] = handler.delivered();
    std::printf(
        "listener soak: %d requests (%d valid) from %d senders in %.1f s; %d exit callbacks, "
        "%d payloads, %d reopens delivered; VmRSS %ld kB after %d requests, %ld kB at the end\n",
        total, valid, senders, seconds, handler.callbacks.load(), handler.payloads.load(),
        handler.reopens.load(), rss_warm, warm_up, rss_end);
    // Every valid callback and payload arrived exactly once, nothing else did.
    EXPECT_EQ(once, expected[static_cast<std::size_t>(Work::Callback)] +
                        expected[static_cast<std::size_t>(Work::Payload)]);
    // Equal totals could hide one lost and one doubled delivery; the per-request slots cannot.
    EXPECT_EQ(more, 0);
    EXPECT_EQ(handler.strange.load(), 0);
    EXPECT_EQ(handler.reopens.load(), expected[static_cast<std::size_t>(Work::Reopen)].load());

    // Growth is judged over the requests after the warm-up only, 18000 in a default run.
    test::expect_flat_memory(rss_warm, rss_end, total - warm_up);
    EXPECT_TRUE(handler.http_running());
}

}  // namespace
}  // namespace ksv
