#include "app/startup.h"

#include <signal.h>
#include <unistd.h>

#include <QSessionManager>
#include <QTimer>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>

#include "app/exitapp.h"
#include "app/kestrova_application.h"
#include "app/quit_signals.h"
#include "controller/route_watch.h"
#include "controller/saml_handler.h"
#include "controller/servervpn.h"
#include "controller/sleep_watch.h"
#include "controller/startup_checks.h"
#include "log/log.h"
#include "platform/platform.h"
#include "platform/proc_stat.h"
#include "settings/classes.h"
#include "settings/config_mgr.h"
#include "settings/install_config.h"
#include "settings/version.h"
#include "ui/exit_hook.h"
#include "ui/main_window.h"

namespace fs = std::filesystem;

namespace ksv {

std::pair<std::string, std::string> create_log_folder() {
    const std::string client_folder = get_log_folder("ui");
    const std::string service_folder = get_log_folder("server");
    remove_symlink(client_folder);
    remove_symlink(service_folder);
    if (!fs::exists(fs::symlink_status(client_folder))) {
        create_owner_only_folder(client_folder);
    } else if (!fs::is_directory(client_folder)) {
        throw fs::filesystem_error("log folder is not a directory", client_folder,
                                   std::make_error_code(std::errc::not_a_directory));
    }
    // The log is the user's alone, whatever the umask made of the folder.
    make_owner_only_folder(client_folder);
    return {service_folder, client_folder + platform::path_sep() + "server"};
}

void symlink_server_log(const std::string& server_log_folder, const std::string& link_path) {
    auto logger = zedu();
    remove_symlink(link_path, logger);
    symlink(server_log_folder, link_path, logger);
}

void win_symlink_server_log(const std::string& link_path, const std::string& client_log_folder,
                            const ServiceSender& sender) {
    // The command service makes the link at the client's request; the old
    // link goes first, or the new one cannot be made.
    remove_symlink(link_path, zedu());
    create_win_symlink(client_log_folder, sender);
}

namespace {

void enter_program_folder() {
    // Relative paths of the installation resolve next to the program on Windows.
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) {
        fs::current_path(exe.parent_path(), ec);
    }
}

}  // namespace

namespace {
// Time since the kernel started this process (clock-tick resolution).
long long milliseconds_since_process_start() {
    const auto st = read_proc_stat("/proc/self/stat");
    if (!st || !st->start_time)
        return -1;
    const unsigned long long start_ticks = *st->start_time;
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long long start_ms = static_cast<long long>(start_ticks) * 1000 / ticks;
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 - start_ms;
}

void on_sigpipe(int) {}

// The closing error window's text for a failure of the start-up itself.
std::string startup_failure_text() {
    std::string text = STARTUP_FAILURE_MESSAGE;
    try {
        throw;
    } catch (const std::exception& e) {
        text += e.what();
    } catch (...) {
        text += "unknown failure";
    }
    return text;
}

// A peer that vanished mid-write must not end the client: writes then fail
// with EPIPE instead. A handler (not SIG_IGN) so that programs the client
// starts get the default disposition back.
void survive_broken_pipes() {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_sigpipe;
    ::sigaction(SIGPIPE, &sa, nullptr);
}
}  // namespace

int run_client(int argc, char** argv, const ClientHooks& hooks) {
    survive_broken_pipes();
    if (platform::is_windows()) {
        enter_program_folder();
    }

    // The service's log folder (OpenVPN's log among its files) is the one
    // the installation settings name, as for the service itself.
    const std::string service_log_dir = apply_install_log_folder();
    std::pair<std::string, std::string> folders;
    try {
        folders = create_log_folder();
    } catch (const std::exception& e) {
        std::cerr << "Kestrova VPN Client: cannot prepare the log folder: " << e.what()
                  << std::endl;
        return 1;
    }

    init_logging(get_ui_log_name(), CLIENT_LOG_ACCESS);
    std::error_code ec;
    KLOG_INFO("Logger is ready. App is on: {}", fs::current_path(ec).string());
    KLOG_INFO("Starting KSVC OS:{} Version:{}", platform::system_name(), version);
    if (!service_log_dir.empty())
        KLOG_INFO("The service's log folder (installation settings): {}", folders.first);

    // From here on SIGTERM, SIGINT and SIGHUP run the exit routine (once the
    // event loop runs) instead of ending the process.
    catch_quit_signals();

    // A failure of these steps is shown in the closing error window as soon
    // as there is a window, never by ending the client silently.
    std::optional<std::string> failure;
    try {
        if (platform::is_windows()) {
            win_symlink_server_log(folders.second, get_log_folder("ui"));
        } else {
            symlink_server_log(folders.first, folders.second);
        }

        AppRole::instance().set_role("ui");
        CFG_MGR();  // the settings store is loaded before anything reads it
    } catch (...) {
        KLOG_EXCEPTION("Start-up failed");
        failure = startup_failure_text();
    }

    // Sharp text and images on high-density screens: set before the application exists.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    // The client draws with the raster engine only. Left to itself, Qt's X11
    // platform loads the OpenGL driver stack with the first window (with
    // Mesa: LLVM, about 100 ms and tens of MB); the variable keeps it from
    // doing so, and goes again once the window exists so that programs the
    // client opens (the browser of a sign-in) do not inherit it.
    const bool own_gl_setting = !qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION");
    if (own_gl_setting)
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    try {
        KestrovaApplication app(argc, argv);
        KLOG_INFO("Created QApplication");
        app.setQuitOnLastWindowClosed(false);
        init_ui_resources();

        // The windows end the program through the one exit routine.
        set_exit_routine([](bool delete_prev_key_files, Connection* connection) {
            exit_application(delete_prev_key_files, connection);
        });
        MainWindow main_window;
        app.set_main_win(&main_window);
        app.set_state_change_handler(
            [&main_window](QEvent::Type type) { main_window.application_state_change(type); });
        KLOG_INFO("Created a main window");

        // The listener hands the service's exit callbacks and the sign-in
        // page's calls to the window's connection.
        SAMLHandler listener_handler(&main_window.connection());
        // The computer's sleep and wake and its network, as the connection
        // follows them (started once the client runs).
        SleepWatch sleep_watch(main_window.connection());
        RouteWatch route_watch;
        QObject::connect(&route_watch, &RouteWatch::changed, &main_window,
                         [&main_window](const QString& what) {
                             main_window.connection().network_changed(what.toStdString());
                         });
        // The closing error window, from whatever thread a failure is found on.
        const FatalErrorHandler show_closing_error = [&main_window](const std::string& text) {
            QMetaObject::invokeMethod(
                &main_window, [&main_window, text] { main_window.ShowError(text, true); },
                Qt::QueuedConnection);
        };

        if (platform::is_macos()) {
            QObject::connect(&app, &QGuiApplication::commitDataRequest, &main_window,
                             [&main_window](QSessionManager&) { main_window.quit(); });
            KLOG_INFO("Connected commitDataRequest for macOS session management");
        }

        // A quit signal runs the exit routine like File > Exit; after a failed
        // start only this instance's own files are removed, as with the
        // closing error window's OK.
        bool running = false;
        run_on_quit_signal(&app, [&running, &main_window](int) {
            if (running) {
                main_window.quit();
            }
            exit_application(false, &main_window.connection());
        });
        // The desktop session's end off macOS. The session manager's save
        // request (commitDataRequest) also comes for a checkpoint of a session
        // that goes on, and at a logout that may still be called off: the
        // tunnel stays up then. The session ends with the manager's "die".
        app.set_session_end_handler([&running, &main_window] {
            if (running) {
                main_window.quit();
            }
            exit_application(false, &main_window.connection());
        });

        if (!failure) {
            try {
                const auto [kind, message] = start_listening(listener_handler, show_closing_error);
                if (kind == START_SUCCESS) {
                    KLOG_INFO("Succesfully opened main listener");
                    running = true;
                    main_window.show();
                    if (own_gl_setting)
                        qunsetenv("QT_XCB_GL_INTEGRATION");
                    main_window.raise();
                    main_window.setFixedSize(main_window.size());
                    KLOG_INFO("Running Main window");
                    // Once the first frame has been painted: the start-up cost.
                    after_first_frame(&main_window, [] {
                        KLOG_INFO("Main window shown {} ms after the process started",
                                  milliseconds_since_process_start());
                    });
                    if (hooks.window_shown)
                        hooks.window_shown(main_window);
                    sleep_watch.start();
                    route_watch.start();
                    // The profile chosen to connect at start, as a click on its row.
                    QTimer::singleShot(0, &main_window,
                                       [&main_window] { main_window.connect_at_start(); });
                    return app.exec();
                }
                failure = message;
            } catch (...) {
                KLOG_EXCEPTION("Start-up checks failed");
                failure = startup_failure_text();
            }
        }
        KLOG_WARNING("{}", *failure);
        main_window.ShowError(*failure, true);
        if (own_gl_setting)
            qunsetenv("QT_XCB_GL_INTEGRATION");
        return app.exec();
    } catch (...) {
        // Not even a window could be made: the message goes where it can.
        KLOG_EXCEPTION("Unexpected failure during start-up");
        std::cerr << "Kestrova VPN Client: " << failure.value_or(startup_failure_text())
                  << std::endl;
        return 1;
    }
}

}  // namespace ksv
