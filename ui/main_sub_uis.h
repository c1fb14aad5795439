// The profile list (the main window's central widget), its rows and their
// Connect buttons, and the plain push button of the dialogs.
//
// Everything here runs on the GUI thread, except the status record of the
// list (get_btn_status / set_btn_status), which any thread may use through
// the main window's GetStatus and SetStatus; its mutex guards the text and
// the state word.
#pragma once

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QThread>
#include <QWidget>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

class QLabel;
class QListWidget;
class QMenu;
class QTimer;
class QMouseEvent;

namespace ksv {

class MainWindow;
class Widget;
class AdvancedTab;
class AddVPNProfileDlg;
class ConnectButtonEvents;

// The push button of the dialogs and the settings window: 100 to 120 pixels
// wide, at least 35 high.
class PushButton : public QPushButton {
    Q_OBJECT
  public:
    explicit PushButton(const QString& text, QWidget* parent = nullptr);
};

// Owns the Connect button's signals; never started.
class BtnOnListThread : public QThread {
    Q_OBJECT
  public:
    using QThread::QThread;
  signals:
    void cancel_vpn();
    void update_ui_icon(const QString& status_icon);
    void connecting_failure(const QString& filename);

  protected:
    void run() override {}
};

class BtnOnList;

// What a Connect button shares with the handlers it registers at the main
// window: the handlers may outlive the button (a reload of the list
// destroys it), and then skip every step on its widgets.
struct BtnOnListCore {
    QPointer<BtnOnList> button;
    QPointer<Widget> list_view;
    MainWindow* main_win = nullptr;
    QString profile;
    QString file_name;
    std::string tag;
    std::shared_ptr<ConnectButtonEvents> events;
};

class BtnOnList : public QWidget {
    Q_OBJECT
  public:
    static constexpr int timer_interval = 40;  // seconds

    BtnOnList(Widget* list_view, const QString& profile, const QString& file_name,
              MainWindow* main_win);
    ~BtnOnList() override;

    void on_clicked();
    void reconnect();
    void set_enabled(bool val);
    void change_state_label(const QString& val);
    QString get_current_profile_name() const;
    void disconnect_vpn();
    void cancel_vpn();
    void disconnecting_vpn_ui(bool btn_enabled = false);
    void connecting_failure(const QString& filename);
    void update_ui_icon(const QString& status_icon);
    void change_status_icon(const QString& status);
    void connect_error(const QString& error_msg);
    void _start_vpn_stopper_timer();
    void _run();
    void _set_bold(bool bold);

    QPushButton* button() const { return button_; }
    BtnOnListThread* thread() const { return thread_; }
    ConnectButtonEvents* events_impl() const;
    const QString& profile() const { return core_->profile; }
    const QString& file_name() const { return core_->file_name; }
    // The stop timer is pending.
    bool timer_pending() const;
    // The list was rebuilt without this button: from now on the registered
    // handlers treat it as removed (its deletion follows from the event loop).
    void detach();
    bool detached() const;

    // Replaces the 40-second stop-timer period (tests); zero restores it.
    static void set_timer_interval_for_tests(std::chrono::milliseconds interval);

    // ---- the steps shared with the registered handlers --------------------------------------
    static void set_enabled(const std::shared_ptr<BtnOnListCore>& core, bool val);
    static void change_state_label(const std::shared_ptr<BtnOnListCore>& core, const QString& val);
    static void disconnect_vpn(const std::shared_ptr<BtnOnListCore>& core);
    static void disconnecting_vpn_ui(const std::shared_ptr<BtnOnListCore>& core, bool btn_enabled);
    static void reconnect(const std::shared_ptr<BtnOnListCore>& core);
    static void connecting_failure(const std::shared_ptr<BtnOnListCore>& core,
                                   const QString& message);

  private:
    void cancel_timer(const char* line);
    void register_with_main_window(bool keep_reconnect);
    static void register_handlers(const std::shared_ptr<BtnOnListCore>& core, bool keep_reconnect);

    std::shared_ptr<BtnOnListCore> core_;
    QPushButton* button_ = nullptr;
    QTimer* timer_ = nullptr;
    BtnOnListThread* thread_ = nullptr;
};

// The layout of one row: the profile label, then the Connect button.
class HBLayOut : public QHBoxLayout {
    Q_OBJECT
  public:
    HBLayOut(QLabel* label, BtnOnList* button, QListWidget* list_view);
    QLabel* label = nullptr;
    BtnOnList* button = nullptr;
    QListWidget* list_view = nullptr;
};

class Widget : public QWidget {
    Q_OBJECT
  public:
    static constexpr int VPN_DISCONNECTED = 0;
    static constexpr int VPN_CONNECTED = 1;
    static constexpr int VPN_CONNECTING = 2;
    static constexpr const char* vpn_connection_states[3] = {"disconnected", "connected",
                                                             "connecting"};
    static constexpr const char* tag = "Widget:profile list: ";

    explicit Widget(MainWindow* main_win);
    ~Widget() override;

    bool is_vpn_connected();
    // Any thread.
    std::string get_btn_status() const;
    std::string set_btn_status(const std::string& text);
    std::string vpn_connection_state() const;
    // The state word of a status text.
    static std::string state_word(const std::string& text);
    // The list's size on Windows for a primary screen of that width.
    static std::pair<int, int> windows_size_for(int screen_width);

    void load_connection_profile();
    void reload_connection_profile();
    void sort_cfg_profiles();
    void sort_profiles();
    void on_btn_add_profile_clicked();
    void on_btn_del_profile_clicked();
    void on_btn_edit_profile_clicked();
    void on_btn_sort_clicked();
    void on_btn_real_time_log_clicked();
    void on_btn_indicator_clikced(QMouseEvent* event);
    void on_menu_settings_clicked();
    void on_pop_up_menu();
    // "There is an existing connection: " ... the whole message.
    QString existing_connection_message() const;

    int win_width = 700;
    int win_height = 500;
    MainWindow* main_win = nullptr;
    QPointer<AddVPNProfileDlg> add_profile_dlg;
    nlohmann::ordered_json proflist;
    QPushButton* btn_add_profile = nullptr;
    QPushButton* btn_del_profile = nullptr;
    QPushButton* btn_more = nullptr;
    QLabel* stat_text = nullptr;
    QLabel* stat_img = nullptr;
    QLabel* label_connection_profile = nullptr;
    QListWidget* list_view = nullptr;
    QString connected_profile;
    bool current_connect_button_enabled = true;
    // The settings window, built at its first showing (it stays hidden until then).
    AdvancedTab* settings_window();
    QMenu* menu_pop = nullptr;
    QString default_ovpn_path = ".";

    // The Connect button of a profile name, or null.
    BtnOnList* button_of(const QString& profile) const;
    // The row label of the current item, or null.
    QLabel* current_row_label() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void show_status_text();

    AdvancedTab* settings_win_ = nullptr;
    mutable std::mutex status_mutex_;
    std::string status_text_ = "Status:Disconnected";
    std::string vpn_connection_state_ = "disconnected";
};

// The local time zone's offset from UTC as +hhmm or -hhmm.
QString local_utc_offset();

}  // namespace ksv
