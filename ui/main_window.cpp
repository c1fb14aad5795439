/*
 * Builds the main window and keeps it, the tray icon with its menu and the status picture in step
 * with the Connection it holds. The connection's signals arrive in slots here, which rebuild the
 * tray menu, swap or blink icons, feed the log window and open dialogs whose answers go back to
 * the connection. Requests to connect from the tray or at start take the other way, through the
 * Connect button that the profile list finds by name. The traffic figures are polled only while a
 * connection is up and somebody can see them. The log, error and About windows are made on first
 * use, so code reaches them through their accessors rather than through the fields.
 */
#include "ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMovie>
#include <QStatusBar>
#include <QTextEdit>
#include <QTimer>
#include <QToolTip>

#include "controller/platform_hooks.h"
#include "controller/tunnel_stats.h"
#include "log/log.h"
#include "platform/platform.h"
#include "settings/config_mgr.h"
#include "settings/constants.h"
#include "ui/dialogs.h"
#include "ui/errorwindow.h"
#include "ui/exit_hook.h"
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

// Guards tray_available_override, which has three states: empty asks Qt whether there is a tray,
// while true or false replaces Qt's answer in tray_available().
std::mutex tray_test_mutex;
std::optional<bool> tray_available_override;

// OpenVPN's text as rich text: markup characters escaped, line breaks as <br/>.
QString log_text_to_html(const QString& text) {
    // Escaping comes first, because the other order would turn the inserted <br/> tags into
    // visible text. For example, "a<b", a line break and "c" become "a&lt;b<br/>c".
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

}  // namespace

// May be called any number of times and from any thread: call_once registers the resources on the
// first call, and a concurrent caller waits until that has finished.
void init_ui_resources() {
    static std::once_flag once;
    std::call_once(once, [] { ksv_init_icon_resources(); });
}

namespace {

// Waits for a window's first paint event, hands its function to the event loop and then removes
// itself. It is a child of the window, so if the window goes before it was ever painted, the watch
// and its function go with it.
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
            // A moved-from std::function has an unspecified content. Emptying it makes the test
            // above fail should another paint event arrive before deleteLater() takes effect, so
            // the function is scheduled once at most.
            fn_ = nullptr;
            window_->removeEventFilter(this);
            deleteLater();
        }
        // The event is only observed; returning true would swallow the paint and leave the window
        // undrawn.
        return false;
    }

  private:
    QWidget* window_;
    std::function<void()> fn_;
};

}  // namespace

// Runs fn once, from the event loop, after the window's next paint event; called before the window
// is shown, that is its first frame. An fn still waiting when the window is destroyed is dropped,
// since the window is also the timer's context object.
void after_first_frame(QWidget* window, std::function<void()> fn) {
    new FirstFrameWatch(window, std::move(fn));
}

// ---- construction ---------------------------------------------------------------------------

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    // Comes before the first icon is requested below, so that the embedded images are registered
    // by then.
    init_ui_resources();
    setObjectName("mainWindow");
    setWindowTitle(WINDOW_TITLE);
    setWindowIcon(images::title_icon());

    // Made before the connection's signals are wired, because the handlers reach through it:
    // icon_changed() draws into its stat_img, and the message boxes below look up a row with
    // button_of().
    list_connection_profiles_ = new Widget(this);
    setCentralWidget(list_connection_profiles_);

    blink_timer_.setInterval(BLINK_PERIOD);
    connect(&blink_timer_, &QTimer::timeout, this, [this] { blink(); });

    system_tray_ = new QSystemTrayIcon(images::tray_icon(SYSTRAYICON), this);
    system_tray_->setObjectName("systemTray");
    system_tray_->setToolTip(WINDOW_TITLE);
    tray_icon_path_ = SYSTRAYICON;
    system_tray_->setVisible(true);
    system_tray_->show();
    connect(system_tray_, &QSystemTrayIcon::activated, this, &MainWindow::on_tray_icon_activated);

    menu_tray_ = new QMenu(this);
    menu_tray_->setObjectName("trayMenu");
    // Starts with the menu of the disconnected state. From here on connection_changed() swaps the
    // contents of this same QMenu, so it is handed to the tray icon just once.
    disconnection_tray();
    system_tray_->setContextMenu(menu_tray_);

    // What the window shows of the connection.
    Connection* c = &connection_;
    connect(c, &Connection::statusChanged, this, &MainWindow::status_changed);
    connect(c, &Connection::changed, this, &MainWindow::connection_changed);
    connect(c, &Connection::iconChanged, this, &MainWindow::icon_changed);
    connect(c, &Connection::popup, this, &MainWindow::popup_handler);
    connect(c, &Connection::errorRaised, this,
            [this](const QString& text, bool exit) { ShowError(text.toStdString(), exit); });
    connect(c, &Connection::startFailed, this, [this](const QString& message) {
        KLOG_INFO("BtnOnList.{}  connect_error, error = {}", connection_.profile().toStdString(),
                  message.toStdString());
        // The box belongs to the Connect button of the profile concerned. button_of() builds that
        // row first if it was not yet in view, and gives null for a name that is not in the list.
        MessageBox::information(list_connection_profiles_->button_of(connection_.profile()),
                                "Error", message);
    });
    connect(c, &Connection::systemUseNotice, this, [this](const QString& notice) {
        MessageBox::information(list_connection_profiles_->button_of(connection_.profile()), "Info",
                                notice);
    });
    // Queued: the dialog and the question open once the step that asks for
    // them has finished.
    connect(c, &Connection::credentialsNeeded, this, &MainWindow::collect_username_pwd,
            Qt::QueuedConnection);
    // Not queued, unlike its neighbours: a dialog sits in its own exec() loop at this moment, and
    // a signal emitted on this thread closes it before the emitter goes on to its next step.
    connect(c, &Connection::credentialsWithdrawn, this, &MainWindow::close_pwd_dlg);
    connect(c, &Connection::challengeNeeded, this, &MainWindow::ask_challenge,
            Qt::QueuedConnection);
    connect(c, &Connection::authRetryOffered, this, &MainWindow::ask_auth_retry,
            Qt::QueuedConnection);
    connect(c, &Connection::minimumVersionRequired, this, [this](const QString& version) {
        MessageBox::critical(this, "Error",
                             QString::fromStdString(fmt::format(fmt::runtime(MIN_VERSION_MESSAGE),
                                                                version.toStdString())) +
                                 DOWNLOAD_PAGE_URL);
    });
    connect(c, &Connection::slowDisconnection, this,
            [this] { MessageBox::information(this, "Info", SLOW_DISCONNECT_MESSAGE); });

    // ---- what the tunnel is doing: a line under the profile list, the tray's tooltip ----
    tunnel_line_ = new QLabel(this);
    tunnel_line_->setObjectName("tunnelLine");
    tunnel_line_->setTextFormat(Qt::PlainText);
    statusBar()->setObjectName("statusBar");
    statusBar()->setSizeGripEnabled(false);
    statusBar()->addWidget(tunnel_line_, 1);
    tray_tooltip_ = WINDOW_TITLE;
    stats_timer_.setInterval(STATS_PERIOD);
    // A coarse timer may fire up to 5% early or late, which does not matter for these figures and
    // lets the system group its wake-ups.
    stats_timer_.setTimerType(Qt::CoarseTimer);
    connect(&stats_timer_, &QTimer::timeout, this, [this] {
        refresh_stats();
        follow_stats();
    });
    // The second slot on the same signal. Qt calls slots in the order they were connected, so
    // connection_changed() has already rebuilt the tray menu when the figures are brought up to
    // date. At the end of a connection refresh_stats() returns at once and follow_stats() does the
    // clearing.
    connect(c, &Connection::changed, this,
            [this](const ConnectionDisplay&, const ConnectionDisplay&) {
                refresh_stats();
                follow_stats();
            });
    // The window filters its own events, and the tray icon's as well, so that eventFilter() can
    // start or stop the polling when either becomes visible or hidden.
    installEventFilter(this);
    system_tray_->installEventFilter(this);
    // A tray that does not say when it shows its tooltip still shows the
    // figures of the moment its menu was opened.
    connect(menu_tray_, &QMenu::aboutToShow, this, [this] { refresh_stats(); });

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
    blink_timer_.stop();
}

// Makes the window on the first call and returns the same one afterwards. The main window is its
// parent and deletes it, so callers must not. A log chunk reaching popup_handler() is enough to
// create it, without showing it.
PopupWindowC* MainWindow::popup_log_win() {
    if (popup_log_win_ == nullptr)
        popup_log_win_ = new PopupWindowC(this);
    return popup_log_win_;
}

ErrorWindowC* MainWindow::error_window() {
    if (error_window_ == nullptr) {
        // The flag separates the two error windows: true for the one shown when the program is to
        // exit, false for the one that leaves it running. show_error_reciever() chooses between
        // them.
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

// ---- the connection's changes ---------------------------------------------------------------

void MainWindow::status_changed(const QString& status) {
    // The action is null while the disconnected menu is in place, whose status line is a fixed
    // text. Qt reads a single ampersand in a menu text as a shortcut mark, so "R&D" is passed as
    // "R&&D" and shown as "R&D".
    if (tray_status_action_ != nullptr)
        tray_status_action_->setText(QString(status).replace("&", "&&"));
    // A notification when the tunnel is up, the connection has ended or a
    // sign-in timed out.
    const std::string notice = connection_.display().notice;
    if (!notice.empty()) {
        KLOG_INFO("main: SetStatus showNotif.emit({})", notice);
        show_message_reciever(QString::fromStdString(notice), 1, NOTIFTIMEOUT);
    }
}

void MainWindow::connection_changed(const ConnectionDisplay& before, const ConnectionDisplay& now) {
    // The tray menu is rebuilt only when engaged flips. A change of caption within the same state
    // leaves the menu alone, and its status line is updated by status_changed() instead.
    if (now.engaged != before.engaged) {
        KLOG_INFO("main: ChangeLabel event SetState.emit({})", now.caption());
        KLOG_INFO("Change label {}", now.caption());
        if (now.engaged) {
            connected_tray();
        } else {
            disconnection_tray();
        }
    }
}

// Any icon name other than ICON_CONN and ICON_DISCONN counts as busy. The two settled states stop
// the blinking before they set their icon, so no later tick replaces it.
void MainWindow::icon_changed(const QString& icon) {
    KLOG_INFO("main: ChangeStatusIcon newArtworkAvailable.emit({})", icon.toStdString());
    KLOG_INFO("Changing status {}", icon.toStdString());
    try {
        if (icon == ICON_CONN) {
            blink_timer_.stop();
            set_status_image(CONNICO);
            set_tray_icon(SYSTRAYCONNICO);
        } else if (icon == ICON_DISCONN) {
            blink_timer_.stop();
            set_status_image(DISCICO);
            set_tray_icon(SYSTRAYICON);
        } else {
            set_status_image(BUSYICO);
            set_tray_icon(SYSTRAYBUSYICO);
            // False means that the tray now shows the busy icon, so the first tick of blink() puts
            // the normal one in. Starting a timer that already runs restarts its period, so a
            // repeated busy signal begins the cycle again.
            current_tray_icon_flag_ = false;
            blink_timer_.start();
        }
    } catch (...) {
        KLOG_EXCEPTION("Could not change the tray icon");
    }
}

void MainWindow::blink() {
    // Busy and normal in turn, while a connection is being made.
    if (current_tray_icon_flag_) {
        set_tray_icon(SYSTRAYBUSYICO);
        current_tray_icon_flag_ = false;
    } else {
        set_tray_icon(SYSTRAYICON);
        current_tray_icon_flag_ = true;
    }
}

void MainWindow::ShowError(const std::string& text, bool is_quit) {
    KLOG_INFO("main: ShowError showError.emit({})", text);
    show_error_reciever(QString::fromStdString(text), is_quit ? 1 : 0);
}

// ---- tray menu ----------------------------------------------------------------------------------

void MainWindow::add_tray_tail(QMenu* menu) {
    // The end shared by both tray menus. It is added anew at each rebuild, because QMenu::clear()
    // deletes the actions the menu owns.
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

// Fills the tray menu for the state without a connection: one entry per stored profile in place of
// the Disconnect entry. The profiles are read from the settings at this moment, so a later change
// to them shows only after another call.
void MainWindow::disconnection_tray() {
    menu_tray_->clear();
    // clear() has just deleted the action this pointed to; left as it was, the next
    // status_changed() would write to a dead object.
    tray_status_action_ = nullptr;
    QAction* open_action = menu_tray_->addAction("Open Main Window");
    open_action->setObjectName("trayOpenMainWindow");
    connect(open_action, &QAction::triggered, this, [this] { open_main_windows(); });
    menu_tray_->addSeparator();
    QAction* status_action = menu_tray_->addAction("Status: Disconnected");
    status_action->setObjectName("trayStatus");
    connect(status_action, &QAction::triggered, this, [this] { connection_status_display(); });
    const auto profiles = CFG_MGR().get_profile_list();
    // With no list or an empty one the separator is left out too, so that the menu does not show
    // two separators in a row.
    if (profiles && !profiles->empty()) {
        menu_tray_->addSeparator();
        for (const auto& [name, value] : profiles->items()) {
            (void)value;
            QString profile = QString::fromStdString(name);
            // An ampersand in a name is shown as itself, not as a shortcut mark.
            QAction* action = menu_tray_->addAction(QString(profile).replace("&", "&&"));
            action->setObjectName("trayProfile");
            // The unaltered name travels with the action, since its text may hold doubled
            // ampersands and would then not match any profile in on_click_profile_from_tray().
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
    // Kept in a member, unlike the disconnected menu's status line, so that status_changed() can
    // rewrite this one entry while the connection goes through its steps, without a rebuild of the
    // menu.
    tray_status_action_ =
        menu_tray_->addAction(QString::fromStdString(connection_.status()).replace("&", "&&"));
    tray_status_action_->setObjectName("trayStatus");
    connect(tray_status_action_, &QAction::triggered, this,
            [this] { connection_status_display(); });
    menu_tray_->addSeparator();
    QAction* disconnect_action = menu_tray_->addAction(
        QString("Disconnect ") + QString(connection_.profile()).replace("&", "&&"));
    disconnect_action->setObjectName("trayDisconnect");
    connect(disconnect_action, &QAction::triggered, this, [this] {
        // The phase is read at the click, not when the menu was built; a click that finds the
        // connection already idle does nothing.
        if (connection_.phase() != ConnectionPhase::Idle)
            connection_.disconnect_vpn();
    });
    add_tray_tail(menu_tray_);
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
    // sender() gives the clicked action only while this runs as a slot. Called directly it is
    // null, and the name stays empty.
    auto* action = qobject_cast<QAction*>(sender());
    const QString name = action != nullptr ? action->data().toString() : QString();
    BtnOnList* button = list_connection_profiles_->button_of(name);
    if (button == nullptr) {
        KLOG_ERROR("Failed to execute the tray menu: {}", name.toStdString());
        return;
    }
    // Takes the same path as a click in the list, with the same checks. It therefore acts as a
    // switch: a profile that is already connected is disconnected.
    button->on_clicked();
}

void MainWindow::open_main_windows() {
    // Any state but the normal one is reset, so a maximised window also comes back at its normal
    // size, not just a minimised one.
    if (windowState() != Qt::WindowNoState)
        setWindowState(Qt::WindowNoState);
    show();
    raise();
    // Tells application_state_change() that the window is no longer closed, so that it does not
    // bring it up a second time.
    win_closed_ = false;
    if (platform::is_windows())
        activateWindow();
}

void MainWindow::on_about_clicked() {
    about_dlg()->show();
    about_dlg()->raise();
}

// Unlike closing the window, this ends the program. The tray icon is hidden first, so it cannot be
// clicked while request_exit() deals with the connection.
void MainWindow::quit() {
    KLOG_DEBUG("quit is called to exit App");
    system_tray_->hide();
    request_exit(true, &connection_);
}

// Both show() and hide() come through here. The geometry is saved before a real hide and put back
// before the next show, so the window returns to where it was. Repeated hides do not overwrite it,
// and the first show finds nothing saved and keeps the default placement.
void MainWindow::setVisible(bool visible) {
    if (!visible && isVisible()) {
        hidden_geometry_ = saveGeometry();
    } else if (visible && !isVisible() && !hidden_geometry_.isEmpty()) {
        restoreGeometry(hidden_geometry_);
    }
    QMainWindow::setVisible(visible);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Set in both outcomes, hidden or minimised, and cleared when open_main_windows() or
    // application_state_change() brings the window back. Closing never calls quit(), so the
    // connection is not touched here.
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
        show_message_reciever("Running in the background", 1, NOTIFTIMEOUT);
    }
}

// Activation and deactivation are only recorded. Any other event type passed in brings the window
// back, provided the application is active and the window was closed or is not in its normal
// state. Thus an activation alone shows nothing, but a further event after it does.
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

void MainWindow::set_tray_icon(const char* resource) {
    tray_icon_path_ = resource;
    system_tray_->setIcon(images::tray_icon(resource));
}

void MainWindow::set_status_image(const char* resource) {
    QLabel* stat_img = list_connection_profiles_->stat_img;
    // QLabel does not own its movie. The old one is remembered here, replaced on the label, and
    // only then deleted; without that, each change of status would leave one more running movie
    // among the label's children.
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

// ---- connection log -----------------------------------------------------------------------------

void MainWindow::popup_handler(int slot, const QString& text) {
    // The chunk goes into the log first, so that later chunks land after it.
    try {
        // Slot 2 replaces the whole log and slot 4 adds to it; other numbers are ignored. append()
        // starts a new paragraph each time, so empty chunks and lone line breaks are skipped, as
        // they would show as blank lines.
        if (slot == 2) {
            popup_log_win()->log_output->setHtml(log_text_to_html(text));
        } else if (slot == 4 && !text.isEmpty() && text != "\n") {
            popup_log_win()->log_output->append(log_text_to_html(text));
        }
    } catch (...) {
        KLOG_EXCEPTION("Could not update the connection log");
    }
}

// ---- balloons, errors, questions -------------------------------------------------------------

void MainWindow::show_message_reciever(const QString& text, int msg_type, int time_out) {
    KLOG_INFO("Show status message {} {} {}", text.toStdString(), msg_type, time_out);
    // The default holds when the setting is missing or is not a boolean. With notifications off
    // the function returns before the text is recorded, so shown_notifications_ lists only what
    // was handed to the tray.
    bool show = DEFAULT_SHOW_NOTIFICATION;
    const auto value = CFG_MGR().get_configuration("show_notification");
    if (value.is_boolean())
        show = value.get<bool>();
    if (!show)
        return;
    shown_notifications_.append(text);
    // msg_type is the number of a QSystemTrayIcon::MessageIcon; the callers in this window pass 1,
    // which is Information.
    system_tray_->showMessage(NOTIF_TITLE, text,
                              static_cast<QSystemTrayIcon::MessageIcon>(msg_type), time_out);
}

void MainWindow::show_error_reciever(const QString& text, int to_exit) {
    KLOG_INFO("Show Error window {} {}", text.toStdString(), to_exit);
    try {
        // Before an exit the main window and the tray icon disappear, so the error window is what
        // remains for the user. Otherwise everything stays up and the other window opens beside
        // it. The text is set before the window is shown in both cases.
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

void MainWindow::ask_auth_retry() {
    try {
        // Only Yes means another try; No or closing the box is passed on as a refusal.
        const bool retry =
            MessageBox::question(this, "Error", AUTH_FAILED_QUESTION) == QMessageBox::Yes;
        connection_.answer_auth_retry(retry);
    } catch (...) {
        KLOG_EXCEPTION("The authentication failure question failed");
    }
}

void MainWindow::collect_username_pwd(const QString& profile) {
    // The attempt may have been stopped before the dialog could open.
    if (!connection_.awaits_credentials(profile))
        return;
    try {
        // The dialog lives on this stack frame while exec() runs a nested event loop. Signals are
        // still handled during that time, which is how close_pwd_dlg() can end it through
        // pwd_dlg_. The pointer is therefore set before exec() and cleared after it.
        UserNamePwdInputDialog dialog(&connection_, this);
        if (const auto prompt = connection_.credentials_prompt())
            dialog.set_prompt(*prompt);
        pwd_dlg_ = &dialog;
        dialog.exec();
        pwd_dlg_ = nullptr;
        KLOG_INFO("main: collected username and pwd");
    } catch (...) {
        pwd_dlg_ = nullptr;
        KLOG_EXCEPTION("main: exception when collecting username and pwd");
        KLOG_INFO("main: collect_username_pwd event btn_events_cancel_vpn.emit");
        // The connection is waiting for an answer that can no longer come from the dialog, so the
        // wait is ended here.
        connection_.cancel_credentials();
        KLOG_INFO("main: cancelled collecting username and pwd");
    }
}

UserNamePwdInputDialog* MainWindow::pwd_dlg() const {
    return pwd_dlg_.data();
}

// Serves the sign-in dialog and the server's question alike. Each pointer is null unless its
// dialog is open, so the call does nothing when there is none.
void MainWindow::close_pwd_dlg() {
    if (pwd_dlg_)
        pwd_dlg_->close_quietly();
    if (challenge_dlg_)
        challenge_dlg_->close_quietly();
}

// ---- the VPN server's question
// --------------------------------------------------------------------

void MainWindow::ask_challenge(const QString& profile) {
    // The call was queued, so the connection may have moved on. If the question was for "Office"
    // and "Home" is being connected by now, the profile comparison below drops it even though a
    // challenge may be present.
    const auto challenge = connection_.challenge_prompt();
    // The attempt may have been stopped before the dialog could open.
    if (!challenge || connection_.profile() != profile)
        return;
    try {
        ChallengeDialog dialog(&connection_, *challenge, this);
        challenge_dlg_ = &dialog;
        dialog.exec();
        challenge_dlg_ = nullptr;
    } catch (...) {
        challenge_dlg_ = nullptr;
        KLOG_EXCEPTION("main: exception when asking the VPN server's question");
        connection_.cancel_challenge();
    }
}

ChallengeDialog* MainWindow::challenge_dlg() const {
    return challenge_dlg_.data();
}

// ---- what the tunnel is doing, the start's connection ------------------------------------------

void MainWindow::refresh_stats() {
    // Without an established connection nothing is touched here; removing the old figures is left
    // to follow_stats().
    const auto since = connection_.connected_since();
    if (!since)
        return;
    ++stats_refreshes_;
    // Two small files of the kernel's: read on this thread.
    const auto counters = read_tunnel_counters(connection_.tunnel_device());
    // One reading of the clock serves both texts, so the line and the tooltip cannot disagree
    // about the time connected.
    const auto now = std::chrono::system_clock::now();
    tunnel_line_->setText(QString::fromStdString(ksv::tunnel_line(*since, now, counters)));
    const QString tip = QString::fromStdString(
        tunnel_tooltip(WINDOW_TITLE, connection_.profile().toStdString(), *since, now, counters));
    // The tray's tooltip, while it is shown (an X11 tray), shows the new figures.
    if (QToolTip::isVisible() && QToolTip::text() == tray_tooltip_ && tip != tray_tooltip_)
        QToolTip::showText(QCursor::pos(), tip);
    // Stored only after the comparison above, which recognises the tray's tooltip by its equality
    // with the previous text. Stored earlier, a visible tooltip would no longer match and would
    // keep its old figures.
    tray_tooltip_ = tip;
    system_tray_->setToolTip(tip);
}

bool MainWindow::stats_seen() const {
    const bool window_seen = isVisible() && !isMinimized();
    // QToolTip is shared by the whole application, so a visible tooltip counts only when its text
    // is the one last given to the tray.
    const bool tooltip_seen = QToolTip::isVisible() && QToolTip::text() == tray_tooltip_;
    return window_seen || tooltip_seen;
}

// Decides whether the timer runs. The timer calls this after each refresh, so polling ends by
// itself at the first tick that finds the window and the tooltip out of sight.
void MainWindow::follow_stats() {
    if (!connection_.connected_since()) {
        stats_timer_.stop();
        if (!tunnel_line_->text().isEmpty())
            tunnel_line_->clear();
        if (tray_tooltip_ != WINDOW_TITLE) {
            tray_tooltip_ = WINDOW_TITLE;
            system_tray_->setToolTip(WINDOW_TITLE);
        }
        return;
    }
    if (!stats_seen()) {
        stats_timer_.stop();
    } else if (!stats_timer_.isActive()) {
        // Figures may be old after a time out of sight, so they are renewed at once rather than
        // one STATS_PERIOD later. A timer already running is left alone, as restarting it at every
        // event would postpone its next tick.
        refresh_stats();
        stats_timer_.start();
    }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == system_tray_ && event->type() == QEvent::ToolTip) {
        // An X11 tray's icon is about to show its tooltip: the current
        // figures, then refreshed while it stays (once it has shown).
        refresh_stats();
        QTimer::singleShot(0, this, [this] { follow_stats(); });
    } else if (watched == this && (event->type() == QEvent::Show || event->type() == QEvent::Hide ||
                                   event->type() == QEvent::WindowStateChange)) {
        follow_stats();
    }
    // The events are only watched: the base class decides what is filtered, and the window and the
    // tray icon still get theirs.
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::connect_at_start() {
    const auto value = CFG_MGR().get_configuration(CONNECT_AT_START_KEY);
    // A missing setting, one that is not a string and an empty name all mean that no profile was
    // chosen.
    if (!value.is_string() || value.get<std::string>().empty())
        return;
    const std::string name = value.get<std::string>();
    BtnOnList* button = list_connection_profiles_->button_of(QString::fromStdString(name));
    if (button == nullptr) {
        KLOG_ERROR("The profile {} chosen to connect at start is not in the list of profiles",
                   name);
        return;
    }
    KLOG_INFO("Connecting the profile {} at start", name);
    // The same as a click on the row, checks included. As a click also disconnects a connected
    // profile, this belongs before any connection has been made.
    button->on_clicked();
}

// ---- test hooks ---------------------------------------------------------------------------------

void MainWindow::set_tray_available_for_tests(std::optional<bool> available) {
    std::lock_guard lock(tray_test_mutex);
    tray_available_override = available;
}

bool MainWindow::tray_available() {
    {
        // The block ends the lock before Qt is asked, so the mutex is held only for reading the
        // override.
        std::lock_guard lock(tray_test_mutex);
        if (tray_available_override)
            return *tray_available_override;
    }
    return QSystemTrayIcon::isSystemTrayAvailable();
}

}  // namespace ksv
