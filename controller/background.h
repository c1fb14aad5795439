// Work that must not hold up the GUI thread (service requests, file reads,
// process checks) runs on a thread of its own (exec/jobs.h: started at once,
// always joined) and hands its result back to a QObject on that object's
// own thread, where the object alone changes its members. This is how the
// connection, the Connect buttons and the start-up's checks leave the GUI
// thread; nothing else there starts a thread.
#pragma once

#include <QObject>
#include <chrono>
#include <functional>
#include <utility>

#include "controller/mailbox.h"
#include "exec/jobs.h"

namespace ksv {

class Background {
  public:
    explicit Background(QObject* home) : mailbox_(home) {}
    // No result is handed over any more; waits for the jobs still running.
    ~Background() { close(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Runs work() on a new thread; done(result) then runs on the home
    // object's thread, unless close() was called. A failure of work is
    // logged and nothing is handed over.
    template <typename Work, typename Done>
    void run(const char* what, Work work, Done done) {
        Mailbox::Sender sender = mailbox_.sender();
        jobs_.start(what, [sender, work = std::move(work), done = std::move(done)]() mutable {
            auto result = work();
            sender.post([done = std::move(done), result = std::move(result)]() mutable {
                done(std::move(result));
            });
        });
    }

    // Runs work() on a new thread with nothing to hand back.
    void run_only(const char* what, std::function<void()> work) {
        jobs_.start(what, std::move(work));
    }

    // Hands fn to the home object's thread (from any thread).
    void post(std::function<void()> fn) { mailbox_.sender().post(std::move(fn)); }

    // Jobs started and not finished.
    int running() const { return jobs_.running(); }

    // Waits up to limit for the jobs; true when none is left.
    bool wait(std::chrono::milliseconds limit) { return jobs_.wait(limit); }

    // Stops handing results over and waits for every job.
    void close() {
        mailbox_.close();
        jobs_.wait(std::chrono::hours(24));
    }

  private:
    Mailbox mailbox_;
    JobThreads jobs_;
};

}  // namespace ksv
