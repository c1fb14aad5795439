// The yardstick of the client's start-up: a bare Qt Widgets program with a
// main window and a tray icon. Prints "shown N" (milliseconds from process
// start to the window's first frame painted) and exits; with --stay it goes
// on running (the yardstick of an idle program's wakeups).
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

static long long milliseconds_since_process_start() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long start_ticks = 0;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22)
            start_ticks = std::stoull(field);
    }
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const long long start_ms = static_cast<long long>(start_ticks) * 1000 / ::sysconf(_SC_CLK_TCK);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 - start_ms;
}

namespace {
class FirstFrame : public QObject {
  public:
    FirstFrame(QWidget* window, bool stay) : window_(window), stay_(stay) {
        window->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_ && event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            QTimer::singleShot(0, [stay = stay_] {
                std::printf("shown %lld\n", milliseconds_since_process_start());
                std::fflush(stdout);
                if (!stay)
                    QCoreApplication::exit(0);
            });
        }
        return false;
    }

  private:
    QWidget* window_;
    bool stay_;
    bool seen_ = false;
};
}  // namespace

int main(int argc, char** argv) {
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication app(argc, argv);
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::darkGray);
    QSystemTrayIcon tray{QIcon(pixmap)};
    tray.show();
    QMainWindow window;
    window.setCentralWidget(new QLabel("bare"));
    window.resize(700, 520);
    // Measured as the client measures itself: once the first frame has been painted.
    FirstFrame watch(&window, argc > 1 && std::string(argv[1]) == "--stay");
    window.show();
    return app.exec();
}
