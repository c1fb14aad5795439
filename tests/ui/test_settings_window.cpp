// The settings window's rows on each platform, Apply, the actions through
// the command service, the unsaved-settings question, and the About page.
#include <QCloseEvent>
#include <QPushButton>

#include "exec/fips_impl.h"
#include "platform/platform.h"
#include "ui/main_window.h"
#include "ui/settings_window.h"
#include "ui_test_env.h"

namespace ksv {
namespace {

using namespace test;

// Drives the settings tabs in process against the shared settings store, then compares what the
// widgets show with what is stored, logged or sent. Known values are stored before each test,
// because a tab takes its boxes' states from the store when it is built. Most tests build an
// AdvancedTab from two callbacks, one giving the connection state and one receiving maintenance
// tasks. The service test instead uses the main window's own tab, so its clicks travel through the
// connection to the recording service.
class SettingsWindow : public UiTest {
  protected:
    void SetUp() override {
        // Must come first: it points HOME at a temporary folder and creates the application before
        // the settings store is written here.
        UiTest::SetUp();
        for (const char* key : {"reconnect", "override_manual_dns", "show_notification",
                                "allow_legacy_https", "check_reachability"})
            CFG_MGR().set_configuration(key, true);
        // The only flag stored as false, so tests make a difference by checking this box and by
        // unchecking the others.
        CFG_MGR().set_configuration("hide_sys_use_notif", false);
        CFG_MGR().set_configuration("disconnect", 0);
    }
    // The rows: each row's text (label or check box) and its button.
    static std::vector<std::string> rows(AdvancedTab& tab) {
        std::vector<std::string> out;
        auto* layout = tab.layout();
        // Relies on every item of the tab's layout being a nested layout, one per row; layout()
        // gives null for a plain widget or spacer.
        for (int i = 0; i < layout->count(); ++i) {
            auto* row = layout->itemAt(i)->layout();
            std::string text;
            for (int j = 0; j < row->count(); ++j) {
                QWidget* w = row->itemAt(j)->widget();
                // For a spacer widget() is null, and qobject_cast turns null into null, so spacers
                // add nothing to the text.
                if (auto* l = qobject_cast<QLabel*>(w))
                    text += l->text().toStdString() + "|";
                if (auto* c = qobject_cast<QCheckBox*>(w))
                    text += c->text().toStdString() + "|";
                // A fixed marker instead of the current entry keeps the expected rows independent
                // of the stored choice.
                if (qobject_cast<QComboBox*>(w))
                    text += "[drop-down]|";
                // No "|" follows the button's text, so a label and its button give "Flushes
                // DNS|Flush".
                if (auto* b = qobject_cast<QPushButton*>(w))
                    text += b->text().toStdString();
            }
            out.push_back(text);
        }
        return out;
    }
    // Settings windows of these tests send no tasks.
    static void no_task(MaintenanceTask) {}
    // The attached connection calls back into this object from its worker threads. As a fixture
    // member it outlives the MainWindow that is local to a test.
    RecordingService service;
};

TEST_F(SettingsWindow, RowsOnEachPlatform) {
    const std::vector<std::string> flush = {"Flushes DNS|Flush", "Kill all OpenVpn Processes|Kill"};
    const std::vector<std::string> common_head = {"Force kill all OpenVpn Processes|Kill",
                                                  "View the log file|View",
                                                  "Reconnect on disconnection|Apply"};
    // The keyring's row on every platform; after it the computer's sleep, the
    // login (the desktop's autostart folder, not on Windows or macOS) and the start.
    const std::string forget = "Forget every remembered password|Forget";
    const std::string wake = "Reconnect after the computer wakes up|Apply";
    const std::string login = "Start the client when I log in|Apply";
    const std::string at_start = "Connect at start|[drop-down]|Apply";
    struct Case {
        const char* system;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"Linux",
         {flush[0], flush[1], common_head[0], common_head[1], common_head[2],
          "Show notifications|Apply", "Allow legacy connection method|Apply",
          "Hide system use notifications|Apply", forget, wake, login, at_start}},
        {"FreeBSD",
         {flush[0], flush[1], common_head[0], common_head[1], common_head[2],
          "Show notifications|Apply", "Allow legacy connection method|Apply",
          "Hide system use notifications|Apply", forget, wake, login, at_start}},
        {"Windows",
         {common_head[0], common_head[1], common_head[2], "Disconnect behaviour|[drop-down]|Apply",
          "Show notifications|Apply", "Allow legacy connection method|Apply",
          "Hide system use notifications|Apply", forget, wake, at_start}},
        {"Darwin",
         {flush[0], flush[1], common_head[0], common_head[1], common_head[2],
          "Allow override of manually set DNS|Apply", "Show notifications|Apply",
          "Allow legacy connection method|Apply", "Hide system use notifications|Apply",
          "Check VPN DNS servers reachability|Apply", forget, wake, at_start}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.system);
        // Declared before the tab, so the name is in force while the rows are chosen and the tab
        // is destroyed before the name goes.
        platform::ScopedSystemName name(c.system);
        AdvancedTab tab([] { return 0; }, no_task, "Settings", 600, 410);
        EXPECT_EQ(rows(tab), c.expected);
        // The design size, or taller where a platform's rows need more.
        EXPECT_EQ(tab.size(), QSize(600, 410).expandedTo(tab.layout()->totalMinimumSize()));
        // Extra rows may make the tab taller but never wider than the 600 asked for.
        EXPECT_EQ(tab.width(), 600);
        EXPECT_EQ(tab.windowTitle(), "Settings");
        const bool black = std::string(c.system) != "Darwin";
        // Compares two truth values: on Linux the style must be exactly "color: black", on Darwin
        // it must be anything else.
        EXPECT_EQ(tab.reconnect_box->styleSheet() == "color: black", black);
    }
}

TEST_F(SettingsWindow, DropDownHoldsTheThreeBehavioursAndApplies) {
    platform::ScopedSystemName name("Windows");
    // Stored before the tab is built, since the drop-down takes its starting index from it: 2
    // here, against the fixture's 0.
    CFG_MGR().set_configuration("disconnect", 2);
    AdvancedTab tab([] { return 0; }, no_task);
    // Stops the test here on null, because the following lines dereference the pointer.
    ASSERT_NE(tab.disconnect_drop_down, nullptr);
    EXPECT_EQ(tab.disconnect_drop_down->count(), 3);
    EXPECT_EQ(tab.disconnect_drop_down->itemText(1), "Soft");
    EXPECT_EQ(tab.disconnect_drop_down->currentIndex(), 2);
    EXPECT_EQ(tab.disconnect_drop_down->width(), 150);
    tab.disconnect_drop_down->setCurrentIndex(1);
    // The first member is true when the widgets match the store. Index 1 against the stored 2
    // gives false, and Apply then stores 1 and makes it true again.
    EXPECT_FALSE(tab.check_unsaved_settings().first);
    tab.findChild<QPushButton*>("applyDisconnect")->click();
    EXPECT_EQ(CFG_MGR().get_configuration("disconnect"), 1);
    EXPECT_TRUE(tab.check_unsaved_settings().first);
}

TEST_F(SettingsWindow, UnsavedQuestionOnCloseYesResetsNoStays) {
    AdvancedTab tab([] { return 0; }, no_task, "Settings", 600, 410);
    tab.show();
    // Taken before the box is touched; the comparison at the end shows that neither No nor Yes
    // writes the file.
    const auto before = read_file(CFG_MGR().file_path());
    tab.show_notification_box->setChecked(false);
    const QString question =
        "Are you sure you want to leave this page without applying your settings? \n\n"
        "\"Show notifications\" is not saved. To save this setting, please go back to the "
        "Settings then click the Apply button. ";
    // Set before close(), because the question is asked and answered inside that call.
    MessageBox::setNextAnswer(QMessageBox::No);
    tab.close();
    EXPECT_TRUE(box_shown("Setting is not saved", question)) << boxes_text();
    EXPECT_TRUE(tab.isVisible());
    EXPECT_FALSE(tab.show_notification_box->isChecked());
    MessageBox::setNextAnswer(QMessageBox::Yes);
    tab.close();
    EXPECT_FALSE(tab.isVisible());
    // Yes puts the stored value, true, back into the box, which is why the later close finds no
    // difference.
    EXPECT_TRUE(tab.show_notification_box->isChecked());
    EXPECT_EQ(read_file(CFG_MGR().file_path()), before);
    // Everything applied: closes without a question.
    tab.show();
    // Drops the records of the two questions above, which would otherwise still be listed after
    // the last close.
    MessageBox::clearShown();
    tab.close();
    EXPECT_TRUE(boxes().empty());
}

TEST_F(SettingsWindow, TheQuestionNamesTheFirstDifferenceInItsOwnOrder) {
    {
        AdvancedTab tab([] { return 0; }, no_task);
        tab.reconnect_box->setChecked(false);
        tab.hide_sys_use_notif_box->setChecked(true);
        EXPECT_TRUE(
            tab.check_unsaved_settings().second.startsWith("\"Reconnect on disconnection\""));
    }
    // Needed for the override and reachability boxes, which only the Darwin rows contain. It stays
    // in force for both blocks below.
    platform::ScopedSystemName mac("Darwin");
    {
        AdvancedTab tab([] { return 0; }, no_task);
        tab.override_manual_dns_box->setChecked(false);
        tab.check_reachability_box->setChecked(false);
        EXPECT_TRUE(tab.check_unsaved_settings().second.startsWith(
            "\"Allow override of manually set DNS\""));
    }
    {
        // A fresh tab rereads the store. Nothing was applied in the block before, so the override
        // box is back to its stored value and only the two changes below differ.
        AdvancedTab tab([] { return 0; }, no_task);
        tab.check_reachability_box->setChecked(false);
        tab.hide_sys_use_notif_box->setChecked(true);
        EXPECT_TRUE(
            tab.check_unsaved_settings().second.startsWith("\"Hide system use notifications\""));
    }
}

TEST_F(SettingsWindow, ApplyWritesEachKeyAndLegacyAlwaysShowsTheRestartNotice) {
    platform::ScopedSystemName mac("Darwin");
    AdvancedTab tab([] { return 0; }, no_task);
    struct Case {
        SettingcheckBox* box;
        const char* button;
        const char* key;
    };
    const Case cases[] = {
        {tab.reconnect_box, "applyReconnect", "reconnect"},
        {tab.override_manual_dns_box, "applyOverrideManualDns", "override_manual_dns"},
        {tab.show_notification_box, "applyShowNotification", "show_notification"},
        {tab.hide_sys_use_notif_box, "applyHideSysUseNotif", "hide_sys_use_notif"},
        {tab.check_reachability_box, "applyCheckReachability", "check_reachability"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // Flipping the current state makes the check meaningful: hide_sys_use_notif goes from
        // false to true and the others from true to false, so a click that wrote nothing would
        // fail.
        const bool v = !c.box->isChecked();
        c.box->setChecked(v);
        tab.findChild<QPushButton*>(c.button)->click();
        EXPECT_EQ(CFG_MGR().get_configuration(c.key), v);
    }
    // The box is left as it was, at true, yet Apply still shows the notice and logs "True".
    tab.findChild<QPushButton*>("applyAllowLegacyHttps")->click();
    EXPECT_TRUE(
        box_shown("Info", "A restart of the client is required for the setting to take effect"));
    EXPECT_NE(read_file(ui_env().log).find("Saving allow legacy HTTPS setting True"),
              std::string::npos);
}

TEST_F(SettingsWindow, ActionsGoToTheServiceAndFlushWaitsForIdle) {
    // The settings window of the main window sends its tasks through the
    // window's connection.
    MainWindow window;
    // Attached before the first click, so every task of this test reaches the recorder.
    service.attach(window.connection());
    AdvancedTab& tab = *window.list_connection_profiles()->settings_window();
    tab.findChild<QPushButton*>("flushButton")->click();
    // The request is sent from a worker thread, so the count has to be polled while events are
    // processed.
    ASSERT_TRUE(process_until([&] { return service.count("flush_dns") == 1; }));
    tab.findChild<QPushButton*>("killButton")->click();
    tab.findChild<QPushButton*>("forceKillButton")->click();
    // The two clicks follow each other without a wait, so both counts are checked together and no
    // order between them is assumed.
    ASSERT_TRUE(process_until([&] {
        return service.count("killall_openvpn") == 1 && service.count("force_killall_openvpn") == 1;
    }));
    // The recorder counts a task before the sender returns, so a count of 1 does not yet mean that
    // the job is over.
    ASSERT_TRUE(process_until([&] { return window.connection().running_jobs() == 0; }));
    // A flush waits until no connection is there.
    int state = 1;
    std::vector<std::string> tasks;
    // Both callbacks capture by reference: changing state later changes what this same tab sees at
    // its next click, and tasks lands in a local list instead of the service.
    AdvancedTab own([&] { return state; },
                    [&](MaintenanceTask task) { tasks.push_back(task_name(task)); });
    own.findChild<QPushButton*>("flushButton")->click();
    EXPECT_TRUE(tasks.empty());
    // State 0 lets the flush through, where state 1 held it back and left the list empty.
    state = 0;
    own.findChild<QPushButton*>("flushButton")->click();
    EXPECT_EQ(tasks, std::vector<std::string>{"flush_dns"});
    std::string viewed;
    AdvancedTab::set_log_viewer_for_tests([&](const std::string& f) {
        viewed = f;
        return 1;
    });
    tab.findChild<QPushButton*>("viewLogButton")->click();
    // The viewer is set for the whole class and refers to the local string, so it is removed
    // before that string goes out of scope.
    AdvancedTab::set_log_viewer_for_tests(nullptr);
    EXPECT_EQ(viewed, get_ui_log_name());
    // Still 1 from the main window's tab: the second tab's flush went to its own callback.
    EXPECT_EQ(service.count("flush_dns"), 1);
}

TEST_F(SettingsWindow, AboutTextAndLayout) {
    VersionTab about;
    EXPECT_EQ(about.windowTitle(), "About");
    // split keeps empty parts, so the blank fourth line counts towards the five. The size is
    // asserted before the lines are indexed.
    const QStringList lines = about.text_label->text().split('\n');
    ASSERT_EQ(lines.size(), 5);
    // " FIPS 140-3" follows the version in the FIPS edition only.
    EXPECT_EQ(lines[0].toStdString(), "Kestrova VPN Client 3.0.2" + fips_version_suffix());
    // Covers both editions: the suffix must be present when ENABLE_FIPS is true and absent when it
    // is false.
    EXPECT_EQ(lines[0].endsWith(" FIPS 140-3"), ENABLE_FIPS);
    EXPECT_TRUE(lines[1].startsWith(' '));
    EXPECT_TRUE(lines[2].startsWith(' '));
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], " For support, please contact IT network admin");
    EXPECT_EQ(about.text_label->styleSheet(), "color: black");
    // A label without an image gives a null pixmap, so this shows that the picture was really
    // loaded.
    EXPECT_FALSE(about.image_label->pixmap(Qt::ReturnByValue).isNull());
}

}  // namespace
}  // namespace ksv
