// Reports from worker threads in bursts while a connection is being made,
// and OpenVPN's log as the connection log shows it.
#include <QTextEdit>
#include <atomic>
#include <mutex>
#include <thread>

#include "controller/saml.h"
#include "ui/dialogs.h"
#include "ui/errorwindow.h"
#include "ui/ui_constants.h"
#include "ui_test_env.h"

namespace ksv {
namespace {

using namespace test;

class UiThreads : public WindowTest {};

// The lines of the connection log window, as a person reads them.
QStringList shown_lines(QTextEdit* log) {
    QString text = log->toPlainText();
    text.replace(QChar(QChar::LineSeparator), '\n');
    text.replace(QChar(QChar::ParagraphSeparator), '\n');
    return text.split('\n');
}

TEST_F(UiThreads, BurstsOfReportsFromWorkersLeaveTheWidgetsRightAndTheLogInOrder) {
    std::atomic<int> opened{0};
    set_browser_opener([&](const std::string&) {
        ++opened;
        return true;
    });
    struct Reset {
        ~Reset() { set_browser_opener(nullptr); }
    } reset;
    add_profile("work");
    ASSERT_TRUE(connect_row("work"));
    // OpenVPN runs: reports of its end are false until it has ended.
    set_running(4242, true);
    constexpr int kThreads = 6;
    constexpr int kCalls = 1500;
    std::mutex log_mutex;
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            // What the listener's workers may hand over, from any local program.
            Connection& c = connection();
            for (int i = 0; i < kCalls; ++i) {
                c.report_reopen_request();
                c.report_signin_payload("e=a%40b.c&t=x", std::string("https://other.example"));
                if (i % 10 == 0)
                    c.report_exit(i % 20 == 0 ? 4242 : 100000 + t * kCalls + i);
                if (i % 50 == 0) {
                    // OpenVPN writes its log meanwhile.
                    std::lock_guard lock(log_mutex);
                    append_openvpn_log("t" + std::to_string(t) + " " + std::to_string(i) + "\n");
                }
            }
            ++done;
        });
    }
    // The GUI thread keeps handling the queued reports meanwhile.
    ASSERT_TRUE(process_until([&] { return done.load() == kThreads; }, std::chrono::seconds(120)));
    for (auto& w : workers)
        w.join();
    QTextEdit* log = window->popup_log_win()->log_output;
    const auto last_line_shown = [&](int t) {
        return shown_lines(log).contains(QString("t%1 %2").arg(t).arg(kCalls - 50));
    };
    ASSERT_TRUE(process_until(
        [&] {
            if (connection().running_jobs() != 0)
                return false;
            for (int t = 0; t < kThreads; ++t) {
                if (!last_line_shown(t))
                    return false;
            }
            return true;
        },
        std::chrono::seconds(60)));
    QApplication::processEvents();

    // None of the reports changed the attempt or what the window shows of it.
    EXPECT_EQ(status_text(), STATUS_CONNECTING);
    EXPECT_EQ(connection().status(), STATUS_CONNECTING);
    EXPECT_EQ(connection().phase(), ConnectionPhase::Starting);
    EXPECT_EQ(connection().GetUnipid(), 4242);
    EXPECT_EQ(caption("work"), "Disconnect");
    EXPECT_TRUE(button("work")->button()->isEnabled());
    EXPECT_EQ(window->current_status_image(), BUSYICO);
    EXPECT_TRUE(window->blinking());
    EXPECT_FALSE(window->non_closing_error_window()->isVisible());
    EXPECT_TRUE(boxes().empty()) << boxes_text();
    EXPECT_EQ(opened.load(), 0);
    EXPECT_EQ(service.count("connect_openvpn"), 1);
    EXPECT_EQ(service.count("disconnect_openvpn"), 0);

    // Each worker's log lines are shown in the order it wrote them.
    const QStringList lines = shown_lines(log);
    for (int t = 0; t < kThreads; ++t) {
        int last = -1;
        for (int i = 0; i < kCalls; i += 50) {
            const int pos = lines.indexOf(QString("t%1 %2").arg(t).arg(i));
            ASSERT_GE(pos, 0) << t << " " << i;
            EXPECT_GT(pos, last);
            last = pos;
        }
    }

    // The window still follows the connection: the tunnel comes up, then
    // OpenVPN really ends.
    ASSERT_TRUE(tunnel_up());
    EXPECT_EQ(window->current_status_image(), CONNICO);
    set_running(4242, false);
    report_exit(4242);
    ASSERT_TRUE(back_to_idle());
    EXPECT_EQ(caption("work"), "Connect");
}

}  // namespace
}  // namespace ksv
