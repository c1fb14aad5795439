// The client's main window. For now it carries only what the start-up and
// the connection controller need: the closing and non-closing error windows
// and a thread-safe status text; the other user-interface callbacks are
// stubs until the full window arrives.
#pragma once

#include <QEvent>
#include <QMainWindow>
#include <QString>
#include <mutex>
#include <string>

#include "controller/servervpn.h"

class QLabel;

namespace ksv {

class MainWindow : public QMainWindow, public InterfBase {
    Q_OBJECT
  public:
    explicit MainWindow(QWidget* parent = nullptr);

    // Ends the program through the exit routine, removing old key files too.
    void quit();
    // macOS: the application was activated or deactivated.
    void application_state_change(QEvent::Type type);

    // The controller's callbacks; callable from any thread. ShowError with
    // exit true hides the window and shows the closing error window, whose
    // OK ends the program (exit_application(false)).
    void ShowError(const std::string& text, bool exit) override;
    void SetStatus(const std::string& text) override;
    std::string GetStatus() override;
    void ChangeLabel(const std::string& text) override;
    void ChangeStatusIcon(const std::string& name) override;
    void ChangeButnEnable(bool enabled) override;
    void ShowPopup() override;
    void SetPopupText(const std::string& text) override;
    void HidePopup() override;
    void AppendPopupText(const std::string& text) override;
    void Reconnect() override;
    void ReconnectLDAP() override;
    void ReopenPage(const std::string& profile_path) override;
    void ChangeProfileText(const std::string& text) override;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    bool application_activated_ = true;
    QLabel* status_label_ = nullptr;
    std::mutex status_mutex_;
    std::string status_ = STATUS_DISCONNECTED;
};

}  // namespace ksv
