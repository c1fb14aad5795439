// A fixed set of threads that run queued jobs, with a bound on the queue:
// the workers of both loopback servers (the callback listener's and the
// command service's).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ksv {

// A fixed set of threads running queued jobs, with a bound on the queue.
// Urgent jobs wait in a queue of their own and run before any ordinary job;
// urgent_threads more threads run nothing else, so an urgent job never
// waits behind ordinary jobs that take long.
class BoundedThreadPool {
  public:
    // block_sigpipe: the threads keep SIGPIPE blocked, so that writing to a
    // peer that has gone fails with EPIPE instead of ending the process
    // (only for threads that start no child process).
    BoundedThreadPool(std::size_t threads, std::size_t max_pending, bool block_sigpipe = false,
                      std::size_t urgent_threads = 0);
    ~BoundedThreadPool();
    BoundedThreadPool(const BoundedThreadPool&) = delete;
    BoundedThreadPool& operator=(const BoundedThreadPool&) = delete;

    // Queues fn. With wait_for_room the call waits while the queue is full;
    // without, a full queue refuses the job. False when refused or shut down.
    bool submit(std::function<void()> fn, bool wait_for_room);
    // Queues fn ahead of every ordinary job; with first, also ahead of the
    // urgent jobs queued without it (in order among themselves). Refused
    // after shutdown, and when max_waiting (0: no bound) urgent jobs are
    // already waiting.
    bool submit_urgent(std::function<void()> fn, std::size_t max_waiting = 0, bool first = false);
    // Stops the threads after the running jobs; with drain, queued jobs run
    // first, otherwise they are dropped. Idempotent.
    void shutdown(bool drain);

    std::size_t thread_count() const { return threads_.size(); }

  private:
    void work(bool block_sigpipe, bool urgent_only);

    std::mutex mutex_;
    std::condition_variable has_job_;
    std::condition_variable has_urgent_;
    std::condition_variable has_room_;
    std::deque<std::function<void()>> jobs_;
    std::deque<std::function<void()>> urgent_;
    std::size_t urgent_first_ = 0;  // how many at the front of urgent_ came with `first`
    std::vector<std::thread> threads_;
    std::size_t max_pending_;
    bool stopping_ = false;
    bool drain_ = true;
};

}  // namespace ksv
