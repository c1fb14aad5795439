// The profile list (the main window's central widget), its rows and their
// Connect buttons, and the plain push button of the dialogs. Everything here
// runs on the GUI thread.
#pragma once

#include <QColor>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSize>
#include <QString>
#include <QWidget>
#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "controller/background.h"

class QListWidget;
class QListWidgetItem;
class QMenu;
class QTimer;
class QMouseEvent;

namespace ksv {

class MainWindow;
class Widget;
class AdvancedTab;
class AddVPNProfileDlg;

// The push button of the dialogs and the settings window: 100 to 120 pixels
// wide, at least 35 high, and wider when its text needs it (a large font).
class PushButton : public QPushButton {
    Q_OBJECT
  public:
    explicit PushButton(const QString& text, QWidget* parent = nullptr);

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void fit_text();
};

// A one-line label that keeps its whole text (text()) and draws as much of
// it as its width allows: the end replaced by an ellipsis (names), or, for a
// file path, the middle of the folder part, so that the file name stays
// whole while it fits.
class ElidedLabel : public QLabel {
    Q_OBJECT
  public:
    enum class Mode { End, Path };
    explicit ElidedLabel(const QString& text, Mode mode = Mode::End, QWidget* parent = nullptr);

    // The text as drawn at the label's present width.
    QString shown_text() const;
    static QString elide(const QString& text, Mode mode, const QFontMetrics& metrics, int width);

    // A selected row's label draws in selected_colour instead of its palette's.
    void set_selected(bool selected);
    bool selected() const { return selected_; }
    // The colour the text is drawn in now.
    QColor text_colour() const;

    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    Mode mode_;
    bool selected_ = false;
};

// The fixed size of a window or dialog: the design size (that of the
// standard font), or larger where its layout needs more for a larger font.
void fix_size_to_fit(QWidget* window, int width, int height);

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
    // The accessible name: the caption and the profile ("Connect Office").
    void name_for_accessibility();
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

    // A connection exists, is being made or is being stopped (Connection::busy).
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
    // Shown inside the list while it has no profile: how to add one.
    QLabel* empty_hint = nullptr;
    // The settings window, built at its first showing (it stays hidden until then).
    AdvancedTab* settings_window();
    QMenu* menu_pop = nullptr;
    QString default_ovpn_path = ".";

    // The Connect button of a profile name (its row is built if it was
    // not yet in view), or null.
    BtnOnList* button_of(const QString& profile);
    // The row label of the current item, or null.
    QLabel* current_row_label();
    // Builds the label and Connect button of the rows in view (and a few
    // around them) that have none yet.
    void build_rows_in_view();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // One item per stored profile; the first row is built at once.
    void load_rows();
    // The row's holder widget with its label and Connect button (made now
    // if the row has none).
    QWidget* build_row(QListWidgetItem* item);
    // The selected row's label draws in the selected-text colour.
    void mark_selected_rows();
    // Tab goes from the list through its rows' buttons, in the list's order,
    // to the tool buttons.
    void order_tab_stops();
    AdvancedTab* settings_win_ = nullptr;
    // Each profile's item, built or not.
    QHash<QString, QListWidgetItem*> rows_by_name_;
    // The first built row's size, which every row takes.
    QSize row_size_;
    bool building_rows_ = false;
    bool tab_order_set_ = false;
};

// The local time zone's offset from UTC as +hhmm or -hhmm.
QString local_utc_offset();

}  // namespace ksv
