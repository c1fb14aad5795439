// The client's main window: the profile list, the tray icon with its menu,
// the connection log, the error windows and the About window. It owns the
// client's one connection (Connection) and shows it: the status line, the
// row buttons, the tray and the connection log subscribe to the
// connection's signals, each updated once per change, and everything runs
// on the GUI thread.
#pragma once

#include <QByteArray>
#include <QEvent>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "controller/servervpn.h"

class QLabel;
class QMenu;

namespace ksv {

class Widget;
class PopupWindowC;
class ErrorWindowC;
class VersionTab;
class UserNamePwdInputDialog;
class ChallengeDialog;

// Registers the compiled-in images (":/icon/icon/..."); safe to call again.
void init_ui_resources();

// Runs fn once on the GUI thread, after the window's first frame has been
// painted (the moment a person sees it).
void after_first_frame(QWidget* window, std::function<void()> fn);

class MainWindow : public QMainWindow {
    Q_OBJECT
  public:
    // The tray icon blinks while a connection is being made.
    static constexpr std::chrono::milliseconds BLINK_PERIOD{500};
    // The tunnel's figures are refreshed this often while they are seen.
    static constexpr std::chrono::milliseconds STATS_PERIOD{1000};

    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // The client's one connection.
    Connection& connection() { return connection_; }

    // An error window; with is_quit, the one whose OK ends the program (the
    // main window and the tray icon are hidden then).
    void ShowError(const std::string& text, bool is_quit);

    // ---- the window's own operations --------------------------------------------------------
    void disconnection_tray();
    void connected_tray();
    void on_tray_icon_activated(QSystemTrayIcon::ActivationReason reason);
    void connection_status_display();
    void on_click_profile_from_tray();
    void open_main_windows();
    void on_about_clicked();
    // Ends the program through the exit routine, removing old key files too.
    void quit();
    void application_state_change(QEvent::Type event_state);

    // ---- parts other classes use ----------------------------------------------------------------
    Widget* list_connection_profiles() const { return list_connection_profiles_; }
    QSystemTrayIcon* system_tray() const { return system_tray_; }
    QMenu* menu_tray() const { return menu_tray_; }
    // The secondary windows, each built at its first use: they stay hidden
    // until then, and building them with the window would only delay its
    // first showing.
    PopupWindowC* popup_log_win();
    ErrorWindowC* error_window();
    ErrorWindowC* non_closing_error_window();
    VersionTab* about_dlg();
    UserNamePwdInputDialog* pwd_dlg() const;
    // The credentials dialog (and the VPN server's question) is closed
    // without counting as a Cancel.
    void close_pwd_dlg();
    // The dialog of the VPN server's question while it is open.
    ChallengeDialog* challenge_dlg() const;

    bool win_closed() const { return win_closed_; }
    bool application_activated() const { return application_activated_; }
    bool blinking() const { return blink_timer_.isActive(); }
    // The resource path of the tray icon shown now (for tests and screenshots).
    QString current_tray_icon() const;
    QString current_status_image() const;
    // The balloons shown so far (text), for tests.
    QStringList shown_notifications() const { return shown_notifications_; }

    // ---- what the tunnel is doing, the start's connection ---------------------------------------
    // The line under the profile list: since when the tunnel is up and the
    // bytes sent and received ("" while none is up). Refreshed about once a
    // second while the window is visible or the tray's tooltip is shown, and
    // never while neither is.
    QLabel* tunnel_line() const { return tunnel_line_; }
    bool stats_refreshing() const { return stats_timer_.isActive(); }
    // Refreshes so far (for tests: a counted pass).
    int stats_refreshes() const { return stats_refreshes_; }
    // The profile that "connect_at_start" names connects, through its
    // Connect button (the start-up calls this once the window is shown).
    void connect_at_start();

    // ---- test hooks ---------------------------------------------------------------------------
    // Replaces QSystemTrayIcon::isSystemTrayAvailable() (nullopt: ask Qt).
    static void set_tray_available_for_tests(std::optional<bool> available);
    static bool tray_available();

  public slots:
    // The connection log: 1 a new log begins, 2 its whole text, 3 the
    // attempt's output is finished, 4 a piece to append.
    void popup_handler(int slot, const QString& text);
    void show_message_reciever(const QString& text, int msg_type, int time_out);
    void show_error_reciever(const QString& text, int to_exit);

    // Hiding the window (a close to the tray) keeps its place, and showing
    // it again puts it back there.
    void setVisible(bool visible) override;

  protected:
    void closeEvent(QCloseEvent* event) override;
    // The window's showing and hiding, and the tray's tooltip: the tunnel's
    // figures are refreshed while someone can see them.
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void status_changed(const QString& status);
    // The tray menu's form follows the connection's state.
    void connection_changed(const ConnectionDisplay& before, const ConnectionDisplay& now);
    void icon_changed(const QString& icon);
    void blink();
    void ask_auth_retry();
    void collect_username_pwd(const QString& profile);
    void ask_challenge(const QString& profile);
    void set_tray_icon(const char* resource);
    void set_status_image(const char* resource);
    void add_tray_tail(QMenu* menu);
    // The tunnel's figures: refreshed now, and the refresh started or stopped
    // as the tunnel and what is seen of it change.
    void refresh_stats();
    void follow_stats();
    bool stats_seen() const;

    Connection connection_;
    Widget* list_connection_profiles_ = nullptr;
    QSystemTrayIcon* system_tray_ = nullptr;
    QMenu* menu_tray_ = nullptr;
    QAction* tray_status_action_ = nullptr;
    QTimer blink_timer_;

    bool win_closed_ = false;
    bool application_activated_ = true;
    bool current_tray_icon_flag_ = true;

    PopupWindowC* popup_log_win_ = nullptr;
    ErrorWindowC* error_window_ = nullptr;
    ErrorWindowC* non_closing_error_window_ = nullptr;
    VersionTab* about_dlg_ = nullptr;
    QPointer<UserNamePwdInputDialog> pwd_dlg_;
    QPointer<ChallengeDialog> challenge_dlg_;

    QByteArray hidden_geometry_;
    QString tray_icon_path_;
    QString status_image_path_;
    QStringList shown_notifications_;

    QLabel* tunnel_line_ = nullptr;
    QTimer stats_timer_;
    int stats_refreshes_ = 0;
    QString tray_tooltip_;
};

}  // namespace ksv
