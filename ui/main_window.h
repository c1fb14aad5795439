// The client's main window: the one implementation of the controller's
// user-interface callbacks (InterfBase), the tray icon with its menu, and
// the signal bridge that carries every request from any thread to the
// widgets on the GUI thread.
//
// Threads: InterfBase operations are called from any thread. Each one that
// changes the display emits a signal of the bridge object, which lives on
// the GUI thread and is connected with Qt's automatic connection type: on
// the GUI thread the slot runs before the emission returns, from any other
// thread it is queued to the GUI thread in order of emission. The status
// text alone is stored at once by the caller (under the status record's
// mutex of the profile list), so that every thread reads back at once what
// was set. The registered handlers are guarded by handlers_mutex_; a reader
// copies the handler it needs and calls it after releasing the mutex.
// Lock order: tray_icon_lock before the status record's or LoopTimer's mutex.
#pragma once

#include <QEvent>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QThread>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "controller/servervpn.h"
#include "ui/loop_timer.h"

class QMenu;

namespace ksv {

class Widget;
class PopupWindowC;
class ErrorWindowC;
class VersionTab;
class UserNamePwdInputDialog;
class ConnectButtonEvents;

// Registers the compiled-in images (":/icon/icon/..."); safe to call again.
void init_ui_resources();

// Runs fn once on the GUI thread, after the window's first frame has been
// painted (the moment a person sees it).
void after_first_frame(QWidget* window, std::function<void()> fn);

// The signal bridge: never started, it only owns the signals below.
class QThread_ : public QThread {
    Q_OBJECT
  public:
    using QThread::QThread;

  signals:
    void newArtworkAvailable(const QString& icon);
    void Popup(int slot, const QString& text);
    void SetState(const QString& state);
    void showNotif(const QString& text, int msg_type, int time_out);
    void showError(const QString& text, int to_exit);
    void Reconn();
    void ReconnLDAP();
    void ChangeTrayIcon();
    void SlowVPNDisconnection();
    void CollectUserNamePwd(ksv::ConnectButtonEvents* events);
    void connect_btn_event_enable(bool val);
    void reachability_checker();

  protected:
    void run() override {}
};

// What a Connect button registers with the main window (all null until the
// first click of a Connect button that passes its checks).
struct RegisteredHandlers {
    std::function<std::string()> get_btn_status;
    std::function<std::string(const std::string&)> set_btn_status;
    std::function<void(bool)> set_connect_eanbled;
    std::function<void(const QString&)> change_state_label;
    std::function<QString()> get_current_profile_name;
    std::function<void()> disconnect_vpn;
    std::function<void()> reconnect_vpn;
};

class MainWindow : public QMainWindow, public InterfBase {
    Q_OBJECT
  public:
    static constexpr int MAX_RETRY_WAIT_COUNT = 5;
    static constexpr std::chrono::seconds RETRY_INTERVAL{1};

    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // ---- InterfBase: callable from any thread ---------------------------------------------
    void ChangeLabel(const std::string& state) override;
    void SetStatus(const std::string& text) override;
    void ChangeStatusIcon(const std::string& icon) override;
    std::string GetStatus() override;
    void ChangeButnEnable(bool val) override;
    void ShowPopup() override;
    void SetPopupText(const std::string& text) override;
    void HidePopup() override;
    void AppendPopupText(const std::string& text) override;
    void ShowError(const std::string& text, bool is_quit) override;
    void Reconnect() override;
    void ReconnectLDAP() override;
    void ReopenPage(const std::string& conf_file) override;
    void ChangeProfileText(const std::string& text) override;

    // SetStatus with its result: "" or the not-set message.
    std::string set_status(const std::string& text);
    // ChangeButnEnable with its result: "" or the not-set message.
    std::string change_butn_enable(bool val);

    // ---- registered handlers -------------------------------------------------------------------
    // Replaces every handler; with keep_reconnect the reconnect handler stays.
    void register_handlers(RegisteredHandlers handlers, bool keep_reconnect = false);
    RegisteredHandlers handlers() const;

    // ---- the window's own operations --------------------------------------------------------
    void disconnection_tray();
    void connected_tray();
    void change_disconnect_label_on_tray(const QString& state);
    void on_tray_icon_activated(QSystemTrayIcon::ActivationReason reason);
    void connection_status_display();
    void on_click_profile_from_tray();
    void open_main_windows();
    void on_about_clicked();
    // Ends the program through the exit routine, removing old key files too.
    void quit();
    void application_state_change(QEvent::Type event_state);
    void change_tray_icon();
    void change_tray_icon_hanlder(const QString& owner, const QString& icon = QString());
    void reconnect_by_reachability(const std::string& reason);

    // ---- parts other classes use ----------------------------------------------------------------
    Widget* list_connection_profiles() const { return list_connection_profiles_; }
    LoopTimer& tray_icon_timer() { return *tray_icon_timer_; }
    QThread_* thread() const { return thread_; }
    QSystemTrayIcon* system_tray() const { return system_tray_; }
    QMenu* menu_tray() const { return menu_tray_; }
    // The secondary windows, each built at its first use (GUI thread): they
    // stay hidden until then, and building them with the window would only
    // delay its first showing.
    PopupWindowC* popup_log_win();
    ErrorWindowC* error_window();
    ErrorWindowC* non_closing_error_window();
    VersionTab* about_dlg();
    UserNamePwdInputDialog* pwd_dlg() const;
    // The credentials dialog is closed without counting as a Cancel.
    void close_pwd_dlg();

    // Cleared at each connect and reconnect: the questions asked at most once per attempt.
    void clear_attempt_questions();
    bool reconnect_shown() const { return reconnect_shown_; }
    bool win_closed() const { return win_closed_; }
    bool application_activated() const { return application_activated_; }
    bool current_tray_icon_flag() const { return current_tray_icon_flag_; }
    // The resource path of the tray icon shown now (for tests and screenshots).
    QString current_tray_icon() const;
    QString current_status_image() const;
    // The balloons shown so far (text), for tests.
    QStringList shown_notifications() const { return shown_notifications_; }

    // ---- test hooks
    // --------------------------------------------------------------------------------- Replaces
    // the 1 s wait of the reconnect loop.
    static void set_retry_interval_for_tests(std::chrono::milliseconds interval);
    // Replaces QSystemTrayIcon::isSystemTrayAvailable() (nullopt: ask Qt).
    static void set_tray_available_for_tests(std::optional<bool> available);
    static bool tray_available();

  public slots:
    void change_tray_icon_timer_handler();
    void change_status_icon_reciever(const QString& icon);
    void popup_handler(int slot, const QString& text);
    void change_label_reciever(const QString& state);
    void show_message_reciever(const QString& text, int msg_type, int time_out);
    void show_error_reciever(const QString& text, int to_exit);
    void reconnect_handler();
    void reconnect_ldap_handler();
    void slow_vpn_disconnection();
    void collect_username_pwd(ksv::ConnectButtonEvents* events);
    void connect_btn_enable(bool val);
    void start_reachability_checker();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void set_tray_icon(const char* resource);
    void set_status_image(const char* resource);
    void add_tray_tail(QMenu* menu);

    Widget* list_connection_profiles_ = nullptr;
    std::unique_ptr<LoopTimer> tray_icon_timer_;
    QSystemTrayIcon* system_tray_ = nullptr;
    QMenu* menu_tray_ = nullptr;
    QThread_* thread_ = nullptr;

    mutable std::mutex handlers_mutex_;
    RegisteredHandlers handlers_;

    bool win_closed_ = false;
    bool application_activated_ = true;
    bool current_tray_icon_flag_ = true;
    bool reconnect_shown_ = false;
    bool min_version_shown_ = false;
    // Yes to the authentication-failure question while the failed OpenVPN
    // was still ending: the retry runs at the exit callback's report.
    bool retry_after_exit_ = false;

    PopupWindowC* popup_log_win_ = nullptr;
    ErrorWindowC* error_window_ = nullptr;
    ErrorWindowC* non_closing_error_window_ = nullptr;
    VersionTab* about_dlg_ = nullptr;
    QPointer<UserNamePwdInputDialog> pwd_dlg_;

    std::mutex tray_icon_lock_;
    QString tray_icon_path_;
    QString status_image_path_;
    QStringList shown_notifications_;
};

}  // namespace ksv
