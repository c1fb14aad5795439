// The client's main window.
#pragma once

#include <QEvent>
#include <QMainWindow>
#include <QString>

namespace ksv {

class MainWindow : public QMainWindow {
    Q_OBJECT
  public:
    explicit MainWindow(QWidget* parent = nullptr);

    // Ends the program through the exit routine, removing old key files too.
    void quit();
    // Shows an error; with exit true the window and tray are hidden and OK ends the program.
    void ShowError(const QString& text, bool exit);
    // macOS: the application was activated or deactivated.
    void application_state_change(QEvent::Type type);

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    bool application_activated_ = true;
};

}  // namespace ksv
