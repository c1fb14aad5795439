#include "exec/jobs.h"

#include <algorithm>
#include <utility>

#include "log/log.h"

namespace ksv {

JobThreads::~JobThreads() {
    while (!wait(std::chrono::hours(1))) {
    }
}

bool JobThreads::start(const char* what, std::function<void()> work) {
    std::lock_guard lock(mutex_);
    reap_locked();
    try {
        jobs_.reserve(jobs_.size() + 1);  // the push_back below cannot fail
        auto done = std::make_shared<bool>(false);
        std::thread thread([this, what, done, work = std::move(work)] {
            try {
                work();
            } catch (...) {
                KLOG_EXCEPTION("The {} job failed", what);
            }
            std::lock_guard finishing(mutex_);
            *done = true;
            finished_.notify_all();
        });
        jobs_.push_back({std::move(thread), std::move(done)});
        return true;
    } catch (...) {
        KLOG_EXCEPTION("The {} job could not be started", what);
        return false;
    }
}

bool JobThreads::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    for (;;) {
        reap_locked();
        if (jobs_.empty())
            return true;
        if (finished_.wait_until(lock, deadline) == std::cv_status::timeout) {
            reap_locked();
            return jobs_.empty();
        }
    }
}

int JobThreads::running() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(
        std::count_if(jobs_.begin(), jobs_.end(), [](const Job& j) { return !*j.done; }));
}

void JobThreads::reap_locked() {
    std::erase_if(jobs_, [](Job& j) {
        if (!*j.done)
            return false;
        j.thread.join();
        return true;
    });
}

}  // namespace ksv
