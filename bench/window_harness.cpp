/*
 * Runs the real main window offscreen and answers its service calls from a lambda that hands out
 * made-up pids. The constructor must finish its set-up before the window exists: settings, the log
 * folder and the process-end probe come first, then the window and its service sender. Pids in
 * running_ count as live, so the sender and the probe share that set under ended_mutex_. The click
 * and wait methods all go through pump_until, which keeps events flowing while they wait.
 */
#include "bench/window_harness.h"

#include <QEventLoop>
#include <QLabel>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/bench_support.h"
#include "controller/process_probe.h"
#include "controller/servervpn.h"
#include "log/log.h"
#include "settings/config_mgr.h"
#include "settings/constants.h"
#include "ui/main_sub_uis.h"
#include "ui/main_window.h"

namespace fs = std::filesystem;

namespace ksv::bench {

WindowHarness::WindowHarness(const std::string& work) {
    // QApplication keeps a reference to argc and uses argv for its whole life, so these are static
    // and not locals of the constructor.
    static int argc = 1;
    static char arg0[] = "ksv_bench";
    static char* argv[] = {arg0, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    app_ = std::make_unique<QApplication>(argc, argv);
    app_->setQuitOnLastWindowClosed(false);
    fs::create_directories(work + "/log");
    ksv::set_service_log_folder_override(work + "/log");
    log_ = ksv::get_openvpn_log_name();
    // Leaves an empty log file in place before anything follows it.
    std::ofstream(log_, std::ios::trunc).flush();
    ksv::CFG_MGR().set_configuration("reconnect", false);
    ksv::CFG_MGR().set_configuration("allow_legacy_https", false);
    ksv::CFG_MGR().set_configuration("show_notification", false);
    const std::string profile = work + "/sim.ovpn";
    std::ofstream(profile) << "client\ndev tun\nproto udp\nremote 127.0.0.1 1194\nnobind\n";
    ksv::CFG_MGR().set_prev_ovpn_file(profile, "Sim");
    // The stand-in OpenVPN has ended once the benchmark ended it.
    ksv::set_process_end_probe([this](int pid, std::optional<std::uint64_t>) {
        std::lock_guard lock(ended_mutex_);
        return running_.count(pid) == 0;
    });
    ksv::init_ui_resources();
    window_ = std::make_unique<MainWindow>();
    Connection& c = window_->connection();
    c.set_service_sender([this](const ksv::ServiceCall& call) -> std::optional<int> {
        if (call.operation == "connect_openvpn") {
            if (before_answer)
                before_answer();
            const int pid = next_pid_++;
            {
                // The pid is in running_ before it is returned; otherwise the probe could report
                // an OpenVPN as ended that the connection had only just learned of.
                std::lock_guard lock(ended_mutex_);
                running_.insert(pid);
            }
            pid_ = pid;
            return pid;
        }
        if (call.operation == "disconnect_openvpn") {
            // Taking the pid and leaving 0 means a second disconnect finds nothing to end, so one
            // exit is reported per connect.
            const int pid = pid_.exchange(0);
            if (pid != 0) {
                {
                    // Erased before report_exit, so a probe made because of that report already
                    // finds the process ended.
                    std::lock_guard lock(ended_mutex_);
                    running_.erase(pid);
                }
                // The exit callback comes from the listener's worker.
                std::thread([this, pid] { window_->connection().report_exit(pid); }).join();
            }
            return 1;
        }
        return 0;
    });
    QObject::connect(&c, &Connection::statusChanged, &c, [this](const QString& s) {
        std::lock_guard lock(times_mutex_);
        last_status_ = s;
        last_status_time_ = std::chrono::steady_clock::now();
    });
    window_->show();
    pump_for(std::chrono::milliseconds(200));
}

// Order matters: the sender lambda uses this object, so it is taken away first, and then the loop
// runs for up to ten seconds so that jobs can hand back their results. The window goes before the
// probe and the log folder it works with are reset.
WindowHarness::~WindowHarness() {
    if (window_) {
        window_->connection().set_service_sender(nullptr);
        pump_until([this] { return window_->connection().running_jobs() == 0; },
                   std::chrono::seconds(10));
    }
    window_.reset();
    ksv::set_process_end_probe(nullptr);
    ksv::set_service_log_folder_override(std::nullopt);
}

Connection& WindowHarness::connection() {
    return window_->connection();
}

QPushButton* WindowHarness::button() {
    return window_->list_connection_profiles()->button_of("Sim")->button();
}

QString WindowHarness::status() const {
    return window_->list_connection_profiles()->stat_text->text();
}

bool WindowHarness::pump_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    if (cond())
        return true;
    // A real event loop, asleep until an event comes (as the client's is);
    // the condition is looked at every millisecond and at each status change.
    const auto end = Clock::now() + limit;
    // Local state is captured by reference, which holds because tick and loop are destroyed when
    // the function returns, and their connections with them.
    bool met = false;
    QEventLoop loop;
    const auto check = [&] {
        met = cond();
        if (met || Clock::now() > end)
            loop.quit();
    };
    QTimer tick;
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, &loop, check);
    // Queued, so the condition is looked at after the emission has returned and the directly
    // connected slots have run.
    QObject::connect(&window_->connection(), &Connection::statusChanged, &loop, check,
                     Qt::QueuedConnection);
    tick.start();
    loop.exec();
    // One last look, for a condition that came true just as the limit passed.
    return met || cond();
}

void WindowHarness::pump_for(std::chrono::milliseconds d) {
    const auto end = Clock::now() + d;
    // The extra second keeps the limit from ending the wait before the condition does: for 200 ms
    // the limit is 1200 ms.
    pump_until([&] { return Clock::now() >= end; }, d + std::chrono::seconds(1));
}

bool WindowHarness::click_connect() {
    if (!pump_until([&] { return button()->isEnabled() && button()->text() == "Connect"; }))
        return false;
    // Read before the click: the sender gives out next_pid_++, so with 900000 here the new
    // connection's pid is 900000 or higher, while a pid left from an earlier connect is lower.
    const int before = next_pid_.load();
    QTest::mouseClick(button(), Qt::LeftButton);
    return pump_until([&] { return connection().GetUnipid() >= before; });
}

bool WindowHarness::click_disconnect() {
    if (!pump_until([&] { return button()->isEnabled() && button()->text() == "Disconnect"; }))
        return false;
    QTest::mouseClick(button(), Qt::LeftButton);
    // The status alone is not enough: background jobs may still run after it changes, and they
    // would overlap the next click.
    return pump_until(
        [&] { return status() == ksv::STATUS_DISCONNECTED && connection().running_jobs() == 0; });
}

std::chrono::steady_clock::time_point WindowHarness::status_time(const QString& status) const {
    std::lock_guard lock(times_mutex_);
    // Only the latest status is kept, so asking for an earlier one gives the zero time point.
    return last_status_ == status ? last_status_time_ : std::chrono::steady_clock::time_point{};
}

}  // namespace ksv::bench
