// The error window in its two flavours: the closing one ends the program
// (however it is dismissed: OK, Escape or the window frame), the other
// only closes.
#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QToolButton;
class QKeyEvent;
class QCloseEvent;

namespace ksv {

class ErrorWindowC : public QWidget {
    Q_OBJECT
  public:
    explicit ErrorWindowC(bool exit, QWidget* parent = nullptr);

    void SetText(const QString& text);
    void BringToFront();
    void Quit();

    QLabel* mStatText = nullptr;
    QToolButton* OKButton = nullptr;
    const bool exit;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    bool quitting_ = false;
};

}  // namespace ksv
