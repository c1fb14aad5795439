// The client's Qt application object.
#pragma once

#include <QApplication>
#include <functional>

namespace ksv {

class MainWindow;

class KestrovaApplication : public QApplication {
    Q_OBJECT
  public:
    // The numeric Qt event type of QEvent::Quit.
    static constexpr int MACOS_QUIT_EVENT = 20;

    KestrovaApplication(int& argc, char** argv);

    void set_main_win(MainWindow* main_window);
    void set_state_change_handler(std::function<void(QEvent::Type)> handler);
    // Off macOS, the end of the desktop session: the session manager's
    // Quit event (X11's "die", taken here before Qt would close the windows
    // and end the event loop), or the event loop's end for another reason
    // (the end of a Windows session). Logs "The desktop session ends:
    // quitting" and calls the handler once; it runs the exit routine.
    void set_session_end_handler(std::function<void()> handler);

    bool event(QEvent* event) override;

  private:
    void session_ends();

    MainWindow* main_window_ = nullptr;
    std::function<void(QEvent::Type)> state_change_handler_;
    std::function<void()> session_end_handler_;
    bool session_ending_ = false;
};

}  // namespace ksv
