// What a desktop user expects of the windows, through the real widgets:
// Enter and Escape in the dialogs, room for a larger font, elided paths and
// names, the dialog titles, the delete question's default, Escape and Close
// for About and the connection log, a box when the log file cannot be
// opened, the window's place after a trip to the tray, the selected row's
// colours, accessible names and Tab order, and the empty list's hint.
#include <QAccessible>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <filesystem>

#include "log/log.h"
#include "ui/dialogs.h"
#include "ui/settings_window.h"
#include "ui/ui_constants.h"
#include "ui_test_env.h"

namespace ksv {
namespace {

using namespace test;

// The single character U+2026, which Qt puts in place of the text it leaves out, not three full
// stops.
constexpr QChar kEllipsis(0x2026);

// Relative luminance and contrast ratio as the WCAG define them.
double luminance(const QColor& c) {
    // Turns one sRGB component in the range 0 to 1 into linear light: a straight line near black
    // and a power curve above it.
    auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    // The weights add up to 1, so black gives 0 and white gives 1, with green counting for most.
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// The order of the colours does not matter, as the lighter one always goes on top. Equal colours
// give 1, and black on white gives 1.05 / 0.05 = 21. The tests ask for 4.5, the WCAG's least ratio
// for text of normal size.
double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The application's font at one and a half times its size, for a scope.
class LargerText {
  public:
    // A font set in pixels reports a point size of -1, so its pixel size is scaled instead, in
    // whole numbers: 10 points become 15, and 13 pixels become 39 / 2 = 19.
    LargerText() : saved_(QApplication::font()) {
        QFont big = saved_;
        if (saved_.pointSizeF() > 0)
            big.setPointSizeF(saved_.pointSizeF() * 1.5);
        else
            big.setPixelSize(saved_.pixelSize() * 3 / 2);
        QApplication::setFont(big);
    }
    // The font belongs to the whole application, so it has to be put back for later tests.
    // Declared first in a test, the object is destroyed last, after the dialogs that were measured
    // with it.
    ~LargerText() { QApplication::setFont(saved_); }
    const QFont& standard() const { return saved_; }

  private:
    QFont saved_;
};

// Every visible text of a window gets at least the room it asks for: labels
// (other than those that elide on purpose, or wrap) their text's width,
// buttons and check boxes their size hint.
void expect_nothing_clipped(QWidget* window) {
    // The window has to be shown and laid out before this is called, because it compares real
    // widths and heights. It reports every widget that is too small instead of stopping at the
    // first.
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(window))
            continue;
        if (auto* label = qobject_cast<QLabel*>(w)) {
            // An eliding label may be narrower than its text by design and a wrapping one breaks
            // its lines, so the width of the text says nothing about either.
            if (qobject_cast<ElidedLabel*>(label) != nullptr || label->wordWrap() ||
                label->text().isEmpty())
                continue;
            const QFontMetrics fm(label->font());
            // A label's text may have several lines, and its width has to hold the longest of
            // them; measured as one string, the text would seem far too wide.
            for (const QString& line : label->text().split('\n')) {
                EXPECT_GE(label->contentsRect().width(), fm.horizontalAdvance(line))
                    << label->objectName().toStdString() << ": " << line.toStdString();
            }
            EXPECT_GE(label->height(), fm.height()) << label->text().toStdString();
        } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            if (button->text().isEmpty())
                continue;
            const QFontMetrics fm(button->font());
            EXPECT_GE(button->width(), button->sizeHint().width()) << button->text().toStdString();
            // Strictly greater, because a button needs room for its frame besides the caption.
            EXPECT_GT(button->width(), fm.horizontalAdvance(button->text()))
                << button->text().toStdString();
            EXPECT_GE(button->height(), fm.height()) << button->text().toStdString();
        }
    }
    // The window holds its layout at the layout's least.
    if (window->layout() != nullptr) {
        // Each widget can have its room while the window itself is too small and cuts the outer
        // ones off, so the window is held against its layout's minimum too.
        EXPECT_GE(window->width(), window->layout()->totalMinimumSize().width());
        EXPECT_GE(window->height(), window->layout()->totalMinimumSize().height());
    }
}

std::string long_folder() {
    // Builds a path without creating it: twelve parts of 28 or 29 characters add 338 to the base
    // folder, far more than a 550 pixel dialog can show. A test that needs the folder on disk
    // creates it.
    std::string folder = ui_env().files;
    for (int i = 0; i < 12; ++i)
        folder += "/a-rather-long-folder-name-" + std::to_string(i);
    return folder;
}

void settle(QWidget* window) {
    // Layouts reach their final sizes only when the window is shown and its pending events have
    // run, so geometry and elided text are read after this.
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    QApplication::processEvents();
}

// Runs `act` on the message box once it is up (from the box's own event
// loop); gives up after a few seconds so that a missing box fails instead of
// hanging.
void when_box_is_up(std::function<void(QMessageBox*)> act) {
    // Must be called before the action that opens the box, since that action returns only when the
    // box has closed. The timer has no parent and deletes itself; the shared counter lives on in
    // the lambda after this function has returned.
    auto* timer = new QTimer();
    auto tries = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, [timer, tries, act] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // Every 10 ms tick without a box counts as a try. The 500th, after about five seconds,
        // falls through and ends the timer without running act, so the caller needs its own flag
        // to notice that no box came.
        if (box == nullptr && ++*tries < 500)
            return;
        timer->stop();
        timer->deleteLater();
        if (box != nullptr)
            act(box);
    });
    timer->start(10);
}

class Desktop : public WindowTest {
  protected:
    void TearDown() override {
        // These three settings are static and outlast the window, so they are reset here even when
        // a test has ended early on a failed assertion.
        MainWindow::set_tray_available_for_tests(std::nullopt);
        AdvancedTab::set_log_viewer_for_tests(nullptr);
        MessageBox::setDefaultAnswer(QMessageBox::No);
        WindowTest::TearDown();
    }
    // Finds a row by its label's text(), which stays the whole name even when the row paints a
    // shortened one. Gives null when no row has the name.
    ElidedLabel* row_label(const std::string& name) {
        for (int i = 0; i < list().list_view->count(); ++i) {
            QWidget* holder = list().list_view->itemWidget(list().list_view->item(i));
            auto* row = qobject_cast<HBLayOut*>(holder->layout());
            if (row->label->text().toStdString() == name)
                return qobject_cast<ElidedLabel*>(row->label);
        }
        return nullptr;
    }
    QString accessible_name(QWidget* widget) {
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
        return iface != nullptr ? iface->text(QAccessible::Name) : QString("<none>");
    }
};

// ---- Enter and Escape ---------------------------------------------------------------------------

TEST_F(Desktop, EnterInTheAddDialogAddsTheProfile) {
    const std::string path = write_profile("enter.ovpn", PLAIN_PROFILE);
    AddVPNProfileDlg dialog(&list(), nullptr);
    EXPECT_EQ(dialog.windowTitle(), "Add VPN Profile");
    EXPECT_TRUE(dialog.btn_ok->isDefault());
    EXPECT_FALSE(dialog.btn_cancel->isDefault());
    // The file is queued before the click, because the file dialog is answered within it. The name
    // field then takes the file's name without its ending: enter.ovpn gives "enter".
    FileDialog::setNextFileName(QString::fromStdString(path));
    dialog.btn_choose_profile->click();
    EXPECT_EQ(dialog.edit_new_profile_name->text(), "enter");
    settle(&dialog);
    // The key goes to the name field and not to the button, so the dialog itself has to pass it on
    // to its default button.
    QTest::keyClick(dialog.edit_new_profile_name, Qt::Key_Return);
    EXPECT_FALSE(dialog.isVisible()) << boxes_text();
    flush_deletes();
    EXPECT_EQ(row_names(), std::vector<std::string>{"enter"});
}

TEST_F(Desktop, EscapeInTheAddDialogCancels) {
    const std::string path = write_profile("esc.ovpn", PLAIN_PROFILE);
    AddVPNProfileDlg dialog(&list(), nullptr);
    FileDialog::setNextFileName(QString::fromStdString(path));
    dialog.btn_choose_profile->click();
    settle(&dialog);
    // A file has been chosen and a name filled in by now, so Escape has something to throw away;
    // it must do so without a question and without adding a row.
    QTest::keyClick(dialog.edit_new_profile_name, Qt::Key_Escape);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_TRUE(row_names().empty());
    EXPECT_TRUE(boxes().empty()) << boxes_text();
}

TEST_F(Desktop, EnterInTheEditDialogRenamesAndItsTitleSaysEdit) {
    add_profile("office");
    select_row("office");
    list().on_btn_edit_profile_clicked();
    // A guarded pointer, because the list owns the dialog and may delete it once it closes. It
    // then turns null, which the check after the key press allows for.
    QPointer<AddVPNProfileDlg> dialog = list().add_profile_dlg;
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle(), "Edit VPN Profile");
    EXPECT_TRUE(dialog->btn_ok->isDefault());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    dialog->edit_new_profile_name->setText("head office");
    // Key_Enter is the one on the number pad, a different key to Qt than the Key_Return used
    // elsewhere in these tests; both have to confirm.
    QTest::keyClick(dialog->edit_new_profile_name, Qt::Key_Enter);
    flush_deletes();
    EXPECT_TRUE(dialog.isNull() || !dialog->isVisible());
    EXPECT_EQ(row_names(), std::vector<std::string>{"head office"}) << boxes_text();
}

TEST_F(Desktop, EnterInTheCredentialsDialogAnswersOkAndEscapeCancels) {
    {
        UserNamePwdInputDialog dialog(nullptr);
        EXPECT_TRUE(dialog.btn_ok->isDefault());
        EXPECT_FALSE(dialog.btn_cancel->isDefault());
        settle(&dialog);
        QTest::keyClicks(dialog.t_edit_user_name, "alice");
        QTest::keyClicks(dialog.t_edit_pwd, "secret");
        QTest::keyClick(dialog.t_edit_pwd, Qt::Key_Return);
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
    {
        // Both fields are still empty: Return in the first one accepts the dialog all the same,
        // without moving on to the password.
        UserNamePwdInputDialog dialog(nullptr);
        settle(&dialog);
        QTest::keyClick(dialog.t_edit_user_name, Qt::Key_Return);
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
    {
        UserNamePwdInputDialog dialog(nullptr);
        settle(&dialog);
        // Something is typed first, so that Escape is seen to reject a dialog that has been filled
        // in, not just an untouched one.
        QTest::keyClicks(dialog.t_edit_user_name, "alice");
        QTest::keyClick(dialog.t_edit_user_name, Qt::Key_Escape);
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
    }
}

// ---- a larger font ------------------------------------------------------------------------------

TEST_F(Desktop, DialogsGrowForALargerFont) {
    LargerText big;
    // Makes sure that the font really grew; at the standard size the checks below would pass
    // without testing anything. It also requires a default font that is set in points.
    ASSERT_GT(QApplication::font().pointSizeF(), big.standard().pointSizeF());
    {
        AddVPNProfileDlg dialog(&list(), nullptr, "office",
                                QString::fromStdString(long_folder() + "/office.ovpn"));
        settle(&dialog);
        // The design size is a lower bound here: with a larger font the dialog may grow past 550
        // by 200 but must not be smaller.
        EXPECT_GE(dialog.width(), 550);
        EXPECT_GE(dialog.height(), 200);
        expect_nothing_clipped(&dialog);
        // The path field keeps room for at least an ellipsis and what fits.
        EXPECT_GT(dialog.label_file_name->width(), 0);
        // The shortened text is measured with the label's own font, as a text elided for another
        // font could still run over the edge.
        const QFontMetrics fm(dialog.label_file_name->font());
        EXPECT_LE(fm.horizontalAdvance(dialog.label_file_name->shown_text()),
                  dialog.label_file_name->contentsRect().width());
    }
    {
        UserNamePwdInputDialog dialog(nullptr);
        settle(&dialog);
        expect_nothing_clipped(&dialog);
    }
    {
        // The two callbacks do nothing, because only the layout of the tab is looked at.
        AdvancedTab tab([] { return 0; }, [](MaintenanceTask) {}, "Settings", 600, 410);
        settle(&tab);
        EXPECT_GE(tab.width(), 600);
        EXPECT_GE(tab.height(), 410);
        expect_nothing_clipped(&tab);
    }
    {
        VersionTab about;
        settle(&about);
        expect_nothing_clipped(&about);
    }
}

TEST_F(Desktop, TheBoldDisconnectFitsItsButtonAtALargerFont) {
    LargerText big;
    // The rows take the list's own font (a point size of the design): a
    // larger text setting makes it larger too.
    QFont list_font = list().list_view->font();
    // The size is kept before the change, so that the button's font can be compared with exactly
    // 1.5 times it further down.
    const double standard_size = list_font.pointSizeF();
    list_font.setPointSizeF(standard_size * 1.5);
    // Set before the profile is added, so that the row is built with the larger font from the
    // start.
    list().list_view->setFont(list_font);
    add_profile("Demo");
    button("Demo")->on_clicked();
    // Disconnect is the case to measure: it is longer than Connect and drawn bold, so a button
    // sized for its first caption would cut it off.
    ASSERT_TRUE(process_until([&] { return caption("Demo") == "Disconnect"; })) << boxes_text();
    QApplication::processEvents();
    QPushButton* b = button("Demo")->button();
    EXPECT_TRUE(b->font().bold());
    EXPECT_EQ(b->font().pointSizeF(), standard_size * 1.5);
    const QFontMetrics fm(b->font());
    EXPECT_GT(b->width(), fm.horizontalAdvance("Disconnect"));
    EXPECT_GE(b->width(), b->sizeHint().width());
    EXPECT_GE(b->height(), b->sizeHint().height());
    // The whole button is inside its row and inside the list.
    QWidget* viewport = list().list_view->viewport();
    // The button's corner is translated into the viewport's coordinates, because its own position
    // counts from its parent. The whole rectangle must lie inside, so a button that is cut at the
    // list's edge fails.
    const QRect in_list(b->mapTo(viewport, QPoint(0, 0)), b->size());
    EXPECT_TRUE(viewport->rect().contains(in_list));
    QWidget* holder = list().list_view->itemWidget(list().list_view->item(0));
    const QRect in_row(b->mapTo(holder, QPoint(0, 0)), b->size());
    EXPECT_TRUE(holder->rect().contains(in_row));
    expect_nothing_clipped(window.get());
}

// ---- elided paths and names ---------------------------------------------------------------------

void expect_path_elided(ElidedLabel* label, const QString& path) {
    // The label keeps the full path as its text and in its tooltip while shown_text() is what it
    // paints. Both are checked, since other code reads the path back from text().
    EXPECT_EQ(label->text(), path);
    EXPECT_EQ(label->toolTip(), path);
    const QString shown = label->shown_text();
    EXPECT_TRUE(shown.contains(kEllipsis)) << shown.toStdString();
    // The file name has to survive whole, as it is what tells one profile from another in the same
    // folder.
    EXPECT_TRUE(shown.endsWith("/office-profile.ovpn")) << shown.toStdString();
    // The start of the path stays too: only its middle gives way.
    EXPECT_TRUE(shown.startsWith(path.left(3))) << shown.toStdString();
    EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->contentsRect().width());
}

TEST_F(Desktop, TheEditDialogElidesALongPathInTheMiddle) {
    const QString path = QString::fromStdString(long_folder() + "/office-profile.ovpn");
    AddVPNProfileDlg dialog(&list(), nullptr, "office", path);
    settle(&dialog);
    expect_path_elided(dialog.label_file_name, path);
    // The design size is met exactly: a long path must be shortened and must not push the dialog
    // wider.
    EXPECT_EQ(dialog.size(), QSize(550, 200));
}

TEST_F(Desktop, TheAddDialogElidesTheChosenPathInTheMiddle) {
    // Unlike in the edit test, the file has to exist here, because the profile is really added at
    // the end.
    std::filesystem::create_directories(long_folder());
    const std::string file = long_folder() + "/office-profile.ovpn";
    write_file(file, PLAIN_PROFILE);
    AddVPNProfileDlg dialog(&list(), nullptr);
    settle(&dialog);
    FileDialog::setNextFileName(QString::fromStdString(file));
    dialog.btn_choose_profile->click();
    QApplication::processEvents();
    expect_path_elided(dialog.label_file_name, QString::fromStdString(file));
    // The whole path is what is stored.
    QTest::keyClick(dialog.edit_new_profile_name, Qt::Key_Return);
    // Compares the stored path with the full one, which would fail if the shortened text had been
    // taken from the label.
    EXPECT_EQ(CFG_MGR().get_previous_ovpn_file("office-profile"), file);
}

TEST_F(Desktop, AShortPathIsShownWhole) {
    const QString path = "/srv/vpn/a.ovpn";
    AddVPNProfileDlg dialog(&list(), nullptr, "a", path);
    settle(&dialog);
    // First makes sure that the path fits the label, so that the check on the shown text is about
    // leaving a fitting path alone.
    EXPECT_GE(dialog.label_file_name->contentsRect().width(),
              dialog.label_file_name->fontMetrics().horizontalAdvance(path));
    EXPECT_EQ(dialog.label_file_name->shown_text(), path);
}

TEST_F(Desktop, ALongProfileNameIsElidedWithItsWholeNameAsTooltip) {
    const std::string name =
        "Headquarters of the company in a city with a very long name - backup link 2";
    add_profile(name);
    add_profile("Lab");
    ElidedLabel* label = row_label(name);
    ASSERT_NE(label, nullptr);
    QApplication::processEvents();
    const QString shown = label->shown_text();
    // A name loses its end, where a path loses its middle: the beginning is what a user looks for
    // in the list.
    EXPECT_TRUE(shown.endsWith(kEllipsis)) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith("Headquarters")) << shown.toStdString();
    EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->contentsRect().width());
    EXPECT_EQ(label->toolTip().toStdString(), name);
    EXPECT_EQ(label->text().toStdString(), name);
    EXPECT_EQ(row_label("Lab")->shown_text(), "Lab");
    // Edit and delete go on working with the whole name.
    select_row(name);
    list().on_btn_edit_profile_clicked();
    ASSERT_TRUE(list().add_profile_dlg);
    // The dialog must start with the whole name. A shortened one would be saved as a rename when
    // the user pressed OK.
    EXPECT_EQ(list().add_profile_dlg->edit_new_profile_name->text().toStdString(), name);
    list().add_profile_dlg->close();
    MessageBox::setNextAnswer(QMessageBox::Yes);
    list().btn_del_profile->click();
    flush_deletes();
    EXPECT_EQ(row_names(), std::vector<std::string>{"Lab"});
}

// ---- the delete question ------------------------------------------------------------------------

TEST_F(Desktop, TheDeleteQuestionDefaultsToNoAndEnterKeepsTheProfile) {
    add_profile("keep");
    select_row("keep");
    // With no default answer the box really opens and waits, so its default button and the Return
    // key can be tried. The fixture's default would answer No without showing it.
    MessageBox::setDefaultAnswer(std::nullopt);
    bool seen = false;
    when_box_is_up([&](QMessageBox* box) {
        seen = true;
        EXPECT_EQ(box->text(), "Are you sure you want to delete the VPN profile?");
        // Return presses the default button, so this is what makes a hasty key press keep the
        // profile.
        EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
        QTest::keyClick(box, Qt::Key_Return);
    });
    list().btn_del_profile->click();
    // Put back at once, so that a later box in this test is answered automatically and cannot hang
    // it.
    MessageBox::setDefaultAnswer(QMessageBox::No);
    // Without the flag, a box that never opened would leave the profile in place too and the test
    // would pass for the wrong reason.
    EXPECT_TRUE(seen);
    flush_deletes();
    EXPECT_EQ(row_names(), std::vector<std::string>{"keep"});
    ASSERT_FALSE(boxes().empty());
    EXPECT_EQ(boxes().back().default_button, QMessageBox::No);
}

// ---- About and the connection log ---------------------------------------------------------------

TEST_F(Desktop, AboutClosesWithEscapeAndWithItsCloseButton) {
    window->on_about_clicked();
    VersionTab* about = window->about_dlg();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(about));
    ASSERT_NE(about->close_button, nullptr);
    EXPECT_EQ(about->close_button->text(), "Close");
    EXPECT_TRUE(about->close_button->isVisible());
    // Escape reaches the window from the button that has the focus.
    QTest::keyClick(about->close_button, Qt::Key_Escape);
    EXPECT_FALSE(about->isVisible());

    // The same window is opened a second time and the old pointer is used again: closing About
    // hides it and does not delete it.
    window->on_about_clicked();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(about));
    QTest::mouseClick(about->close_button, Qt::LeftButton);
    EXPECT_FALSE(about->isVisible());
}

TEST_F(Desktop, TheConnectionLogClosesWithEscape) {
    list().on_btn_real_time_log_clicked();
    PopupWindowC* log = window->popup_log_win();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(log));
    EXPECT_EQ(log->size(), QSize(1024, 500));
    // The key is sent to the text area, which has the focus when a user reads the log and must let
    // Escape through to the window.
    QTest::keyClick(log->log_output, Qt::Key_Escape);
    EXPECT_FALSE(log->isVisible());
    // Closing only hides it: it comes back with its text.
    window->popup_handler(2, "line one");
    list().on_btn_real_time_log_clicked();
    EXPECT_TRUE(log->isVisible());
    EXPECT_TRUE(log->log_output->toPlainText().contains("line one"));
}

// ---- the log file -------------------------------------------------------------------------------

TEST_F(Desktop, ALogFileNoProgramOpensGivesABoxNamingIt) {
    AdvancedTab tab([] { return 0; }, [](MaintenanceTask) {}, "Settings", 600, 410);
    auto* view = tab.findChild<QPushButton*>("viewLogButton");
    ASSERT_NE(view, nullptr);
    const std::string log = get_ui_log_name();

    // An editor that starts (and stays open) gives no box, and the click
    // does not wait for it.
    TempDir bin;
    // The script takes the name of an editor and stays alive for five seconds, long enough to tell
    // a click that waits for it from one that does not.
    write_file(bin.file("gedit"), "#!/bin/sh\nsleep 5\n");
    ::chmod(bin.file("gedit").c_str(), 0755);
    {
        // The test's folder comes first in PATH, so its gedit is found before an installed one;
        // the system folders stay for sh and sleep.
        ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
        QElapsedTimer clock;
        clock.start();
        view->click();
        // Two seconds leaves room for a slow machine and is still well below the five that the
        // script sleeps.
        EXPECT_LT(clock.elapsed(), 2000);
        EXPECT_TRUE(boxes().empty()) << boxes_text();
    }
    // No program to start: a box names the file.
    TempDir empty;
    {
        // PATH now holds a single empty folder, so no editor can be found, whatever the machine
        // has installed.
        ScopedEnv path("PATH", empty.path());
        view->click();
    }
    ASSERT_EQ(boxes().size(), 1U) << boxes_text();
    EXPECT_EQ(boxes()[0].title, "Error");
    EXPECT_TRUE(boxes()[0].text.contains(QString::fromStdString(log))) << boxes_text();

    // The same through the replaceable viewer.
    MessageBox::clearShown();
    // A viewer that returns -1 stands for one that could not be started and has to lead to the
    // same box.
    AdvancedTab::set_log_viewer_for_tests([](const std::string&) { return -1; });
    view->click();
    ASSERT_EQ(boxes().size(), 1U);
    EXPECT_TRUE(boxes()[0].text.contains(QString::fromStdString(log)));
}

// ---- the window's place -------------------------------------------------------------------------

TEST_F(Desktop, TheWindowComesBackFromTheTrayWhereItWas) {
    // Whether a tray exists depends on the desktop that the tests run on. It is forced on here,
    // because closing is expected to hide the window into it.
    MainWindow::set_tray_available_for_tests(true);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->move(140, 160);
    QApplication::processEvents();
    // The place is read back after the events have run and is not taken to be 140, 160, since a
    // window manager may have put the window somewhere else.
    const QPoint where = window->pos();
    const QSize size = window->size();
    window->close();
    EXPECT_FALSE(window->isVisible());
    // Whatever placed the hidden window elsewhere meanwhile.
    window->move(0, 0);
    tray_action("trayOpenMainWindow")->trigger();
    EXPECT_TRUE(window->isVisible());
    // The hidden window was moved to 0, 0, so it can come back here only if its place was
    // remembered when it was closed.
    EXPECT_EQ(window->pos(), where);
    EXPECT_EQ(window->size(), size);
}

// ---- the selected row ---------------------------------------------------------------------------

TEST_F(Desktop, ASelectedRowsTextHasEnoughContrastAndStaysSelectedWithoutFocus) {
    add_profile("Demo");
    add_profile("Other");
    QListWidget* view = list().list_view;
    const QPalette palette = view->palette();
    const QColor selection = palette.color(QPalette::Active, QPalette::Highlight);
    EXPECT_EQ(selection, QColor(SELECTED_ROW_BACKGROUND));
    // Qt paints an inactive window from another colour group, often in grey. Both groups have to
    // carry the same colour, or the selection would fade when the focus leaves.
    EXPECT_EQ(palette.color(QPalette::Inactive, QPalette::Highlight), selection);
    // The style sheet paints the selection in the same colour, active or not.
    EXPECT_TRUE(view->styleSheet().contains(SELECTED_ROW_BACKGROUND));
    EXPECT_TRUE(view->styleSheet().contains("::item:selected {"));
    // A rule with :active would apply only in the window that has the focus and bring a second
    // colour back in.
    EXPECT_FALSE(view->styleSheet().contains(":active"));

    ElidedLabel* demo = row_label("Demo");
    ElidedLabel* other = row_label("Other");
    // The colour before any selection is kept, so that the label can be shown to return to it and
    // not merely to change.
    const QColor unselected = demo->text_colour();
    EXPECT_EQ(unselected, other->text_colour());
    select_row("Demo");
    EXPECT_TRUE(demo->selected());
    EXPECT_FALSE(other->selected());
    EXPECT_GE(contrast(demo->text_colour(), selection), 4.5);
    EXPECT_EQ(other->text_colour(), unselected);

    // As painted: the row's background is the selection colour (the window
    // need not be the active one) and its darkest text pixel stands out.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QApplication::processEvents();
    const QImage shot = demo->grab().toImage();
    const QImage list_shot = view->viewport()->grab().toImage();
    // A point three pixels in from the label's top right corner: a short name such as "Demo"
    // leaves that corner free, so the pixel is background and not part of a letter.
    const QPoint right_of_text = demo->mapTo(view->viewport(), QPoint(demo->width() - 3, 3));
    EXPECT_EQ(list_shot.pixelColor(right_of_text).name(), selection.name());
    // The search starts from white, the lightest colour, so the first darker pixel replaces it.
    // The darkest is taken because the smoothed edges of letters blend into the background and
    // would give too low a ratio.
    QColor darkest = Qt::white;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            if (luminance(c) < luminance(darkest))
                darkest = c;
        }
    }
    EXPECT_GE(contrast(darkest, selection), 4.5) << darkest.name().toStdString();

    select_row("Other");
    EXPECT_FALSE(demo->selected());
    EXPECT_EQ(demo->text_colour(), unselected);
}

// ---- accessibility ------------------------------------------------------------------------------

TEST_F(Desktop, ToolButtonsAndConnectButtonsHaveAccessibleNames) {
    EXPECT_EQ(accessible_name(list().btn_add_profile), "Add profile");
    EXPECT_EQ(accessible_name(list().btn_del_profile), "Remove profile");
    EXPECT_EQ(accessible_name(list().btn_more), "More options");
    for (QPushButton* b : {list().btn_add_profile, list().btn_del_profile, list().btn_more})
        EXPECT_FALSE(b->toolTip().isEmpty());

    add_profile("Demo");
    add_profile("Lab");
    // The caption says "Connect" on every row, which tells a listener nothing about which one it
    // is; the accessible name adds the profile.
    EXPECT_EQ(accessible_name(button("Demo")->button()), "Connect Demo");
    EXPECT_EQ(accessible_name(button("Lab")->button()), "Connect Lab");
    button("Demo")->on_clicked();
    ASSERT_TRUE(process_until([&] { return caption("Demo") == "Disconnect"; })) << boxes_text();
    EXPECT_EQ(accessible_name(button("Demo")->button()), "Disconnect Demo");
    // Only the connected row's name may change; the other one must still offer to connect.
    EXPECT_EQ(accessible_name(button("Lab")->button()), "Connect Lab");
}

TEST_F(Desktop, TabGoesThroughTheRowsButtonsInListOrder) {
    // The names are added out of alphabetical order, so that sorting them later really changes the
    // order of the rows.
    add_profile("b-second");
    add_profile("a-first");
    add_profile("c-third");
    const std::vector<std::string> order = row_names();
    ASSERT_EQ(order.size(), 3U);
    window->activateWindow();
    // Keyboard focus exists only in the active window; without this wait focusWidget() could still
    // be null when the walk begins.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    auto walk = [&] {
        // The walk starts on the list and reads the rows anew each time, so it follows the order
        // of the moment. Every Tab goes to the widget that has the focus then, as a real key
        // would.
        list().list_view->setFocus(Qt::TabFocusReason);
        ASSERT_EQ(QApplication::focusWidget(), list().list_view);
        for (const auto& name : row_names()) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            EXPECT_EQ(QApplication::focusWidget(), button(name)->button()) << name;
        }
        // One Tab after the last row has to leave the list for the add button, which shows that
        // the rows do not trap the focus.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), list().btn_add_profile);
    };
    walk();
    // The rows rebuilt in another order are reached in that order.
    list().on_btn_sort_clicked();
    flush_deletes();
    // If sorting had left the order as it was, the second walk would repeat the first and prove
    // nothing about rebuilt rows.
    ASSERT_NE(row_names(), order);
    walk();
}

// ---- the empty list -----------------------------------------------------------------------------

TEST_F(Desktop, AnEmptyListShowsHowToAddAProfile) {
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QLabel* hint = list().empty_hint;
    ASSERT_NE(hint, nullptr);
    EXPECT_TRUE(hint->isVisible());
    EXPECT_EQ(hint->text(), EMPTY_LIST_HINT);
    EXPECT_TRUE(hint->text().contains("add"));
    EXPECT_TRUE(list().list_view->viewport()->rect().contains(hint->geometry()));
    // Rules out a hint of no size, which would count as visible and still show nothing.
    EXPECT_FALSE(hint->geometry().isEmpty());

    add_profile("Demo");
    EXPECT_FALSE(hint->isVisible());
    select_row("Demo");
    MessageBox::setNextAnswer(QMessageBox::Yes);
    list().btn_del_profile->click();
    flush_deletes();
    EXPECT_TRUE(row_names().empty());
    // The hint has to come back when the last profile is deleted, not only appear in a list that
    // started out empty.
    EXPECT_TRUE(hint->isVisible());
}

}  // namespace
}  // namespace ksv
