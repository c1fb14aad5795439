// The settings window (AdvancedTab), the About page (VersionTab) and the
// small widget classes that give the settings window its look.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QString>
#include <QWidget>
#include <functional>
#include <string>
#include <utility>

#include "controller/service_client.h"
#include "ui/main_sub_uis.h"

class QKeyEvent;

namespace ksv {

class SettingsLabel : public QLabel {
    Q_OBJECT
  public:
    explicit SettingsLabel(const QString& text, QWidget* parent = nullptr);
};

class SettingButton : public PushButton {
    Q_OBJECT
  public:
    SettingButton(const QString& text, QWidget* parent, std::function<void()> on_click);
};

// From left to right: an optional label, the row's control or text, its button.
class AdvancedHBoxLayout : public QHBoxLayout {
    Q_OBJECT
  public:
    AdvancedHBoxLayout(QWidget* label, QWidget* control, QWidget* button);
};

class SettingcheckBox : public QCheckBox {
    Q_OBJECT
  public:
    // fallback: the value of a key that is neither stored nor among the ten
    // keys of a new settings file.
    SettingcheckBox(const QString& text, const char* key, QWidget* parent = nullptr,
                    bool fallback = false);
    bool stored_value() const;
    const char* key;
    bool fallback = false;
};

class SettingDropDown : public QComboBox {
    Q_OBJECT
  public:
    explicit SettingDropDown(const char* key, QWidget* parent = nullptr);
    int stored_value() const;
    const char* key;
};

// The profile connected when the client starts: "None" first, then the
// profiles in the list's order (refresh_profiles); key "connect_at_start".
class ProfileDropDown : public QComboBox {
    Q_OBJECT
  public:
    explicit ProfileDropDown(const char* key, QWidget* parent = nullptr);
    // The profiles as stored now; the chosen one stays chosen while it exists.
    void refresh_profiles();
    // The chosen profile's name, "" for none.
    QString chosen() const;
    void choose(const QString& profile);
    // The stored profile while it exists, else "".
    QString stored_value() const;
    const char* key;
};

class AdvancedTab : public QWidget {
    Q_OBJECT
  public:
    // get_state_func: the connection's state (0 idle); send_task: sends a
    // maintenance task to the command service without waiting for it.
    AdvancedTab(std::function<int()> get_state_func,
                std::function<void(MaintenanceTask task)> send_task,
                const QString& title = "Advanced", int width = 0, int height = 0,
                QWidget* parent = nullptr);

    void apply_reconnect();
    void apply_disconnect();
    void apply_override_manual_dns();
    void apply_show_notification();
    void apply_allow_legacy_https();
    void apply_hide_system_use_notification();
    void apply_enforce_vpn_dns_server();
    // The computer's sleep, the login and the start.
    void apply_reconnect_after_wake();
    void apply_start_at_login();
    void apply_connect_at_start();

    void flush();
    void kill_openvpn();
    void force_kill_openvpn();
    // Opens the log file in the desktop's editor, started without waiting
    // for it; when no editor can be started, a box on parent names the file.
    static void view_log(QWidget* parent = nullptr);

    // Deletes the keyring items of every profile; a box tells how it went.
    void forget_passwords();

    void reset_checkbox_val();
    std::pair<bool, QString> check_unsaved_settings() const;

    // The controls (null where the platform has no such row).
    SettingcheckBox* reconnect_box = nullptr;
    SettingDropDown* disconnect_drop_down = nullptr;
    SettingcheckBox* override_manual_dns_box = nullptr;
    SettingcheckBox* show_notification_box = nullptr;
    SettingcheckBox* allow_legacy_https_box = nullptr;
    SettingcheckBox* hide_sys_use_notif_box = nullptr;
    SettingcheckBox* check_reachability_box = nullptr;
    SettingcheckBox* reconnect_after_wake_box = nullptr;
    // Its stored value is whether the autostart entry is there (not a key).
    QCheckBox* start_at_login_box = nullptr;
    ProfileDropDown* connect_at_start_drop_down = nullptr;

    // Replaces the opening of the log file in the editor (tests).
    static void set_log_viewer_for_tests(std::function<int(const std::string&)> viewer);

  signals:
    // forget_passwords has ended (failed: deletions that failed).
    void passwordsForgotten(int failed);

  protected:
    void closeEvent(QCloseEvent* event) override;
    // The connect-at-start choice lists the profiles as they are now.
    void showEvent(QShowEvent* event) override;

  private:
    std::function<int()> get_state_func_;
    std::function<void(MaintenanceTask task)> send_task_;
};

// The About window; its Close button and Escape close it.
class VersionTab : public QWidget {
    Q_OBJECT
  public:
    explicit VersionTab(QWidget* parent = nullptr);
    QLabel* text_label = nullptr;
    QLabel* image_label = nullptr;
    PushButton* close_button = nullptr;
    // The About text for the current platform and build.
    static QString about_text();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace ksv
