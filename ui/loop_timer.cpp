/*
 * Runs one worker thread that sleeps until the pending one-shot expires, re-arms it and then calls
 * the function. start, cancel and the destructor only change the state under mutex_ and wake the
 * worker, which compares pending_ with the number it was waiting for.
 */
#include "ui/loop_timer.h"

#include "app/log.h"

namespace ksv {

LoopTimer::LoopTimer(double period, std::function<void()> fn)
    : period_(period), fn_(std::move(fn)) {}

LoopTimer::~LoopTimer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        is_running_ = false;
        pending_ = 0;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void LoopTimer::start() {
    std::lock_guard lock(mutex_);
    start_locked();
}

// Caller holds mutex_.
void LoopTimer::start_locked() {
    if (is_running_ || stopping_)
        return;
    // A fresh number for each arming lets the worker tell a re-armed timer from the old one:
    // waiting on 3, it sees 4 and drops the old expiry.
    pending_ = ++last_id_;
    due_ = std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(period_);
    is_running_ = true;
    // The thread starts with the first arming and survives cancel, so later starts only wake it.
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { worker(); });
    }
    wake_.notify_all();
}

void LoopTimer::cancel() {
    {
        std::lock_guard lock(mutex_);
        if (!is_running_)
            return;
        pending_ = 0;
        is_running_ = false;
    }
    wake_.notify_all();
}

bool LoopTimer::is_running() const {
    std::lock_guard lock(mutex_);
    return is_running_;
}

void LoopTimer::worker() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (pending_ == 0) {
            wake_.wait(lock);
            continue;
        }
        const std::uint64_t firing = pending_;
        const auto due = due_;
        if (wake_.wait_until(lock, due, [&] { return stopping_ || pending_ != firing; })) {
            continue;  // cancelled, re-armed or stopping
        }
        // The tick: only the timer that is still pending re-arms, and only
        // while the loop runs; a cancel made meanwhile wins.
        if (!is_running_ || pending_ != firing)
            continue;
        is_running_ = false;
        pending_ = 0;
        start_locked();
        // Unlocked during the call, so that fn_ may itself call start, cancel or is_running
        // without a deadlock.
        lock.unlock();
        try {
            fn_();
        } catch (...) {
            KLOG_EXCEPTION("The loop timer's function failed");
        }
        lock.lock();
    }
}

}  // namespace ksv
