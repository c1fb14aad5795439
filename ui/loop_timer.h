// A repeating timer made of one-shot timers: each expiry arms the next
// one-shot before it calls the function. The function runs on the timer's
// own thread, after the timer's mutex has been released, so it should do
// no more than hand the work on (the tray blink emits a queued signal).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace ksv {

class LoopTimer {
  public:
    // period in seconds; fn is called at each tick.
    LoopTimer(double period, std::function<void()> fn);
    // Cancels and waits for a tick in progress to finish.
    ~LoopTimer();
    LoopTimer(const LoopTimer&) = delete;
    LoopTimer& operator=(const LoopTimer&) = delete;

    // Arms a one-shot timer for the period when not running; else nothing.
    void start();
    // Cancels the pending one-shot timer when running; else nothing. A
    // cancel that meets a tick in progress still ends the loop.
    void cancel();
    bool is_running() const;

  private:
    void start_locked();
    void worker();

    const std::chrono::duration<double> period_;
    const std::function<void()> fn_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool is_running_ = false;
    // The pending one-shot timer: its number (0: none) and its expiry.
    std::uint64_t pending_ = 0;
    std::uint64_t last_id_ = 0;
    std::chrono::steady_clock::time_point due_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace ksv
