#include "controller/file_watch.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#if defined(__linux__)
#include <sys/eventfd.h>
#include <sys/inotify.h>
#endif

#include "log/log.h"

namespace ksv {

namespace {

using Clock = std::chrono::steady_clock;

// Waits that only time out (or end at stop()).
class PollingFileWatch final : public FileWatch {
  public:
    bool prepare() override { return false; }
    Wake wait(std::chrono::nanoseconds ceiling) override {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, ceiling, [this] { return stopped_; });
        return stopped_ ? Wake::Stopped : Wake::TimedOut;
    }
    void stop() override {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
    }
    bool sees_changes() const override { return false; }

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
};

#if defined(__linux__)

// What changes the file's content or replaces it. IN_ATTRIB also comes
// for a new owner or mode of the file (the service sets them on a new log).
constexpr std::uint32_t FILE_EVENTS = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// What puts another file at the name, or takes it away.
constexpr std::uint32_t FOLDER_EVENTS =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR;

class InotifyFileWatch final : public FileWatch {
  public:
    // Throws nothing; ok() tells whether the watch can be used.
    explicit InotifyFileWatch(const std::string& path) : path_(path) {
        const auto slash = path.find_last_of('/');
        folder_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
        name_ = slash == std::string::npos ? path : path.substr(slash + 1);
        inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_ < 0)
            error_ = errno;
        stop_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (stop_ < 0 && error_ == 0)
            error_ = errno;
        if (inotify_ < 0 || stop_ < 0)
            return;
        folder_wd_ = ::inotify_add_watch(inotify_, folder_.c_str(), FOLDER_EVENTS);
        if (folder_wd_ < 0) {
            // The file itself can still be watched; a new file at the name
            // is then found by a pass at the ceiling.
            KLOG_DEBUG("Cannot watch the folder {}: {}", folder_, std::strerror(errno));
        }
    }
    ~InotifyFileWatch() override {
        if (inotify_ >= 0)
            ::close(inotify_);
        if (stop_ >= 0)
            ::close(stop_);
    }
    bool ok() const { return inotify_ >= 0 && stop_ >= 0; }
    // Why the watch cannot be used.
    int error() const { return error_; }

    bool prepare() override {
        // What happened before this call counts now, before the read that follows.
        read_events();
        const bool replaced = replaced_;
        replaced_ = false;
        if (!rearm_ && file_wd_ >= 0)
            return replaced;
        const int wd = ::inotify_add_watch(inotify_, path_.c_str(), FILE_EVENTS);
        if (file_wd_ >= 0 && wd != file_wd_)
            ::inotify_rm_watch(inotify_, file_wd_);  // the replaced file's
        file_wd_ = wd;
        // Without a folder watch a missing file is looked for again at each pass.
        rearm_ = file_wd_ < 0 && folder_wd_ < 0;
        return replaced;
    }

    Wake wait(std::chrono::nanoseconds ceiling) override {
        const auto deadline = Clock::now() + ceiling;
        for (;;) {
            if (stopped_.load())
                return Wake::Stopped;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - Clock::now() + std::chrono::microseconds(999));
            if (left.count() <= 0)
                return Wake::TimedOut;
            pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
            const int ready = ::poll(
                fds, 2, static_cast<int>(std::min<long long>(left.count(), 24LL * 3600 * 1000)));
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                KLOG_ERROR("Waiting for the file {} failed: {}", path_, std::strerror(errno));
                return Wake::TimedOut;
            }
            if (fds[1].revents != 0) {
                stopped_ = true;
                return Wake::Stopped;
            }
            if (fds[0].revents != 0 && read_events())
                return Wake::Changed;
        }
    }

    void stop() override {
        stopped_ = true;
        const std::uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
    }

    bool sees_changes() const override { return true; }

  private:
    // Reads every queued event; true when one is about the file.
    bool read_events() {
        alignas(inotify_event) char buffer[4096];
        bool changed = false;
        for (;;) {
            const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                if (e->mask & IN_Q_OVERFLOW) {
                    // Events were lost: look again, and follow the file anew.
                    changed = true;
                    rearm_ = true;
                } else if (file_wd_ >= 0 && e->wd == file_wd_) {
                    changed = true;
                    if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                        rearm_ = true;
                        replaced_ = true;
                    }
                } else if (e->wd == folder_wd_ && e->len > 0 && name_ == e->name) {
                    changed = true;
                    rearm_ = true;
                    replaced_ = true;
                }
            }
        }
        return changed;
    }

    const std::string path_;
    std::string folder_;
    std::string name_;
    int inotify_ = -1;
    int stop_ = -1;
    int folder_wd_ = -1;
    int file_wd_ = -1;
    int error_ = 0;
    bool rearm_ = true;      // follow the file at the path at the next prepare()
    bool replaced_ = false;  // the file at the path may be another one
    std::atomic<bool> stopped_{false};
};

#endif

}  // namespace

std::unique_ptr<FileWatch> make_file_watch(const std::string& path, bool use_inotify) {
#if defined(__linux__)
    if (use_inotify) {
        auto watch = std::make_unique<InotifyFileWatch>(path);
        if (watch->ok())
            return watch;
        KLOG_WARNING("Cannot watch {} for changes ({}); it is read at fixed intervals", path,
                     std::strerror(watch->error()));
    }
#else
    (void)path;
    (void)use_inotify;
#endif
    return std::make_unique<PollingFileWatch>();
}

}  // namespace ksv
