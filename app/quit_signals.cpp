/*
 * Carries a signal from the handler to the GUI thread through a pipe whose two ends are the state
 * the functions share. catch_quit_signals() must come first, since run_on_quit_signal() watches
 * the read end it opened; a byte written between the two calls stays in the pipe for the notifier.
 */
#include "app/quit_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "log/log.h"

namespace ksv {

namespace {

// -1 means that no pipe exists yet.
std::atomic<int> g_read_fd{-1};
std::atomic<int> g_write_fd{-1};

extern "C" void on_quit_signal(int signal_number) {
    // write() may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const int fd = g_write_fd.load();
    if (fd >= 0) {
        // One byte holds each caught number, such as 15 for SIGTERM. The pipe does not block, so a
        // full one drops the byte rather than hanging the handler.
        const auto byte = static_cast<unsigned char>(signal_number);
        (void)!::write(fd, &byte, 1);
    }
    errno = saved;
}

const char* signal_name(int signal_number) {
    switch (signal_number) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "signal";
    }
}

}  // namespace

bool catch_quit_signals() {
    if (g_read_fd.load() >= 0) {
        return true;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        KLOG_ERROR("Cannot catch quit signals: pipe failed: {}", std::strerror(errno));
        return false;
    }
    // Both ends are stored before any handler is installed, so the first signal already finds the
    // pipe.
    g_read_fd = fds[0];
    g_write_fd = fds[1];
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_quit_signal;
    sa.sa_flags = SA_RESTART;
    bool ok = true;
    for (const int sig : QUIT_SIGNALS) {
        if (::sigaction(sig, &sa, nullptr) != 0) {
            KLOG_ERROR("Cannot catch {}: {}", signal_name(sig), std::strerror(errno));
            ok = false;
        }
    }
    return ok;
}

bool run_on_quit_signal(QObject* parent, std::function<void(int)> on_quit) {
    const int fd = g_read_fd.load();
    if (fd < 0) {
        return false;
    }
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, parent);
    // Shared because the lambda's own captures are const; set before on_quit runs, so a nested
    // event loop cannot start it twice.
    auto started = std::make_shared<bool>(false);
    QObject::connect(notifier, &QSocketNotifier::activated, parent,
                     [fd, started, on_quit = std::move(on_quit)] {
                         unsigned char bytes[16];
                         int first = 0;
                         ssize_t n = 0;
                         // Empties the pipe until read() would block, keeping the oldest signal:
                         // bytes 2 then 15 give first = 2, SIGINT.
                         while ((n = ::read(fd, bytes, sizeof bytes)) > 0) {
                             if (first == 0) {
                                 first = bytes[0];
                             }
                         }
                         if (first == 0 || *started) {
                             return;
                         }
                         *started = true;
                         KLOG_INFO("Received {}: quitting", signal_name(first));
                         on_quit(first);
                     });
    return true;
}

}  // namespace ksv
