// Work that must not hold up the GUI thread (service requests, file reads)
// runs on a thread of its own and hands its result back to a QObject on that
// object's own thread, where the object alone changes its members.
#pragma once

#include <QObject>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "app/log.h"
#include "controller/mailbox.h"

namespace ksv {

class Background {
  public:
    explicit Background(QObject* home) : mailbox_(home) {}
    // No result is handed over any more; waits for the jobs still running
    // (each ends by itself: a request has its time limit, a read its size).
    ~Background() { close(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Runs work() on a new thread; done(result) then runs on the home
    // object's thread, unless the object is gone or close() was called.
    // A failure of work is logged and nothing is handed over.
    template <typename Work, typename Done>
    void run(const char* what, Work work, Done done) {
        reap();
        auto finished = std::make_shared<std::atomic<bool>>(false);
        Mailbox::Sender sender = mailbox_.sender();
        running_.fetch_add(1);
        std::thread thread([sender, finished, what, work = std::move(work), done = std::move(done),
                            this]() mutable {
            try {
                auto result = work();
                sender.post([done = std::move(done), result = std::move(result)]() mutable {
                    done(std::move(result));
                });
            } catch (...) {
                KLOG_EXCEPTION("The {} job failed", what);
            }
            running_.fetch_sub(1);
            finished->store(true);
        });
        std::lock_guard lock(threads_mutex_);
        threads_.push_back({std::move(thread), std::move(finished)});
    }

    // Hands fn to the home object's thread (from any thread).
    void post(std::function<void()> fn) { mailbox_.sender().post(std::move(fn)); }

    // Jobs started and not finished.
    int running() const { return running_.load(); }

    // Stops handing results over and waits for every job.
    void close() {
        mailbox_.close();
        std::list<Job> jobs;
        {
            std::lock_guard lock(threads_mutex_);
            jobs.swap(threads_);
        }
        for (auto& job : jobs) {
            if (job.thread.joinable())
                job.thread.join();
        }
    }

  private:
    struct Job {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    // Joins the threads that have finished.
    void reap() {
        std::list<Job> done;
        {
            std::lock_guard lock(threads_mutex_);
            for (auto it = threads_.begin(); it != threads_.end();) {
                if (it->finished->load()) {
                    done.splice(done.end(), threads_, it++);
                } else {
                    ++it;
                }
            }
        }
        for (auto& job : done)
            job.thread.join();
    }

    Mailbox mailbox_;
    std::mutex threads_mutex_;
    std::list<Job> threads_;
    std::atomic<int> running_{0};
};

}  // namespace ksv
