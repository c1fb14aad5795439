// Resident memory of the command service and of the client, to find leaks:
//
//   service: idle after start, then after every quarter of
//            KSV_FOOTPRINT_REQUESTS (10,000) requests sent one after another
//            through the client's remote executor (an operation that is not
//            in the task table, so no child process runs);
//   client:  the real client program (offscreen platform) after its window
//            is shown (with the start-up time it logs), and the client's
//            window and its connection in this process after start, after a
//            connection came up and after each simulated hour of OpenVPN log
//            (KSV_FOOTPRINT_HOURS, 10): 3,600 lines an hour, 60 a minute,
//            read by the connection's log monitor with its waits shortened.
//            The connection is simulated: the service is replaced by an
//            answer naming a sleeping child process, and the log is written
//            here.
//
// A figure that keeps growing from quarter to quarter or hour to hour is a
// leak. Starts its own service on port KSV_BENCH_PORT (5006, where the
// client looks for it) with a fresh certificate set, and uses /var/lib/ksvc:
// run it inside a private mount and network namespace (scripts/isolate.sh).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "exec/command_exec.h"
#include "log/log.h"
#include "settings/install_config.h"

#ifdef KSV_BENCH_WITH_CLIENT
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "controller/servervpn.h"
#include "settings/config_mgr.h"
#include "settings/constants.h"
#include "ui/main_sub_uis.h"
#include "ui/main_window.h"
#endif

namespace fs = std::filesystem;
using namespace ksv::bench;

namespace {

OwnService g_own;
const int g_port = env_int("KSV_BENCH_PORT", 5006);
FILE* g_out = stdout;

void row(const char* what, long kib) {
    std::fprintf(g_out, "%-52s %8.1f MiB\n", what, static_cast<double>(kib) / 1024.0);
    std::fflush(g_out);
}

void set_up() {
    // The client code's logging also writes to the standard output: that goes
    // to a file, the table to the original output.
    const ClientWork work = make_client_work("ksvfootprint", "bench.log");
    g_own.work = work.folder;
    g_out = work.out;
    g_own.certs = g_own.work + "/certs";
    if (run_and_wait({"bash", ksv::bench::source_dir() + "/scripts/make-certs.sh", g_own.certs},
                     g_own.work + "/make-certs.txt") != 0) {
        throw std::runtime_error("make-certs.sh failed");
    }
    fs::create_directories(g_own.work + "/log");
    fs::create_directories(g_own.work + "/install/scripts");
    g_own.pid = spawn(service_command(ksv::bench::service_binary(), g_port, g_own.work, g_own.certs,
                                      g_own.work + "/install"),
                      g_own.work + "/service-stdout.txt");
    set_up_client_side(g_own.work, g_own.certs, g_port);
    if (!wait_for([] { return service_answers() && rss_kib(g_own.pid) > 0; })) {
        throw std::runtime_error("the service did not start");
    }
}

void tear_down() {
    stop_child(g_own.pid, SIGTERM);
    remove_client_auth_files();
    std::error_code ec;
    fs::remove_all(g_own.work, ec);
}

void service_footprint(int requests) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    row("service, idle after start", rss_kib(g_own.pid));
    int failed = 0;
    const auto t0 = Clock::now();
    for (int quarter = 1; quarter <= 4; ++quarter) {
        for (int i = 0; i < requests / 4; ++i) {
            if (ksv::CommandExecutor().perform("no_such_operation", nlohmann::json::array(),
                                               false) != -1) {
                ++failed;
            }
        }
        const std::string what =
            "service, after " + std::to_string(quarter * (requests / 4)) + " requests";
        row(what.c_str(), rss_kib(g_own.pid));
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::fprintf(g_out, "  (%d requests in %.1f s, %d not answered with -1)\n", requests, secs,
                 failed);
}

#ifdef KSV_BENCH_WITH_CLIENT
// The real client program: resident memory once its window is shown.
void client_program_footprint() {
    const std::string home = g_own.work + "/client-home";
    fs::create_directories(home);
    const pid_t client =
        spawn({ksv::bench::client_binary()}, g_own.work + "/client-stdout.txt",
              {"HOME=" + home, "QT_QPA_PLATFORM=offscreen",
               std::string(ksv::INSTALL_CONF_ENV) + "=" + g_own.certs + "/install.conf"});
    const std::string log = home + "/.KestrovaZEDU/commandlog.log";
    const std::regex shown("Main window shown ([0-9]+) ms after the process started");
    std::smatch m;
    std::string text;
    const bool up = wait_for(
        [&] {
            text = read_file(log);
            return std::regex_search(text, m, shown);
        },
        std::chrono::seconds(60));
    if (up) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        row("client program, 1 s after its window was shown", rss_kib(client));
        std::fprintf(g_out, "  (window shown %s ms after the process started)\n",
                     m[1].str().c_str());
    } else {
        std::fprintf(g_out, "client program: no window within 60 s\n");
    }
    ::kill(client, SIGTERM);
    if (!wait_for([&] { return ::waitpid(client, nullptr, WNOHANG) == client; },
                  std::chrono::seconds(20))) {
        stop_child(client, SIGKILL);
    }
}

// The window and its connection in this process over a simulated connection.
void client_log_footprint(int hours) {
    static int argc = 1;
    static char arg0[] = "bench_footprint";
    static char* argv[] = {arg0, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    const std::string log_dir = g_own.work + "/sim-log";
    fs::create_directories(log_dir);
    ksv::set_service_log_folder_override(log_dir);
    const std::string log = ksv::get_openvpn_log_name();
    // The simulated OpenVPN; killed here unless the connection's disconnect ended it.
    struct Sleeper {
        pid_t pid = spawn({"sleep", "100000"}, "/dev/null");
        std::atomic<bool> reaped{false};
        ~Sleeper() {
            if (!reaped.exchange(true))
                stop_child(pid, SIGKILL);
        }
    } sleeper;
    ksv::CFG_MGR().set_configuration("reconnect", false);
    ksv::CFG_MGR().set_configuration("allow_legacy_https", false);
    const std::string profile = g_own.work + "/sim.ovpn";
    std::ofstream(profile) << "client\ndev tun\nproto udp\nremote 127.0.0.1 1194\nnobind\n";
    ksv::CFG_MGR().set_prev_ovpn_file(profile, "Sim");
    ksv::init_ui_resources();
    {
        ksv::MainWindow window;
        ksv::Connection& connection = window.connection();
        // The command service as the connection sees it: a connect starts
        // "OpenVPN" (the sleeping child, whose log this program writes); a
        // disconnect ends it and reports its end, as the service's exit
        // callback would. Called on the connection's worker threads.
        connection.set_service_sender([&](const ksv::ServiceCall& call) {
            if (call.operation == "connect_openvpn") {
                std::ofstream(log, std::ios::trunc) << "2026-01-01 00:00:00 OpenVPN 2.6 starting\n";
                return std::optional<int>(static_cast<int>(sleeper.pid));
            }
            if (call.operation == "disconnect_openvpn" && !sleeper.reaped.exchange(true)) {
                ::kill(sleeper.pid, SIGTERM);
                ::waitpid(sleeper.pid, nullptr, 0);
                connection.report_exit(static_cast<int>(sleeper.pid));
                return std::optional<int>(1);
            }
            return std::optional<int>(0);
        });
        ksv::ConnectionTiming timing;
        timing.log.log_delay = 0.01;
        timing.log.disconnect_check_delay = 0.01;
        connection.set_timing(timing);
        window.show();
        const auto pump_until = [](const std::function<bool()>& cond) {
            return wait_for([&] {
                QApplication::processEvents(QEventLoop::AllEvents);
                // Outside an event loop's exec() nothing else deletes what
                // deleteLater() left (the client's own loop does).
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return cond();
            });
        };
        const auto pump_for = [&](std::chrono::milliseconds d) {
            const auto end = Clock::now() + d;
            pump_until([&] { return Clock::now() >= end; });
        };
        pump_for(std::chrono::seconds(1));
        row("client window in this process, after start", rss_kib(::getpid()));
        auto* list = window.list_connection_profiles();
        QTest::mouseClick(list->button_of("Sim")->button(), Qt::LeftButton);
        // OpenVPN reports the tunnel up once it has been started.
        if (!pump_until([&] { return connection.GetUnipid() == sleeper.pid; })) {
            throw std::runtime_error("the simulated OpenVPN was not started");
        }
        std::ofstream(log, std::ios::app)
            << "2026-01-01 00:00:01 Initialization Sequence Completed\n";
        if (!pump_until([&] { return list->stat_text->text() == ksv::STATUS_CONNECTED; })) {
            throw std::runtime_error("the simulated connection did not come up");
        }
        pump_for(std::chrono::milliseconds(500));
        row("client window, connected", rss_kib(::getpid()));
        for (int hour = 1; hour <= hours; ++hour) {
            for (int minute = 0; minute < 60; ++minute) {
                std::ofstream out(log, std::ios::app);
                for (int second = 0; second < 60; ++second) {
                    out << "2026-01-01 " << hour << ":" << minute << ":" << second
                        << " Data Channel: cipher 'AES-256-GCM', peer-id: 0; read UDPv4 "
                           "[ECONNREFUSED]: keepalive ping received from peer 10.99.0.1:1194\n";
                }
                out.close();
                pump_for(std::chrono::milliseconds(25));
            }
            if (hour == 1 || hour == 2 || hour == 5 || hour == hours) {
                const std::string what = "client window, after " + std::to_string(hour) +
                                         " simulated hour" + (hour == 1 ? "" : "s") + " of log";
                row(what.c_str(), rss_kib(::getpid()));
            }
        }
        std::fprintf(g_out, "  (OpenVPN log %.1f MiB, still connected: %s)\n",
                     static_cast<double>(fs::file_size(log)) / 1048576.0,
                     list->stat_text->text() == ksv::STATUS_CONNECTED ? "yes" : "no");
        // The connection's end as after a Disconnect click, its requests and
        // reads finished before the window goes.
        connection.disconnect_clicked();
        if (!pump_until([&] {
                return list->stat_text->text() == ksv::STATUS_DISCONNECTED &&
                       connection.running_jobs() == 0;
            })) {
            std::fprintf(g_out, "client window: the simulated connection did not end (%s)\n",
                         list->stat_text->text().toStdString().c_str());
        }
        connection.set_service_sender(nullptr);
    }
    ksv::set_service_log_folder_override(std::nullopt);
}
#endif

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    int rc = 0;
    try {
        set_up();
        service_footprint(env_int("KSV_FOOTPRINT_REQUESTS", 10000));
#ifdef KSV_BENCH_WITH_CLIENT
        client_program_footprint();
        client_log_footprint(env_int("KSV_FOOTPRINT_HOURS", 10));
#endif
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_footprint: %s\n", e.what());
        rc = 1;
    }
    tear_down();
    return rc;
}
