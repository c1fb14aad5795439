// The settings of the computer's sleep, the login and the start (the
// autostart entry written into a fresh home), the start's connection through
// its row, and what the window and the tray's tooltip show of a tunnel that
// is up: refreshed while seen, never while hidden.
#include <sys/stat.h>

#include <QHelpEvent>
#include <QLabel>
#include <QPushButton>
#include <QToolTip>
#include <filesystem>

#include "controller/tunnel_stats.h"
#include "platform/platform.h"
#include "settings/autostart.h"
#include "settings/constants.h"
#include "ui/main_window.h"
#include "ui/settings_window.h"
#include "ui/ui_constants.h"
#include "ui_test_env.h"

namespace fs = std::filesystem;

namespace ksv {
namespace {

using namespace test;

std::string unsaved(const std::string& label) {
    return "\"" + label +
           "\" is not saved. To save this setting, please go back to the Settings then click the "
           "Apply button. ";
}

class LaptopSettings : public UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();  // the suites' own HOME first (its settings store)
        home_env = std::make_unique<ScopedEnv>("HOME", home.path());
        config_env = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", std::nullopt);
        CFG_MGR().set_configuration(RECONNECT_AFTER_WAKE_KEY, nullptr);
        CFG_MGR().set_configuration(CONNECT_AT_START_KEY, "");
    }
    void TearDown() override {
        config_env.reset();
        home_env.reset();
        UiTest::TearDown();
    }
    static void no_task(MaintenanceTask) {}
    // A home of its own, as at a first login: no ~/.config at all.
    TempDir home;
    std::unique_ptr<ScopedEnv> home_env;
    std::unique_ptr<ScopedEnv> config_env;
};

TEST_F(LaptopSettings, ReconnectAfterWakeIsOnUntilItIsAppliedOff) {
    AdvancedTab tab([] { return 0; }, no_task);
    ASSERT_NE(tab.reconnect_after_wake_box, nullptr);
    EXPECT_TRUE(tab.reconnect_after_wake_box->isChecked());
    EXPECT_TRUE(tab.check_unsaved_settings().first);
    tab.reconnect_after_wake_box->setChecked(false);
    EXPECT_EQ(tab.check_unsaved_settings().second.toStdString(),
              unsaved("Reconnect after the computer wakes up"));
    tab.findChild<QPushButton*>("applyReconnectAfterWake")->click();
    EXPECT_EQ(CFG_MGR().get_configuration(RECONNECT_AFTER_WAKE_KEY), false);
    EXPECT_TRUE(tab.check_unsaved_settings().first);
    EXPECT_NE(read_file(ui_env().log).find("Saving reconnect after wake False"), std::string::npos);
    // Closing with a change unapplied puts the stored value back.
    tab.reconnect_after_wake_box->setChecked(true);
    tab.reset_checkbox_val();
    EXPECT_FALSE(tab.reconnect_after_wake_box->isChecked());
}

TEST_F(LaptopSettings, StartAtLoginWritesTheAutostartEntryIntoAFreshHomeAndRemovesIt) {
    const std::string entry = home.file(".config/autostart/kestrova-vpn-client.desktop");
    {
        AdvancedTab tab([] { return 0; }, no_task);
        ASSERT_NE(tab.start_at_login_box, nullptr);
        EXPECT_FALSE(tab.start_at_login_box->isChecked());
        tab.start_at_login_box->setChecked(true);
        EXPECT_EQ(tab.check_unsaved_settings().second.toStdString(),
                  unsaved("Start the client when I log in"));
        tab.findChild<QPushButton*>("applyStartAtLogin")->click();
        EXPECT_TRUE(tab.check_unsaved_settings().first);
    }
    ASSERT_TRUE(fs::is_regular_file(entry));
    const std::string text = read_file(entry);
    EXPECT_EQ(text, autostart_entry(own_program_path()));
    EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
    // What a session runs at login: this very program.
    const auto exec_at = text.find("\nExec=") + 6;
    const std::string exec = text.substr(exec_at, text.find('\n', exec_at) - exec_at);
    EXPECT_EQ(desktop_exec_arguments(exec), std::vector<std::string>{own_program_path()});
    // The folders the client made are the user's alone.
    struct stat st {};
    ASSERT_EQ(::stat(home.file(".config").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A new window shows it on; turned off, the entry goes.
    {
        AdvancedTab tab([] { return 0; }, no_task);
        EXPECT_TRUE(tab.start_at_login_box->isChecked());
        tab.start_at_login_box->setChecked(false);
        tab.findChild<QPushButton*>("applyStartAtLogin")->click();
    }
    EXPECT_FALSE(fs::exists(entry));
    // Turned off by the desktop's own settings: shown off.
    write_file(entry, autostart_entry("/usr/bin/kestrova-vpn-client") + "Hidden=true\n");
    AdvancedTab tab([] { return 0; }, no_task);
    EXPECT_FALSE(tab.start_at_login_box->isChecked());
}

TEST_F(LaptopSettings, StartAtLoginFollowsXdgConfigHome) {
    TempDir config;
    ScopedEnv xdg("XDG_CONFIG_HOME", config.path());
    AdvancedTab tab([] { return 0; }, no_task);
    tab.start_at_login_box->setChecked(true);
    tab.findChild<QPushButton*>("applyStartAtLogin")->click();
    EXPECT_TRUE(fs::is_regular_file(config.file("autostart/kestrova-vpn-client.desktop")));
    EXPECT_FALSE(fs::exists(home.file(".config")));
}

TEST_F(LaptopSettings, AnEntryThatCannotBeWrittenIsExplainedAndShownOff) {
    // The configuration folder is a file: nothing can be made under it.
    write_file(home.file(".config"), "not a folder");
    AdvancedTab tab([] { return 0; }, no_task);
    tab.start_at_login_box->setChecked(true);
    tab.findChild<QPushButton*>("applyStartAtLogin")->click();
    EXPECT_FALSE(tab.start_at_login_box->isChecked());
    ASSERT_EQ(boxes().size(), 1u) << boxes_text();
    EXPECT_EQ(boxes()[0].title, "Error");
    EXPECT_TRUE(boxes()[0].text.startsWith("The client's start at login could not be changed: "))
        << boxes_text();
}

TEST_F(LaptopSettings, ConnectAtStartOffersTheProfilesAndStoresTheChoice) {
    CFG_MGR().set_prev_ovpn_file("/p/office.ovpn", "Office");
    CFG_MGR().set_prev_ovpn_file("/p/home.ovpn", "Home");
    AdvancedTab tab([] { return 0; }, no_task);
    ProfileDropDown* drop = tab.connect_at_start_drop_down;
    ASSERT_NE(drop, nullptr);
    ASSERT_EQ(drop->count(), 3);
    EXPECT_EQ(drop->itemText(0), "None");
    EXPECT_EQ(drop->itemText(1), "Office");
    EXPECT_EQ(drop->itemText(2), "Home");
    EXPECT_EQ(drop->chosen(), "");
    drop->choose("Home");
    EXPECT_EQ(tab.check_unsaved_settings().second.toStdString(), unsaved("Connect at start"));
    tab.findChild<QPushButton*>("applyConnectAtStart")->click();
    EXPECT_EQ(CFG_MGR().get_configuration(CONNECT_AT_START_KEY), "Home");
    EXPECT_TRUE(tab.check_unsaved_settings().first);

    // The profile is removed: shown again, the window offers what is there,
    // and the stale choice is no unsaved change.
    CFG_MGR().delete_prev_profile("Home");
    CFG_MGR().set_prev_ovpn_file("/p/lab.ovpn", "Lab");
    tab.show();
    ASSERT_EQ(drop->count(), 3);
    EXPECT_EQ(drop->itemText(2), "Lab");
    EXPECT_EQ(drop->chosen(), "");
    EXPECT_TRUE(tab.check_unsaved_settings().first);
    tab.hide();
}

// ---- the window ---------------------------------------------------------------------------

class LaptopWindow : public WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        CFG_MGR().set_configuration(CONNECT_AT_START_KEY, "");
    }
    // A tunnel up on the loopback device (whose counters every namespace has).
    bool up_on_loopback(const std::string& profile) {
        if (!connect_row(profile))
            return false;
        append_openvpn_log("TUN/TAP device lo opened\n");
        return tunnel_up() && connection().tunnel_device() == "lo";
    }
    QString tray_tooltip() { return window->system_tray()->toolTip(); }
};

TEST_F(LaptopWindow, ConnectAtStartClicksTheChosenProfilesRow) {
    add_profile("Office");
    add_profile("Home");
    window->connect_at_start();  // none chosen
    EXPECT_EQ(connection().phase(), ConnectionPhase::Idle);

    CFG_MGR().set_configuration(CONNECT_AT_START_KEY, "Gone");
    window->connect_at_start();
    EXPECT_EQ(connection().phase(), ConnectionPhase::Idle);
    EXPECT_NE(read_file(ui_env().log)
                  .find("The profile Gone chosen to connect at start is not in the list"),
              std::string::npos);

    CFG_MGR().set_configuration(CONNECT_AT_START_KEY, "Home");
    window->connect_at_start();
    ASSERT_TRUE(process_until([&] { return service.count("connect_openvpn") == 1; }));
    EXPECT_EQ(connection().profile(), "Home");
    EXPECT_EQ(service.last_args("connect_openvpn")[0], PLAIN_PROFILE);
    EXPECT_EQ(caption("Home"), "Disconnect");
}

TEST_F(LaptopWindow, WhileConnectedTheWindowAndTheTooltipShowSinceWhenAndTheBytes) {
    add_profile("Office");
    EXPECT_EQ(tray_tooltip(), WINDOW_TITLE);
    EXPECT_EQ(window->tunnel_line()->text(), "");
    ASSERT_TRUE(up_on_loopback("Office"));
    const auto since = connection().connected_since();
    ASSERT_TRUE(since.has_value());

    // Shown while the window is visible, and refreshed.
    EXPECT_TRUE(window->stats_refreshing());
    const int before = window->stats_refreshes();
    ASSERT_TRUE(process_until([&] { return window->stats_refreshes() >= before + 2; },
                              std::chrono::seconds(10)));
    const QString line = window->tunnel_line()->text();
    EXPECT_TRUE(line.startsWith("Connected since ")) << line.toStdString();
    EXPECT_TRUE(line.contains(" \u00b7 Sent ")) << line.toStdString();
    EXPECT_TRUE(line.contains(" \u00b7 Received ")) << line.toStdString();
    EXPECT_TRUE(tray_tooltip().startsWith(QString(WINDOW_TITLE) + "\nConnected to Office since "))
        << tray_tooltip().toStdString();
    EXPECT_TRUE(tray_tooltip().contains("\nSent ")) << tray_tooltip().toStdString();

    // Hidden (closed to the tray): nothing refreshes.
    MainWindow::set_tray_available_for_tests(true);
    window->close();
    MainWindow::set_tray_available_for_tests(std::nullopt);
    ASSERT_FALSE(window->isVisible());
    EXPECT_FALSE(window->stats_refreshing());

    // The tray's tooltip comes up (an X11 tray sends its icon the event):
    // the figures of now, refreshed while it is shown.
    const int hidden = window->stats_refreshes();
    QHelpEvent hover(QEvent::ToolTip, QPoint(1, 1), QPoint(10, 10));
    QCoreApplication::sendEvent(window->system_tray(), &hover);
    EXPECT_EQ(window->stats_refreshes(), hidden + 1);
    QToolTip::showText(QPoint(10, 10), tray_tooltip());
    ASSERT_TRUE(process_until([&] { return window->stats_refreshing(); }));
    ASSERT_TRUE(process_until([&] { return window->stats_refreshes() >= hidden + 2; },
                              std::chrono::seconds(10)));
    // It goes: so does the refresh, at its next tick.
    QToolTip::hideText();
    ASSERT_TRUE(process_until([&] { return !QToolTip::isVisible(); }));
    ASSERT_TRUE(
        process_until([&] { return !window->stats_refreshing(); }, std::chrono::seconds(10)));

    // The tray's menu opens: the tooltip gets the figures of that moment.
    const int before_menu = window->stats_refreshes();
    QMetaObject::invokeMethod(window->menu_tray(), "aboutToShow");
    EXPECT_EQ(window->stats_refreshes(), before_menu + 1);
    EXPECT_FALSE(window->stats_refreshing());

    // Shown again: refreshed at once.
    const int shown = window->stats_refreshes();
    window->open_main_windows();
    EXPECT_TRUE(window->stats_refreshing());
    EXPECT_GT(window->stats_refreshes(), shown);

    // The tunnel ends: the line and the tooltip say nothing of it any more.
    connection().disconnect_clicked();
    report_exit(4242);
    ASSERT_TRUE(back_to_idle());
    EXPECT_EQ(window->tunnel_line()->text(), "");
    EXPECT_EQ(tray_tooltip(), WINDOW_TITLE);
    EXPECT_FALSE(window->stats_refreshing());
}

TEST_F(LaptopWindow, ATunnelThatComesUpWhileTheWindowIsHiddenStartsNoRefresh) {
    add_profile("Office");
    MainWindow::set_tray_available_for_tests(true);
    window->close();
    MainWindow::set_tray_available_for_tests(std::nullopt);
    ASSERT_TRUE(up_on_loopback("Office"));
    // Read once for the tooltip, then nothing runs for it.
    EXPECT_FALSE(window->stats_refreshing());
    EXPECT_TRUE(tray_tooltip().contains("Connected to Office since "))
        << tray_tooltip().toStdString();
    // Minimised counts as not seen as well.
    window->showMinimized();
    EXPECT_FALSE(window->stats_refreshing());
    window->showNormal();
    EXPECT_TRUE(window->stats_refreshing());
    connection().disconnect_clicked();
    report_exit(4242);
    ASSERT_TRUE(back_to_idle());
}

}  // namespace
}  // namespace ksv
