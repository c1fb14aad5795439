// ksv-screenshot-tour: the client with a guided tour for documentation
// screenshots (scripts/screenshots.sh). It opens each of the client's windows
// in turn, writes a picture of each into the folder that KSV_SCREENSHOT_DIR
// names, then exits. A tool of the tree: the package does not ship it.
#include <QApplication>
#include <QDir>
#include <QListWidget>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "app/startup.h"
#include "log/log.h"
#include "ui/dialogs.h"
#include "ui/errorwindow.h"
#include "ui/main_sub_uis.h"
#include "ui/main_window.h"
#include "ui/settings_window.h"

namespace ksv {

namespace {

constexpr int kSettleMs = 700;  // time for a window to be mapped and painted

// Writes the screen area of a widget to dir/name.
void grab(const QString& dir, const QString& name, QWidget* widget) {
    if (widget == nullptr)
        return;
    // The widget renders itself: a window shown a moment ago may not have
    // its final frame geometry from the X server yet.
    const QPixmap shot = widget->grab();
    const QString file = QDir(dir).filePath(name);
    if (!shot.save(file, "PNG")) {
        KLOG_ERROR("Screenshot tour: could not write {}", file.toStdString());
    } else {
        KLOG_INFO("Screenshot tour: wrote {}", file.toStdString());
    }
}

struct Tour {
    QString dir;
    MainWindow* window;
    std::vector<std::function<void()>> steps;
    std::size_t next = 0;
    void run_next() {
        if (next >= steps.size())
            return;
        steps[next++]();
        QTimer::singleShot(kSettleMs, window, [this] { run_next(); });
    }
};

// ---- the tour's stages: each step takes the picture of what the step before
// it opened, then opens the next window --------------------------------------------

using Steps = std::vector<std::function<void()>>;

// The main window with its first profile chosen, then the tray menu.
void main_window_steps(Steps& s, const QString& dir, MainWindow* w, Widget* list) {
    s.push_back([w, list] {
        w->move(60, 60);
        if (list->list_view->count() > 0)
            list->list_view->setCurrentRow(0);
    });
    s.push_back([dir, w] { grab(dir, "main-window.png", w); });
    s.push_back([w] { w->menu_tray()->popup(w->geometry().topRight() + QPoint(20, 0)); });
}

// The settings window, then the about dialog.
void settings_and_about_steps(Steps& s, const QString& dir, MainWindow* w, Widget* list) {
    s.push_back([dir, w] {
        grab(dir, "tray-menu.png", w->menu_tray());
        w->menu_tray()->hide();
        w->list_connection_profiles()->on_menu_settings_clicked();
        w->list_connection_profiles()->settings_window()->move(60, 60);
    });
    s.push_back([dir, list] {
        grab(dir, "settings-window.png", list->settings_window());
        list->settings_window()->hide();
    });
    s.push_back([w] {
        w->on_about_clicked();
        w->about_dlg()->adjustSize();
        w->about_dlg()->move(60, 60);
    });
}

// The connection log, showing the lines of a made-up connection.
void connection_log_steps(Steps& s, const QString& dir, MainWindow* w) {
    s.push_back([dir, w] {
        grab(dir, "about.png", w->about_dlg());
        w->about_dlg()->hide();
        w->popup_handler(
            2,
            "2024-05-02 09:14:01 OpenVPN 2.6.3 x86_64-pc-linux-gnu [SSL (OpenSSL)] [LZ4]\n"
            "2024-05-02 09:14:01 TCP/UDP: Preserving recently used remote address: "
            "[AF_INET]203.0.113.10:1194\n"
            "2024-05-02 09:14:01 UDPv4 link remote: [AF_INET]203.0.113.10:1194\n"
            "2024-05-02 09:14:02 [vpn.example.org] Peer Connection Initiated with "
            "[AF_INET]203.0.113.10:1194\n"
            "2024-05-02 09:14:03 TUN/TAP device tun0 opened\n"
            "2024-05-02 09:14:03 Initialization Sequence Completed\n");
        w->list_connection_profiles()->on_btn_real_time_log_clicked();
        w->popup_log_win()->move(40, 60);
    });
}

// The credentials dialog, the add dialog and an error window; then the end.
void dialog_steps(Steps& s, const QString& dir, MainWindow* w, Widget* list) {
    auto credentials = std::make_shared<QPointer<UserNamePwdInputDialog>>();
    auto add_dialog = std::make_shared<QPointer<AddVPNProfileDlg>>();
    s.push_back([dir, w, credentials] {
        grab(dir, "connection-log.png", w->popup_log_win());
        w->popup_log_win()->hide();
        *credentials = new UserNamePwdInputDialog(nullptr, w);
        (*credentials)->move(60, 60);
        (*credentials)->show();
    });
    s.push_back([dir, list, credentials, add_dialog] {
        grab(dir, "credentials-dialog.png", credentials->data());
        if (*credentials)
            (*credentials)->close_quietly();
        *add_dialog = new AddVPNProfileDlg(list, nullptr);
        (*add_dialog)->move(60, 60);
        (*add_dialog)->show();
    });
    s.push_back([dir, w, add_dialog] {
        grab(dir, "add-dialog.png", add_dialog->data());
        if (*add_dialog)
            (*add_dialog)->close();
        w->ShowError("Could not start the VPN connection. Check the client log for details.",
                     false);
        w->non_closing_error_window()->move(60, 60);
    });
    s.push_back([dir, w] {
        grab(dir, "error-window.png", w->non_closing_error_window());
        w->non_closing_error_window()->close();
        KLOG_INFO("Screenshot tour: done");
    });
    s.push_back([w] { w->quit(); });
}

}  // namespace

void start_screenshot_tour(MainWindow& main_window, const QString& folder) {
    auto tour = std::make_shared<Tour>();
    tour->dir = folder;
    tour->window = &main_window;
    QDir().mkpath(tour->dir);
    MainWindow* w = &main_window;
    Widget* list = w->list_connection_profiles();
    const QString dir = tour->dir;
    main_window_steps(tour->steps, dir, w, list);
    settings_and_about_steps(tour->steps, dir, w, list);
    connection_log_steps(tour->steps, dir, w);
    dialog_steps(tour->steps, dir, w, list);
    // The tour lives as long as the window (the process ends at its last step).
    static std::shared_ptr<Tour> keep;
    keep = tour;
    QTimer::singleShot(kSettleMs, w, [t = tour.get()] { t->run_next(); });
}

}  // namespace ksv

int main(int argc, char** argv) {
    const QByteArray folder = qgetenv("KSV_SCREENSHOT_DIR");
    if (folder.isEmpty()) {
        std::fprintf(stderr, "usage: KSV_SCREENSHOT_DIR=FOLDER ksv-screenshot-tour\n");
        return 2;
    }
    ksv::ClientHooks hooks;
    hooks.window_shown = [folder](ksv::MainWindow& window) {
        ksv::start_screenshot_tour(window, QString::fromLocal8Bit(folder));
    };
    return ksv::run_client(argc, argv, hooks);
}
