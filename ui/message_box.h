// The one way the user interface runs a modal message box or a file chooser.
// Tests answer them ahead of time: setNextAnswer / setNextFileName queue the
// answer of the next box or chooser, which is then not shown at all. Every
// box is recorded (kind, title, text) whether it was shown or answered.
#pragma once

#include <QMessageBox>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

class QWidget;

namespace ksv {

class MessageBox {
  public:
    struct Record {
        QMessageBox::Icon icon;
        QString title;
        QString text;
        // The button Enter presses (NoButton: the box's own choice).
        QMessageBox::StandardButton default_button = QMessageBox::NoButton;
    };

    // Runs a modal box and returns the button that closed it. Escape or
    // closing the box gives the escape button (No where there is one).
    // The text is plain unless format says otherwise; default_button is the
    // one Enter presses (NoButton: the box's own choice).
    static QMessageBox::StandardButton show(
        QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
        QMessageBox::StandardButtons buttons = QMessageBox::Ok,
        Qt::TextFormat format = Qt::PlainText,
        QMessageBox::StandardButton default_button = QMessageBox::NoButton);

    static QMessageBox::StandardButton information(
        QWidget* parent, const QString& title, const QString& text,
        QMessageBox::StandardButtons buttons = QMessageBox::Ok,
        QMessageBox::StandardButton default_button = QMessageBox::NoButton);
    static QMessageBox::StandardButton question(QWidget* parent, const QString& title,
                                                const QString& text);
    static QMessageBox::StandardButton critical(QWidget* parent, const QString& title,
                                                const QString& text);

    // ---- tests --------------------------------------------------------------------------
    static void setNextAnswer(QMessageBox::StandardButton button);
    // Answer for every box that finds no queued answer (nullopt: show it).
    static void setDefaultAnswer(std::optional<QMessageBox::StandardButton> button);
    static std::vector<Record> shown();
    static void clearShown();
    // Boxes currently running (shown and waiting for the user).
    static int running();
    // Called with each box as it comes, before it is answered (nullptr: none).
    static void setOnShow(std::function<void(const Record&)> hook);
};

class FileDialog {
  public:
    static QString getOpenFileName(QWidget* parent, const QString& caption, const QString& dir,
                                   const QString& filter);
    // Tests: the next chooser gives this path ("" = cancelled) without being shown.
    static void setNextFileName(const QString& path);
};

}  // namespace ksv
