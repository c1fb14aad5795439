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

    bool event(QEvent* event) override;

  private:
    MainWindow* main_window_ = nullptr;
    std::function<void(QEvent::Type)> state_change_handler_;
};

}  // namespace ksv
