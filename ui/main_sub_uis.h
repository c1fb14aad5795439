// The profile list (the main window's central widget), its rows and their
// Connect buttons, and the plain push button of the dialogs. Everything here
// runs on the GUI thread.
#pragma once

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "controller/background.h"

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

// The push button of the dialogs and the settings window: 100 to 120 pixels
// wide, at least 35 high.
class PushButton : public QPushButton {
    Q_OBJECT
  public:
    explicit PushButton(const QString& text, QWidget* parent = nullptr);
};

// A profile row's Connect button. It shows the client's connection when the
// connection is of this row's profile (its caption, enabled state and the
// bold "Disconnect"), and "Connect" otherwise. A click connects this profile
// after the window's checks, or disconnects it.
class BtnOnList : public QWidget {
    Q_OBJECT
  public:
    BtnOnList(Widget* list_view, const QString& profile, const QString& file_name,
              MainWindow* main_win);
    ~BtnOnList() override;

    void on_clicked();

    QPushButton* button() const { return button_; }
    const QString& profile() const { return profile_; }
    const QString& file_name() const { return file_name_; }
    // The profile file's screening of a click is still running.
    bool checking() const { return checking_; }
    // The list was rebuilt without this button (its deletion follows from
    // the event loop).
    void detach() { detached_ = true; }
    bool detached() const { return detached_; }

  private:
    // Takes the connection's caption and enabled state when the connection
    // is this row's, "Connect" and enabled otherwise.
    void refresh();
    void _set_bold(bool bold);
    void connect_checked(bool found, const std::string& lines, int problem);

    Widget* list_view_;
    MainWindow* main_win_;
    QString profile_;
    QString file_name_;
    std::string tag_;
    QPushButton* button_ = nullptr;
    bool checking_ = false;
    bool detached_ = false;
    Background background_{this};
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
    static constexpr const char* tag = "Widget:profile list: ";

    explicit Widget(MainWindow* main_win);
    ~Widget() override;

    // A connection exists, is being made or is being stopped.
    bool is_vpn_connected();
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
    AdvancedTab* settings_win_ = nullptr;
};

// The local time zone's offset from UTC as +hhmm or -hhmm.
QString local_utc_offset();

}  // namespace ksv
