// Captures the "zedu" logger's lines for the suites that check log lines.
#pragma once

#include "log/log.h"

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>

namespace ksv::test {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        text_.clear();
    }
    bool contains(const std::string& needle) { return text().find(needle) != std::string::npos; }
    std::size_t count(const std::string& needle) {
        const std::string all = text();
        std::size_t n = 0;
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) {
            ++n;
        }
        return n;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        text_ += spdlog::level::to_string_view(msg.level).data();
        text_ += ' ';
        text_.append(msg.payload.data(), msg.payload.size());
        text_ += '\n';
    }
    void flush_() override {}

  private:
    std::string text_;
};

// One sink per test program, attached on first use and kept (worker threads
// may still be logging when a test ends); the logger runs at debug level.
inline CaptureSink& captured_log() {
    static std::shared_ptr<CaptureSink> sink = [] {
        auto s = std::make_shared<CaptureSink>();
        zedu()->sinks().push_back(s);
        zedu()->set_level(spdlog::level::debug);
        return s;
    }();
    return *sink;
}

}  // namespace ksv::test
