/*
 * Runs queued functions on a fixed set of threads, with two queues and three condition variables
 * under one mutex. The submit calls add a job under the mutex and then wake a thread; work() is
 * the loop of each thread, which takes urgent jobs first and runs the job with the mutex released.
 * shutdown() sets the flag that ends the waits and then joins the threads.
 */
#include "http/worker_pool.h"

#include <pthread.h>
#include <signal.h>

#include "log/log.h"

namespace ksv {

// A max_pending of 0 becomes 1; with 0, submit() would refuse every job or wait until shutdown.
BoundedThreadPool::BoundedThreadPool(std::size_t threads, std::size_t max_pending,
                                     bool block_sigpipe, std::size_t urgent_threads)
    : max_pending_(max_pending == 0 ? 1 : max_pending) {
    threads_.reserve(threads + urgent_threads);
    try {
        for (std::size_t i = 0; i < threads + urgent_threads; ++i) {
            const bool urgent_only = i >= threads;
            threads_.emplace_back(
                [this, block_sigpipe, urgent_only] { work(block_sigpipe, urgent_only); });
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, and destroying a joinable
        // std::thread terminates the process, so the threads already started are ended and joined
        // here.
        shutdown(false);
        throw;
    }
}

BoundedThreadPool::~BoundedThreadPool() {
    shutdown(false);
}

bool BoundedThreadPool::submit(std::function<void()> fn, bool wait_for_room) {
    {
        std::unique_lock lock(mutex_);
        if (wait_for_room) {
            has_room_.wait(lock, [this] { return stopping_ || jobs_.size() < max_pending_; });
        }
        if (stopping_ || jobs_.size() >= max_pending_) {
            return false;
        }
        jobs_.push_back(std::move(fn));
    }
    has_job_.notify_one();
    return true;
}

bool BoundedThreadPool::submit_urgent(std::function<void()> fn, std::size_t max_waiting,
                                      bool first) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || (max_waiting != 0 && urgent_.size() >= max_waiting)) {
            return false;
        }
        if (first) {
            // Example: with A (first) and B waiting, urgent_first_ is 1; a new C with first goes
            // in at index 1, which gives A, C, B and a count of 2.
            urgent_.insert(urgent_.begin() + static_cast<std::ptrdiff_t>(urgent_first_),
                           std::move(fn));
            ++urgent_first_;
        } else {
            urgent_.push_back(std::move(fn));
        }
    }
    // Whichever thread is free first takes it.
    has_urgent_.notify_one();
    // Both kinds of thread are woken; the one that finds the queue empty again goes back to
    // waiting, because its predicate is false.
    has_job_.notify_one();
    return true;
}

void BoundedThreadPool::shutdown(bool drain) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            stopping_ = true;
            // Only the first call decides about draining: a later shutdown(false), such as the
            // destructor's, does not drop the jobs that shutdown(true) let run.
            drain_ = drain;
            if (!drain) {
                jobs_.clear();
                urgent_.clear();
                urgent_first_ = 0;
            }
        }
    }
    has_job_.notify_all();
    has_urgent_.notify_all();
    has_room_.notify_all();
    for (auto& t : threads_) {
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) {
            t.join();
        }
    }
}

void BoundedThreadPool::work(bool block_sigpipe, bool urgent_only) {
    if (block_sigpipe) {
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    }
    for (;;) {
        std::function<void()> job;
        bool ordinary = false;
        {
            std::unique_lock lock(mutex_);
            if (urgent_only) {
                has_urgent_.wait(lock, [this] { return stopping_ || !urgent_.empty(); });
            } else {
                has_job_.wait(lock,
                              [this] { return stopping_ || !urgent_.empty() || !jobs_.empty(); });
            }
            if (stopping_ && !drain_) {
                return;
            }
            if (!urgent_.empty()) {
                job = std::move(urgent_.front());
                urgent_.pop_front();
                if (urgent_first_ > 0) {
                    --urgent_first_;
                }
            } else if (!urgent_only && !jobs_.empty()) {
                job = std::move(jobs_.front());
                jobs_.pop_front();
                ordinary = true;
            } else {
                return;  // stopping, and nothing left for this thread
            }
        }
        if (ordinary) {
            // Only ordinary jobs count towards max_pending_, so taking an urgent one makes no
            // room.
            has_room_.notify_one();
        }
        try {
            job();
        } catch (...) {
            KLOG_EXCEPTION("Listener job failed");
        }
    }
}

}  // namespace ksv
