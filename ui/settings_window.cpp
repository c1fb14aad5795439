/*
 * Builds the settings page and the About window, and moves settings between their widgets, the
 * stored configuration and the desktop's autostart entry. Widgets load stored values when built; a
 * change stays in the widget until its row's Apply handler writes it. Closing the page compares
 * widgets with stored values again, asks before dropping a difference and then puts the stored
 * values back. Flush and kill requests go out through a callback given to the constructor, while
 * viewing the log and forgetting passwords are started here directly.
 */
#include "ui/settings_window.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>
#include <mutex>

#include "controller/password_store.h"
#include "exec/file_commands.h"
#include "exec/fips_impl.h"
#include "log/log.h"
#include "platform/platform.h"
#include "settings/autostart.h"
#include "settings/config_mgr.h"
#include "settings/constants.h"
#include "settings/version.h"
#include "ui/images.h"
#include "ui/message_box.h"
#include "ui/ui_constants.h"

namespace ksv {

namespace {

std::mutex viewer_mutex;
// Used instead of open_file_gui while set. Like that function it returns a process id, or a
// negative number for a failed start.
std::function<int(const std::string&)> log_viewer;

std::string tf(bool v) {
    return v ? "True" : "False";
}

// A stored boolean wins, then the key's entry in DEFAULT_DICT; `otherwise` counts only when the
// key has no entry there. A stored string "true" is not a boolean, so it is passed over like a
// missing value.
bool stored_bool(const char* key, bool otherwise = false) {
    const auto value = CFG_MGR().get_configuration(key);
    if (value.is_boolean())
        return value.get<bool>();
    const auto fallback = DEFAULT_DICT().find(key);
    if (fallback == DEFAULT_DICT().end())
        return otherwise;
    // A default that is present but not boolean gives false, not `otherwise`.
    return fallback->is_boolean() && fallback->get<bool>();
}

// If DISCONNECT_OPT had three entries, a stored 2 would give 2, while 3, -1 or the string "2"
// would give DISCONNECT_AUTO.
int stored_index(const char* key) {
    const auto value = CFG_MGR().get_configuration(key);
    if (value.is_number_integer()) {
        const auto v = value.get<long long>();
        // The range is tested on the wide type before narrowing: 4294967296 cast to int first
        // would become 0 and pass as a valid choice.
        if (v >= 0 && v < static_cast<long long>(DISCONNECT_OPT.size()))
            return static_cast<int>(v);
    }
    return DISCONNECT_AUTO;
}

QString unsaved_reason(const char* label) {
    return QString("\"") + label + "\" is not saved. " +
           "To save this setting, please go back to the Settings then click the Apply button. ";
}

}  // namespace

// ---- small widget classes ---------------------------------------------------------------------

SettingsLabel::SettingsLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    if (!platform::is_macos())
        setStyleSheet("color: black");
}

SettingButton::SettingButton(const QString& text, QWidget* parent, std::function<void()> on_click)
    : PushButton(text, parent) {
    // The connection keeps the callable. It must not be empty, since calling an empty
    // std::function throws std::bad_function_call.
    connect(this, &QPushButton::clicked, this, [fn = std::move(on_click)] { fn(); });
}

AdvancedHBoxLayout::AdvancedHBoxLayout(QWidget* label, QWidget* control, QWidget* button) {
    if (label != nullptr)
        addWidget(label);
    // The stretch of 1 gives the control the spare width, which lines the buttons up at the end of
    // their rows.
    if (control != nullptr)
        addWidget(control, 1);
    if (button != nullptr)
        addWidget(button);
}

// The key and fallback are kept because the unsaved check and the reset read the stored value
// again later. Only the pointer to the key is kept, so the string must outlive the box, as
// literals do.
SettingcheckBox::SettingcheckBox(const QString& text, const char* key_, QWidget* parent,
                                 bool fallback_)
    : QCheckBox(text, parent), key(key_), fallback(fallback_) {
    setTristate(false);
    if (!platform::is_macos())
        setStyleSheet("color: black");
    setChecked(stored_value());
}

bool SettingcheckBox::stored_value() const {
    return stored_bool(key, fallback);
}

// Entries are added in DISCONNECT_OPT's order, so the row index is itself the value that gets
// stored. Reordering that list would change the meaning of configurations already saved.
SettingDropDown::SettingDropDown(const char* key_, QWidget* parent) : QComboBox(parent), key(key_) {
    for (const char* name : DISCONNECT_OPT)
        addItem(name);
    setFixedWidth(150);
    setCurrentIndex(stored_value());
}

int SettingDropDown::stored_value() const {
    return stored_index(key);
}

ProfileDropDown::ProfileDropDown(const char* key_, QWidget* parent) : QComboBox(parent), key(key_) {
    setFixedWidth(150);
    refresh_profiles();
    choose(stored_value());
}

// Rebuilds the list without losing a choice that was not applied yet. With "office" stored and
// "home" chosen, a refresh keeps "home"; if "home" has been deleted meanwhile, the row falls back
// to "None".
void ProfileDropDown::refresh_profiles() {
    // Has to be read before clear(), which drops the current row. A count of zero marks the first
    // filling, when only the stored value can say what to choose.
    const QString keep = count() > 0 ? chosen() : stored_value();
    clear();
    // choose() relies on this row being at index 0. Rows are identified by their data, here an
    // empty string, so a profile that is itself called "None" stays distinct.
    addItem("None", QString());
    if (const auto profiles = CFG_MGR().get_profile_list()) {
        for (const auto& [name, value] : profiles->items()) {
            (void)value;
            const QString profile = QString::fromStdString(name);
            addItem(profile, profile);
        }
    }
    choose(keep);
}

QString ProfileDropDown::chosen() const {
    return currentData().toString();
}

// Empty and unknown names both end at row 0: findData() gives -1 for a name that is not in the
// list.
void ProfileDropDown::choose(const QString& profile) {
    const int at = profile.isEmpty() ? 0 : findData(profile);
    setCurrentIndex(at < 0 ? 0 : at);
}

// A stored name counts only while its profile exists; otherwise the result is empty, the same as
// "None". After the stored profile is deleted, the refreshed row and this value therefore agree,
// and closing raises no question about it.
QString ProfileDropDown::stored_value() const {
    const auto value = CFG_MGR().get_configuration(key);
    if (!value.is_string())
        return QString();
    const auto profiles = CFG_MGR().get_profile_list();
    const std::string name = value.get<std::string>();
    if (name.empty() || !profiles || !profiles->contains(name))
        return QString();
    return QString::fromStdString(name);
}

// ---- AdvancedTab ------------------------------------------------------------------------------

AdvancedTab::AdvancedTab(std::function<int()> get_state_func,
                         std::function<void(MaintenanceTask task)> send_task, const QString& title,
                         int width, int height, QWidget* parent)
    : QWidget(parent),
      get_state_func_(std::move(get_state_func)),
      send_task_(std::move(send_task)) {
    setWindowTitle(title);
    setWindowIcon(images::title_icon());
    const bool windows = platform::is_windows();
    const bool macos = platform::is_macos();
    auto* layout = new QVBoxLayout(this);
    // The row lambdas run only inside this constructor, so they may capture locals by reference.
    // The click handlers outlive it and capture `this` instead.
    auto row = [&](QWidget* label, QWidget* control, const char* button_text, const char* name,
                   std::function<void()> fn) {
        auto* button = new SettingButton(button_text, this, std::move(fn));
        button->setObjectName(name);
        // Inside a QDialog, Enter can press an auto-default button; these act only when chosen
        // themselves.
        button->setAutoDefault(false);
        layout->addLayout(new AdvancedHBoxLayout(label, control, button));
    };
    auto text_row = [&](const char* text, const char* button_text, const char* name,
                        std::function<void()> fn) {
        row(nullptr, new SettingsLabel(text, this), button_text, name, std::move(fn));
    };
    // `box` refers to the member pointer, so the member is set here, before a click can run the
    // handler that reads it.
    auto box_row = [&](SettingcheckBox*& box, const char* text, const char* key, const char* name,
                       std::function<void()> fn) {
        box = new SettingcheckBox(text, key, this);
        // The object name follows the key: "reconnect" gives "reconnectBox" and
        // "show_notification" gives "show_notificationBox". Changing a key renames the widget too.
        box->setObjectName(QString(key) + "Box");
        row(nullptr, box, "Apply", name, std::move(fn));
    };
    if (!windows) {
        text_row("Flushes DNS", "Flush", "flushButton", [this] { flush(); });
        text_row("Kill all OpenVpn Processes", "Kill", "killButton", [this] { kill_openvpn(); });
    }
    text_row("Force kill all OpenVpn Processes", "Kill", "forceKillButton",
             [this] { force_kill_openvpn(); });
    text_row("View the log file", "View", "viewLogButton", [this] { view_log(this); });
    box_row(reconnect_box, "Reconnect on disconnection", "reconnect", "applyReconnect",
            [this] { apply_reconnect(); });
    // Some controls exist on certain platforms only. Their apply methods, the unsaved check and
    // the reset test the pointer for null before using it, and a new platform-bound row needs the
    // same tests.
    if (windows) {
        disconnect_drop_down = new SettingDropDown("disconnect", this);
        disconnect_drop_down->setObjectName("disconnectDropDown");
        row(new SettingsLabel("Disconnect behaviour", this), disconnect_drop_down, "Apply",
            "applyDisconnect", [this] { apply_disconnect(); });
    }
    if (macos) {
        box_row(override_manual_dns_box, "Allow override of manually set DNS",
                "override_manual_dns", "applyOverrideManualDns",
                [this] { apply_override_manual_dns(); });
    }
    box_row(show_notification_box, "Show notifications", "show_notification",
            "applyShowNotification", [this] { apply_show_notification(); });
    box_row(allow_legacy_https_box, "Allow legacy connection method", "allow_legacy_https",
            "applyAllowLegacyHttps", [this] { apply_allow_legacy_https(); });
    box_row(hide_sys_use_notif_box, "Hide system use notifications", "hide_sys_use_notif",
            "applyHideSysUseNotif", [this] { apply_hide_system_use_notification(); });
    if (macos) {
        box_row(check_reachability_box, "Check VPN DNS servers reachability", "check_reachability",
                "applyCheckReachability", [this] { apply_enforce_vpn_dns_server(); });
    }
    // ---- the keyring
    text_row(FORGET_PASSWORDS_TEXT, "Forget", "forgetPasswordsButton",
             [this] { forget_passwords(); });
    // ---- the computer's sleep, the login and the start ----
    reconnect_after_wake_box =
        new SettingcheckBox("Reconnect after the computer wakes up", RECONNECT_AFTER_WAKE_KEY, this,
                            DEFAULT_RECONNECT_AFTER_WAKE);
    // Built without box_row because this box brings its own fallback, used when the configuration
    // holds no boolean and DEFAULT_DICT has no entry for the key.
    reconnect_after_wake_box->setObjectName("reconnectAfterWakeBox");
    row(nullptr, reconnect_after_wake_box, "Apply", "applyReconnectAfterWake",
        [this] { apply_reconnect_after_wake(); });
    if (!windows && !macos) {
        // The desktop's autostart folder (XDG).
        start_at_login_box = new QCheckBox("Start the client when I log in", this);
        start_at_login_box->setObjectName("startAtLoginBox");
        start_at_login_box->setStyleSheet("color: black");
        // The state comes from autostart_enabled(), not from a configuration key. That is why this
        // is a plain QCheckBox, which the unsaved check and the reset handle apart from the other
        // boxes.
        start_at_login_box->setChecked(autostart_enabled());
        row(nullptr, start_at_login_box, "Apply", "applyStartAtLogin",
            [this] { apply_start_at_login(); });
    }
    connect_at_start_drop_down = new ProfileDropDown(CONNECT_AT_START_KEY, this);
    connect_at_start_drop_down->setObjectName("connectAtStartDropDown");
    connect_at_start_drop_down->setAccessibleName("Connect at start");
    row(new SettingsLabel("Connect at start", this), connect_at_start_drop_down, "Apply",
        "applyConnectAtStart", [this] { apply_connect_at_start(); });
    if (width != 0 && height != 0)
        fix_size_to_fit(this, width, height);
}

// The names come from the current profile list, so a password kept for a profile no longer listed
// is not part of the request. The outcome arrives through a callback, which re-enables the button,
// tells the user and then emits passwordsForgotten.
void AdvancedTab::forget_passwords() {
    auto* button = findChild<QPushButton*>("forgetPasswordsButton");
    QStringList profiles;
    if (const auto list = CFG_MGR().get_profile_list()) {
        for (auto it = list->begin(); it != list->end(); ++it)
            profiles.push_back(QString::fromStdString(it.key()));
    }
    KLOG_INFO("Forgetting the remembered passwords of {} profile(s)", profiles.size());
    // Stays disabled until the callback runs, so a second click cannot send the same request
    // meanwhile.
    if (button != nullptr)
        button->setEnabled(false);
    // QPointer turns null when the page is destroyed; a captured `this` would dangle if the answer
    // came after that.
    QPointer<AdvancedTab> self(this);
    password_store().forget(profiles, [self](int failed, const std::string& problem) {
        if (!self)
            return;
        if (auto* b = self->findChild<QPushButton*>("forgetPasswordsButton"))
            b->setEnabled(true);
        if (failed == 0) {
            MessageBox::information(self, "Info", FORGET_PASSWORDS_DONE);
        } else {
            // fmt::runtime leaves the format to be checked when the message is built, so its
            // placeholders must fit these two arguments.
            MessageBox::information(self, "Error",
                                    QString::fromStdString(fmt::format(
                                        fmt::runtime(FORGET_PASSWORDS_FAILED), failed, problem)));
        }
        emit self->passwordsForgotten(failed);
    });
}

// The pattern the other apply methods follow: read the widget, log the value, store it under the
// key the widget loads from. With a different key, the unsaved check would go on comparing against
// the old value.
void AdvancedTab::apply_reconnect() {
    const bool v = reconnect_box->isChecked();
    KLOG_INFO("Saving reconnect state {}", tf(v));
    CFG_MGR().set_configuration("reconnect", v);
}

void AdvancedTab::apply_disconnect() {
    if (disconnect_drop_down == nullptr)
        return;
    const int v = disconnect_drop_down->currentIndex();
    KLOG_INFO("Saving windows disconnect behavior {}", v);
    CFG_MGR().set_configuration("disconnect", v);
}

void AdvancedTab::apply_override_manual_dns() {
    if (override_manual_dns_box == nullptr)
        return;
    const bool v = override_manual_dns_box->isChecked();
    KLOG_INFO("Saving override manual DNS {}", tf(v));
    CFG_MGR().set_configuration("override_manual_dns", v);
}

void AdvancedTab::apply_show_notification() {
    const bool v = show_notification_box->isChecked();
    KLOG_INFO("Saving show notification setting {}", tf(v));
    CFG_MGR().set_configuration("show_notification", v);
}

void AdvancedTab::apply_allow_legacy_https() {
    const bool v = allow_legacy_https_box->isChecked();
    KLOG_INFO("Saving allow legacy HTTPS setting {}", tf(v));
    CFG_MGR().set_configuration("allow_legacy_https", v);
    // Shown after the value is stored, because the box is modal and holds this method up until it
    // is closed.
    MessageBox::information(this, "Info",
                            "A restart of the client is required for the setting to take effect");
}

void AdvancedTab::apply_hide_system_use_notification() {
    const bool v = hide_sys_use_notif_box->isChecked();
    KLOG_INFO("Saving system use notification setting {}", tf(v));
    CFG_MGR().set_configuration("hide_sys_use_notif", v);
}

void AdvancedTab::apply_enforce_vpn_dns_server() {
    if (check_reachability_box == nullptr)
        return;
    const bool v = check_reachability_box->isChecked();
    KLOG_INFO("VPN DNS Servers Only {}", tf(v));
    CFG_MGR().set_configuration("check_reachability", v);
}

void AdvancedTab::apply_reconnect_after_wake() {
    const bool v = reconnect_after_wake_box->isChecked();
    KLOG_INFO("Saving reconnect after wake {}", tf(v));
    CFG_MGR().set_configuration(RECONNECT_AFTER_WAKE_KEY, v);
}

void AdvancedTab::apply_start_at_login() {
    if (start_at_login_box == nullptr)
        return;
    const bool v = start_at_login_box->isChecked();
    KLOG_INFO("Saving start at login {}", tf(v));
    try {
        set_autostart(v, own_program_path());
    } catch (const std::exception& e) {
        KLOG_ERROR("The start at login could not be changed: {}", e.what());
        // After a failure the box is set from the actual autostart state, so it does not go on
        // showing a change that did not happen.
        start_at_login_box->setChecked(autostart_enabled());
        MessageBox::information(
            this, "Error",
            QString::fromStdString(fmt::format(fmt::runtime(AUTOSTART_FAILED_MESSAGE), e.what())));
    }
}

// "None" is stored as an empty string, which stored_value() also reads back as empty. The word
// itself goes to the log only.
void AdvancedTab::apply_connect_at_start() {
    const QString v = connect_at_start_drop_down->chosen();
    KLOG_INFO("Saving connect at start {}", v.isEmpty() ? "None" : v.toStdString());
    CFG_MGR().set_configuration(CONNECT_AT_START_KEY, v.toStdString());
}

// Profiles may change while the page is hidden, so their list is rebuilt at each showing. The
// other widgets are not reloaded here, which is why closeEvent resets them when changes are
// dropped.
void AdvancedTab::showEvent(QShowEvent* event) {
    connect_at_start_drop_down->refresh_profiles();
    QWidget::showEvent(event);
}

void AdvancedTab::flush() {
    if (platform::is_windows())
        return;
    // With a state function given, the flush goes ahead only at state 0; without one the state
    // does not hold it back.
    if (get_state_func_ && get_state_func_() != 0)
        return;
    KLOG_INFO("Executing down script.");
    send_task_(MaintenanceTask::FlushDns);
}

// Unlike flush(), neither kill request consults get_state_func_.
void AdvancedTab::kill_openvpn() {
    KLOG_INFO("Executing Openvpn kill");
    send_task_(MaintenanceTask::KillallOpenvpn);
}

void AdvancedTab::force_kill_openvpn() {
    KLOG_INFO("Executing Openvpn Force kill");
    send_task_(MaintenanceTask::ForceKillallOpenvpn);
}

void AdvancedTab::view_log(QWidget* parent) {
    std::function<int(const std::string&)> viewer;
    {
        // The lock covers only the copy. std::mutex is not recursive, so a viewer calling
        // set_log_viewer_for_tests() while it was held could deadlock.
        std::lock_guard lock(viewer_mutex);
        viewer = log_viewer;
    }
    const std::string log = get_ui_log_name();
    // The editor is started, not waited for: only a failed start is known here.
    const int pid = viewer ? viewer(log) : open_file_gui(log);
    // Zero counts as started too, so a test's viewer can return 0 for success and -1 for failure.
    if (pid >= 0)
        return;
    KLOG_ERROR("No program could be started to open the log file {}", log);
    MessageBox::information(
        parent, "Error",
        QString::fromStdString(fmt::format(fmt::runtime(LOG_FILE_NOT_OPENED_MESSAGE), log)));
}

void AdvancedTab::set_log_viewer_for_tests(std::function<int(const std::string&)> viewer) {
    std::lock_guard lock(viewer_mutex);
    log_viewer = std::move(viewer);
}

// Gives true with an empty reason when the existing controls match their stored values, else false
// with a reason naming the first mismatch in table order. With "Show notifications" and "Connect
// at start" both changed, only "Show notifications" is named.
std::pair<bool, QString> AdvancedTab::check_unsaved_settings() const {
    struct Check {
        const QWidget* control;
        const char* label;
        bool differs;
    };
    auto box_differs = [](const SettingcheckBox* box) {
        return box != nullptr && box->isChecked() != box->stored_value();
    };
    // The whole table is evaluated before the loop runs, so each `differs` expression needs its
    // own null test; the one in the loop would come too late to prevent a null dereference.
    const Check checks[] = {
        {reconnect_box, "Reconnect on disconnection", box_differs(reconnect_box)},
        {override_manual_dns_box, "Allow override of manually set DNS",
         box_differs(override_manual_dns_box)},
        {show_notification_box, "Show notifications", box_differs(show_notification_box)},
        {allow_legacy_https_box, "Allow legacy connection method",
         box_differs(allow_legacy_https_box)},
        {hide_sys_use_notif_box, "Hide system use notifications",
         box_differs(hide_sys_use_notif_box)},
        {check_reachability_box, "Check VPN DNS servers reachability",
         box_differs(check_reachability_box)},
        {disconnect_drop_down, "Disconnect behaviour",
         disconnect_drop_down != nullptr &&
             disconnect_drop_down->currentIndex() != disconnect_drop_down->stored_value()},
        {reconnect_after_wake_box, "Reconnect after the computer wakes up",
         box_differs(reconnect_after_wake_box)},
        {start_at_login_box, "Start the client when I log in",
         start_at_login_box != nullptr && start_at_login_box->isChecked() != autostart_enabled()},
        {connect_at_start_drop_down, "Connect at start",
         connect_at_start_drop_down != nullptr &&
             connect_at_start_drop_down->chosen() != connect_at_start_drop_down->stored_value()},
    };
    for (const auto& c : checks) {
        if (c.control != nullptr && c.differs)
            return {false, unsaved_reason(c.label)};
    }
    return {true, QString()};
}

// Changes widgets only and stores nothing. A setting left out here would keep its dropped change
// and bring the question up again at the next close.
void AdvancedTab::reset_checkbox_val() {
    for (SettingcheckBox* box :
         {reconnect_box, override_manual_dns_box, show_notification_box, allow_legacy_https_box,
          hide_sys_use_notif_box, check_reachability_box, reconnect_after_wake_box}) {
        if (box != nullptr)
            box->setChecked(box->stored_value());
    }
    if (disconnect_drop_down != nullptr) {
        disconnect_drop_down->setCurrentIndex(disconnect_drop_down->stored_value());
    }
    if (start_at_login_box != nullptr)
        start_at_login_box->setChecked(autostart_enabled());
    if (connect_at_start_drop_down != nullptr)
        connect_at_start_drop_down->choose(connect_at_start_drop_down->stored_value());
}

void AdvancedTab::closeEvent(QCloseEvent* event) {
    const auto [saved, reason] = check_unsaved_settings();
    if (saved) {
        event->accept();
        return;
    }
    const auto answer = MessageBox::question(
        this, "Setting is not saved",
        "Are you sure you want to leave this page without applying your settings? \n\n" + reason);
    // Yes drops the changes. Any other answer, Escape included, ignores the event, so the page
    // stays open with the changes still in its widgets.
    if (answer == QMessageBox::Yes) {
        reset_checkbox_val();
        event->accept();
    } else {
        event->ignore();
    }
}

// ---- VersionTab ---------------------------------------------------------------------------------

QString VersionTab::about_text() {
    // The suffix follows the version directly; no separator is added here, so it has to bring its
    // own.
    const QString first =
        QString("Kestrova VPN Client ") + version + QString::fromStdString(fips_version_suffix());
    return first + "\n" + " Copyright (c) Kestrova Networks. All rights reserved.\n" +
           " Kestrova is a trademark of Kestrova Networks.\n" + "\n" +
           " For support, please contact IT network admin";
}

// Qt::Window makes this a window of its own even with a parent; without the flag it would be drawn
// inside the parent.
VersionTab::VersionTab(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName("aboutWindow");
    setWindowTitle("About");
    setWindowIcon(images::title_icon());
    move(600, 300);
    resize(200, 100);
    text_label = new QLabel(about_text(), this);
    text_label->setObjectName("aboutText");
    // Keeps QLabel from detecting rich text, so the text appears exactly as about_text() builds
    // it.
    text_label->setTextFormat(Qt::PlainText);
    if (!platform::is_macos())
        text_label->setStyleSheet("color: black");
    image_label = new QLabel(this);
    image_label->setObjectName("aboutLogo");
    image_label->setPixmap(images::pixmap(ABOUT_LOGO));
    close_button = new PushButton("Close", this);
    close_button->setObjectName("aboutClose");
    connect(close_button, &QPushButton::clicked, this, [this] { close(); });
    // Both inner layouts start without a parent; addLayout() below hands them to the window's
    // layout, which then owns them.
    auto* content = new QHBoxLayout();
    content->addWidget(text_label);
    content->addWidget(image_label);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    buttons->addWidget(close_button);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(content);
    layout->addLayout(buttons);
}

// A plain QWidget does not close on Escape as a QDialog does, so that is done here. With a
// modifier held, such as Shift+Escape, the key goes to the base class instead.
void VersionTab::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace ksv
