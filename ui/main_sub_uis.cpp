/*
 * Builds the main window's content: a list with one row per stored profile, the tool buttons, the
 * status line and the pop-up menu. The rows are made from the configuration, so actions that
 * change the profiles write there first and then rebuild the list. Each row's button follows the
 * shared Connection through its signals and starts or ends a connection when clicked, with the
 * profile file checked in the background in between. Adding, deleting, editing and sorting are
 * refused while is_vpn_connected reports true.
 */
#include "ui/main_sub_uis.h"

#include <QApplication>
#include <QCursor>
#include <QDateTime>
#include <QFont>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLayout>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QMovie>
#include <QPainter>
#include <QPalette>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <tuple>
#include <vector>

#include "controller/password_store.h"
#include "controller/platform_hooks.h"
#include "controller/servervpn.h"
#include "exec/vpn_profile_checker.h"
#include "log/log.h"
#include "platform/platform.h"
#include "settings/config_mgr.h"
#include "ui/dialogs.h"
#include "ui/images.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "ui/settings_window.h"
#include "ui/ui_constants.h"

namespace ksv {

namespace {

std::string b(bool v) {
    return v ? "True" : "False";
}

int prefer_font_size() {
    return platform::is_macos() ? MAC_PREFER_FONT_SIZE : WIN_PREFER_FONT_SIZE;
}

// The pattern is a run-time string, so fmt checks it only here: one that asks for more than the
// single argument throws instead of failing to compile.
QString format1(const char* pattern, const QString& arg) {
    return QString::fromStdString(fmt::format(fmt::runtime(pattern), arg.toStdString()));
}

}  // namespace

// Gives sign, hours and minutes without a colon. An offset of -12600 seconds becomes 210 minutes
// and so "-0330"; the sign is taken from the raw offset because the minutes are made positive
// first.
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
    setMinimumHeight(35);
    fit_text();
}

// The width limit is 120 or what the text needs, whichever is larger. A caption that needs 150
// raises the limit to 150, while a short one still stops the layout from stretching the button
// beyond 120.
void PushButton::fit_text() {
    setMaximumWidth(std::max(120, QPushButton::sizeHint().width()));
}

void PushButton::changeEvent(QEvent* event) {
    // The base class handles the change first, so that the size hint read by fit_text already
    // reflects the new font or style.
    QPushButton::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        fit_text();
}

// ---- ElidedLabel -------------------------------------------------------------------------------

ElidedLabel::ElidedLabel(const QString& text, Mode mode, QWidget* parent)
    : QLabel(text, parent), mode_(mode) {
    // Profile names and paths come from the user; as plain text, a name with angle brackets is
    // shown as typed and not taken for markup.
    setTextFormat(Qt::PlainText);
}

// Text that fits is returned unchanged. In Path mode "/home/a/x.ovpn" is cut at index 7 into
// "/home/a" and "/x.ovpn", and just the first part is shortened. With no separator, or one only at
// index 0, there are no folders to give up and the whole text is elided in the middle.
QString ElidedLabel::elide(const QString& text, Mode mode, const QFontMetrics& metrics, int width) {
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    if (mode == Mode::Path) {
        const int cut = std::max(text.lastIndexOf('/'), text.lastIndexOf('\\'));
        if (cut > 0) {
            // The file name with its separator stays; the folders give way.
            const QString file = text.mid(cut);
            const int room = width - metrics.horizontalAdvance(file);
            const QString folders = metrics.elidedText(text.left(cut), Qt::ElideMiddle, room);
            // When the file name alone fills the width, room is zero or less and the split is
            // dropped; the whole path is then shortened in the middle below.
            if (room > 0 && !folders.isEmpty())
                return folders + file;
        }
        return metrics.elidedText(text, Qt::ElideMiddle, width);
    }
    return metrics.elidedText(text, Qt::ElideRight, width);
}

// Measures the same margin-reduced rectangle that paintEvent draws into. The two must stay in
// step, or the text would be cut off or shortened too early.
QString ElidedLabel::shown_text() const {
    const int m = margin();
    const int width = contentsRect().adjusted(m, m, -m, -m).width();
    return elide(text(), mode_, fontMetrics(), width);
}

void ElidedLabel::set_selected(bool selected) {
    if (selected_ == selected)
        return;
    selected_ = selected;
    update();
}

QColor ElidedLabel::text_colour() const {
    return selected_ ? QColor(SELECTED_ROW_TEXT) : palette().color(foregroundRole());
}

QSize ElidedLabel::minimumSizeHint() const {
    // An ellipsis is the least it shows.
    const QSize full = QLabel::minimumSizeHint();
    const int ellipsis = fontMetrics().horizontalAdvance(QChar(0x2026));
    // Reporting less than the full text width lets a layout squeeze the label, which is when
    // eliding sets in. The minimum of the two keeps a text narrower than an ellipsis at its own
    // smaller width.
    return {std::min(full.width(), ellipsis + 2 * margin() + 2 * frameWidth()), full.height()};
}

// Draws the frame and text itself, since QLabel would paint the unshortened text. text() keeps the
// full string throughout, and callers that read a profile name from a row's label depend on that.
void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    drawFrame(&painter);
    const int m = margin();
    QPalette colours = palette();
    // The colour goes into a local copy of the palette. Setting it on the widget would itself
    // trigger a palette change and another repaint from within painting.
    colours.setColor(foregroundRole(), text_colour());
    style()->drawItemText(&painter, contentsRect().adjusted(m, m, -m, -m),
                          QStyle::visualAlignment(layoutDirection(), alignment()), colours,
                          isEnabled(), shown_text(), foregroundRole());
}

// Treats the given size as a lower bound for each dimension on its own. Asked for 700 by 500 with
// content that needs 740 by 430, the window is fixed at 740 by 500. Call it once the layout is
// filled, because later additions do not change the fixed size.
void fix_size_to_fit(QWidget* window, int width, int height) {
    QSize need = window->minimumSizeHint();
    if (QLayout* layout = window->layout())
        need = need.expandedTo(layout->totalMinimumSize());
    window->setFixedSize(QSize(width, height).expandedTo(need));
}

// ---- BtnOnList ---------------------------------------------------------------------------------

BtnOnList::BtnOnList(Widget* list_view, const QString& profile, const QString& file_name,
                     MainWindow* main_win)
    : QWidget(nullptr),
      list_view_(list_view),
      main_win_(main_win),
      profile_(profile),
      file_name_(file_name),
      tag_("BtnOnList." + profile.toStdString() + " ") {
    KLOG_INFO("{}: Created Connection btn for {}", tag_, file_name.toStdString());
    // button_of finds a row's button by this name, so it has to remain the exact profile name.
    setObjectName(profile);
    button_ = new QPushButton(LABEL_CONNECT, this);
    button_->setObjectName("connectButton");
    button_->setMinimumSize(120, 35);
    connect(button_, &QPushButton::clicked, this, [this] { on_clicked(); });
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(button_, 0, Qt::AlignRight);
    _set_bold(false);
    name_for_accessibility();

    // Without a main window there is no connection to follow, and the button keeps its initial
    // Connect caption.
    if (main_win_ != nullptr) {
        Connection* c = &main_win_->connection();
        connect(c, &Connection::captionChanged, this, [this] { refresh(); });
        connect(c, &Connection::buttonEnabledChanged, this, [this] { refresh(); });
        connect(c, &Connection::profileChanged, this, [this] { refresh(); });
        // The signals report later changes only; this first call gives a row built during a
        // connection the right caption and state at once.
        refresh();
    }
}

BtnOnList::~BtnOnList() = default;

// Recomputes the whole state from the connection whichever signal arrived, so the order of the
// signals does not matter. Caption and enabled state are compared before being set, which keeps
// repeated signals from filling the log.
void BtnOnList::refresh() {
    const Connection& c = main_win_->connection();
    const bool mine = c.profile() == profile_;
    const bool offers_disconnect = c.offers_disconnect(profile_);
    const QString caption = offers_disconnect ? LABEL_DISCONNECT : LABEL_CONNECT;
    // The connection's enabled state applies to its own profile alone. Buttons of other rows stay
    // enabled, and on_clicked explains with a message why a second connection is refused.
    const bool enabled = mine ? c.button_enabled() : true;
    if (button_->text() != caption) {
        KLOG_INFO("{} change_state_label val={}", tag_, caption.toStdString());
        button_->setText(caption);
    }
    if (button_->isEnabled() != enabled) {
        KLOG_INFO("{}  set_enabled btn enabled={} for profile={}", tag_, b(enabled),
                  profile_.toStdString());
        button_->setEnabled(enabled);
        KLOG_INFO("{} button has been set = {} for {}", tag_, b(enabled), profile_.toStdString());
    }
    _set_bold(offers_disconnect);
    name_for_accessibility();
}

// The rows' buttons share the same captions, so a screen reader needs the profile as well:
// "Connect office" for a profile named office. It has to run after each caption change.
void BtnOnList::name_for_accessibility() {
    const QString name = button_->text() + " " + profile_;
    if (button_->accessibleName() != name)
        button_->setAccessibleName(name);
}

// A click either disconnects this profile or passes a series of checks towards connecting: no
// other connection, the user's consent if a prompt is due, and then the file screening, whose
// result continues in connect_checked.
void BtnOnList::on_clicked() {
    try {
        audit_ksvc_log_folder();
    } catch (...) {
        // A missing log folder is logged but does not stop the click.
        KLOG_EXCEPTION("{} could not create the log folder", tag_);
    }
    KLOG_INFO("{}: on_clicked profile={}", tag_, profile_.toStdString());
    // While a screening is running, checking_ makes further clicks do nothing, so one row cannot
    // have two screenings that both end in a connect.
    if (list_view_ == nullptr || main_win_ == nullptr || checking_)
        return;
    Connection& connection = main_win_->connection();
    // Has to be tested before is_vpn_connected below: this profile's own connection would count
    // there too, and the user would get an error instead of a disconnect.
    if (connection.offers_disconnect(profile_)) {
        connection.disconnect_clicked();
        KLOG_INFO("{}: Disconnected a VPN Connection from UI. TimeZone: {}", tag_,
                  local_utc_offset().toStdString());
        KLOG_INFO("{} on_clicked refreshing this button", tag_);
        button_->repaint();
        KLOG_INFO("{} on_clicked refreshed this button", tag_);
        return;
    }
    if (list_view_->is_vpn_connected()) {
        const QString message = list_view_->existing_connection_message();
        MessageBox::information(this, "Error", message);
        KLOG_ERROR("{} {}", tag_, message.toStdString());
        return;
    }
    // An empty prompt means there is nothing to ask. Otherwise any answer but Yes drops the click
    // before checking_ is set, so the button can be used again.
    const std::string prompt = win_openvpn_prompt(profile_.toStdString());
    if (!prompt.empty()) {
        const auto answer = MessageBox::show(
            this, QMessageBox::Information, "Cancel Existing VPN Connection(s)",
            QString::fromStdString(prompt), QMessageBox::Yes | QMessageBox::No, Qt::RichText);
        if (answer != QMessageBox::Yes)
            return;
    }
    // The profile file is screened off the GUI thread; the click goes on
    // when the answer is back.
    checking_ = true;
    // Copied so that the background function works on its own string and touches no member of the
    // button from another thread.
    const std::string file = file_name_.toStdString();
    // Carries the outcome back as plain data, as the message boxes may be shown only on the GUI
    // thread. The lines have a meaning just when found is true and problem is 0.
    struct Screening {
        bool found = false;
        std::string lines;
        int problem = 0;  // 1: not UTF-8, 2: unreadable
    };
    background_.run(
        "profile screening",
        [file] {
            Screening result;
            try {
                const ProfileScreening screening = get_unsupported_params(file);
                result.found = screening.first;
                result.lines = screening.second;
            } catch (const ProfileEncodingError&) {
                // Handled ahead of the general case so that a wrong encoding gets its own message
                // rather than the one for an unreadable file.
                result.problem = 1;
            } catch (const std::exception& e) {
                KLOG_ERROR("Could not read the profile {}: {}", file, e.what());
                result.problem = 2;
            }
            return result;
        },
        [this](Screening result) {
            // Cleared before the result is looked at, so that a refused profile can be clicked
            // again once its file has been corrected.
            checking_ = false;
            connect_checked(result.found, result.lines, result.problem);
        });
}

// Second half of on_clicked, run when the screening is done. A read problem takes precedence over
// unsupported parameters, because without readable text there is no finding to report. An empty
// message stands for a file that passed, and that is the way on to the connect.
void BtnOnList::connect_checked(bool found, const std::string& lines, int problem) {
    QString message;
    if (problem == 1) {
        message = format1(PROFILE_FILE_NOT_UTF8_MESSAGE, file_name_);
    } else if (problem == 2) {
        message = format1(PROFILE_FILE_UNREADABLE_MESSAGE, file_name_);
    } else if (found) {
        message = format1(VPN_CONNECTED_ERROR3, file_name_) + "\n\n" +
                  QString::fromStdString(lines) + VPN_CONNECTED_ERROR4;
    }
    if (!message.isEmpty()) {
        MessageBox::information(this, "Error", message);
        KLOG_ERROR("{} {}", tag_, message.toStdString());
        return;
    }
    // Something else may have started while the file was screened.
    if (list_view_->is_vpn_connected()) {
        const QString busy = list_view_->existing_connection_message();
        MessageBox::information(this, "Error", busy);
        KLOG_ERROR("{} {}", tag_, busy.toStdString());
        return;
    }
    KLOG_INFO("{}  connecting vpn via event_connect_vpn", tag_);
    KLOG_INFO("{} Trying to do_connect", tag_);
    main_win_->connection().connect_clicked(file_name_, profile_);
    KLOG_INFO("{}: Start a new VPN Connection from UI. TimeZone: {}", tag_,
              local_utc_offset().toStdString());
    KLOG_INFO("{} on_clicked refreshing this button", tag_);
    button_->repaint();
    KLOG_INFO("{} on_clicked refreshed this button", tag_);
}

void BtnOnList::_set_bold(bool bold) {
    QFont font = button_->font();
    if (platform::is_windows())
        font.setPointSize(WIN_PREFER_FONT_SIZE);
    // On Windows the font is set again on every call because the point size above may differ as
    // well; elsewhere an unchanged weight ends the call here.
    if (font.bold() == bold && !platform::is_windows())
        return;
    KLOG_INFO("{} set bold={}", tag_, b(bold));
    font.setBold(bold);
    button_->setFont(font);
}

// ---- HBLayOut -----------------------------------------------------------------------------------

HBLayOut::HBLayOut(QLabel* label_, BtnOnList* button_, QListWidget* list_view_)
    : label(label_), button(button_), list_view(list_view_) {}

// ---- Widget -------------------------------------------------------------------------------------

Widget::Widget(MainWindow* main_win_) : QWidget(main_win_), main_win(main_win_) {
    setObjectName("profileList");
    KLOG_INFO("{} init...", tag);
    if (platform::is_windows()) {
        // Without a primary screen the size members keep their initial values.
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            std::tie(win_width, win_height) = windows_size_for(screen->geometry().width());
        }
    }
    setContentsMargins(12, 0, 12, 0);
    KLOG_INFO("{} UI size has been set width={} height={}", tag, win_width, win_height);

    auto make_tool = [this](const char* icon, const char* tip, const char* name,
                            const char* accessible_name) {
        auto* button = new QPushButton(this);
        button->setObjectName(name);
        button->setFixedSize(43, 38);
        // The size asked of tool_icon is the same as the icon size set below, so the cached pixels
        // are drawn unscaled. Change the two together.
        button->setIcon(images::tool_icon(icon, QSize(13, 13)));
        button->setIconSize(QSize(13, 13));
        QFont font = button->font();
        font.setBold(false);
        button->setFont(font);
        button->setToolTip(tip);
        button->setAccessibleName(accessible_name);
        return button;
    };
    btn_add_profile = make_tool(ADDPROFILEPNG, "Add a *.ovpn file", "addButton", ADD_PROFILE_NAME);
    connect(btn_add_profile, &QPushButton::clicked, this, [this] { on_btn_add_profile_clicked(); });
    btn_del_profile =
        make_tool(DELETEPROFILEPNG, "Delete a *.ovpn file", "deleteButton", REMOVE_PROFILE_NAME);
    connect(btn_del_profile, &QPushButton::clicked, this, [this] { on_btn_del_profile_clicked(); });
    btn_more = make_tool(MOREPNG, "More items", "moreButton", MORE_OPTIONS_NAME);
    connect(btn_more, &QPushButton::clicked, this, [this] { on_pop_up_menu(); });

    const QFont helvetica("Helvetica", prefer_font_size());
    stat_text = new QLabel("Status:Disconnected", this);
    stat_text->setObjectName("statusText");
    stat_text->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    stat_text->setFont(helvetica);
    stat_text->setToolTip("Click here to watch Connection Log");
    // A QLabel has no clicked signal; eventFilter turns a mouse press on this label or the status
    // image into opening the log.
    stat_text->installEventFilter(this);

    stat_img = new QLabel(this);
    stat_img->setObjectName("statusImage");
    // Owned by stat_img and deleted with it, since setMovie does not take ownership.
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
    // The selection keeps its colour when the window is not the active one.
    list_view->setStyleSheet(
        QString("QListWidget::item { height: 20px; border-bottom: 0.5px solid #dddddd;}"
                "QListWidget::item:selected { background: qlineargradient(x1: 0, y1: 0, x2: 0, "
                "y2: 1, stop: 0 %1, stop: 1 %1); }")
            .arg(SELECTED_ROW_BACKGROUND));
    QPalette list_palette = list_view->palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        list_palette.setColor(group, QPalette::Highlight, QColor(SELECTED_ROW_BACKGROUND));
        list_palette.setColor(group, QPalette::HighlightedText, QColor(SELECTED_ROW_TEXT));
    }
    list_view->setPalette(list_palette);
    // The row widgets lie on top of the list items and paint their own text, so the list's
    // highlighted text colour does not reach them; each label has to be told.
    connect(list_view->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { mark_selected_rows(); });

    // A child of the viewport and in no layout, so it floats over the empty list. eventFilter
    // gives it its size whenever the viewport is resized.
    empty_hint = new QLabel(EMPTY_LIST_HINT, list_view->viewport());
    empty_hint->setObjectName("emptyListHint");
    empty_hint->setTextFormat(Qt::PlainText);
    empty_hint->setAlignment(Qt::AlignCenter);
    empty_hint->setWordWrap(true);
    QPalette hint_palette = empty_hint->palette();
    hint_palette.setColor(QPalette::WindowText, QColor(90, 90, 90));
    empty_hint->setPalette(hint_palette);
    list_view->viewport()->installEventFilter(this);

    // Has to follow the creation of the hint, the list and the tool buttons, all of which it uses:
    // it shows or hides the hint and ends the tab order at the tool buttons.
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
    // The status line shows the connection's status.
    stat_text->setText(QString::fromStdString(main_win->connection().status()));
    connect(&main_win->connection(), &Connection::statusChanged, stat_text, &QLabel::setText);
    // Comes after all widgets are in the layout, so that the fixed size takes their minimum sizes
    // into account.
    fix_size_to_fit(this, win_width, win_height);
    KLOG_INFO("{} init is done...", tag);
}

Widget::~Widget() {
    // The settings window is a top-level window of its own.
    delete settings_win_;
}

// Created on first use and then kept, so each later call returns the same window with its state.
// The callbacks capture the connection rather than this widget, and the destructor deletes the
// window.
AdvancedTab* Widget::settings_window() {
    if (settings_win_ == nullptr) {
        Connection* connection = &main_win->connection();
        settings_win_ =
            new AdvancedTab([connection] { return connection->GetState(); },
                            [connection](MaintenanceTask task) { connection->send_task(task); },
                            "Settings", 600, 410);
        settings_win_->setObjectName("settingsWindow");
    }
    return settings_win_;
}

bool Widget::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == stat_text || watched == stat_img) &&
        event->type() == QEvent::MouseButtonPress) {
        on_btn_indicator_clikced(static_cast<QMouseEvent*>(event));
        // Returning true consumes the press, so the label does not handle it as well.
        return true;
    }
    // The two status labels are watched before the constructor creates list_view, hence the null
    // test. The hint keeps 12 pixels free on each side: a viewport of 300 by 200 gives it 276 by
    // 176.
    if (list_view != nullptr && watched == list_view->viewport() && event->type() == QEvent::Resize)
        empty_hint->setGeometry(list_view->viewport()->rect().adjusted(12, 12, -12, -12));
    return QWidget::eventFilter(watched, event);
}

// Takes a third of the screen, held between 700 and 800, with a 16:10 height above the minimum. A
// 1920 screen gives 640, raised to 700, and so 700 by 500; a 2256 screen gives 752 by 470; from
// 2400 on it stays at 800 by 500.
std::pair<int, int> Widget::windows_size_for(int screen_width) {
    const int width = std::clamp(screen_width / 3, 700, 800);
    if (width > 700)
        return {width, width * 100 / 160};
    return {700, 500};
}

QString Widget::existing_connection_message() const {
    return QString(VPN_CONNECTED_ERROR1) + main_win->connection().profile() + "\n" +
           VPN_CONNECTED_ERROR2;
}

// Broader than an established tunnel: a disabled connection button or a busy connection counts
// too, which covers the phases of starting and stopping. Callers use it as the gate for anything
// that must not overlap with a connection.
bool Widget::is_vpn_connected() {
    KLOG_INFO("{} checking is_vpn_connected", tag);
    const Connection& connection = main_win->connection();
    if (!connection.button_enabled()) {
        KLOG_INFO("{} vpn is connected due to button is disabled", tag);
        return true;
    }
    if (connection.busy()) {
        KLOG_INFO("{} vpn is connected in vpn_status", tag);
        return true;
    }
    KLOG_INFO("{} vpn is not connected", tag);
    return false;
}

// The rows come first, as both the hint's visibility and the tab order are worked out from them.
// It appends to the list, so a reload has to clear the old rows beforehand.
void Widget::load_connection_profile() {
    KLOG_INFO("Loading connect tray");
    load_rows();
    empty_hint->setVisible(list_view->count() == 0);
    order_tab_stops();
}

// A missing or empty profile list adds no rows. An entry whose path cannot be decoded is logged
// and skipped, so one bad entry does not hide the others.
void Widget::load_rows() {
    const auto profiles = CFG_MGR().get_profile_list();
    if (!profiles || profiles->empty())
        return;
    for (const auto& [name, value] : profiles->items()) {
        std::string problem;
        const auto decoded = decode_profile_path(value, &problem);
        if (!decoded) {
            KLOG_INFO("exception while loading profile {}, err {}", name, problem);
            continue;
        }
        const std::string& path = *decoded;
        const QString profile = QString::fromStdString(name);
        // A long name ends in an ellipsis; the tooltip has all of it.
        auto* label = new ElidedLabel(profile, ElidedLabel::Mode::End);
        label->setObjectName("profileLabel");
        label->setToolTip(profile);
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
        // Leaves space for the button beside a long name: a window width of 700 caps the label at
        // 480 on macOS and at 400 elsewhere.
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
        // setItemWidget does not size the row from the widget, so the item needs the hint
        // explicitly. Once set, the list owns the holder, and the holder owns the label and button
        // through its layout.
        item->setSizeHint(holder->sizeHint());
        list_view->addItem(item);
        list_view->setItemWidget(item, holder);
    }
}

// Rebuilds from the configuration, so callers store their change first. Any row label or button
// pointer taken earlier must not be used afterwards.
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
        // After a reload the old and the new button of a profile can exist side by side until the
        // event loop deletes the old one; the detached test picks the live one. The result is null
        // when no row has that profile.
        if (button->objectName() == profile && !button->detached())
            return button;
    }
    return nullptr;
}

// Walks all rows instead of the changed ones, which is cheap because set_selected does nothing for
// a label already in the right state. Rows without a widget or with another layout are passed
// over.
void Widget::mark_selected_rows() {
    for (int i = 0; i < list_view->count(); ++i) {
        QListWidgetItem* item = list_view->item(i);
        QWidget* holder = list_view->itemWidget(item);
        auto* row = holder != nullptr ? qobject_cast<HBLayOut*>(holder->layout()) : nullptr;
        if (auto* label = row != nullptr ? qobject_cast<ElidedLabel*>(row->label) : nullptr)
            label->set_selected(item->isSelected());
    }
}

// Each setTabOrder call links one pair, so the chain is built by carrying the previous widget
// along. With two rows it runs list, first button, second button, add, delete, more; with none it
// goes from the list straight to add.
void Widget::order_tab_stops() {
    QWidget* previous = list_view;
    for (int i = 0; i < list_view->count(); ++i) {
        QWidget* holder = list_view->itemWidget(list_view->item(i));
        auto* row = holder != nullptr ? qobject_cast<HBLayOut*>(holder->layout()) : nullptr;
        if (row == nullptr || row->button == nullptr)
            continue;
        setTabOrder(previous, row->button->button());
        previous = row->button->button();
    }
    setTabOrder(previous, btn_add_profile);
    setTabOrder(btn_add_profile, btn_del_profile);
    setTabOrder(btn_del_profile, btn_more);
}

// Null when no row is current or the row has no widget. The label's text is the full profile name
// even when it is drawn shortened, so callers use it as the key into the configuration.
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

// Sorts the stored profiles by first character and flips the stored direction, so that successive
// calls alternate. A flag that is missing or not a boolean counts as ascending. The rows on screen
// do not change until the list is reloaded.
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
    // The sort is stable, so names with the same first letter keep their stored order in both
    // directions. From beta, Alpha, apple the keys are 98, 97, 97: ascending gives Alpha, apple,
    // beta and descending gives beta, Alpha, apple.
    if (reverse) {
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.key > b.key; });
    } else {
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.key < b.key; });
    }
    // ordered_json keeps the order of insertion, which is what carries the sorting into the
    // configuration; a plain json object would put the names in its own key order.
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

// Checks for a connection and a current row before asking, then checks the connection again after
// the answer. The configuration entry and the stored password go together, and the rows are
// rebuilt last.
void Widget::on_btn_del_profile_clicked() {
    if (is_vpn_connected()) {
        MessageBox::information(this, "Error", existing_connection_message());
        return;
    }
    if (list_view->currentItem() == nullptr) {
        MessageBox::information(this, "Error", "Please select one record to delete");
        return;
    }
    // Enter keeps the profile: only a deliberate Yes deletes it.
    const auto answer =
        MessageBox::information(this, "Error", "Are you sure you want to delete the VPN profile?",
                                QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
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
    // Copied because the reload below removes the label, while the name is still needed for the
    // log line after it.
    const QString name = label->text();
    CFG_MGR().delete_prev_profile(name.toStdString());
    password_store().remove(name);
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
    // show() returns at once, unlike exec() when adding a profile, so the dialog lives on the heap
    // and deletes itself when it is closed.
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
    // Deletes and recreates the row buttons, which the check above keeps from happening during a
    // connection.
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
    // Blocks until an item is chosen or the menu is dismissed. The chosen item's work runs through
    // its triggered signal, so the returned action is not needed.
    menu_pop->exec(QCursor::pos());
}

}  // namespace ksv
