#include "ui/main_window.h"

#include <QCloseEvent>
#include <QLabel>
#include <QMessageBox>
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
    setCentralWidget(central);
    resize(360, 420);
}

void MainWindow::quit() {
    exit_application(true);
}

void MainWindow::ShowError(const QString& text, bool exit) {
    if (exit) {
        hide();
    }
    QMessageBox box(QMessageBox::Critical, "Kestrova VPN Client", text, QMessageBox::Ok);
    box.exec();
    if (exit) {
        exit_application(false);
    }
}

void MainWindow::application_state_change(QEvent::Type type) {
    application_activated_ = (type == QEvent::ApplicationActivated);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Closing only hides the window; the program keeps running.
    event->ignore();
    hide();
}

}  // namespace ksv
