#include "ui/main_sub_uis.h"

#include <QApplication>
#include <QCursor>
#include <QDateTime>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QMovie>
#include <QPalette>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <tuple>
#include <vector>

#include "app/log.h"
#include "controller/events.h"
#include "controller/platform_hooks.h"
#include "controller/servervpn.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "service/vpn_profile_checker.h"
#include "settings/config_mgr.h"
#include "ui/dialogs.h"
#include "ui/images.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "ui/settings_window.h"
#include "ui/ui_constants.h"

namespace ksv {

namespace {

std::atomic<long long> timer_interval_override_ms{0};

std::string b(bool v) {
    return v ? "True" : "False";
}

int prefer_font_size() {
    return platform::is_macos() ? MAC_PREFER_FONT_SIZE : WIN_PREFER_FONT_SIZE;
}

QString format1(const char* pattern, const QString& arg) {
    return QString::fromStdString(fmt::format(fmt::runtime(pattern), arg.toStdString()));
}

bool on_gui_thread() {
    return QCoreApplication::instance() != nullptr &&
           QThread::currentThread() == QCoreApplication::instance()->thread();
}

}  // namespace

QString local_utc_offset() {
    const int offset = QDateTime::currentDateTime().offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return QString("%1%2%3")
        .arg(offset < 0 ? '-' : '+')
        .arg(minutes / 60, 2, 10, QChar('0'))
        .arg(minutes % 60, 2, 10, QChar('0'));
}

// ---- PushButton ------------------------------------------------------------------------------

PushButton::PushButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setMinimumWidth(100);
    setMaximumWidth(120);
    setMinimumHeight(35);
}

// ---- BtnOnList ---------------------------------------------------------------------------------

BtnOnList::BtnOnList(Widget* list_view, const QString& profile, const QString& file_name,
                     MainWindow* main_win)
    : QWidget(nullptr), core_(std::make_shared<BtnOnListCore>()) {
    core_->tag = "BtnOnList." + profile.toStdString() + " ";
    KLOG_INFO("{}: Created Connection btn for {}", core_->tag, file_name.toStdString());
    setObjectName(profile);
    button_ = new QPushButton(LABEL_CONNECT, this);
    button_->setObjectName("connectButton");
    button_->setMinimumSize(120, 35);
    core_->button = this;
    core_->list_view = list_view;
    core_->profile = profile;
    core_->file_name = file_name;
    core_->main_win = main_win;

    thread_ = new BtnOnListThread(this);
    // The event object may outlive the button (registered handlers hold it);
    // it is deleted from the event loop, never inside one of its own calls.
    std::weak_ptr<BtnOnListCore> weak = core_;
    ConnectButtonCallbacks callbacks;
    callbacks.update_ui_icon = [weak](const QString& icon) {
        auto core = weak.lock();
        if (!core)
            return;
        if (core->button) {
            emit core->button->thread()->update_ui_icon(icon);
        } else if (icon == ICON_BUSY && core->main_win != nullptr) {
            core->main_win->ChangeStatusIcon(icon.toStdString());
        }
    };
    callbacks.connecting_failure = [weak](const QString& file) {
        auto core = weak.lock();
        if (!core)
            return;
        if (core->button) {
            emit core->button->thread()->connecting_failure(file);
        } else {
            connecting_failure(core, format1(PROFILE_FILE_MISSING_MESSAGE, file));
        }
    };
    callbacks.connect_failed = [weak](const QString& message) {
        if (auto core = weak.lock())
            connecting_failure(core, message);
    };
    callbacks.collect_user_name_pwd = [main_win](ConnectButtonEvents* events) {
        if (main_win != nullptr)
            emit main_win->thread()->CollectUserNamePwd(events);
    };
    callbacks.show_system_use_notice = [weak](const QString& notice) {
        auto core = weak.lock();
        QWidget* parent = core && core->button ? core->button.data() : nullptr;
        MessageBox::information(parent, "Info", notice);
    };
    core_->events = std::shared_ptr<ConnectButtonEvents>(
        new ConnectButtonEvents(profile, std::move(callbacks), this),
        [](ConnectButtonEvents* e) { e->deleteLater(); });

    connect(button_, &QPushButton::clicked, this, [this] { on_clicked(); });
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(button_, 0, Qt::AlignRight);
    _set_bold(false);

    connect(thread_, &BtnOnListThread::cancel_vpn, this, [this] { cancel_vpn(); });
    connect(thread_, &BtnOnListThread::update_ui_icon, this,
            [this](const QString& icon) { update_ui_icon(icon); });
    connect(thread_, &BtnOnListThread::connecting_failure, this,
            [this](const QString& file) { connecting_failure(file); });
}

BtnOnList::~BtnOnList() = default;

ConnectButtonEvents* BtnOnList::events_impl() const {
    return core_->events.get();
}

bool BtnOnList::timer_pending() const {
    return timer_ != nullptr && timer_->isActive();
}

void BtnOnList::detach() {
    if (timer_ != nullptr) {
        timer_->stop();
        timer_->deleteLater();
        timer_ = nullptr;
    }
    core_->button = nullptr;
}

bool BtnOnList::detached() const {
    return core_->button.data() != this;
}

void BtnOnList::set_timer_interval_for_tests(std::chrono::milliseconds interval) {
    timer_interval_override_ms.store(interval.count());
}

void BtnOnList::cancel_timer(const char* line) {
    if (timer_ == nullptr)
        return;
    KLOG_INFO(fmt::runtime(line), core_->tag, core_->profile.toStdString(),
              core_->file_name.toStdString());
    timer_->stop();
    timer_->deleteLater();
    timer_ = nullptr;
}

void BtnOnList::register_handlers(const std::shared_ptr<BtnOnListCore>& core, bool keep_reconnect) {
    MainWindow* main_win = core->main_win;
    Widget* list = core->list_view.data();
    if (main_win == nullptr || list == nullptr)
        return;
    RegisteredHandlers h;
    h.set_connect_eanbled = [core](bool val) { BtnOnList::set_enabled(core, val); };
    h.get_btn_status = [list] { return list->get_btn_status(); };
    h.set_btn_status = [list](const std::string& text) { return list->set_btn_status(text); };
    h.change_state_label = [core](const QString& val) { BtnOnList::change_state_label(core, val); };
    h.get_current_profile_name = [core] { return core->profile; };
    h.disconnect_vpn = [core] { BtnOnList::disconnect_vpn(core); };
    h.reconnect_vpn = [core] { BtnOnList::reconnect(core); };
    main_win->register_handlers(std::move(h), keep_reconnect);
}

void BtnOnList::register_with_main_window(bool keep_reconnect) {
    register_handlers(core_, keep_reconnect);
}

void BtnOnList::on_clicked() {
    try {
        audit_ksvc_log_folder();
    } catch (...) {
        KLOG_EXCEPTION("{} could not create the log folder", core_->tag);
    }
    KLOG_INFO("{}: on_clicked profile={}", core_->tag, core_->profile.toStdString());
    Widget* list = core_->list_view.data();
    MainWindow* main_win = core_->main_win;
    if (list == nullptr || main_win == nullptr)
        return;

    if (button_->text() == LABEL_CONNECT) {
        if (list->is_vpn_connected()) {
            const QString message = list->existing_connection_message();
            MessageBox::information(this, "Error", message);
            KLOG_ERROR("{} {}", core_->tag, message.toStdString());
            return;
        }
        const std::string prompt = win_openvpn_prompt(core_->profile.toStdString());
        if (!prompt.empty()) {
            const auto answer = MessageBox::show(
                this, QMessageBox::Information, "Cancel Existing VPN Connection(s)",
                QString::fromStdString(prompt), QMessageBox::Yes | QMessageBox::No, Qt::RichText);
            if (answer != QMessageBox::Yes)
                return;
        }
        ProfileScreening screening;
        try {
            screening = get_unsupported_params(core_->file_name.toStdString());
        } catch (const ProfileEncodingError&) {
            const QString message = format1(PROFILE_FILE_NOT_UTF8_MESSAGE, core_->file_name);
            MessageBox::information(this, "Error", message);
            KLOG_ERROR("{} {}", core_->tag, message.toStdString());
            return;
        } catch (const std::exception&) {
            const QString message = format1(PROFILE_FILE_UNREADABLE_MESSAGE, core_->file_name);
            MessageBox::information(this, "Error", message);
            KLOG_EXCEPTION("{} {}", core_->tag, message.toStdString());
            return;
        }
        if (screening.first) {
            const QString message = format1(VPN_CONNECTED_ERROR3, core_->file_name) + "\n\n" +
                                    QString::fromStdString(screening.second) + VPN_CONNECTED_ERROR4;
            MessageBox::information(this, "Error", message);
            KLOG_ERROR("{} {}", core_->tag, message.toStdString());
            return;
        }
        // The click has passed its checks: a pending stop timer is done with.
        cancel_timer("{}: cancelling timer profile={} filename={}");
        KLOG_INFO("{} setting main windows event handler", core_->tag);
        register_with_main_window(false);
        main_win->tray_icon_timer().start();
        main_win->clear_attempt_questions();
        KLOG_INFO("{}  main windows event handlers have been set ", core_->tag);
        list->connected_profile = core_->profile;
        _set_bold(true);
        KLOG_INFO("{}  connecting vpn via event_connect_vpn", core_->tag);
        KLOG_INFO("{} Trying to do_connect", core_->tag);
        main_win->set_status(STATUS_CONNECTING);
        // The events below may rebuild the list and so destroy this button.
        QPointer<BtnOnList> self(this);
        set_enabled(true);
        auto events = core_->events;
        const QString file = core_->file_name;
        const QString profile = core_->profile;
        const std::string tag = core_->tag;
        emit events->connect_vpn(file, profile);
        KLOG_INFO("{}: Start a new VPN Connection from UI. TimeZone: {}", tag,
                  local_utc_offset().toStdString());
        if (!self)
            return;
    } else {
        cancel_timer("{}: cancelling timer profile={} filename={}");
        KLOG_INFO("{} disconnecting VPN", core_->tag);
        _start_vpn_stopper_timer();
        _set_bold(false);
        disconnecting_vpn_ui();
        QPointer<BtnOnList> self(this);
        auto events = core_->events;
        const std::string tag = core_->tag;
        emit events->disconnect_vpn();
        KLOG_INFO("{}: Disconnected a VPN Connection from UI. TimeZone: {}", tag,
                  local_utc_offset().toStdString());
        if (!self)
            return;
    }
    KLOG_INFO("{} on_clicked refreshing this button", core_->tag);
    button_->repaint();
    KLOG_INFO("{} on_clicked refreshed this button", core_->tag);
}

void BtnOnList::reconnect() {
    reconnect(core_);
}

void BtnOnList::reconnect(const std::shared_ptr<BtnOnListCore>& core) {
    KLOG_INFO("{}: reconnecting profile={} filename={}", core->tag, core->profile.toStdString(),
              core->file_name.toStdString());
    if (core->button)
        core->button->cancel_timer("{}: cancelling timer profile={} filename={}");
    KLOG_INFO("{} setting main window handlers", core->tag);
    register_handlers(core, true);
    if (core->main_win != nullptr) {
        core->main_win->clear_attempt_questions();
        core->main_win->tray_icon_timer().start();
    }
    KLOG_INFO("{} done: set main window handlers", core->tag);
    if (core->list_view)
        core->list_view->connected_profile = core->profile;
    if (core->button)
        core->button->_set_bold(true);
    KLOG_INFO("{}  connecting vpn via event_connect_vpn", core->tag);
    auto events = core->events;
    emit events->connect_vpn(core->file_name, core->profile);
    KLOG_INFO("{}: Reconnect a VPN connection by the backend service. TimeZone: {}", core->tag,
              local_utc_offset().toStdString());
}

void BtnOnList::set_enabled(bool val) {
    set_enabled(core_, val);
}

void BtnOnList::set_enabled(const std::shared_ptr<BtnOnListCore>& core, bool val) {
    KLOG_INFO("{}  set_enabled btn enabled={} for profile={}", core->tag, b(val),
              core->profile.toStdString());
    BtnOnList* self = core->button.data();
    if (self == nullptr) {
        KLOG_ERROR("Failed to setEnable({}) due to the Connect button has been removed", b(val));
        if (core->list_view)
            core->list_view->current_connect_button_enabled = true;
        return;
    }
    if (val && self->timer_ != nullptr) {
        KLOG_INFO("{}: cancelling timer", core->tag);
        self->timer_->stop();
        self->timer_->deleteLater();
        self->timer_ = nullptr;
    }
    self->_set_bold(self->button_->text() == LABEL_DISCONNECT);
    self->button_->setEnabled(val);
    KLOG_INFO("{} button has been set = {} for {}", core->tag, b(val), core->profile.toStdString());
    if (core->list_view)
        core->list_view->current_connect_button_enabled = val;
}

void BtnOnList::change_state_label(const QString& val) {
    change_state_label(core_, val);
}

void BtnOnList::change_state_label(const std::shared_ptr<BtnOnListCore>& core, const QString& val) {
    KLOG_INFO("{} change_state_label val={}", core->tag, val.toStdString());
    BtnOnList* self = core->button.data();
    if (self == nullptr) {
        KLOG_INFO("{} the Connect button has been removed; label {} not shown", core->tag,
                  val.toStdString());
        return;
    }
    self->_set_bold(val == LABEL_DISCONNECT);
    self->button_->setText(val);
}

QString BtnOnList::get_current_profile_name() const {
    return core_->profile;
}

void BtnOnList::disconnect_vpn() {
    disconnect_vpn(core_);
}

void BtnOnList::disconnect_vpn(const std::shared_ptr<BtnOnListCore>& core) {
    KLOG_INFO("{} disconnect_vpn", core->tag);
    // Like a Disconnect click, the stop timer watches that OpenVPN goes away.
    if (core->button && core->button->timer_ == nullptr)
        core->button->_start_vpn_stopper_timer();
    disconnecting_vpn_ui(core, false);
    auto events = core->events;
    emit events->disconnect_vpn();
    if (core->main_win != nullptr)
        core->main_win->close_pwd_dlg();
}

void BtnOnList::cancel_vpn() {
    KLOG_INFO("{} cancelling VPN connection", core_->tag);
    disconnect_vpn();
}

void BtnOnList::disconnecting_vpn_ui(bool btn_enabled) {
    disconnecting_vpn_ui(core_, btn_enabled);
}

void BtnOnList::disconnecting_vpn_ui(const std::shared_ptr<BtnOnListCore>& core, bool btn_enabled) {
    KLOG_INFO("{} disconnecting VPN connection, setting the UI to disconnected btn_enabled = {}",
              core->tag, b(btn_enabled));
    if (core->main_win != nullptr)
        core->main_win->SetStatus(STATUS_TRYING_TO_DISCONNECT);
    set_enabled(core, btn_enabled);
    if (core->main_win != nullptr) {
        core->main_win->tray_icon_timer().cancel();
        core->main_win->ChangeStatusIcon(ICON_DISCONN);
    }
    KLOG_INFO("UI is disconnected, btn_enabled = {}", b(btn_enabled));
}

void BtnOnList::connecting_failure(const QString& filename) {
    connecting_failure(core_, format1(PROFILE_FILE_MISSING_MESSAGE, filename));
}

void BtnOnList::connecting_failure(const std::shared_ptr<BtnOnListCore>& core,
                                   const QString& message) {
    if (core->main_win != nullptr) {
        core->main_win->ChangeStatusIcon(ICON_DISCONN);
        core->main_win->SetStatus(STATUS_DISCONNECT);
    }
    set_enabled(core, true);
    if (core->button) {
        core->button->connect_error(message);
    } else {
        MessageBox::information(nullptr, "Error", message);
    }
    KLOG_INFO("{} {}", core->tag, message.toStdString());
}

void BtnOnList::update_ui_icon(const QString& status_icon) {
    if (status_icon == ICON_BUSY)
        change_status_icon(status_icon);
}

void BtnOnList::change_status_icon(const QString& status) {
    KLOG_INFO("{} change_status_icon status={}", core_->tag, status.toStdString());
    if (core_->main_win != nullptr)
        core_->main_win->ChangeStatusIcon(status.toStdString());
}

void BtnOnList::connect_error(const QString& error_msg) {
    MessageBox::information(this, "Error", error_msg);
    KLOG_INFO("{} connect_error, error = {}", core_->tag, error_msg.toStdString());
}

void BtnOnList::_start_vpn_stopper_timer() {
    KLOG_INFO("{} start timer ", core_->tag);
    if (timer_ != nullptr) {
        timer_->stop();
        timer_->deleteLater();
    }
    timer_ = new QTimer(this);
    timer_->setObjectName("stopTimer");
    timer_->setSingleShot(true);
    const long long override_ms = timer_interval_override_ms.load();
    timer_->setInterval(override_ms > 0 ? static_cast<int>(override_ms) : timer_interval * 1000);
    // A QTimer of this (GUI-thread) object: the expiry runs on the GUI thread.
    connect(timer_, &QTimer::timeout, this, [this] { _run(); });
    timer_->start();
}

void BtnOnList::_run() {
    KLOG_INFO("{} stopping vpn service ", core_->tag);
    set_enabled(true);
    if (core_->main_win != nullptr)
        emit core_->main_win->thread()->SlowVPNDisconnection();
    if (timer_ != nullptr) {
        timer_->deleteLater();
        timer_ = nullptr;
    }
}

void BtnOnList::_set_bold(bool bold) {
    KLOG_INFO("{} set bold={}", core_->tag, b(bold));
    QFont font = button_->font();
    if (platform::is_windows())
        font.setPointSize(WIN_PREFER_FONT_SIZE);
    font.setBold(bold);
    button_->setFont(font);
}

// ---- HBLayOut
// ------------------------------------------------------------------------------------

HBLayOut::HBLayOut(QLabel* label_, BtnOnList* button_, QListWidget* list_view_)
    : label(label_), button(button_), list_view(list_view_) {}

// ---- Widget
// --------------------------------------------------------------------------------------

Widget::Widget(MainWindow* main_win_) : QWidget(main_win_), main_win(main_win_) {
    setObjectName("profileList");
    KLOG_INFO("{} init...", tag);
    if (platform::is_windows()) {
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            std::tie(win_width, win_height) = windows_size_for(screen->geometry().width());
        }
    }
    setFixedSize(win_width, win_height);
    setContentsMargins(12, 0, 12, 0);
    KLOG_INFO("{} UI size has been set width={} height={}", tag, win_width, win_height);

    auto make_tool = [this](const char* icon, const char* tip, const char* name) {
        auto* button = new QPushButton(this);
        button->setObjectName(name);
        button->setFixedSize(43, 38);
        button->setIcon(images::tool_icon(icon, QSize(13, 13)));
        button->setIconSize(QSize(13, 13));
        QFont font = button->font();
        font.setBold(false);
        button->setFont(font);
        button->setToolTip(tip);
        return button;
    };
    btn_add_profile = make_tool(ADDPROFILEPNG, "Add a *.ovpn file", "addButton");
    connect(btn_add_profile, &QPushButton::clicked, this, [this] { on_btn_add_profile_clicked(); });
    btn_del_profile = make_tool(DELETEPROFILEPNG, "Delete a *.ovpn file", "deleteButton");
    connect(btn_del_profile, &QPushButton::clicked, this, [this] { on_btn_del_profile_clicked(); });
    btn_more = make_tool(MOREPNG, "More items", "moreButton");
    connect(btn_more, &QPushButton::clicked, this, [this] { on_pop_up_menu(); });

    const QFont helvetica("Helvetica", prefer_font_size());
    stat_text = new QLabel("Status:Disconnected", this);
    stat_text->setObjectName("statusText");
    stat_text->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    stat_text->setFont(helvetica);
    stat_text->setToolTip("Click here to watch Connection Log");
    stat_text->installEventFilter(this);

    stat_img = new QLabel(this);
    stat_img->setObjectName("statusImage");
    auto* movie = new QMovie(DISCICO, QByteArray(), stat_img);
    if (platform::is_macos())
        movie->setScaledSize(QSize(23, 23));
    stat_img->setMovie(movie);
    stat_img->resize(10, 10);
    stat_img->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    movie->start();
    stat_img->setToolTip("Click here to watch Connection Log");
    stat_img->installEventFilter(this);

    auto* tools = new QHBoxLayout();
    tools->setSpacing(0);
    tools->addWidget(btn_add_profile);
    tools->addWidget(btn_del_profile);
    tools->addWidget(btn_more);
    tools->addWidget(stat_text);
    tools->addWidget(stat_img);

    label_connection_profile = new QLabel("Connection Profiles", this);
    label_connection_profile->setObjectName("headerLabel");
    label_connection_profile->setAlignment(Qt::AlignCenter);
    label_connection_profile->setFont(helvetica);

    list_view = new QListWidget(this);
    list_view->setObjectName("profileListView");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label_connection_profile);
    layout->addWidget(list_view);
    layout->addLayout(tools);
    KLOG_INFO("{} UI layout is set", tag);

    QFont list_font = list_view->font();
    list_font.setBold(false);
    list_font.setPointSize(prefer_font_size());
    list_view->setFont(list_font);
    list_view->setStyleSheet(
        "QListWidget::item { height: 20px; border-bottom: 0.5px solid #dddddd;}"
        "QListWidget::item:selected:active { background: qlineargradient(x1: 0, y1: 0, x2: 0, "
        "y2: 1, stop: 0 #3388FF, stop: 1 #3388FF); }");

    load_connection_profile();

    // The settings window (AdvancedTab) comes at its first showing: settings_window().
    KLOG_INFO("{} list view of profile is set", tag);

    menu_pop = new QMenu(this);
    menu_pop->setObjectName("moreMenu");
    auto add_item = [this](const char* text, const char* name, void (Widget::*slot)()) {
        QAction* action = menu_pop->addAction(text);
        action->setObjectName(name);
        connect(action, &QAction::triggered, this, [this, slot] { (this->*slot)(); });
    };
    add_item("Edit", "moreEdit", &Widget::on_btn_edit_profile_clicked);
    menu_pop->addSeparator();
    add_item("Sort", "moreSort", &Widget::on_btn_sort_clicked);
    menu_pop->addSeparator();
    add_item("Connection Log", "moreConnectionLog", &Widget::on_btn_real_time_log_clicked);
    menu_pop->addSeparator();
    add_item("Settings", "moreSettings", &Widget::on_menu_settings_clicked);
    KLOG_INFO("{} menu pop-up for Edit is set", tag);

    default_ovpn_path = ".";
    current_connect_button_enabled = true;
    KLOG_INFO("{} init is done...", tag);
}

Widget::~Widget() {
    // The settings window is a top-level window of its own.
    delete settings_win_;
}

AdvancedTab* Widget::settings_window() {
    if (settings_win_ == nullptr) {
        settings_win_ = new AdvancedTab([] { return GetState(); }, "Settings", 600, 410);
        settings_win_->setObjectName("settingsWindow");
    }
    return settings_win_;
}

bool Widget::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == stat_text || watched == stat_img) &&
        event->type() == QEvent::MouseButtonPress) {
        on_btn_indicator_clikced(static_cast<QMouseEvent*>(event));
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

std::pair<int, int> Widget::windows_size_for(int screen_width) {
    const int width = std::clamp(screen_width / 3, 700, 800);
    if (width > 700)
        return {width, width * 100 / 160};
    return {700, 500};
}

std::string Widget::state_word(const std::string& text) {
    const QString lower = QString::fromStdString(text).toLower();
    if (lower.contains("disconnect"))
        return vpn_connection_states[VPN_DISCONNECTED];
    if (lower.contains("connected"))
        return vpn_connection_states[VPN_CONNECTED];
    return vpn_connection_states[VPN_CONNECTING];
}

std::string Widget::get_btn_status() const {
    std::lock_guard lock(status_mutex_);
    return status_text_;
}

std::string Widget::vpn_connection_state() const {
    std::lock_guard lock(status_mutex_);
    return vpn_connection_state_;
}

std::string Widget::set_btn_status(const std::string& text) {
    {
        std::lock_guard lock(status_mutex_);
        status_text_ = text;
        vpn_connection_state_ = state_word(text);
    }
    if (on_gui_thread()) {
        show_status_text();
    } else {
        QMetaObject::invokeMethod(
            this, [this] { show_status_text(); }, Qt::QueuedConnection);
    }
    return "";
}

void Widget::show_status_text() {
    // Always the record's latest text, whatever order the requests came in.
    stat_text->setText(QString::fromStdString(get_btn_status()));
}

QString Widget::existing_connection_message() const {
    return QString(VPN_CONNECTED_ERROR1) + connected_profile + "\n" + VPN_CONNECTED_ERROR2;
}

bool Widget::is_vpn_connected() {
    KLOG_INFO("{} checking is_vpn_connected", tag);
    const std::string status = main_win->GetStatus();
    // Every idle status counts as idle, the failed sign-in's included.
    const bool idle_text = status.find("Disconnect") != std::string::npos ||
                           status.find("Time") != std::string::npos ||
                           status.find("get_btn_status") != std::string::npos ||
                           status == STATUS_PARSE_FAILED;
    if (!idle_text) {
        KLOG_INFO("{} vpn is connected in vpn_status", tag);
        return true;
    }
    if (!current_connect_button_enabled) {
        KLOG_INFO("{} vpn is connected due to button is disabled", tag);
        return true;
    }
    KLOG_INFO("{} vpn is not connected", tag);
    return false;
}

void Widget::load_connection_profile() {
    KLOG_INFO("Loading connect tray");
    const auto profiles = CFG_MGR().get_profile_list();
    if (!profiles || profiles->empty())
        return;
    for (const auto& [name, value] : profiles->items()) {
        std::string path;
        try {
            if (!value.is_string())
                throw std::runtime_error("the value is not a text");
            const auto decoded = base64_decode(value.get<std::string>());
            if (!decoded)
                throw std::runtime_error("the value is not Base64");
            if (!is_valid_utf8(*decoded))
                throw std::runtime_error("the path is not UTF-8");
            path = *decoded;
        } catch (const std::exception& e) {
            KLOG_INFO("exception while loading profile {}, err {}", name, e.what());
            continue;
        }
        const QString profile = QString::fromStdString(name);
        auto* label = new QLabel(profile);
        label->setObjectName("profileLabel");
        label->setToolTip(profile);
        label->setTextFormat(Qt::PlainText);
        if (platform::is_macos()) {
            label->setFont(QFont("Helvetica", MAC_PREFER_FONT_SIZE));
        } else {
            label->setFont(QFont("Helvetica", WIN_PREFER_FONT_SIZE));
            QPalette palette = label->palette();
            palette.setColor(QPalette::Text, QColor(60, 60, 60));
            palette.setColor(QPalette::WindowText, QColor(60, 60, 60));
            label->setPalette(palette);
        }
        auto* button = new BtnOnList(this, profile, QString::fromStdString(path), main_win);
        auto* row = new HBLayOut(label, button, list_view);
        const int cap = platform::is_macos() ? win_width - 220 : win_width - 300;
        if (label->width() > cap)
            label->setFixedWidth(cap);
        row->addWidget(label, 1);
        row->addWidget(button, 2);
        row->addStretch();
        auto* holder = new QWidget();
        holder->setObjectName("profileRow");
        holder->setLayout(row);
        auto* item = new QListWidgetItem();
        item->setSizeHint(holder->sizeHint());
        list_view->addItem(item);
        list_view->setItemWidget(item, holder);
    }
}

void Widget::reload_connection_profile() {
    // The rows' widgets are deleted from the event loop; their buttons count
    // as removed from this moment on.
    for (BtnOnList* button : list_view->findChildren<BtnOnList*>())
        button->detach();
    list_view->clear();
    load_connection_profile();
    main_win->disconnection_tray();
}

BtnOnList* Widget::button_of(const QString& profile) const {
    for (BtnOnList* button : list_view->findChildren<BtnOnList*>()) {
        if (button->objectName() == profile && !button->detached())
            return button;
    }
    return nullptr;
}

QLabel* Widget::current_row_label() const {
    QListWidgetItem* item = list_view->currentItem();
    if (item == nullptr)
        return nullptr;
    QWidget* holder = list_view->itemWidget(item);
    if (holder == nullptr)
        return nullptr;
    auto* row = qobject_cast<HBLayOut*>(holder->layout());
    return row != nullptr ? row->label : nullptr;
}

void Widget::sort_cfg_profiles() {
    proflist = CFG_MGR().get_profile_list().value_or(nlohmann::ordered_json::object());
    const auto flag_value = CFG_MGR().get_configuration("profiles_reverse_sort_flag");
    const bool reverse = flag_value.is_boolean() && flag_value.get<bool>();
    struct Entry {
        long long key;
        std::string name;
        nlohmann::ordered_json value;
    };
    std::vector<Entry> entries;
    for (const auto& [name, value] : proflist.items()) {
        // Only the first character counts, lower-cased, by code point; an
        // empty name sorts before every other.
        const QString q = QString::fromStdString(name);
        const auto ucs4 = q.toUcs4();
        const long long key = ucs4.isEmpty() ? -1 : static_cast<long long>(QChar::toLower(ucs4[0]));
        entries.push_back({key, name, value});
    }
    if (reverse) {
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.key > b.key; });
    } else {
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.key < b.key; });
    }
    nlohmann::ordered_json sorted = nlohmann::ordered_json::object();
    for (const auto& e : entries)
        sorted[e.name] = e.value;
    CFG_MGR().set_configuration("profile", sorted);
    const auto again = CFG_MGR().get_configuration("profiles_reverse_sort_flag");
    CFG_MGR().set_configuration("profiles_reverse_sort_flag",
                                !(again.is_boolean() && again.get<bool>()));
}

void Widget::sort_profiles() {
    sort_cfg_profiles();
    reload_connection_profile();
}

void Widget::on_btn_add_profile_clicked() {
    KLOG_INFO("{} on_btn_add_profile_clicked", tag);
    if (is_vpn_connected()) {
        MessageBox::information(this, "Error", existing_connection_message());
        return;
    }
    AddVPNProfileDlg dialog(this, this);
    add_profile_dlg = &dialog;
    dialog.exec();
}

void Widget::on_btn_del_profile_clicked() {
    if (is_vpn_connected()) {
        MessageBox::information(this, "Error", existing_connection_message());
        return;
    }
    if (list_view->currentItem() == nullptr) {
        MessageBox::information(this, "Error", "Please select one record to delete");
        return;
    }
    const auto answer =
        MessageBox::information(this, "Error", "Are you sure you want to delete the VPN profile?",
                                QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    // A connection may have started (from the tray) while the box was open.
    if (is_vpn_connected()) {
        MessageBox::information(this, "Error", existing_connection_message());
        return;
    }
    QLabel* label = current_row_label();
    if (label == nullptr)
        return;
    const QString name = label->text();
    CFG_MGR().delete_prev_profile(name.toStdString());
    reload_connection_profile();
    KLOG_INFO("Deleted profile {}", name.toStdString());
}

void Widget::on_btn_edit_profile_clicked() {
    KLOG_INFO("{} on_btn_edit_profile_clicked", tag);
    if (is_vpn_connected()) {
        const QString message = existing_connection_message();
        KLOG_INFO("{} error = {}", tag, message.toStdString());
        MessageBox::information(this, "Error", message);
        return;
    }
    QLabel* label = current_row_label();
    if (label == nullptr) {
        KLOG_INFO("{} error={}", tag, "Please select one record to edit");
        MessageBox::information(this, "Error", "Please select one record to edit");
        return;
    }
    KLOG_INFO("{} editing a profile", tag);
    const QString name = label->text();
    const QString file =
        QString::fromStdString(CFG_MGR().get_previous_ovpn_file(name.toStdString()));
    if (add_profile_dlg)
        add_profile_dlg->deleteLater();
    auto* dialog = new AddVPNProfileDlg(this, nullptr, name, file);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    add_profile_dlg = dialog;
    dialog->show();
    dialog->raise();
    KLOG_INFO("Edited profile {}", name.toStdString());
}

void Widget::on_btn_sort_clicked() {
    KLOG_INFO("{} on_btn_sort_clicked", tag);
    if (is_vpn_connected()) {
        const QString message = existing_connection_message();
        KLOG_INFO("{} error={}", tag, message.toStdString());
        MessageBox::information(this, "Error", message);
        return;
    }
    KLOG_INFO("{} sorting profiles", tag);
    sort_profiles();
    KLOG_INFO("{} sorted profiles", tag);
}

void Widget::on_btn_real_time_log_clicked() {
    KLOG_INFO("{} on_btn_real_time_log_clicked", tag);
    PopupWindowC* log_window = main_win->popup_log_win();
    log_window->show();
    log_window->raise();
}

void Widget::on_btn_indicator_clikced(QMouseEvent*) {
    KLOG_INFO("{} on_btn_indicator_clikced", tag);
    on_btn_real_time_log_clicked();
}

void Widget::on_menu_settings_clicked() {
    KLOG_INFO("{} on_menu_settings_clicked", tag);
    settings_window()->show();
    settings_window()->raise();
}

void Widget::on_pop_up_menu() {
    menu_pop->exec(QCursor::pos());
}

}  // namespace ksv
