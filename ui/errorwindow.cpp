/*
 * Builds a small window with a message and an OK button, and funnels each way of dismissing it
 * through closeEvent or Quit. The exit flag decides whether Quit ends the program or only closes
 * the window, and quitting_ records that the exit has begun.
 */
#include "ui/errorwindow.h"

#include <QBrush>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPalette>
#include <QPixmap>
#include <QToolButton>
#include <QVBoxLayout>

#include "log/log.h"
#include "ui/exit_hook.h"
#include "ui/images.h"
#include "ui/ui_constants.h"

namespace ksv {

ErrorWindowC::ErrorWindowC(bool exit_, QWidget* parent) : QWidget(parent, Qt::Window), exit(exit_) {
    move(600, 300);
    resize(200, 100);
    setWindowTitle("Error");
    setWindowIcon(images::title_icon());
    QPalette palette = this->palette();
    palette.setBrush(QPalette::Window, QBrush(images::pixmap(BACKG)));
    setPalette(palette);
    setAutoFillBackground(true);

    mStatText = new QLabel(this);
    mStatText->setObjectName("errorText");
    mStatText->setStyleSheet("color: white");
    mStatText->setTextFormat(Qt::PlainText);
    mStatText->setWordWrap(true);
    // Wide enough for a sentence per line or two; the window grows to fit.
    mStatText->setMinimumWidth(360);
    OKButton = new QToolButton(this);
    OKButton->setObjectName("errorOk");
    OKButton->setText("OK");
    OKButton->setToolButtonStyle(Qt::ToolButtonTextOnly);
    OKButton->setStyleSheet("background-color : darkgrey");
    connect(OKButton, &QToolButton::clicked, this, [this] { Quit(); });

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(mStatText);
    layout->addWidget(OKButton);
}

void ErrorWindowC::SetText(const QString& text) {
    // Raised before the text changes, so a message for a minimised window is seen. adjustSize
    // comes last because it measures the new text.
    BringToFront();
    mStatText->setText(text);
    adjustSize();
}

void ErrorWindowC::BringToFront() {
    // Clears just the minimised bit, so a maximised window stays maximised.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    activateWindow();
    raise();
}

void ErrorWindowC::Quit() {
    if (exit) {
        // Set before request_exit, so that a close event arriving while the exit routine runs goes
        // to the plain branch of closeEvent and does not call Quit again.
        quitting_ = true;
        request_exit(false);
    }
    close();
}

void ErrorWindowC::closeEvent(QCloseEvent* event) {
    // The closing flavour ends the program however it is dismissed: it is
    // the only window left, with no tray icon to come back through.
    if (exit && !quitting_) {
        KLOG_INFO("The closing error window was dismissed; ending the program");
        // Accepted first because Quit does not come back here when exit is set.
        event->accept();
        Quit();
        return;
    }
    QWidget::closeEvent(event);
}

void ErrorWindowC::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace ksv
