#include "ui/main_window.h"

#include <QCloseEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QVBoxLayout>

#include "app/exitapp.h"
#include "app/log.h"

namespace ksv {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle("Kestrova VPN Client");
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    auto* label = new QLabel("No VPN profiles yet.", central);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    status_label_ = new QLabel(QString::fromStdString(status_), central);
    layout->addWidget(status_label_);
    setCentralWidget(central);
    resize(360, 420);
}

void MainWindow::quit() { exit_application(true); }

void MainWindow::ShowError(const std::string& text, bool exit) {
    // Widgets live on the GUI thread: the window is built there, whoever asks.
    QMetaObject::invokeMethod(
        this,
        [this, message = QString::fromStdString(text), exit] {
            if (exit) {
                hide();
            }
            QMessageBox box(QMessageBox::Critical, "Kestrova VPN Client", message,
                            QMessageBox::Ok, exit ? nullptr : this);
            box.exec();
            if (exit) {
                exit_application(false);
            }
        },
        Qt::QueuedConnection);
}

void MainWindow::SetStatus(const std::string& text) {
    {
        std::lock_guard lock(status_mutex_);
        status_ = text;
    }
    QMetaObject::invokeMethod(
        this, [this, t = QString::fromStdString(text)] { status_label_->setText(t); },
        Qt::QueuedConnection);
}

std::string MainWindow::GetStatus() {
    std::lock_guard lock(status_mutex_);
    return status_;
}

// Not shown by this window yet.
void MainWindow::ChangeLabel(const std::string&) {}
void MainWindow::ChangeStatusIcon(const std::string&) {}
void MainWindow::ChangeButnEnable(bool) {}
void MainWindow::ShowPopup() {}
void MainWindow::SetPopupText(const std::string&) {}
void MainWindow::HidePopup() {}
void MainWindow::AppendPopupText(const std::string&) {}
void MainWindow::Reconnect() {}
void MainWindow::ReconnectLDAP() {}
void MainWindow::ChangeProfileText(const std::string&) {}

void MainWindow::ReopenPage(const std::string& profile_path) { ReopenSAMLPage(profile_path); }

void MainWindow::application_state_change(QEvent::Type type) {
    application_activated_ = (type == QEvent::ApplicationActivated);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Closing only hides the window; the program keeps running.
    event->ignore();
    hide();
}

}  // namespace ksv
