#include "ui/main_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <cstdlib>
#include <thread>

#include "controller/servervpn.h"
#include "support/test_support.h"

namespace ksv {
namespace {

QApplication& app() {
    static int argc = 1;
    static char arg0[] = "test";
    static char* argv[] = {arg0, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* a = new QApplication(argc, argv);
    return *a;
}

// Presses OK on the error window with `text` once it is up; `check` runs first.
void accept_box_when_shown(const QString& text, std::function<void()> check) {
    auto* timer = new QTimer(&app());
    QObject::connect(timer, &QTimer::timeout, [timer, text, check] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box != nullptr && box->text() == text) {
            timer->stop();
            check();
            box->accept();
            timer->deleteLater();
        }
    });
    timer->start(10);
}

// Death-test child: a worker thread reports a fatal error.
void fatal_error_from_a_worker() {
    app();
    MainWindow window;
    window.show();
    RegisterButtonCallback(&window);
    std::thread([] { CBPointer().ShowError("The listener failed", true); }).join();
    accept_box_when_shown("The listener failed", [&window] {
        if (window.isVisible()) {
            std::_Exit(3);  // the closing error window must come alone
        }
    });
    QApplication::exec();
    std::_Exit(4);  // not reached: OK ends the program
}

TEST(MainWindow, ClosingErrorWindowHidesTheWindowAndItsOkEndsTheProgram) {
    EXPECT_EXIT(fatal_error_from_a_worker(), ::testing::ExitedWithCode(0), "");
}

TEST(MainWindow, NonClosingErrorLeavesTheWindowAndTheProgramRunning) {
    app();
    MainWindow window;
    window.show();
    bool seen = false;
    accept_box_when_shown("Could not start", [&] { seen = window.isVisible(); });
    window.ShowError("Could not start", false);
    EXPECT_TRUE(test::wait_until([&] {
        QApplication::processEvents();
        return seen && QApplication::activeModalWidget() == nullptr;
    }));
    EXPECT_TRUE(window.isVisible());
}

TEST(MainWindow, StatusSetOnAnyThreadIsReadBackAtOnce) {
    app();
    MainWindow window;
    EXPECT_EQ(window.GetStatus(), STATUS_DISCONNECTED);
    std::thread([&window] { window.SetStatus(STATUS_CONNECTING); }).join();
    EXPECT_EQ(window.GetStatus(), STATUS_CONNECTING);
    QApplication::processEvents();
}

}  // namespace
}  // namespace ksv
