// Work that must not hold up the GUI thread (service requests, file reads)
// runs on a thread of its own and hands its result back to a QObject on that
// object's own thread, where the object alone changes its members.
#pragma once

#include <QObject>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "controller/mailbox.h"
#include "log/log.h"

namespace ksv {

// A thread for each job, not http/worker_pool's BoundedThreadPool: a job
// (a service request that may wait out its time limit) must start at once,
// neither queue behind another nor be refused for a full queue. Unlike the
// command executor's background senders, whose threads are joined, these
// are detached (see run()).
class Background {
  public:
    explicit Background(QObject* home) : mailbox_(home), jobs_(std::make_shared<Jobs>()) {}
    // No result is handed over any more; waits for the jobs still running
    // (each ends by itself: a request has its time limit, a read its size).
    ~Background() { close(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Runs work() on a new thread; done(result) then runs on the home
    // object's thread, unless close() was called. A failure of work is
    // logged and nothing is handed over.
    template <typename Work, typename Done>
    void run(const char* what, Work work, Done done) {
        Mailbox::Sender sender = mailbox_.sender();
        std::shared_ptr<Jobs> jobs = jobs_;
        jobs->begin();
        try {
            // Detached: a program that ends while a request is still out
            // leaves no thread behind unjoined; close() waits through the count.
            std::thread([sender, jobs, what, work = std::move(work),
                         done = std::move(done)]() mutable {
                try {
                    auto result = work();
                    sender.post([done = std::move(done), result = std::move(result)]() mutable {
                        done(std::move(result));
                    });
                } catch (...) {
                    KLOG_EXCEPTION("The {} job failed", what);
                }
                jobs->end();
            }).detach();
        } catch (...) {
            jobs->end();
            KLOG_EXCEPTION("The {} job could not be started", what);
        }
    }

    // Hands fn to the home object's thread (from any thread).
    void post(std::function<void()> fn) { mailbox_.sender().post(std::move(fn)); }

    // Jobs started and not finished.
    int running() const {
        std::lock_guard lock(jobs_->mutex);
        return jobs_->running;
    }

    // Stops handing results over and waits for every job.
    void close() {
        mailbox_.close();
        std::unique_lock lock(jobs_->mutex);
        jobs_->idle.wait(lock, [this] { return jobs_->running == 0; });
    }

  private:
    // The count of running jobs, shared with their threads.
    struct Jobs {
        std::mutex mutex;
        std::condition_variable idle;
        int running = 0;

        void begin() {
            std::lock_guard lock(mutex);
            ++running;
        }
        void end() {
            std::lock_guard lock(mutex);
            --running;
            idle.notify_all();
        }
    };

    Mailbox mailbox_;
    std::shared_ptr<Jobs> jobs_;
};

}  // namespace ksv
