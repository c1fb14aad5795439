// Soak test of the real command service program: eight concurrent senders
// make KSV_SOAK_SERVICE_REQUESTS requests (20,000 by default, about two
// minutes on two cores with or without AddressSanitizer, as every request is
// a mutual TLS handshake) of a fixed mix of
// valid tasks, refused tasks, malformed, oversized and truncated bodies,
// slow senders, plain HTTP and handshakes without or with a foreign client
// certificate. Every valid request must be answered correctly throughout,
// every bad one refused the way the command server tests expect, and the
// service's resident memory must stay flat. Loopback only; the only
// processes the service starts are a few hundred "rm" children of the
// "delete" task.
//   ctest -L load
#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exec/command_exec.h"
#include "service/command_server.h"
#include "service/service_fixture.h"
#include "service/vpn_cfg_mgr.h"
#include "soak_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace ksv {
namespace {

using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
#else
constexpr bool kAsan = false;
#endif

std::string post(const std::string& body, const std::string& extra_headers = "") {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body;
}

std::string envelope(const std::string& operation, const std::string& args) {
    return R"({"request_no": 1, "args": )" + args + R"(, "operation": ")" + operation + "\"}";
}

enum class Channel { Client, NoCertificate, ForeignCertificate, Plain };

// One kind of request and what the service must answer to it.
struct Kind {
    std::string name;
    bool valid;  // a request the legitimate client makes
    Channel channel;
    test::RawRequest request;
    std::function<bool(const std::string& reply)> answered_right;
};

bool status_and_body(const std::string& reply, int status, const std::string& body) {
    return test::http_status(reply) == status && test::http_body(reply) == body;
}

std::vector<Kind> request_kinds() {
    const std::string get = "GET / HTTP/1.0\r\n\r\n";
    const std::string nope = envelope("nope", "[]");
    const auto identity = [](const std::string& r) {
        return test::http_status(r) == 200 && test::http_body(r) == RP_RESPONSE_TEXT;
    };
    const auto minus_one = [](const std::string& r) { return status_and_body(r, 200, "-1"); };
    const auto empty_body = [](const std::string& r) { return status_and_body(r, 200, ""); };
    const auto no_status_line = [](const std::string& r) { return test::http_status(r) == 0; };
    const auto not_identity = [](const std::string& r) {
        return r.find(RP_RESPONSE_TEXT) == std::string::npos;
    };
    std::string nested(40, '[');
    nested += std::string(40, ']');
    const std::string connect_args =
        "[\"" + std::string("client\\ndev tun\\nremote 127.0.0.1 1194\\nscript-security 2\\n") +
        "up /bin/sh\\n\", \"soak-user\\nsoak-secret-7f3a\", false]";
    const std::string cut = post(nope);
    std::vector<Kind> kinds = {
        // Valid requests of the client.
        {"identity GET", true, Channel::Client, {{get}}, identity},
        {"identity HEAD",
         true,
         Channel::Client,
         {{"HEAD / HTTP/1.0\r\n\r\n"}},
         [](const std::string& r) { return status_and_body(r, 200, ""); }},
        {"disconnect without OpenVPN",
         true,
         Channel::Client,
         {{post(envelope("disconnect_openvpn", "[1]"))}},
         minus_one},
        {"symlink (Windows only)",
         true,
         Channel::Client,
         {{post(envelope("symlink", "[\"/tmp\"]"))}},
         minus_one},
        {"slow identity GET",
         true,
         Channel::Client,
         {{"GET / HT", "TP/1.0\r", "\n\r\n"}, std::chrono::milliseconds(5)},
         identity},
        {"slow POST",
         true,
         Channel::Client,
         {{cut.substr(0, 20), cut.substr(20, 40), cut.substr(60)}, std::chrono::milliseconds(5)},
         minus_one},
        // Refused tasks.
        {"unknown task",
         false,
         Channel::Client,
         {{post(envelope("format_disk", "[]"))}},
         minus_one},
        {"delete outside its names",
         false,
         Channel::Client,
         {{post(envelope("delete", "[\"/etc/passwd\"]"))}},
         minus_one},
        {"arguments not a list",
         false,
         Channel::Client,
         {{post(envelope("delete", "{\"a\": 1}"))}},
         minus_one},
        {"connect with a dangerous profile",
         false,
         Channel::Client,
         {{post(envelope("connect_openvpn", connect_args))}},
         minus_one},
        // Malformed bodies: a status line and an empty body.
        {"not JSON", false, Channel::Client, {{post("operation=delete")}}, empty_body},
        {"not UTF-8",
         false,
         Channel::Client,
         {{post("{\"operation\": \"\xff\xfe\", \"args\": []}")}},
         empty_body},
        {"JSON array", false, Channel::Client, {{post("[1, 2, 3]")}}, empty_body},
        {"nested 40 deep", false, Channel::Client, {{post(nested)}}, empty_body},
        {"zero length", false, Channel::Client, {{post("")}}, empty_body},
        // Oversized and unusable lengths.
        {"oversized length",
         false,
         Channel::Client,
         {{"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n{\"args\": ["}},
         [](const std::string& r) {
             return test::http_status(r) == 413 && parse_reply(test::http_body(r)) == -1;
         }},
        {"two lengths",
         false,
         Channel::Client,
         {{"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nContent-Length: 2\r\n\r\n[]"}},
         no_status_line},
        {"no length",
         false,
         Channel::Client,
         {{"POST / HTTP/1.1\r\nHost: x\r\n\r\n" + nope}},
         no_status_line},
        // Truncated: half the body, then the client ends its side (TLS's
        // close notice, then its half of TCP). The service either sees both
        // and answers nothing, or answers 400 between the two; never more.
        {"truncated body",
         false,
         Channel::Client,
         {{cut.substr(0, cut.size() - nope.size() / 2)}, std::chrono::milliseconds(0), true},
         [](const std::string& r) {
             const int status = test::http_status(r);
             return status == 0 || (status == 400 && test::http_body(r).empty());
         }},
        {"other method",
         false,
         Channel::Client,
         {{"PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n[]"}},
         [](const std::string& r) {
             return test::http_status(r) == 501 && r.find(RP_RESPONSE_TEXT) == std::string::npos;
         }},
        // Wrong transport or wrong client.
        {"plain HTTP",
         false,
         Channel::Plain,
         {{get}},
         [](const std::string& r) { return r.find("HTTP/") == std::string::npos; }},
        {"TLS without certificate", false, Channel::NoCertificate, {{get}}, not_identity},
        {"TLS with a foreign certificate",
         false,
         Channel::ForeignCertificate,
         {{get}},
         not_identity},
    };
    return kinds;
}

// Request i of the run: mostly valid ones, every kind in a fixed rotation.
constexpr std::array<int, 40> kRotation = {0, 6,  1, 10, 0, 11, 2, 12, 0, 13, 3, 14, 0, 4,
                                           7, 15, 0, 16, 5, 17, 0, 18, 8, 19, 0, 20, 9, 21,
                                           0, 22, 2, 20, 0, 21, 4, 22, 3, 6,  0, 5};

struct KindTally {
    std::atomic<int> sent{0};
    std::atomic<int> wrong{0};
    std::mutex mutex;
    std::string first_wrong;
};

bool secret_on_disk(const std::string& folder) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) &&
            test::read_file(it->path().string()).find("soak-secret-7f3a") != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(ServiceSoak, MixedTrafficFromEightSendersIsAnsweredRightWithFlatMemory) {
    // Root's connections are not limited; another user's share one small
    // allowance of unfinished handshakes, which eight senders overrun.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root (the service limits another user's unfinished handshakes)";
    const int total = test::soak_count("KSV_SOAK_SERVICE_REQUESTS", 20000);
    const int senders = test::soak_count("KSV_SOAK_SENDERS", 8);
    const int warm_up = std::max(total / 10, std::min(total, 1000));
    ::signal(SIGPIPE, SIG_IGN);

    test::TempDir work;
    test::TempDir certs;
    test::issue_client_certificate(certs.file("foreign.crt"), certs.file("foreign.key"), true, -1,
                                   30);
    // Under AddressSanitizer, freed memory waits in a quarantine of up to
    // 256 MB before reuse; a small one keeps the resident size meaningful.
    std::optional<test::ScopedEnv> asan_env;
    if (kAsan) {
        const char* old = std::getenv("ASAN_OPTIONS");
        asan_env.emplace("ASAN_OPTIONS", std::string(old != nullptr ? old : "") +
                                             ":quarantine_size_mb=1:thread_local_quarantine_"
                                             "size_kb=64");
    }
    test::ServiceProcess::Options options;
    options.port = 0;
    test::ServiceProcess service(work.path(), options);
    asan_env.reset();

    const std::string ca = test::test_cert_dir() + "/service-ca.crt";
    const auto creds = test::test_client_credentials();
    std::array<SSL_CTX*, 3> contexts = {
        test::make_client_context(ca, creds.cert, creds.key),
        test::make_client_context(ca, "", ""),
        test::make_client_context(ca, certs.file("foreign.crt"), certs.file("foreign.key")),
    };
    const auto context_of = [&](Channel c) -> SSL_CTX* {
        switch (c) {
            case Channel::Client:
                return contexts[0];
            case Channel::NoCertificate:
                return contexts[1];
            case Channel::ForeignCertificate:
                return contexts[2];
            case Channel::Plain:
                return nullptr;
        }
        return nullptr;
    };

    const std::vector<Kind> kinds = request_kinds();
    std::vector<KindTally> tallies(kinds.size());
    // Every 100th request is a "delete" of one of the service's own names: a
    // valid task that starts a real (harmless) child and answers its pid.
    const test::RawRequest delete_request{{post(envelope("delete", "[\"claca.crt\"]"))}};
    std::atomic<int> deletes{0};
    std::atomic<int> deletes_wrong{0};

    const auto one = [&](int i) {
        if (i % 100 == 99) {
            ++deletes;
            const std::string reply =
                test::raw_exchange(service.port(), contexts[0], delete_request);
            if (test::http_status(reply) != 200 || parse_reply(test::http_body(reply)) <= 1) {
                ++deletes_wrong;
            }
            return;
        }
        const auto k =
            static_cast<std::size_t>(kRotation[static_cast<std::size_t>(i) % kRotation.size()]);
        const Kind& kind = kinds[k];
        const std::string reply =
            test::raw_exchange(service.port(), context_of(kind.channel), kind.request);
        ++tallies[k].sent;
        if (!kind.answered_right(reply) && tallies[k].wrong++ == 0) {
            std::lock_guard lock(tallies[k].mutex);
            tallies[k].first_wrong = reply.substr(0, 300);
        }
    };
    // Children of the "delete" task and their waiters have ended.
    const long idle_threads = test::thread_count(service.pid());
    const auto settled = [&] {
        test::wait_until([&] { return test::thread_count(service.pid()) <= idle_threads; },
                         std::chrono::seconds(10));
    };

    const auto start = Clock::now();
    long rss_warm = 0;
    test::run_in_two_phases(senders, warm_up, total, one, [&] {
        settled();
        rss_warm = test::resident_kb(service.pid());
    });
    settled();
    const long rss_end = test::resident_kb(service.pid());
    const auto seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() /
        1000.0;
    for (SSL_CTX* ctx : contexts) {
        SSL_CTX_free(ctx);
    }

    int valid = 0;
    int bad = 0;
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        (kinds[k].valid ? valid : bad) += tallies[k].sent;
        std::printf("  %-34s %6d sent, %d answered wrongly\n", kinds[k].name.c_str(),
                    tallies[k].sent.load(), tallies[k].wrong.load());
        EXPECT_EQ(tallies[k].wrong.load(), 0)
            << kinds[k].name << ", first wrong answer: " << tallies[k].first_wrong;
    }
    valid += deletes;
    std::printf("  %-34s %6d sent, %d answered wrongly\n", "delete (starts rm)", deletes.load(),
                deletes_wrong.load());
    EXPECT_EQ(deletes_wrong.load(), 0);
    std::printf(
        "service soak: %d requests (%d valid, %d bad) from %d senders in %.1f s; "
        "VmRSS %ld kB after %d requests, %ld kB at the end\n",
        total, valid, bad, senders, seconds, rss_warm, warm_up, rss_end);

    test::expect_flat_memory(rss_warm, rss_end, total - warm_up);

    ASSERT_TRUE(service.running());
    const std::string log = test::read_file(service.log_file());
    EXPECT_NE(log.find("SECURITY: refusing VPN connect due to dangerous/unsupported parameters"),
              std::string::npos);
    EXPECT_NE(log.find("Request for unknown operation \"format_disk\" refused"), std::string::npos);
    // No credential of the refused connects stays on disk.
    EXPECT_FALSE(secret_on_disk(work.path()));
    EXPECT_FALSE(secret_on_disk(service.secure_dir()));
    EXPECT_EQ(service.stop(), 0);
}

}  // namespace
}  // namespace ksv
