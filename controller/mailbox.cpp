#include "controller/mailbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "log/log.h"

namespace ksv {

struct Mailbox::Sender::State {
    std::mutex mutex;
    std::deque<std::function<void()>> queue;
    bool open = true;
    int fd = -1;
};

Mailbox::Mailbox(QObject* parent) : state_(std::make_shared<Sender::State>()) {
    state_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->fd < 0)
        throw std::runtime_error("cannot create an eventfd for the mailbox");
    notifier_ = new QSocketNotifier(state_->fd, QSocketNotifier::Read, parent);
    QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [this] { deliver(); });
}

Mailbox::~Mailbox() {
    close();
    // The mailbox may go from inside one of its own deliveries: the notifier
    // stops watching now and goes once its signal has returned.
    notifier_->setEnabled(false);
    QObject::disconnect(notifier_, nullptr, nullptr, nullptr);
    notifier_->deleteLater();
    std::lock_guard lock(state_->mutex);
    ::close(state_->fd);
    state_->fd = -1;
}

bool Mailbox::Sender::post(std::function<void()> fn) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->open)
        return false;
    state_->queue.push_back(std::move(fn));
    const std::uint64_t one = 1;
    // Full only after 2^64 - 2 unread wake-ups; the queue holds the work anyway.
    if (::write(state_->fd, &one, sizeof one) < 0 && errno != EAGAIN)
        KLOG_ERROR("The mailbox could not wake its thread: {}", errno);
    return true;
}

void Mailbox::close() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(state_->mutex);
    state_->open = false;
    dropped.swap(state_->queue);
}

void Mailbox::deliver() {
    // A function may close or even destroy the mailbox, or post again: the
    // state outlives it, and each function is taken on its own.
    const std::shared_ptr<Sender::State> state = state_;
    {
        std::lock_guard lock(state->mutex);
        std::uint64_t count = 0;
        // Empty (EAGAIN) when an earlier delivery already took this wake-up.
        if (state->fd >= 0 && ::read(state->fd, &count, sizeof count) < 0 && errno != EAGAIN)
            KLOG_ERROR("The mailbox could not read its wake-ups: {}", errno);
    }
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(state->mutex);
            if (!state->open || state->queue.empty())
                return;
            fn = std::move(state->queue.front());
            state->queue.pop_front();
        }
        fn();
    }
}

}  // namespace ksv
