// The profile list: loading, add, edit, delete, sort, the existing-connection
// refusal and its message, and awkward names and files.
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <tuple>

#include "controller/saml.h"
#include "platform/platform.h"
#include "ui/dialogs.h"
#include "ui/ui_constants.h"
#include "ui_test_env.h"

namespace fs = std::filesystem;

namespace ksv {
namespace {

using namespace test;

// Drives the profile list through its own widgets and then compares what the user would see (rows,
// message boxes, tray entries, status line) with what the settings store holds. Add tests go
// through add_through_dialog, which must queue its answers before the click, because the add
// dialog is modal. Edit tests use open_edit, which returns while the dialog is still open. Tests
// with a connection start it from a row or the tray, and end it by reporting the exit of process
// 4242 and waiting for idle. Answers to message boxes are likewise set before the click that
// raises the box.
class ProfileList : public WindowTest {
  protected:
    // Runs the add dialog: the file chooser answers `chosen`, the name field
    // gets `name` (when given) before OK.
    void add_through_dialog(const std::string& chosen, std::optional<std::string> name,
                            bool press_ok = true) {
        // The chooser's answer has to be in place before btn_choose_profile is clicked below,
        // since that click consumes it. An empty string stands for a cancelled chooser.
        FileDialog::setNextFileName(QString::fromStdString(chosen));
        // The click on Add does not return while the modal dialog is open, so the steps inside the
        // dialog are queued first and run from the dialog's own event loop. Capturing by reference
        // works because this function is still waiting in that click when the lambda runs.
        QTimer::singleShot(0, [&, name, press_ok] {
            auto* dialog = qobject_cast<AddVPNProfileDlg*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            // The name is typed before the file is chosen, so a test can see whether choosing a
            // file overwrites a typed name.
            if (name)
                dialog->edit_new_profile_name->setText(QString::fromStdString(*name));
            dialog->btn_choose_profile->click();
            // Read between the choice of the file and OK, this is the name the dialog itself
            // proposes or keeps. Later the dialog may be closed and its field out of reach.
            last_name_field = dialog->edit_new_profile_name->text().toStdString();
            if (press_ok)
                dialog->btn_ok->click();
            // A refused OK leaves the dialog open. Cancelling it here ends the modal loop;
            // otherwise the click on Add would not return and the test would hang.
            if (dialog->isVisible())
                dialog->btn_cancel->click();
        });
        // Blocks until the queued lambda has closed the dialog. Everything the dialog needs must
        // be set up above this line.
        list().btn_add_profile->click();
        flush_deletes();
    }
    // Holds the name field's text from the latest add_through_dialog call, taken after the file
    // was chosen and before OK.
    std::string last_name_field;
};

TEST_F(ProfileList, EmptyStoreGivesAnEmptyListAndTheSelectionMessages) {
    EXPECT_EQ(list().list_view->count(), 0);
    EXPECT_EQ(list().label_connection_profile->text(), "Connection Profiles");
    list().btn_del_profile->click();
    EXPECT_TRUE(box_shown("Error", "Please select one record to delete")) << boxes_text();
    // Edit and Sort are entries of the More menu and have no button of their own on the window, so
    // their slots are called directly.
    list().on_btn_edit_profile_clicked();
    EXPECT_TRUE(box_shown("Error", "Please select one record to edit"));
    list().on_btn_sort_clicked();
    EXPECT_EQ(list().list_view->count(), 0);
}

TEST_F(ProfileList, SizesFontsAndToolButtons) {
    EXPECT_EQ(list().size(), QSize(700, 500));
    for (QPushButton* b : {list().btn_add_profile, list().btn_del_profile, list().btn_more}) {
        EXPECT_EQ(b->size(), QSize(43, 38));
        EXPECT_EQ(b->iconSize(), QSize(13, 13));
        EXPECT_TRUE(b->text().isEmpty());
    }
    EXPECT_EQ(list().btn_add_profile->toolTip(), "Add a *.ovpn file");
    EXPECT_EQ(list().btn_del_profile->toolTip(), "Delete a *.ovpn file");
    EXPECT_EQ(list().btn_more->toolTip(), "More items");
    EXPECT_EQ(list().stat_text->toolTip(), "Click here to watch Connection Log");
    EXPECT_EQ(list().stat_text->font().pointSize(), 12);
    // The label and the Connect button belong to a row, so a profile must exist before their sizes
    // can be checked.
    add_profile("office");
    auto* label = list().list_view->findChild<QLabel*>("profileLabel");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->width(), 400);
    EXPECT_EQ(button("office")->button()->minimumSize(), QSize(120, 35));
}

// The middle case is a third of the screen width: 2250 / 3 = 750. A third of 1920 would be 640 and
// a third of 2700 would be 900, but the expected widths are 700 and 800, so the outer cases pin
// the limits at both ends.
TEST_F(ProfileList, WindowsSizeFollowsTheScreenWidth) {
    EXPECT_EQ(Widget::windows_size_for(1920), std::make_pair(700, 500));
    EXPECT_EQ(Widget::windows_size_for(2250), std::make_pair(750, 468));
    EXPECT_EQ(Widget::windows_size_for(2700), std::make_pair(800, 500));
}

// Alpha and apple share the key "a" because case is ignored, so they must stay in the order they
// were added. The descending result is therefore beta, Alpha, apple, and not the plain reversal
// beta, apple, Alpha.
TEST_F(ProfileList, SortUsesTheFirstCharacterStablyAndAlternates) {
    add_profile("beta");
    add_profile("Alpha");
    add_profile("apple");
    list().on_btn_sort_clicked();
    EXPECT_EQ(row_names(), (std::vector<std::string>{"Alpha", "apple", "beta"}));
    // The flag is flipped by each sort and tells the next one its direction: true after the
    // ascending sort means the next sort descends, and false means it ascends again.
    EXPECT_EQ(CFG_MGR().get_configuration("profiles_reverse_sort_flag"), true);
    list().on_btn_sort_clicked();
    EXPECT_EQ(row_names(), (std::vector<std::string>{"beta", "Alpha", "apple"}));
    EXPECT_EQ(CFG_MGR().get_configuration("profiles_reverse_sort_flag"), false);
    // The store's order is the rows' order and the tray's.
    std::vector<std::string> stored;
    // Kept in a named variable so that the object items() refers to stays alive for the whole
    // loop.
    const auto profiles = CFG_MGR().get_profile_list();
    for (const auto& [k, v] : profiles->items())
        stored.push_back(k);
    EXPECT_EQ(stored, row_names());
}

// Both names have the key "b". Comparing whole names would put bill first, and reversing the
// ascending result for the second sort would swap the two; either mistake changes one of the
// expected lists.
TEST_F(ProfileList, EqualKeysKeepTheirOrderInBothDirections) {
    add_profile("Bob");
    add_profile("bill");
    list().on_btn_sort_clicked();
    EXPECT_EQ(row_names(), (std::vector<std::string>{"Bob", "bill"}));
    list().on_btn_sort_clicked();
    EXPECT_EQ(row_names(), (std::vector<std::string>{"Bob", "bill"}));
}

// The keys are U+007A, U+00E4 and U+1F600, in that ascending order. The rows are added the other
// way round, so a list left unsorted fails.
TEST_F(ProfileList, AstralAndNonAsciiFirstCharactersSortByCodePoint) {
    add_profile("\xF0\x9F\x98\x80 smile");  // U+1F600
    add_profile("\xC3\x84rger");            // U+00C4, lower-cased U+00E4
    add_profile("zeta");
    list().on_btn_sort_clicked();
    EXPECT_EQ(row_names(),
              (std::vector<std::string>{"zeta", "\xC3\x84rger", "\xF0\x9F\x98\x80 smile"}));
}

// Walks one client through its statuses in sequence, so each step starts from the state the
// previous one left. The point of the test is that the status text, the button and
// is_vpn_connected() do not simply follow each other: the button can be enabled with or without a
// counted connection.
TEST_F(ProfileList, IsVpnConnectedForEveryStatus) {
    // Replaces the browser for the sign-in steps, so no real one opens; returning true reports
    // success.
    set_browser_opener([](const std::string&) { return true; });
    // A failed ASSERT returns from the test early. The destructor restores the opener on that path
    // too, so the replacement does not leak into later tests.
    struct Reset {
        ~Reset() { set_browser_opener(nullptr); }
    } reset;
    add_profile("work");
    const std::string gone = add_profile("gone");
    // The file is removed only after the profile was added, so the row exists and the start fails
    // on the missing file.
    fs::remove(gone);
    // The controller line added to the plain password profile is what sends this row through the
    // browser sign-in.
    add_profile("sso", std::string(PASSWORD_PROFILE) +
                           "#KestrovaController https://controller.example/flask/login\n");
    // The status line and the button of the connection's row as the
    // connection leaves them, and whether the list counts a connection then.
    using State = std::tuple<std::string, bool, bool>;
    // Before the first start the connection has no profile and so no row of its own; the row
    // "work" is looked at instead.
    const auto state = [&] {
        const std::string row = connection().profile().isEmpty()
                                    ? std::string("work")
                                    : connection().profile().toStdString();
        return State(status_text(), button(row)->button()->isEnabled(), list().is_vpn_connected());
    };
    // Copies the current timing, changes one field and hands the whole set back, so the other
    // timeouts keep their values.
    const auto set_timing = [&](auto change) {
        ConnectionTiming timing = connection().timing();
        change(timing);
        connection().set_timing(timing);
    };
    EXPECT_EQ(state(), State(STATUS_DISCONNECTED, true, false));

    // A start that fails before the service is asked.
    button("gone")->on_clicked();
    // The outcome arrives through the event loop, so the test has to process events until the text
    // changes before it compares the full state.
    ASSERT_TRUE(process_until([&] { return status_text() == STATUS_DISCONNECT; }));
    EXPECT_EQ(state(), State(STATUS_DISCONNECT, true, false));

    // A sign-in that waits, then gets a payload that cannot be read: a
    // failed sign-in leaves the client usable.
    set_timing([](ConnectionTiming& t) { t.saml_timeout = 600; });
    button("sso")->on_clicked();
    ASSERT_TRUE(process_until([&] { return status_text() == STATUS_WAITING_FOR_CONTROLLER; }));
    // A waiting sign-in already counts as a connection, although no tunnel exists yet and its
    // button stays enabled.
    EXPECT_EQ(state(), State(STATUS_WAITING_FOR_CONTROLLER, true, true));
    // The payload is the empty string, which cannot be parsed, so the sign-in ends with the parse
    // failure and not with the timeout.
    connection().report_signin_payload("", std::string("https://controller.example"));
    ASSERT_TRUE(process_until([&] { return status_text() == STATUS_PARSE_FAILED; }));
    EXPECT_EQ(state(), State(STATUS_PARSE_FAILED, true, false));

    // A sign-in that nobody completes.
    set_timing([](ConnectionTiming& t) { t.saml_timeout = 0.2; });
    button("sso")->on_clicked();
    ASSERT_TRUE(process_until([&] { return status_text() == STATUS_TIMED_OUT; }));
    EXPECT_EQ(state(), State(STATUS_TIMED_OUT, true, false));

    // A connection: being made, up, being stopped, stopped by force, ended.
    set_timing([](ConnectionTiming& t) { t.stop_timer = 0.2; });
    ASSERT_TRUE(connect_row("work"));
    EXPECT_EQ(state(), State(STATUS_CONNECTING, true, true));
    ASSERT_TRUE(tunnel_up());
    EXPECT_EQ(state(), State(STATUS_CONNECTED, true, true));
    button("work")->button()->click();
    // Compared straight after the click, before process_until lets the stop timer run. This is the
    // one step where the button is disabled.
    EXPECT_EQ(state(), State(STATUS_TRYING_TO_DISCONNECT, false, true));
    // The stop timer hands the button back: OpenVPN was stopped by force.
    ASSERT_TRUE(process_until([&] { return button("work")->button()->isEnabled(); }));
    // The status text is the same as before the timer ran, but the button is back and the list no
    // longer counts a connection. The text alone is therefore not enough to tell the two states
    // apart.
    EXPECT_EQ(state(), State(STATUS_TRYING_TO_DISCONNECT, true, false));
    // The reported exit is what finally moves the status from trying to disconnect to
    // disconnected.
    report_exit(4242);
    ASSERT_TRUE(back_to_idle());
    EXPECT_EQ(state(), State(STATUS_DISCONNECTED, true, false));
}

TEST_F(ProfileList, EveryChangeIsRefusedDuringAConnectionWithTheExactMessage) {
    add_profile("work");
    add_profile("home");
    ASSERT_TRUE(connect_row("work"));
    const QString message =
        "There is an existing connection: work\nThis operation is allowed only when there is no "
        "existing VPN connection.";
    // Taken after the connection has started, so anything written while connecting is part of the
    // baseline and only the refused changes could make a difference.
    const auto before = read_file(CFG_MGR().file_path());
    // Without a selected row, Edit and Delete would have their own reason to refuse, and the
    // connection check would not be what is tested.
    select_row("home");
    for (auto action : {&Widget::on_btn_add_profile_clicked, &Widget::on_btn_edit_profile_clicked,
                        &Widget::on_btn_del_profile_clicked, &Widget::on_btn_sort_clicked}) {
        // Boxes accumulate until cleared. Clearing before each action stops the message of an
        // earlier one from satisfying the check.
        MessageBox::clearShown();
        (list().*action)();
        EXPECT_TRUE(box_shown("Error", message)) << boxes_text();
    }
    // The other profile's Connect is refused the same way.
    MessageBox::clearShown();
    button("home")->on_clicked();
    EXPECT_TRUE(box_shown("Error", message));
    // The refusal comes before the profile is screened, so the button does not enter its checking
    // state.
    EXPECT_FALSE(button("home")->checking());
    EXPECT_EQ(read_file(CFG_MGR().file_path()), before);
    // The single request is the start of work; the refused Connect on home never reached the
    // service.
    EXPECT_EQ(service.count("connect_openvpn"), 1);
}

TEST_F(ProfileList, AddFillsTheNameFromTheFileAndRemembersItsFolder) {
    const std::string path = write_profile("work.ovpn", PLAIN_PROFILE);
    add_through_dialog(path, std::nullopt);
    EXPECT_EQ(last_name_field, "work");
    // With the name field empty, choosing the file fills in both the name, work.ovpn giving
    // "work", and the folder for the next chooser.
    EXPECT_EQ(list().default_ovpn_path.toStdString(), ui_env().files);
    EXPECT_EQ(row_names(), std::vector<std::string>{"work"});
    EXPECT_EQ(CFG_MGR().get_previous_ovpn_file("work"), path);
    // Adding a profile must also update the tray menu, which has an entry of its own for it.
    EXPECT_NE(tray_action("trayProfile", "work"), nullptr);
}

TEST_F(ProfileList, AddWithATypedNameKeepsTheNameAndTheFolder) {
    const std::string path = write_profile("a.b.ovpn", PLAIN_PROFILE);
    add_through_dialog(path, std::string("Typed"));
    EXPECT_EQ(last_name_field, "Typed");
    // The folder of the chosen file is not taken over when a name was already typed: the path is
    // "." here, while the test above, with an empty name field, ends with the file's folder.
    EXPECT_EQ(list().default_ovpn_path, ".");
    EXPECT_EQ(row_names(), std::vector<std::string>{"Typed"});
}

TEST_F(ProfileList, AddRefusalsKeepTheStoreAndShowTheirMessages) {
    const auto before = read_file(CFG_MGR().file_path());
    // Name and file are both empty here, and the message is about the name, so the name is checked
    // first. The next call supplies a name to get as far as the check of the file.
    add_through_dialog("", std::nullopt);  // the chooser was cancelled
    EXPECT_TRUE(box_shown("Error", "The profile name cannot be empty")) << boxes_text();
    EXPECT_EQ(list().default_ovpn_path, "");
    MessageBox::clearShown();
    add_through_dialog("", std::string("named"));
    EXPECT_TRUE(box_shown("Error", "The ovpn file name cannot be empty")) << boxes_text();
    MessageBox::clearShown();
    // Nothing is ever written at this path, so the choice passes the checks for emptiness and
    // fails on the missing file.
    const std::string gone = ui_env().files + "/gone.ovpn";
    add_through_dialog(gone, std::nullopt);
    EXPECT_TRUE(box_shown("Error", QString::fromStdString("The file doesn't exist: " + gone)));
    // Compares the file's full text, so even a rewrite with other formatting would count as a
    // change.
    EXPECT_EQ(read_file(CFG_MGR().file_path()), before);
    EXPECT_EQ(list().list_view->count(), 0);
}

TEST_F(ProfileList, AddingUnderAnExistingNameAsksFirst) {
    const std::string first = add_profile("work");
    const std::string second = write_profile("other.ovpn", PLAIN_PROFILE);
    const QString question = "A VPN profile named work already exists. Do you want to replace it?";
    // The question is raised inside the OK click, so its answer must be queued before the dialog
    // is driven.
    MessageBox::setNextAnswer(QMessageBox::No);
    add_through_dialog(second, std::string("work"));
    EXPECT_TRUE(box_shown(REPLACE_PROFILE_TITLE, question)) << boxes_text();
    // After No the entry still points to its first file; the helper then cancels the dialog that
    // is still open.
    EXPECT_EQ(CFG_MGR().get_previous_ovpn_file("work"), first);
    MessageBox::setNextAnswer(QMessageBox::Yes);
    add_through_dialog(second, std::string("work"));
    EXPECT_EQ(CFG_MGR().get_previous_ovpn_file("work"), second);
    // Replacing changes the stored path under the existing name and must not add a second row.
    EXPECT_EQ(row_names(), std::vector<std::string>{"work"});
}

// Adds the way into the edit dialog to the profile list fixture. The helpers of the base class
// stay available, though add_through_dialog is not used by these tests.
class EditDialog : public ProfileList {
  protected:
    // The edit dialog does not block its caller: the slot returns with the dialog visible, and the
    // test drives it directly without a timer. EXPECT is used because ASSERT needs a function that
    // returns void.
    AddVPNProfileDlg* open_edit(const std::string& name) {
        select_row(name);
        list().on_btn_edit_profile_clicked();
        auto* dialog = list().add_profile_dlg.data();
        EXPECT_NE(dialog, nullptr);
        EXPECT_TRUE(dialog != nullptr && dialog->isVisible());
        return dialog;
    }
};

TEST_F(EditDialog, RenameAloneAndFileAloneAndNothingChanged) {
    const std::string path = add_profile("work");
    add_profile("home");
    auto* dialog = open_edit("work");
    EXPECT_EQ(dialog->label_file_name->text().toStdString(), path);
    dialog->edit_new_profile_name->setText("job");
    dialog->btn_ok->click();
    // Pending deletions are carried out before the next open_edit, which then fetches a new
    // pointer. The old one must not be used after this.
    flush_deletes();
    // The list was work, home. A renamed profile moves to the end, while its file path goes along
    // unchanged.
    EXPECT_EQ(row_names(), (std::vector<std::string>{"home", "job"}));
    EXPECT_EQ(CFG_MGR().get_previous_ovpn_file("job"), path);

    const std::string other = write_profile("other.ovpn", PLAIN_PROFILE);
    dialog = open_edit("job");
    FileDialog::setNextFileName(QString::fromStdString(other));
    dialog->btn_choose_profile->click();
    dialog->btn_ok->click();
    flush_deletes();
    EXPECT_EQ(CFG_MGR().get_previous_ovpn_file("job"), other);

    // OK without any edit must be recognised as no change, which shows only in the log.
    dialog = open_edit("home");
    dialog->btn_ok->click();
    flush_deletes();
    EXPECT_NE(log_text().find("Nothing is changed: profile_name:home"), std::string::npos);
}

TEST_F(EditDialog, RenamingOntoAnotherProfileAsksFirst) {
    const std::string a = add_profile("A");
    const std::string b = add_profile("B");
    auto* dialog = open_edit("A");
    dialog->edit_new_profile_name->setText("B");
    MessageBox::setNextAnswer(QMessageBox::No);
    dialog->btn_ok->click();
    EXPECT_TRUE(box_shown(REPLACE_PROFILE_TITLE,
                          "A VPN profile named B already exists. Do you want to replace it?"));
    // No returns to the open dialog with the name still typed, so the same pointer serves for the
    // second OK below.
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(CFG_MGR().get_previous_ovpn_file("B"), b);
    MessageBox::setNextAnswer(QMessageBox::Yes);
    dialog->btn_ok->click();
    flush_deletes();
    // The store's rule: one entry B holding A's file, in B's place.
    EXPECT_EQ(row_names(), std::vector<std::string>{"B"});
    EXPECT_EQ(CFG_MGR().get_previous_ovpn_file("B"), a);
}

TEST_F(ProfileList, DeleteAsksAndChecksTheConnectionAgainAfterYes) {
    add_profile("work");
    add_profile("home");
    select_row("home");
    MessageBox::setNextAnswer(QMessageBox::No);
    list().btn_del_profile->click();
    EXPECT_TRUE(box_shown("Error", "Are you sure you want to delete the VPN profile?"));
    EXPECT_EQ(row_names().size(), 2u);

    // A connection starts (from the tray) while the question is open: its
    // profile is screened first, and the attempt begins while the question
    // waits for its answer.
    select_row("home");
    tray_action("trayProfile", "work")->trigger();
    // The trigger only starts the screening, so the connection is still idle when Delete is
    // clicked. That is what lets the first check pass and the question appear.
    ASSERT_TRUE(button("work")->checking());
    // Runs while the question is on screen and processes events until the connection has left
    // Idle. The text is compared so that the refusal box that follows does not start the same
    // wait.
    MessageBox::setOnShow([&](const MessageBox::Record& r) {
        if (r.text == "Are you sure you want to delete the VPN profile?") {
            process_until([&] { return connection().phase() != ConnectionPhase::Idle; });
        }
    });
    MessageBox::setNextAnswer(QMessageBox::Yes);
    list().btn_del_profile->click();
    // The hook must go before the last delete asks the same question: no connection starts then,
    // so its wait for a phase other than Idle would not be met.
    MessageBox::setOnShow(nullptr);
    // The answer was Yes, yet both rows remain, because the connection is checked a second time
    // after the answer.
    EXPECT_EQ(row_names().size(), 2u);
    EXPECT_TRUE(box_shown("Error", list().existing_connection_message())) << boxes_text();

    // The exit is reported by process id, so the connection must have learned the id 4242 first.
    ASSERT_TRUE(process_until([&] { return connection().GetUnipid() == 4242; }));
    report_exit(4242);
    ASSERT_TRUE(back_to_idle());
    select_row("home");
    MessageBox::setNextAnswer(QMessageBox::Yes);
    list().btn_del_profile->click();
    flush_deletes();
    EXPECT_EQ(row_names(), std::vector<std::string>{"work"});
    EXPECT_EQ(tray_action("trayProfile", "home"), nullptr);
}

TEST_F(ProfileList, AwkwardNamesAndPathsRoundTrip) {
    // The names cover blanks, quotes, markup characters, a menu mnemonic sign and multi-byte
    // UTF-8. The umlaut's literal is split because "be" are hex digits and would otherwise be read
    // as part of the escape.
    const std::vector<std::string> names = {"with blanks  inside",
                                            "quote \" and ' apostrophe",
                                            "R&D <EU>",
                                            "\xC3\xBC"
                                            "ber",
                                            "\xF0\x9F\x94\x92 astral",
                                            " leading blank"};
    fs::create_directories(ui_env().files + "/dir with \xF0\x9F\x94\x92 'q'");
    for (const auto& name : names) {
        // The file is named after the name's length in bytes, for example 5.ovpn for the one with
        // the umlaut (two bytes plus "ber"). The lengths differ, so no two profiles share a file.
        const std::string path =
            write_profile("dir with \xF0\x9F\x94\x92 'q'/" + std::to_string(name.size()) + ".ovpn",
                          PLAIN_PROFILE);
        add_profile_path(name, path);
    }
    EXPECT_EQ(row_names(), names);
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        BtnOnList* b = button(name);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->objectName().toStdString(), name);
        QAction* entry = tray_action("trayProfile", QString::fromStdString(name));
        ASSERT_NE(entry, nullptr);
        // A menu reads a single ampersand as a shortcut mark, so the tray doubles it: R&D is
        // stored in the entry as R&&D and has to be folded back before comparing.
        EXPECT_EQ(entry->text().replace("&&", "&").toStdString(), name);
    }
    // A new store reads back exactly what this one wrote.
    ConfigManager reread(CFG_MGR().file_path());
    EXPECT_EQ(reread.get_profile_list(), CFG_MGR().get_profile_list());
}

TEST_F(ProfileList, UndecodableStoredValueLeavesTheRowOutAndNamesIt) {
    // The two unreadable entries come before the good one, so the test also shows that a bad value
    // does not end the loading of the rest.
    auto profiles = nlohmann::ordered_json::object();
    profiles["bad"] = "***not base64***";
    // This value is correct base64, but the decoded bytes are not valid UTF-8, so it passes the
    // first decoding step and fails at the second.
    profiles["latin1"] = base64_encode("/tmp/\xE9t\xE9.ovpn");
    profiles["good"] = base64_encode("/tmp/good.ovpn");
    // Writing to the store directly gets past the add dialog, and the list has to be reloaded by
    // hand to pick the entries up.
    CFG_MGR().set_configuration("profile", profiles);
    list().reload_connection_profile();
    EXPECT_EQ(row_names(), std::vector<std::string>{"good"});
    EXPECT_NE(log_text().find("exception while loading profile bad"), std::string::npos);
    EXPECT_NE(log_text().find("exception while loading profile latin1"), std::string::npos);
    // The tray still lists them, from the store.
    EXPECT_NE(tray_action("trayProfile", "bad"), nullptr);
}

TEST_F(ProfileList, SettingsFileChangedByHandWhileRunningLosesNothingTheClientStored) {
    add_profile("kept");
    // Someone rewrites the file; the running client keeps its own view and
    // its next change writes the whole of it.
    write_file(CFG_MGR().file_path(), "{\"profile\": {\"foreign\": \"Zm9v\"}, broken");
    EXPECT_EQ(row_names(), std::vector<std::string>{"kept"});
    add_profile("added");
    const auto text = read_file(CFG_MGR().file_path());
    EXPECT_NE(text.find("\"kept\""), std::string::npos);
    EXPECT_NE(text.find("\"added\""), std::string::npos);
    EXPECT_EQ(row_names(), (std::vector<std::string>{"kept", "added"}));
}

TEST_F(ProfileList, MoreMenuAndStatusClicksOpenTheirWindows) {
    QStringList items;
    // Separators are actions too, but without an entry text, so they are left out of the
    // comparison.
    for (QAction* a : list().menu_pop->actions())
        if (!a->isSeparator())
            items << a->text();
    EXPECT_EQ(items, (QStringList{"Edit", "Sort", "Connection Log", "Settings"}));
    QTest::mouseClick(list().stat_text, Qt::LeftButton);
    EXPECT_TRUE(window->popup_log_win()->isVisible());
    // The window is hidden again so that the second check can succeed only through the second
    // click, this time with the right button on the image.
    window->popup_log_win()->hide();
    QTest::mouseClick(list().stat_img, Qt::RightButton);
    EXPECT_TRUE(window->popup_log_win()->isVisible());
}

}  // namespace
}  // namespace ksv
