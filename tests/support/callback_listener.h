// A loopback HTTP listener on the client's callback port that records the
// "propid" of every GET it receives.
#pragma once

#include "settings/constants.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ksv::test {

class CallbackListener {
  public:
    // on_request runs inside the handler, before the call is recorded.
    explicit CallbackListener(std::function<void()> on_request = nullptr)
        : on_request_(std::move(on_request)) {
        server_.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
            if (on_request_) {
                on_request_();
            }
            std::lock_guard lock(mutex_);
            propids_.push_back(req.has_param("propid") ? req.get_param_value("propid") : "<none>");
            res.set_content("ok", "text/plain");
        });
        // SO_REUSEADDR alone: a connection of an earlier listener in
        // TIME_WAIT does not stop the bind, a listener that holds the port
        // does (httplib's own default, SO_REUSEPORT, would let two listeners
        // share the port and split the callbacks between them).
        server_.set_socket_options([](socket_t sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        if (!server_.bind_to_port(TCP_IP, DEF_HTTP_PORT)) {
            ADD_FAILURE() << "port " << DEF_HTTP_PORT << " is taken";
            return;
        }
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        EXPECT_TRUE(wait_until([this] { return server_.is_running(); }));
    }
    ~CallbackListener() {
        server_.stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    CallbackListener(const CallbackListener&) = delete;
    CallbackListener& operator=(const CallbackListener&) = delete;

    std::vector<std::string> propids() {
        std::lock_guard lock(mutex_);
        return propids_;
    }

  private:
    std::function<void()> on_request_;
    httplib::Server server_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> propids_;
};

}  // namespace ksv::test
