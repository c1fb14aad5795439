#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace ksv {

// Limits the lines written about refused or ignored requests, so that a
// flood of them cannot rotate the log and erase what came before it: at most
// lines_per_window lines in each window (ten seconds unless given); the lines
// held back are counted and named by the next line written.
class RefusalLogLimit {
  public:
    explicit RefusalLogLimit(int lines_per_window,
                             std::chrono::seconds window = std::chrono::seconds(10))
        : lines_per_window_(lines_per_window), window_(window) {}

    // True when a line may be written; held gets the number of lines held
    // back since the last one written.
    bool allow(std::uint64_t& held) {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (now - window_start_ >= window_) {
            window_start_ = now;
            in_window_ = 0;
        }
        if (in_window_ < lines_per_window_) {
            ++in_window_;
            held = held_;
            held_ = 0;
            return true;
        }
        ++held_;
        return false;
    }

    // Starts afresh (tests).
    void reset() {
        std::lock_guard lock(mutex_);
        window_start_ = {};
        in_window_ = 0;
        held_ = 0;
    }

    // The note a written line ends with: empty when nothing was held back.
    static std::string held_note(std::uint64_t held) {
        return held == 0 ? std::string() : fmt::format(" ({} similar lines held back)", held);
    }

  private:
    const int lines_per_window_;
    const std::chrono::seconds window_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point window_start_{};
    int in_window_ = 0;
    std::uint64_t held_ = 0;
};

}  // namespace ksv
