// Hands functions from any thread to the thread that made the mailbox.
//
// The functions wait in a queue of our own under a std::mutex; an eventfd
// that the home thread's event loop watches only wakes that thread up. No
// data crosses threads inside Qt's event queue, whose futex-based locks are
// invisible to ThreadSanitizer: every hand-over is one the sanitizer sees.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QObject;
class QSocketNotifier;

namespace ksv {

class Mailbox {
  public:
    // On the home thread, whose event loop runs the posted functions.
    explicit Mailbox(QObject* parent = nullptr);
    // Nothing posted runs any more.
    ~Mailbox();
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    // The posting side, which threads may keep beyond the mailbox's life.
    class Sender {
      public:
        // Queues fn for the home thread; false once the mailbox is closed.
        bool post(std::function<void()> fn) const;

      private:
        friend class Mailbox;
        struct State;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    Sender sender() const { return Sender(state_); }
    // Home thread: what is queued is dropped and nothing more is accepted.
    void close();

  private:
    void deliver();

    std::shared_ptr<Sender::State> state_;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace ksv
