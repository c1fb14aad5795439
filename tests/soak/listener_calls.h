// The calls of the listener soaks (test_soak_listener.cpp, test_soak_paced.cpp):
// a handler that records what reached the workers by request number, and
// the kinds of request the senders make, valid and hostile.
#pragma once

#include <array>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>

#include "listener/https_server.h"
#include "listener/listener_test_env.h"
#include "settings/config_mgr.h"
#include "settings/constants.h"
#include "soak_support.h"

namespace ksv::soak {

inline constexpr int kPropidBase = 100000;
inline const std::string kOrigin = "https://controller.soak.example";

// Records what reached the workers, by request number.
class DeliveryHandler : public CallbackSAMLHandler {
  public:
    explicit DeliveryHandler(int requests) : delivered_(static_cast<std::size_t>(requests), 0) {}
    ~DeliveryHandler() override { stop(); }

    void DisconnectCallback(int propid) override {
        ++callbacks;
        mark(propid - kPropidBase);
    }
    void ReopenCallback() override { ++reopens; }
    void ProcessSAMLRequest(const std::string& data,
                            const std::optional<std::string>& origin) override {
        ++payloads;
        const auto at = data.find("\"Token\":\"t");
        if (at == std::string::npos || origin != kOrigin) {
            ++strange;
            return;
        }
        mark(std::atoi(data.c_str() + at + 10));
    }

    // How often request i was delivered.
    int times(int i) const {
        std::lock_guard lock(mutex_);
        return delivered_.at(static_cast<std::size_t>(i));
    }

    std::atomic<int> callbacks{0};
    std::atomic<int> reopens{0};
    std::atomic<int> payloads{0};
    std::atomic<int> strange{0};

  private:
    void mark(int i) {
        std::lock_guard lock(mutex_);
        if (i < 0 || static_cast<std::size_t>(i) >= delivered_.size()) {
            ++strange;
            return;
        }
        ++delivered_[static_cast<std::size_t>(i)];
    }

    mutable std::mutex mutex_;
    std::vector<int> delivered_;
};

// Starts the handler's plain HTTP listener on a port the system picks (the
// test's private installation, no legacy HTTPS; a peer that goes away ends
// no sender); the port, 0 when it did not start.
inline int start_plain_listener(CallbackServer& handler) {
    ::signal(SIGPIPE, SIG_IGN);
    test::listener_install();
    CFG_MGR().set_configuration("allow_legacy_https", false);
    handler.set_ports(0, 0);
    if (handler.start(TCP_IP, "", "") != CallbackServer::StartResult::Listening) {
        return 0;
    }
    return handler.http_bound_port();
}

enum class Work { None, Callback, Payload, Reopen };

struct Kind {
    std::string name;
    Work work;  // what a valid request must deliver
    std::function<test::RawRequest(int i)> request;
    std::function<bool(const std::string& reply)> answered_right;
};

inline bool ok_answer(const std::string& r) {
    return test::http_status(r) == 200 && test::http_body(r) == RESPONSE_TEXT;
}

inline std::vector<Kind> request_kinds() {
    const auto status_is = [](int status) {
        return [status](const std::string& r) { return test::http_status(r) == status; };
    };
    const auto any = [](const std::string&) { return true; };
    const auto one = [](std::string text) {
        return [text](int) { return test::RawRequest{{text}}; };
    };
    const auto callback = [](int i) {
        return "GET /?propid=" + std::to_string(kPropidBase + i) +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    };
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
             const std::string r = callback(i);
             return test::RawRequest{{r.substr(0, 9), r.substr(9, 20), r.substr(29)},
                                     std::chrono::milliseconds(5)};
         },
         ok_answer},
        {"slow sign-in payload", Work::Payload,
         [=](int i) {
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
             return test::RawRequest{
                 {"POST /never HTTP/1.1\r\nContent-Le"}, std::chrono::milliseconds(0), true};
         },
         any},
    };
}

// Request i of the run: valid calls first in the rotation, every kind in it.
inline constexpr std::array<int, 32> kRotation = {0,  1, 7,  0,  2,  8, 1,  3, 9,  0,  4,
                                                  10, 1, 5,  11, 0,  6, 12, 1, 2,  13, 0,
                                                  14, 1, 15, 3,  16, 0, 17, 1, 18, 4};

}  // namespace ksv::soak
