// Shared set-up of the interface suites: the offscreen Qt platform, one
// application object per test process, a fresh HOME (settings store) and
// log file, message boxes answered by the test (an unexpected box answers
// "No" or "OK" instead of blocking), and small helpers to find widgets.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QString>
#include <QWidget>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/exitapp.h"
#include "controller/servervpn.h"
#include "log/log.h"
#include "settings/classes.h"
#include "settings/config_mgr.h"
#include "support/test_support.h"
#include "ui/exit_hook.h"
#include "ui/message_box.h"

namespace ksv::test {

struct UiEnv {
    std::string home;
    std::string log;
    std::string files;  // a folder for profile files
};

inline const UiEnv& ui_env() {
    static const UiEnv env = [] {
        static TempDir dir;
        UiEnv e;
        e.home = dir.file("home");
        e.log = dir.file("client.log");
        e.files = dir.file("files");
        std::filesystem::create_directories(e.home);
        std::filesystem::create_directories(e.files);
        std::filesystem::create_directories(dir.file("run"));
        std::filesystem::create_directories(dir.file("tmp"));
        ::setenv("HOME", e.home.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", dir.file("run").c_str(), 1);
        ::chmod(dir.file("run").c_str(), 0700);
        ::setenv("TMPDIR", dir.file("tmp").c_str(), 1);
        init_logging(e.log);
        zedu()->set_level(spdlog::level::debug);
        return e;
    }();
    return env;
}

inline QApplication& ui_app() {
    ui_env();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char arg0[] = "ui-test";
    static char* argv[] = {arg0, nullptr};
    static QApplication* app = [] {
        // File > Exit and the closing error window end the program as the
        // client's own start-up makes them do.
        set_exit_routine([](bool delete_prev_key_files, Connection* connection) {
            exit_application(delete_prev_key_files, connection);
        });
        auto* a = new QApplication(argc, argv);
        a->setQuitOnLastWindowClosed(false);
        return a;
    }();
    return *app;
}

// Processes events until pred holds (or the deadline passes).
inline bool process_until(const std::function<bool()>& pred,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return wait_until(
        [&] {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            return pred();
        },
        timeout, std::chrono::milliseconds(2));
}

// Runs pending deferred deletions (rows removed from a list, dialogs closed).
inline void flush_deletes() {
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
}

inline std::vector<MessageBox::Record> boxes() {
    return MessageBox::shown();
}

inline bool box_shown(const QString& title, const QString& text) {
    for (const auto& r : MessageBox::shown()) {
        if (r.title == title && r.text == text)
            return true;
    }
    return false;
}

inline std::string boxes_text() {
    std::string out;
    for (const auto& r : MessageBox::shown()) {
        out += "[" + r.title.toStdString() + "] " + r.text.toStdString() + "\n";
    }
    return out;
}

template <typename T>
T* find(QObject* root, const QString& name) {
    return root->findChild<T*>(name);
}

// Writes a profile file and gives its path.
inline std::string write_profile(const std::string& name, const std::string& content) {
    const std::string path = ui_env().files + "/" + name;
    write_file(path, content);
    return path;
}

inline const char* const PLAIN_PROFILE =
    "client\ndev tun\nproto udp\nremote 127.0.0.1 1194\nnobind\npersist-key\n";
inline const char* const PASSWORD_PROFILE =
    "client\ndev tun\nproto udp\nremote 127.0.0.1 1194\nauth-user-pass\n";

// Base fixture: a clean store and answered boxes.
class UiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ui_app();
        MessageBox::clearShown();
        MessageBox::setDefaultAnswer(QMessageBox::No);
        CFG_MGR().set_configuration("profile", nlohmann::ordered_json::object());
        CFG_MGR().set_configuration("profiles_reverse_sort_flag", false);
    }
    void TearDown() override { flush_deletes(); }
};

}  // namespace ksv::test

// ---- a main window over a recording command service ------------------------------------------

#include <QAction>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "controller/process_probe.h"
#include "ui/dialogs.h"
#include "ui/main_sub_uis.h"
#include "ui/main_window.h"

namespace ksv::test {

// Stands in for the command service of a connection: records each task and
// answers "connect_openvpn" with a process identifier (called on the
// connection's worker threads). before_connect runs at each connect (the
// window tests start OpenVPN's log afresh there, as OpenVPN's --log does).
class RecordingService {
  public:
    // From now on the connection's requests come here.
    void attach(Connection& connection) {
        connection.set_service_sender([this](const ServiceCall& call) { return handle(call); });
    }
    std::optional<int> handle(const ServiceCall& call) {
        std::lock_guard lock(mutex_);
        sent_.push_back({call.operation, call.args});
        if (call.operation != "connect_openvpn")
            return 0;
        if (before_connect_)
            before_connect_();
        return refuse_ ? -1 : next_pid_++;
    }
    std::vector<std::pair<std::string, nlohmann::json>> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    int count(const std::string& op) {
        int n = 0;
        for (const auto& s : sent())
            n += s.first == op ? 1 : 0;
        return n;
    }
    // The arguments of the first or the latest task of this operation
    // (null when none came), whatever else was sent around it.
    nlohmann::json first_args(const std::string& op) {
        for (const auto& s : sent())
            if (s.first == op)
                return s.second;
        return nullptr;
    }
    nlohmann::json last_args(const std::string& op) {
        nlohmann::json args;
        for (const auto& s : sent())
            if (s.first == op)
                args = s.second;
        return args;
    }
    void refuse_connects() {
        std::lock_guard lock(mutex_);
        refuse_ = true;
    }
    void set_before_connect(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        before_connect_ = std::move(hook);
    }
    // The pid the next connect gets.
    int next_pid() {
        std::lock_guard lock(mutex_);
        return next_pid_;
    }

  private:
    bool refuse_ = false;
    std::function<void()> before_connect_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, nlohmann::json>> sent_;
    int next_pid_ = 4242;
};

// The connection's waits for the window suites: OpenVPN's log is read
// often and its end at once; the rest as shipped.
inline ConnectionTiming window_timing() {
    ConnectionTiming timing;
    timing.log.log_delay = 0.005;
    timing.log.disconnect_check_delay = 0.01;
    timing.exit_tail_delay = 0.0;
    return timing;
}

// A main window whose connection talks to a RecordingService, with
// OpenVPN's log in a folder of the test's own (empty at the start and at
// each connect) and every OpenVPN process counted as ended unless the test
// says it runs.
class WindowTest : public UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        CFG_MGR().set_configuration("reconnect", true);
        CFG_MGR().set_configuration("override_manual_dns", true);
        CFG_MGR().set_configuration("show_notification", true);
        CFG_MGR().set_configuration("hide_sys_use_notif", false);
        CFG_MGR().set_configuration("disconnect", 0);
        write_file(openvpn_log(), "");
        set_service_log_folder_override(service_logs.path());
        set_process_end_probe([this](int pid, std::optional<std::uint64_t>) {
            std::lock_guard lock(running_mutex);
            return running_pids.count(pid) == 0;
        });
        window = std::make_unique<MainWindow>();
        connection().set_timing(window_timing());
        service.set_before_connect([this] { write_file(openvpn_log(), ""); });
        service.attach(connection());
        window->show();
    }
    void TearDown() override {
        // Let the connection's requests and reads end first.
        if (window) {
            EXPECT_TRUE(process_until([this] { return window->connection().running_jobs() == 0; }));
        }
        MessageBox::setOnShow(nullptr);
        UiTest::TearDown();
        window.reset();
        flush_deletes();
        set_process_end_probe(nullptr);
        set_service_log_folder_override(std::nullopt);
    }

    Widget& list() { return *window->list_connection_profiles(); }
    Connection& connection() { return window->connection(); }
    // What the status line shows.
    std::string status_text() { return list().stat_text->text().toStdString(); }

    // Stores a profile and rebuilds the list, as the add dialog does.
    std::string add_profile(const std::string& name, const std::string& content = PLAIN_PROFILE) {
        const std::string path = write_profile(name + ".ovpn", content);
        CFG_MGR().set_prev_ovpn_file(path, name);
        list().reload_connection_profile();
        flush_deletes();
        return path;
    }
    void add_profile_path(const std::string& name, const std::string& path) {
        CFG_MGR().set_prev_ovpn_file(path, name);
        list().reload_connection_profile();
        flush_deletes();
    }

    BtnOnList* button(const std::string& name) {
        return list().button_of(QString::fromStdString(name));
    }
    QString caption(const std::string& name) { return button(name)->button()->text(); }

    // Clicks a row's Connect button and waits until the service has
    // answered with the OpenVPN process of this attempt.
    bool connect_row(const std::string& name) {
        const int pid = service.next_pid();
        button(name)->on_clicked();
        return process_until([&] { return connection().GetUnipid() == pid; });
    }
    // The command service reports the end of OpenVPN process pid, from a
    // thread of its own as the listener's workers do.
    void report_exit(int pid) {
        std::thread([this, pid] { connection().report_exit(pid); }).join();
    }
    // The connection has gone back to rest: nothing runs, the status line
    // says so.
    bool back_to_idle() {
        return process_until([this] {
            return connection().phase() == ConnectionPhase::Idle &&
                   connection().running_jobs() == 0 && status_text() == STATUS_DISCONNECTED;
        });
    }
    // Marks pid as a running process (or, with false, as ended).
    void set_running(int pid, bool running) {
        std::lock_guard lock(running_mutex);
        if (running) {
            running_pids.insert(pid);
        } else {
            running_pids.erase(pid);
        }
    }

    // OpenVPN's log, as the service's OpenVPN writes it.
    std::string openvpn_log() const { return service_logs.file("ksvopenvpn.log"); }
    void append_openvpn_log(const std::string& text) {
        std::ofstream out(openvpn_log(), std::ios::binary | std::ios::app);
        out << text;
    }
    // OpenVPN reports the tunnel up; waits until the status line shows it.
    bool tunnel_up() {
        append_openvpn_log("Initialization Sequence Completed\n");
        return process_until([this] { return status_text() == STATUS_CONNECTED; });
    }

    // The profile names in the order of the rows.
    std::vector<std::string> row_names() {
        std::vector<std::string> names;
        for (int i = 0; i < list().list_view->count(); ++i) {
            QWidget* holder = list().list_view->itemWidget(list().list_view->item(i));
            auto* row = qobject_cast<HBLayOut*>(holder->layout());
            names.push_back(row->label->text().toStdString());
        }
        return names;
    }
    void select_row(const std::string& name) {
        const auto names = row_names();
        for (int i = 0; i < static_cast<int>(names.size()); ++i) {
            if (names[i] == name)
                list().list_view->setCurrentRow(i);
        }
    }

    // The tray menu's entries (separators left out).
    std::vector<std::string> tray_texts() {
        std::vector<std::string> texts;
        for (QAction* a : window->menu_tray()->actions()) {
            if (!a->isSeparator())
                texts.push_back(a->text().toStdString());
        }
        return texts;
    }
    QAction* tray_action(const QString& object_name, const QString& data = QString()) {
        for (QAction* a : window->menu_tray()->actions()) {
            if (a->objectName() == object_name && (data.isNull() || a->data().toString() == data))
                return a;
        }
        return nullptr;
    }

    // Answers the credentials dialog once it is up (it opens from the event
    // loop, after the profile has been read).
    void answer_credentials(std::function<void(UserNamePwdInputDialog*)> answer) {
        auto* poll = new QTimer(window.get());
        poll->setInterval(2);
        QObject::connect(poll, &QTimer::timeout, window.get(), [this, poll, answer] {
            auto* dialog = qobject_cast<UserNamePwdInputDialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr)
                return;
            poll->stop();
            poll->deleteLater();
            EXPECT_EQ(window->pwd_dlg(), dialog);
            EXPECT_EQ(dialog->windowTitle(), "Credential");
            ++credentials_answered;
            answer(dialog);
        });
        poll->start();
    }
    // The dialog has been answered n times in all and is closed again.
    bool credentials_answered_times(int n) {
        return process_until(
            [&] { return credentials_answered == n && window->pwd_dlg() == nullptr; });
    }

    std::string log_text() { return read_file(ui_env().log); }

    TempDir service_logs;
    RecordingService service;
    std::mutex running_mutex;
    std::set<int> running_pids;
    int credentials_answered = 0;
    std::unique_ptr<MainWindow> window;
};

}  // namespace ksv::test
