#include "ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMovie>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/exitapp.h"
#include "app/log.h"
#include "controller/events.h"
#include "controller/platform_hooks.h"
#include "platform/platform.h"
#include "settings/config_mgr.h"
#include "settings/constants.h"
#include "ui/dialogs.h"
#include "ui/errorwindow.h"
#include "ui/images.h"
#include "ui/main_sub_uis.h"
#include "ui/message_box.h"
#include "ui/settings_window.h"
#include "ui/ui_constants.h"

// Outside any namespace, as Qt's resource macro requires.
static void ksv_init_icon_resources() {
    Q_INIT_RESOURCE(icons);
}

namespace ksv {

namespace {

std::atomic<long long> retry_interval_ms{1000};
std::mutex tray_test_mutex;
std::optional<bool> tray_available_override;

// OpenVPN's text as rich text: markup characters escaped, line breaks as <br/>.
QString log_text_to_html(const QString& text) {
    QString html = text.toHtmlEscaped();
    html.replace("\n", "<br/>");
    return html;
}

std::string reason_text(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
        case QSystemTrayIcon::Trigger:
            return "Trigger";
        case QSystemTrayIcon::DoubleClick:
            return "DoubleClick";
        case QSystemTrayIcon::MiddleClick:
            return "MiddleClick";
        case QSystemTrayIcon::Context:
            return "Context";
        default:
            return "Unknown";
    }
}

// The marker's version: what follows its first occurrence up to the end of
// that line (and up to a further marker), carriage returns removed.
QString minimum_version_of(const QString& text) {
    const int at = text.indexOf(MIN_VERSION_MARKER);
    QString rest = text.mid(at + static_cast<int>(std::strlen(MIN_VERSION_MARKER)));
    const int nl = rest.indexOf('\n');
    if (nl >= 0)
        rest.truncate(nl);
    const int again = rest.indexOf(MIN_VERSION_MARKER);
    if (again >= 0)
        rest.truncate(again);
    rest.remove('\r');
    return rest;
}

}  // namespace

void init_ui_resources() {
    static std::once_flag once;
    std::call_once(once, [] { ksv_init_icon_resources(); });
}

namespace {

class FirstFrameWatch : public QObject {
  public:
    FirstFrameWatch(QWidget* window, std::function<void()> fn)
        : QObject(window), window_(window), fn_(std::move(fn)) {
        window->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_ && event->type() == QEvent::Paint && fn_) {
            // Queued: it runs once this frame has been painted and flushed.
            QTimer::singleShot(0, window_, std::move(fn_));
            fn_ = nullptr;
            window_->removeEventFilter(this);
            deleteLater();
        }
        return false;
    }

  private:
    QWidget* window_;
    std::function<void()> fn_;
};

}  // namespace

void after_first_frame(QWidget* window, std::function<void()> fn) {
    new FirstFrameWatch(window, std::move(fn));
}

// ---- construction ---------------------------------------------------------------------------

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), InterfBase() {
    init_ui_resources();
    qRegisterMetaType<ksv::ConnectButtonEvents*>("ksv::ConnectButtonEvents*");
    setObjectName("mainWindow");
    setWindowTitle(WINDOW_TITLE);
    setWindowIcon(images::title_icon());

    list_connection_profiles_ = new Widget(this);
    setCentralWidget(list_connection_profiles_);

    tray_icon_timer_ = std::make_unique<LoopTimer>(0.5, [this] { change_tray_icon(); });

    system_tray_ = new QSystemTrayIcon(images::tray_icon(SYSTRAYICON), this);
    system_tray_->setObjectName("systemTray");
    system_tray_->setToolTip(WINDOW_TITLE);
    tray_icon_path_ = SYSTRAYICON;
    system_tray_->setVisible(true);
    system_tray_->show();
    connect(system_tray_, &QSystemTrayIcon::activated, this, &MainWindow::on_tray_icon_activated);

    menu_tray_ = new QMenu(this);
    menu_tray_->setObjectName("trayMenu");
    disconnection_tray();
    system_tray_->setContextMenu(menu_tray_);

    thread_ = new QThread_(this);
    thread_->setObjectName("signalBridge");
    connect(thread_, &QThread_::newArtworkAvailable, this,
            &MainWindow::change_status_icon_reciever);
    connect(thread_, &QThread_::Popup, this, &MainWindow::popup_handler);
    connect(thread_, &QThread_::SetState, this, &MainWindow::change_label_reciever);
    connect(thread_, &QThread_::showNotif, this, &MainWindow::show_message_reciever);
    connect(thread_, &QThread_::showError, this, &MainWindow::show_error_reciever);
    connect(thread_, &QThread_::Reconn, this, &MainWindow::reconnect_handler);
    connect(thread_, &QThread_::ReconnLDAP, this, &MainWindow::reconnect_ldap_handler);
    connect(thread_, &QThread_::ChangeTrayIcon, this, &MainWindow::change_tray_icon_timer_handler);
    connect(thread_, &QThread_::SlowVPNDisconnection, this, &MainWindow::slow_vpn_disconnection);
    connect(thread_, &QThread_::CollectUserNamePwd, this, &MainWindow::collect_username_pwd);
    connect(thread_, &QThread_::connect_btn_event_enable, this, &MainWindow::connect_btn_enable);
    connect(thread_, &QThread_::reachability_checker, this,
            &MainWindow::start_reachability_checker);

    // The connection log window, the two error windows and the About window
    // come at their first use (popup_log_win() and the others).

    QMenu* file_menu = menuBar()->addMenu("File");
    file_menu->setObjectName("fileMenu");
    QAction* exit_action = file_menu->addAction("Exit");
    exit_action->setObjectName("fileExit");
    connect(exit_action, &QAction::triggered, this, [this] { quit(); });
    QMenu* help_menu = menuBar()->addMenu("Help");
    help_menu->setObjectName("helpMenu");
    QAction* about_action = help_menu->addAction("About");
    about_action->setObjectName("helpAbout");
    connect(about_action, &QAction::triggered, this, [this] { on_about_clicked(); });
}

MainWindow::~MainWindow() {
    // No tick may reach a window that is going away.
    tray_icon_timer_.reset();
    std::lock_guard lock(handlers_mutex_);
    handlers_ = RegisteredHandlers{};
}

PopupWindowC* MainWindow::popup_log_win() {
    if (popup_log_win_ == nullptr)
        popup_log_win_ = new PopupWindowC(this);
    return popup_log_win_;
}

ErrorWindowC* MainWindow::error_window() {
    if (error_window_ == nullptr) {
        error_window_ = new ErrorWindowC(true, this);
        error_window_->setObjectName("errorWindow");
    }
    return error_window_;
}

ErrorWindowC* MainWindow::non_closing_error_window() {
    if (non_closing_error_window_ == nullptr) {
        non_closing_error_window_ = new ErrorWindowC(false, this);
        non_closing_error_window_->setObjectName("nonClosingErrorWindow");
    }
    return non_closing_error_window_;
}

VersionTab* MainWindow::about_dlg() {
    if (about_dlg_ == nullptr)
        about_dlg_ = new VersionTab(this);
    return about_dlg_;
}

// ---- registered handlers ----------------------------------------------------------------------

void MainWindow::register_handlers(RegisteredHandlers handlers, bool keep_reconnect) {
    std::lock_guard lock(handlers_mutex_);
    if (keep_reconnect)
        handlers.reconnect_vpn = handlers_.reconnect_vpn;
    handlers_ = std::move(handlers);
}

RegisteredHandlers MainWindow::handlers() const {
    std::lock_guard lock(handlers_mutex_);
    return handlers_;
}

void MainWindow::clear_attempt_questions() {
    reconnect_shown_ = false;
    min_version_shown_ = false;
    retry_after_exit_ = false;
}

// ---- InterfBase ------------------------------------------------------------------------------

void MainWindow::ChangeLabel(const std::string& state) {
    KLOG_INFO("main: ChangeLabel event SetState.emit({})", state);
    emit thread_->SetState(QString::fromStdString(state));
}

void MainWindow::SetStatus(const std::string& text) {
    set_status(text);
}

std::string MainWindow::set_status(const std::string& text) {
    std::function<std::string(const std::string&)> set_btn_status;
    {
        std::lock_guard lock(handlers_mutex_);
        set_btn_status = handlers_.set_btn_status;
    }
    if (!set_btn_status) {
        KLOG_INFO("{}", NOT_SET_SET_BTN_STATUS);
        return NOT_SET_SET_BTN_STATUS;
    }
    set_btn_status(text);
    if (text.find("Connected") != std::string::npos) {
        KLOG_INFO("main: SetStatus SetState.emit(Disconnect)");
        emit thread_->SetState(LABEL_DISCONNECT);
        emit thread_->reachability_checker();
    } else if (text.find("Disconnected") != std::string::npos) {
        ChangeLabel(LABEL_CONNECT);
        // A refused or ended connection also stops the busy animation.
        if (text == STATUS_DISCONNECTED)
            ChangeStatusIcon(ICON_DISCONN);
    }
    if (text == STATUS_CONNECTED || text == STATUS_DISCONNECTED || text == STATUS_TIMED_OUT) {
        KLOG_INFO("main: SetStatus showNotif.emit({})", text);
        emit thread_->showNotif(QString::fromStdString(text), 1, NOTIFTIMEOUT);
    }
    return "";
}

std::string MainWindow::GetStatus() {
    std::function<std::string()> get_btn_status;
    {
        std::lock_guard lock(handlers_mutex_);
        get_btn_status = handlers_.get_btn_status;
    }
    if (!get_btn_status) {
        KLOG_INFO("{}", NOT_SET_GET_BTN_STATUS);
        return NOT_SET_GET_BTN_STATUS;
    }
    return get_btn_status();
}

void MainWindow::ChangeButnEnable(bool val) {
    change_butn_enable(val);
}

std::string MainWindow::change_butn_enable(bool val) {
    KLOG_INFO("main: ChangeButnEnable set connect btn={}", val ? "True" : "False");
    bool registered = false;
    {
        std::lock_guard lock(handlers_mutex_);
        registered = static_cast<bool>(handlers_.set_connect_eanbled);
    }
    if (!registered) {
        KLOG_INFO("{}", NOT_SET_SET_CONNECT_EANBLED);
        return NOT_SET_SET_CONNECT_EANBLED;
    }
    emit thread_->connect_btn_event_enable(val);
    return "";
}

void MainWindow::ShowError(const std::string& text, bool is_quit) {
    KLOG_INFO("main: ShowError showError.emit({})", text);
    emit thread_->showError(QString::fromStdString(text), is_quit ? 1 : 0);
}

void MainWindow::ChangeStatusIcon(const std::string& icon) {
    KLOG_INFO("main: ChangeStatusIcon newArtworkAvailable.emit({})", icon);
    emit thread_->newArtworkAvailable(QString::fromStdString(icon));
}

void MainWindow::ShowPopup() {
    KLOG_INFO("Show Popup");
    emit thread_->Popup(1, QString());
}

void MainWindow::SetPopupText(const std::string& text) {
    emit thread_->Popup(2, QString::fromStdString(text));
}

void MainWindow::HidePopup() {
    KLOG_INFO("Hide Popup");
    emit thread_->Popup(3, QString());
}

void MainWindow::AppendPopupText(const std::string& text) {
    emit thread_->Popup(4, QString::fromStdString(text));
}

void MainWindow::Reconnect() {
    KLOG_INFO("main: Reconnect triggered");
    int count = 0;
    while (GetStatus() != STATUS_DISCONNECTED && count <= MAX_RETRY_WAIT_COUNT) {
        std::this_thread::sleep_for(std::chrono::milliseconds(retry_interval_ms.load()));
        ++count;
    }
    if (GetStatus() == STATUS_DISCONNECTED) {
        KLOG_INFO("main: Reconnect Reconn.emit");
        emit thread_->Reconn();
    }
}

void MainWindow::ReconnectLDAP() {
    KLOG_INFO("main: ReconnectLDAP ReconnLDAP.emit");
    emit thread_->ReconnLDAP();
}

void MainWindow::ReopenPage(const std::string& conf_file) {
    ReopenSAMLPage(conf_file);
}

void MainWindow::ChangeProfileText(const std::string&) {}

// ---- tray menu ----------------------------------------------------------------------------------

void MainWindow::add_tray_tail(QMenu* menu) {
    menu->addSeparator();
    QAction* log_action = menu->addAction("Connection Log");
    log_action->setObjectName("trayConnectionLog");
    connect(log_action, &QAction::triggered, this,
            [this] { list_connection_profiles_->on_btn_real_time_log_clicked(); });
    menu->addSeparator();
    QAction* settings_action = menu->addAction("Settings");
    settings_action->setObjectName("traySettings");
    connect(settings_action, &QAction::triggered, this,
            [this] { list_connection_profiles_->on_menu_settings_clicked(); });
    menu->addSeparator();
    QAction* exit_action = menu->addAction("Exit");
    exit_action->setObjectName("trayExit");
    connect(exit_action, &QAction::triggered, this, [this] { quit(); });
}

void MainWindow::disconnection_tray() {
    menu_tray_->clear();
    QAction* open_action = menu_tray_->addAction("Open Main Window");
    open_action->setObjectName("trayOpenMainWindow");
    connect(open_action, &QAction::triggered, this, [this] { open_main_windows(); });
    menu_tray_->addSeparator();
    QAction* status_action = menu_tray_->addAction("Status: Disconnected");
    status_action->setObjectName("trayStatus");
    connect(status_action, &QAction::triggered, this, [this] { connection_status_display(); });
    const auto profiles = CFG_MGR().get_profile_list();
    if (profiles && !profiles->empty()) {
        menu_tray_->addSeparator();
        for (const auto& [name, value] : profiles->items()) {
            (void)value;
            QString profile = QString::fromStdString(name);
            // An ampersand in a name is shown as itself, not as a shortcut mark.
            QAction* action = menu_tray_->addAction(QString(profile).replace("&", "&&"));
            action->setObjectName("trayProfile");
            action->setData(profile);
            connect(action, &QAction::triggered, this, &MainWindow::on_click_profile_from_tray);
        }
    }
    add_tray_tail(menu_tray_);
}

void MainWindow::connected_tray() {
    menu_tray_->clear();
    QAction* open_action = menu_tray_->addAction("Open Main Window");
    open_action->setObjectName("trayOpenMainWindow");
    connect(open_action, &QAction::triggered, this, [this] { open_main_windows(); });
    menu_tray_->addSeparator();
    const RegisteredHandlers h = handlers();
    const std::string status =
        h.get_btn_status ? h.get_btn_status() : list_connection_profiles_->get_btn_status();
    QAction* status_action =
        menu_tray_->addAction(QString::fromStdString(status).replace("&", "&&"));
    status_action->setObjectName("trayStatus");
    connect(status_action, &QAction::triggered, this, [this] { connection_status_display(); });
    menu_tray_->addSeparator();
    const QString profile = h.get_current_profile_name ? h.get_current_profile_name() : QString();
    QAction* disconnect_action =
        menu_tray_->addAction(QString("Disconnect ") + QString(profile).replace("&", "&&"));
    disconnect_action->setObjectName("trayDisconnect");
    connect(disconnect_action, &QAction::triggered, this, [this] {
        const auto disconnect_vpn = handlers().disconnect_vpn;
        if (disconnect_vpn)
            disconnect_vpn();
    });
    add_tray_tail(menu_tray_);
}

void MainWindow::change_disconnect_label_on_tray(const QString& state) {
    if (state == LABEL_CONNECT) {
        disconnection_tray();
    } else {
        connected_tray();
    }
}

void MainWindow::on_tray_icon_activated(QSystemTrayIcon::ActivationReason reason) {
    KLOG_INFO("Tray Activated {}", reason_text(reason));
    if (platform::is_windows() &&
        (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)) {
        open_main_windows();
    }
}

void MainWindow::connection_status_display() {}

void MainWindow::on_click_profile_from_tray() {
    auto* action = qobject_cast<QAction*>(sender());
    const QString name = action != nullptr ? action->data().toString() : QString();
    BtnOnList* button = list_connection_profiles_->button_of(name);
    if (button == nullptr) {
        KLOG_ERROR("Failed to execute the tray menu: {}", name.toStdString());
        return;
    }
    button->on_clicked();
}

void MainWindow::open_main_windows() {
    if (windowState() != Qt::WindowNoState)
        setWindowState(Qt::WindowNoState);
    show();
    raise();
    win_closed_ = false;
    if (platform::is_windows())
        activateWindow();
}

void MainWindow::on_about_clicked() {
    about_dlg()->show();
    about_dlg()->raise();
}

void MainWindow::quit() {
    KLOG_DEBUG("quit is called to exit App");
    system_tray_->hide();
    exit_application(true);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    win_closed_ = true;
    KLOG_INFO("Minimise event {}", static_cast<int>(event->type()));
    if (!tray_available()) {
        // Without a tray nothing could bring a hidden window back.
        event->ignore();
        showMinimized();
        return;
    }
    event->accept();
    if (platform::is_windows()) {
        KLOG_INFO("main: closeEvent event showNotif.emit");
        emit thread_->showNotif("Running in the background", 1, NOTIFTIMEOUT);
    }
}

void MainWindow::application_state_change(QEvent::Type event_state) {
    if (event_state == QEvent::ApplicationDeactivate) {
        application_activated_ = false;
        return;
    }
    if (event_state == QEvent::ApplicationActivate) {
        application_activated_ = true;
        return;
    }
    if (application_activated_ && (windowState() != Qt::WindowNoState || win_closed_)) {
        setWindowState(Qt::WindowNoState);
        show();
        raise();
        win_closed_ = false;
    }
}

// ---- tray icon and status indicator --------------------------------------------------------

void MainWindow::change_tray_icon() {
    emit thread_->ChangeTrayIcon();
}

void MainWindow::change_tray_icon_timer_handler() {
    change_tray_icon_hanlder("timer");
}

void MainWindow::change_status_icon_reciever(const QString& icon) {
    change_tray_icon_hanlder("openvpn", icon);
}

void MainWindow::set_tray_icon(const char* resource) {
    tray_icon_path_ = resource;
    system_tray_->setIcon(images::tray_icon(resource));
}

void MainWindow::set_status_image(const char* resource) {
    QLabel* stat_img = list_connection_profiles_->stat_img;
    QMovie* previous = stat_img->movie();
    auto* movie = new QMovie(resource, QByteArray(), stat_img);
    if (platform::is_macos())
        movie->setScaledSize(QSize(23, 23));
    stat_img->setMovie(movie);
    movie->start();
    if (previous != nullptr)
        previous->deleteLater();
    status_image_path_ = resource;
}

QString MainWindow::current_tray_icon() const {
    return tray_icon_path_;
}
QString MainWindow::current_status_image() const {
    return status_image_path_;
}

void MainWindow::change_tray_icon_hanlder(const QString& owner, const QString& icon) {
    std::lock_guard tray_lock(tray_icon_lock_);
    try {
        if (owner == "timer") {
            const std::string state = list_connection_profiles_->vpn_connection_state();
            if (state == "connected") {
                set_tray_icon(SYSTRAYCONNICO);
                KLOG_INFO(
                    "The VPN is connected. Set the tray icon as the Connected Status in timer");
            } else if (state == "disconnected") {
                set_tray_icon(SYSTRAYICON);
                KLOG_INFO(
                    "The VPN is disconnected. Set the tray icon as the Disconnected Status in "
                    "timer");
            } else if (current_tray_icon_flag_) {
                set_tray_icon(SYSTRAYBUSYICO);
                current_tray_icon_flag_ = false;
            } else {
                set_tray_icon(SYSTRAYICON);
                current_tray_icon_flag_ = true;
            }
            return;
        }
        KLOG_INFO("Changing status {}", icon.toStdString());
        if (icon == ICON_CONN) {
            tray_icon_timer_->cancel();
            set_status_image(CONNICO);
            set_tray_icon(SYSTRAYCONNICO);
        } else if (icon == ICON_DISCONN) {
            tray_icon_timer_->cancel();
            set_status_image(DISCICO);
            set_tray_icon(SYSTRAYICON);
        } else {
            set_status_image(BUSYICO);
            set_tray_icon(SYSTRAYBUSYICO);
        }
    } catch (...) {
        KLOG_EXCEPTION("Could not change the tray icon");
    }
}

// ---- connection log -----------------------------------------------------------------------------

void MainWindow::popup_handler(int slot, const QString& text) {
    // The chunk goes into the log first, so that later chunks land after it.
    try {
        if (slot == 2) {
            popup_log_win()->log_output->setHtml(log_text_to_html(text));
        } else if (slot == 4 && !text.isEmpty() && text != "\n") {
            popup_log_win()->log_output->append(log_text_to_html(text));
        }
    } catch (...) {
        KLOG_EXCEPTION("Could not update the connection log");
    }
    reachability_parse_vpn_ip_setting(text.toStdString());
    if (!text.isEmpty() && text.contains(MIN_VERSION_MARKER)) {
        const auto disconnect_vpn = handlers().disconnect_vpn;
        if (disconnect_vpn && !min_version_shown_) {
            // Asked once per attempt, however often the marker comes.
            min_version_shown_ = true;
            const QString version = minimum_version_of(text);
            disconnect_vpn();
            MessageBox::critical(this, "Error",
                                 QString::fromStdString(fmt::format(
                                     fmt::runtime(MIN_VERSION_MESSAGE), version.toStdString())) +
                                     DOWNLOAD_PAGE_URL);
        }
    }
}

// ---- labels, balloons, errors -------------------------------------------------------------------

void MainWindow::change_label_reciever(const QString& state) {
    try {
        KLOG_INFO("Change label {}", state.toStdString());
        change_disconnect_label_on_tray(state);
        const auto change_state_label = handlers().change_state_label;
        if (!change_state_label) {
            KLOG_INFO("{}", NOT_SET_CHANGE_STATE_LABEL);
            return;
        }
        change_state_label(state);
    } catch (...) {
        KLOG_EXCEPTION("Could not change the label");
    }
}

void MainWindow::show_message_reciever(const QString& text, int msg_type, int time_out) {
    KLOG_INFO("Show status message {} {} {}", text.toStdString(), msg_type, time_out);
    bool show = DEFAULT_SHOW_NOTIFICATION;
    const auto value = CFG_MGR().get_configuration("show_notification");
    if (value.is_boolean())
        show = value.get<bool>();
    if (!show)
        return;
    shown_notifications_.append(text);
    system_tray_->showMessage(NOTIF_TITLE, text,
                              static_cast<QSystemTrayIcon::MessageIcon>(msg_type), time_out);
}

void MainWindow::show_error_reciever(const QString& text, int to_exit) {
    KLOG_INFO("Show Error window {} {}", text.toStdString(), to_exit);
    try {
        if (to_exit != 0) {
            hide();
            system_tray_->hide();
            error_window()->SetText(text);
            error_window()->show();
            error_window()->BringToFront();
        } else {
            non_closing_error_window()->SetText(text);
            non_closing_error_window()->show();
            non_closing_error_window()->BringToFront();
        }
    } catch (...) {
        KLOG_EXCEPTION("Could not show the error window");
    }
}

// ---- reconnects
// -----------------------------------------------------------------------------------

void MainWindow::reconnect_handler() {
    KLOG_INFO("Reconnect handler");
    const auto reconnect_vpn = handlers().reconnect_vpn;
    if (reconnect_vpn)
        reconnect_vpn();
}

void MainWindow::reconnect_ldap_handler() {
    try {
        KLOG_INFO("Reconnect LDAP handler");
        if (reconnect_shown_) {
            // The exit callback's report of the failure already asked about:
            // a retry chosen while that OpenVPN was still ending starts now,
            // after the callback has put the state back to idle.
            if (retry_after_exit_) {
                retry_after_exit_ = false;
                KLOG_INFO("main: the failed attempt has ended, retrying");
                reconnect_handler();
            }
            return;
        }
        reconnect_shown_ = true;
        if (MessageBox::question(this, "Error", AUTH_FAILED_QUESTION) == QMessageBox::Yes) {
            // Asked by the log monitor, the failed OpenVPN's exit callback
            // has not finished yet ("Status:Disconnected" is its mark). A
            // connection started now would be reset to idle by that callback
            // (its process is no longer the current one), leaving a tunnel
            // the window shows as disconnected: the retry waits for the
            // callback's own report of the failure instead.
            if (GetStatus() != STATUS_DISCONNECTED) {
                KLOG_INFO(
                    "main: the failed attempt's OpenVPN has not ended yet; retrying after its "
                    "exit");
                retry_after_exit_ = true;
            } else {
                reconnect_handler();
            }
        }
    } catch (...) {
        KLOG_EXCEPTION("The authentication failure question failed");
    }
}

void MainWindow::slow_vpn_disconnection() {
    const std::string log_name = get_openvpn_log_name();
    std::ifstream in(log_name, std::ios::binary);
    if (!in) {
        KLOG_INFO("{} is not found when checking the openvpn status: {}", log_name,
                  std::strerror(errno));
    } else {
        std::stringstream text;
        text << in.rdbuf();
        if (text.str().find(OPENVPN_SOFT_EXIT_TEXT) == std::string::npos) {
            KLOG_INFO("It is too slow to disconnect the VPN.");
        }
    }
    AdvancedTab::force_kill_openvpn();
    MessageBox::information(this, "Info", SLOW_DISCONNECT_MESSAGE);
}

void MainWindow::collect_username_pwd(ConnectButtonEvents* events) {
    KLOG_INFO("main:start collecting username and pwd");
    try {
        UserNamePwdInputDialog dialog(events, this);
        pwd_dlg_ = &dialog;
        dialog.exec();
        pwd_dlg_ = nullptr;
        KLOG_INFO("main: collected username and pwd");
    } catch (...) {
        pwd_dlg_ = nullptr;
        KLOG_EXCEPTION("main: exception when collecting username and pwd");
        if (events != nullptr) {
            KLOG_INFO("main: collect_username_pwd event btn_events_cancel_vpn.emit");
            if (auto* button = qobject_cast<BtnOnList*>(events->connect_button())) {
                emit button->thread()->cancel_vpn();
            } else if (const auto disconnect_vpn = handlers().disconnect_vpn) {
                disconnect_vpn();
            }
            KLOG_INFO("main: cancelled collecting username and pwd");
        }
    }
}

UserNamePwdInputDialog* MainWindow::pwd_dlg() const {
    return pwd_dlg_.data();
}

void MainWindow::close_pwd_dlg() {
    if (pwd_dlg_)
        pwd_dlg_->close_quietly();
}

void MainWindow::connect_btn_enable(bool val) {
    const auto set_connect_eanbled = handlers().set_connect_eanbled;
    if (set_connect_eanbled)
        set_connect_eanbled(val);
}

void MainWindow::start_reachability_checker() {
    reachability_start([this](const std::string& reason) { reconnect_by_reachability(reason); });
}

void MainWindow::reconnect_by_reachability(const std::string& reason) {
    SetPopupText(reason);
    if (handlers().disconnect_vpn) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                const auto disconnect_vpn = handlers().disconnect_vpn;
                if (disconnect_vpn)
                    disconnect_vpn();
            },
            Qt::QueuedConnection);
    }
    Reconnect();
}

// ---- test hooks
// ---------------------------------------------------------------------------------------

void MainWindow::set_retry_interval_for_tests(std::chrono::milliseconds interval) {
    retry_interval_ms.store(interval.count());
}

void MainWindow::set_tray_available_for_tests(std::optional<bool> available) {
    std::lock_guard lock(tray_test_mutex);
    tray_available_override = available;
}

bool MainWindow::tray_available() {
    {
        std::lock_guard lock(tray_test_mutex);
        if (tray_available_override)
            return *tray_available_override;
    }
    return QSystemTrayIcon::isSystemTrayAvailable();
}

}  // namespace ksv
