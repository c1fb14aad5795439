// A list of a thousand profiles: every profile has its row, but a row's
// label and Connect button are built only when the row comes into view (or
// when the tray or the window asks for its button); the rows that are built
// behave as every row always did.
#include <QAction>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>

#include "ui_test_env.h"

namespace ksv::test {
namespace {

constexpr int PROFILES = 1000;

class ManyProfiles : public WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        nlohmann::ordered_json profiles = nlohmann::ordered_json::object();
        for (int i = 0; i < PROFILES; ++i) {
            const std::string name = name_of(i);
            profiles[name] = base64_encode(write_profile(name + ".ovpn", PLAIN_PROFILE));
        }
        CFG_MGR().set_configuration("profile", profiles);
        list().reload_connection_profile();
        flush_deletes();
        ASSERT_TRUE(process_until([&] { return built() > 0; }));
    }
    static std::string name_of(int i) {
        char name[32];
        std::snprintf(name, sizeof name, "Office %04d", i);
        return name;
    }
    int built() { return static_cast<int>(list().findChildren<BtnOnList*>().size()); }
    // The names of the rows whose widgets exist, in list order.
    std::vector<std::string> built_names() {
        std::vector<std::string> names;
        for (int i = 0; i < list().list_view->count(); ++i) {
            QWidget* holder = list().list_view->itemWidget(list().list_view->item(i));
            if (holder == nullptr)
                continue;
            auto* row = qobject_cast<HBLayOut*>(holder->layout());
            names.push_back(row->label->text().toStdString());
        }
        return names;
    }
};

TEST_F(ManyProfiles, EveryProfileHasARowButOnlyTheRowsInViewAreBuilt) {
    EXPECT_EQ(list().list_view->count(), PROFILES);
    EXPECT_GE(built(), 5);
    EXPECT_LT(built(), 60);
    // The first rows are the ones in view, each with its name and button.
    const auto names = built_names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), name_of(0));
    for (const auto& name : names) {
        ASSERT_NE(button(name), nullptr) << name;
        EXPECT_EQ(caption(name), "Connect");
    }
    // Scrolled to the end: the last rows are built; the rows between are not.
    list().list_view->scrollToBottom();
    ASSERT_TRUE(process_until([&] { return built_names().back() == name_of(PROFILES - 1); }));
    EXPECT_LT(built(), 120);
    // Each row is as tall as the first.
    const QSize first = list().list_view->item(0)->sizeHint();
    EXPECT_EQ(list().list_view->item(PROFILES / 2)->sizeHint(), first);
}

TEST_F(ManyProfiles, ARowScrolledIntoViewConnectsItsProfile) {
    list().list_view->scrollToItem(list().list_view->item(700));
    ASSERT_TRUE(process_until([&] {
        const auto names = built_names();
        return std::find(names.begin(), names.end(), name_of(700)) != names.end();
    }));
    ASSERT_TRUE(connect_row(name_of(700))) << boxes_text();
    EXPECT_EQ(caption(name_of(700)), "Disconnect");
    EXPECT_EQ(connection().profile(), QString::fromStdString(name_of(700)));
    // A row built later shows the connection of its profile as well.
    list().list_view->scrollToTop();
    ASSERT_TRUE(process_until([&] { return built_names().front() == name_of(0); }));
    EXPECT_EQ(caption(name_of(0)), "Connect");
    ASSERT_TRUE(tunnel_up());
}

TEST_F(ManyProfiles, TheTrayConnectsAProfileWhoseRowWasNeverInView) {
    const std::string far = name_of(PROFILES - 3);
    const auto before = built_names();
    ASSERT_EQ(std::find(before.begin(), before.end(), far), before.end());
    QAction* entry = nullptr;
    for (QAction* a : window->menu_tray()->actions()) {
        if (a->data().toString().toStdString() == far)
            entry = a;
    }
    ASSERT_NE(entry, nullptr);
    const int pid = service.next_pid();
    entry->trigger();
    ASSERT_TRUE(process_until([&] { return connection().GetUnipid() == pid; })) << boxes_text();
    EXPECT_EQ(connection().profile(), QString::fromStdString(far));
    EXPECT_EQ(caption(far), "Disconnect");
}

TEST_F(ManyProfiles, EditAndDeleteTakeTheSelectedRowWhereverItIs) {
    list().list_view->setCurrentRow(PROFILES - 1);
    QLabel* label = list().current_row_label();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text().toStdString(), name_of(PROFILES - 1));
    MessageBox::setDefaultAnswer(QMessageBox::Yes);
    list().on_btn_del_profile_clicked();
    flush_deletes();
    EXPECT_EQ(list().list_view->count(), PROFILES - 1);
    EXPECT_FALSE(CFG_MGR().get_profile_list()->contains(name_of(PROFILES - 1)));
    EXPECT_EQ(list().button_of(QString::fromStdString(name_of(PROFILES - 1))), nullptr);
}

}  // namespace
}  // namespace ksv::test
