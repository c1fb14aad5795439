/*
 * Routes application-wide Qt events to the main window or to handlers installed after
 * construction. Off macOS, a Quit event and aboutToQuit both lead to session_ends(); on macOS,
 * activation changes go to the state handler, and Quit or Close to the main window. The setters
 * only store what they are given, and event() tests for it, so an event that comes earlier takes
 * Qt's usual path.
 */
#include "app/kestrova_application.h"

#include "log/log.h"
#include "platform/platform.h"
#include "ui/main_window.h"

namespace ksv {

KestrovaApplication::KestrovaApplication(int& argc, char** argv) : QApplication(argc, argv) {
    // The main window hides to the tray; only the exit routine ends the process.
    setQuitOnLastWindowClosed(false);
    connect(this, &QCoreApplication::aboutToQuit, this, [this] { session_ends(); });
}

void KestrovaApplication::set_main_win(MainWindow* main_window) {
    main_window_ = main_window;
}

void KestrovaApplication::set_state_change_handler(std::function<void(QEvent::Type)> handler) {
    state_change_handler_ = std::move(handler);
}

void KestrovaApplication::set_session_end_handler(std::function<void()> handler) {
    session_end_handler_ = std::move(handler);
}

void KestrovaApplication::session_ends() {
    if (!session_end_handler_ || session_ending_ || platform::is_macos()) {
        return;
    }
    // Set before the handler runs, so an aboutToQuit raised while it works returns at the check
    // above.
    session_ending_ = true;
    KLOG_INFO("The desktop session ends: quitting");
    session_end_handler_();
}

bool KestrovaApplication::event(QEvent* event) {
    if (event->type() == QEvent::Quit && session_end_handler_ && !platform::is_macos()) {
        // The event counts as handled even when session_ends() returns early, so a repeated Quit
        // does not reach QApplication either.
        session_ends();
        return true;
    }
    // Without a state handler the macOS quit cases below are skipped too.
    if (state_change_handler_ && platform::is_macos()) {
        const auto type = event->type();
        if (type == QEvent::ApplicationDeactivate) {
            KLOG_INFO("KestrovaApplication state is ApplicationDeactivated");
            state_change_handler_(type);
        } else if (type == QEvent::ApplicationActivate) {
            state_change_handler_(type);
        } else if (type == QEvent::ApplicationStateChange) {
            KLOG_INFO("KestrovaApplication state is changed");
            state_change_handler_(type);
        } else if (static_cast<int>(type) == MACOS_QUIT_EVENT && main_window_ != nullptr) {
            KLOG_INFO(
                "KestrovaApplication received QEvent.Quit (macOS logout/shutdown). Calling quit.");
            main_window_->quit();
        } else if (type == QEvent::Close && main_window_ != nullptr) {
            KLOG_INFO("KestrovaApplication state is closed. QuitApp");
            main_window_->quit();
        }
    }
    return QApplication::event(event);
}

}  // namespace ksv
