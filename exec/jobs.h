// Work that must not hold up its caller (a request to the command service
// that may wait out its time limit, a file read, a process check) runs on a
// thread of its own, started at once: neither queued behind another job nor
// refused for a full queue, as a pool would. Every thread is joined, never
// detached: once wait() or the destructor has seen a job end, its thread has
// wholly ended, its clean-up included, so no job outlives what it uses (a
// detached request thread raced OpenSSL's clean-up at a program's exit).
//
// The one way the programs run such work: the executors' background
// requests use it directly; the client's GUI thread uses it through
// controller/background.h, which hands each result back to the GUI thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ksv {

class JobThreads {
  public:
    JobThreads() = default;
    // Waits for every job (each ends by itself: a request has its time
    // limit, a read its size).
    ~JobThreads();
    JobThreads(const JobThreads&) = delete;
    JobThreads& operator=(const JobThreads&) = delete;

    // Runs work on a new thread; a failure inside it is logged with what.
    // False (logged) when no thread can be made: work then never runs.
    bool start(const char* what, std::function<void()> work);

    // Waits up to limit for the jobs to end and joins their threads; true
    // when none is left.
    bool wait(std::chrono::milliseconds limit);

    // Jobs started whose work has not ended.
    int running() const;

  private:
    struct Job {
        std::thread thread;
        std::shared_ptr<bool> done;  // under mutex_
    };
    // Joins the threads whose work is over (they end without mutex_).
    void reap_locked();

    mutable std::mutex mutex_;
    std::condition_variable finished_;
    std::vector<Job> jobs_;
};

}  // namespace ksv
