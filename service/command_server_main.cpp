// kestrova-vpn-service: the privileged command service.
//
//   kestrova-vpn-service [--port N] [--log-dir DIR] [--install-conf FILE]
//                        [--install-dir DIR] [--run-dir DIR] [--threads N]
//                        [--request-deadline-ms N] [--handshake-deadline-ms N]
//                        [--max-body BYTES] [--secure-dir DIR] [--sweep-dir DIR]
//                        [--connect-hold-file FILE] [--listener-ports on|off]
//
// Runs as root with its working directory at the installation folder
// (install_dir of the installation settings, or --install-dir) and serves
// HTTPS with mutual TLS on 127.0.0.1 (port 5006 unless --port). SIGTERM or
// SIGINT stops it cleanly. --install-conf replaces the installation settings
// file, whose service_log_dir names the log folder (the client follows
// OpenVPN's log there); --log-dir gives the log folder of a service that no
// client follows, and is refused when it differs from a service_log_dir;
// --run-dir the folder of the service's own working files (tests, development).
// --max-body lowers the largest request body read (1 MiB; a request is cut off
// 256 KiB beyond it). --secure-dir replaces the root-only folder of the
// connections' profile and credential files (/var/lib/ksvc), --sweep-dir the
// folder swept at start for files that older builds left there (/tmp): a
// second service on one machine (tests, development) then touches neither
// folder of the installed one, and its maintenance tasks stop only the
// OpenVPN processes whose profile lies in its own folder.
// --connect-hold-file (tests): while FILE exists, a connection's set-up waits
// before its OpenVPN starts.
// The service holds the client's listener ports (127.0.0.1:15395 and 5005)
// from its start and hands them to the client of a group member
// (service/listener_port_keeper.h), so that no other user can take them
// first; --listener-ports off leaves them alone (tests that bring their own
// listener).
//
// The log folder and its files are readable by root and the client group of
// the installation settings only (0750 and 0640, whatever the umask). A
// service that is not root keeps them its own user's.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/listener_ports.h"
#include "log/log.h"
#include "platform/platform.h"
#include "service/base_tasks.h"
#include "service/check_profile.h"
#include "service/command_server.h"
#include "service/listener_port_keeper.h"
#include "service/openvpn_watch.h"
#include "service/vpn_cfg_mgr.h"
#include "settings/classes.h"
#include "settings/constants.h"
#include "settings/install_config.h"
#include "settings/version.h"

namespace {

int g_stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int /*sig*/) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_stop_pipe[1], &byte, 1);
    errno = saved;
}

// A write to a connection that the peer has closed fails with EPIPE instead
// of ending the process. A handler (not SIG_IGN) so that children started by
// the service get the default disposition back at exec.
extern "C" void on_sigpipe(int /*sig*/) {}

// The group's identifier, or nullopt when there is no such group.
std::optional<gid_t> group_gid(const std::string& name) {
    std::vector<char> buf(16384);
    group grp{};
    group* found = nullptr;
    if (::getgrnam_r(name.c_str(), &grp, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return found->gr_gid;
}

struct Options {
    int port = ksv::DEF_CMD_PORT;
    int threads = 12;
    int request_deadline_ms = 10000;
    int handshake_deadline_ms = 2000;
    std::size_t max_body = ksv::MAX_REQUEST_BODY;
    std::optional<std::string> log_dir;
    std::optional<std::string> run_dir;
    std::optional<std::string> install_conf;
    std::optional<std::string> install_dir;
    std::optional<std::string> secure_dir;
    std::optional<std::string> sweep_dir;
    std::optional<std::string> connect_hold_file;
    bool listener_ports = true;
};

void usage() {
    std::fprintf(stderr,
                 "usage: kestrova-vpn-service [--port N] [--log-dir DIR] [--install-conf FILE] "
                 "[--install-dir DIR] [--run-dir DIR] [--threads N] [--request-deadline-ms N] "
                 "[--handshake-deadline-ms N] [--max-body BYTES] [--secure-dir DIR] "
                 "[--sweep-dir DIR] [--connect-hold-file FILE] [--listener-ports on|off]\n");
}

std::optional<int> parse_int(const char* text, int low, int high) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high) {
        return std::nullopt;
    }
    return static_cast<int>(v);
}

// Sets an option with a whole number in [low, high]; false for any other value.
bool set_int(const char* value, int low, int high, int& field) {
    const auto v = parse_int(value, low, high);
    if (!v) {
        return false;
    }
    field = *v;
    return true;
}

// The options naming a folder or file, taken as given.
constexpr std::pair<const char*, std::optional<std::string> Options::*> PATH_OPTIONS[] = {
    {"--secure-dir", &Options::secure_dir},
    {"--sweep-dir", &Options::sweep_dir},
    {"--run-dir", &Options::run_dir},
    {"--log-dir", &Options::log_dir},
    {"--install-conf", &Options::install_conf},
    {"--install-dir", &Options::install_dir},
    {"--connect-hold-file", &Options::connect_hold_file},
};

// Sets the option arg to value; false for an unknown option or a bad value.
bool set_option(Options& o, const std::string& arg, const char* value) {
    if (arg == "--port") {
        return set_int(value, 1, 65535, o.port);
    }
    if (arg == "--threads") {
        return set_int(value, 1, 256, o.threads);
    }
    if (arg == "--request-deadline-ms") {
        return set_int(value, 50, 600000, o.request_deadline_ms);
    }
    if (arg == "--handshake-deadline-ms") {
        return set_int(value, 50, 600000, o.handshake_deadline_ms);
    }
    if (arg == "--max-body") {
        int bytes = 0;
        if (!set_int(value, 1, static_cast<int>(ksv::MAX_REQUEST_BODY), bytes)) {
            return false;
        }
        o.max_body = static_cast<std::size_t>(bytes);
        return true;
    }
    for (const auto& [name, field] : PATH_OPTIONS) {
        if (arg == name) {
            o.*field = value;
            return true;
        }
    }
    if (arg == "--listener-ports") {
        if (std::strcmp(value, "on") != 0 && std::strcmp(value, "off") != 0) {
            return false;
        }
        o.listener_ports = std::strcmp(value, "on") == 0;
        return true;
    }
    return false;
}

// Every option takes a value.
std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            return std::nullopt;
        }
        const char* value = argv[++i];
        if (!set_option(o, arg, value)) {
            return std::nullopt;
        }
    }
    return o;
}

bool install_signal_handlers() {
    if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) {
        return false;
    }
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_stop_signal;
    if (::sigaction(SIGTERM, &sa, nullptr) != 0 || ::sigaction(SIGINT, &sa, nullptr) != 0) {
        return false;
    }
    sa.sa_handler = on_sigpipe;
    return ::sigaction(SIGPIPE, &sa, nullptr) == 0;
}

// ---- main's steps, in the order it takes them -------------------------------------

std::string absolute_normal(const std::string& path) {
    return std::filesystem::absolute(path).lexically_normal().string();
}

// The installation settings file, the secure and swept folders and the run
// folder that the command line replaces.
void apply_folder_overrides(const Options& options) {
    if (options.install_conf) {
        ksv::set_install_config_override(std::filesystem::absolute(*options.install_conf).string());
    }
    if (options.secure_dir || options.sweep_dir) {
        auto& mgr = ksv::VPNCfgMgr::instance();
        const std::optional<std::string> secure =
            options.secure_dir ? absolute_normal(*options.secure_dir) : mgr.configured_dir();
        const std::optional<std::string> sweep =
            options.sweep_dir ? std::optional<std::string>(absolute_normal(*options.sweep_dir))
                              : std::nullopt;
        mgr.set_dir_override_for_tests(secure, sweep);
    }
    if (options.run_dir) {
        ksv::set_service_work_folder_override(absolute_normal(*options.run_dir));
    }
}

// The installation settings, or why they could not be read (reported once
// logging runs).
struct LoadedConfig {
    std::optional<ksv::InstallConfig> config;
    std::string error;
};

LoadedConfig load_config() {
    LoadedConfig loaded;
    try {
        loaded.config = ksv::load_install_config();
    } catch (const std::exception& e) {
        loaded.error = e.what();
    }
    return loaded;
}

// The client follows OpenVPN's log in the folder that the installation
// settings name; the service writes it nowhere else. False (after the
// message) when --log-dir names another folder.
bool choose_log_folder(const Options& options, const std::optional<ksv::InstallConfig>& config) {
    const std::string configured_log_dir = config && !config->service_log_dir.empty()
                                               ? absolute_normal(config->service_log_dir)
                                               : std::string();
    if (options.log_dir) {
        const std::string log_dir = absolute_normal(*options.log_dir);
        if (!configured_log_dir.empty() && configured_log_dir != log_dir) {
            std::fprintf(stderr,
                         "kestrova-vpn-service: --log-dir %s differs from service_log_dir %s of "
                         "%s: the client would follow another OpenVPN log\n",
                         log_dir.c_str(), configured_log_dir.c_str(), config->source.c_str());
            return false;
        }
        ksv::set_service_log_folder_override(log_dir);
    } else if (!configured_log_dir.empty()) {
        ksv::set_service_log_folder_override(configured_log_dir);
    }
    return true;
}

// Who may read the logs. A service that is not root cannot give its files to
// a group of which it is not a member: its folder then stays its own user's.
struct LogReaders {
    bool as_root = false;
    std::string group;
    std::optional<gid_t> group_id;
    ksv::LogFileAccess access;
};

LogReaders log_readers(const std::optional<ksv::InstallConfig>& config) {
    LogReaders readers;
    readers.as_root = ::geteuid() == 0;
    readers.group = config ? config->client_group : ksv::DEFAULT_CLIENT_GROUP;
    readers.group_id = readers.as_root ? group_gid(readers.group) : std::nullopt;
    if (readers.as_root) {
        readers.access.gid = readers.group_id.value_or(::getegid());
    }
    return readers;
}

// The logs are for root and the members of the client group. False (after
// the message) when the log folder or file cannot be prepared.
bool open_service_log(const LogReaders& readers) {
    ksv::set_service_log_access(readers.access);
    try {
        ksv::audit_local_backend_log_folder();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrova-vpn-service: cannot prepare the log folder: %s\n", e.what());
        return false;
    }
    if (!ksv::init_logging(ksv::get_server_log_name(), readers.access)) {
        std::fprintf(stderr, "kestrova-vpn-service: cannot open %s\n",
                     ksv::get_server_log_name().c_str());
        return false;
    }
    return true;
}

void log_start(const LogReaders& readers) {
    KLOG_INFO("Starting KSV command service OS:{} Version:{}", ksv::platform::system_name(),
              ksv::version);
    if (!readers.as_root) {
        KLOG_WARNING("The command service is not running as root; privileged tasks will fail");
        KLOG_WARNING("Its log folder {} stays this user's own (mode 0750, group unchanged)",
                     ksv::get_log_folder("server"));
    } else if (!readers.group_id) {
        KLOG_WARNING("Client group {} does not exist; the service's logs are readable by root only",
                     readers.group);
    }
}

// Enters the installation folder (--install-dir or the settings' install_dir).
bool enter_install_dir(const Options& options, const LoadedConfig& loaded) {
    if (!loaded.config) {
        KLOG_ERROR("Cannot read the installation settings: {}", loaded.error);
        return false;
    }
    const std::string install_dir =
        options.install_dir ? *options.install_dir : loaded.config->install_dir;
    if (::chdir(install_dir.c_str()) != 0) {
        KLOG_ERROR("Cannot enter the installation folder {}: {}", install_dir,
                   std::strerror(errno));
        return false;
    }
    return true;
}

// LocalExecutor().perform runs envelopes through this process's task table,
// and the runner records the OpenVPN it starts (and forgets it when it ends).
void install_tasks(const Options& options) {
    ksv::install_task_dispatch();
    ksv::install_openvpn_watch();
    ksv::Tasks::set_connect_hold_file(options.connect_hold_file);
}

// The client's fixed ports, before anyone else can take them; nothing with
// --listener-ports off.
std::shared_ptr<ksv::ListenerPortKeeper> start_port_keeper(const Options& options,
                                                           const std::string& group) {
    if (!options.listener_ports) {
        return nullptr;
    }
    ksv::ListenerPortKeeper::Options keep;
    keep.ports = {ksv::DEF_HTTP_PORT, ksv::TCP_PORT};
    keep.group = group_gid(group);
    keep.socket_name = ksv::LISTENER_PORTS_SOCKET_NAME;
    auto keeper = std::make_shared<ksv::ListenerPortKeeper>(keep);
    keeper->start();
    ksv::install_exit_callback_audience(keeper);
    return keeper;
}

ksv::CommandServerOptions command_server_options(const Options& options) {
    ksv::CommandServerOptions server_options;
    server_options.port = options.port;
    server_options.threads = options.threads;
    server_options.request_deadline = std::chrono::milliseconds(options.request_deadline_ms);
    server_options.handshake_deadline = std::chrono::milliseconds(options.handshake_deadline_ms);
    server_options.max_body = options.max_body;
    return server_options;
}

// Start-up clean-up: profile and credential files that an earlier run left
// behind go now, not at the first connection.
void clean_secure_folder() {
    try {
        ksv::VPNCfgMgr::instance().initialize();
    } catch (const std::exception& e) {
        KLOG_EXCEPTION("Cannot prepare the secure configuration folder: {}", e.what());
    }
}

// Serves until SIGTERM or SIGINT, or until serving fails; true when it
// served to the end.
bool serve_until_stopped(ksv::CommandServer& server) {
    std::thread stopper([&server] {
        char byte = 0;
        while (::read(g_stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        server.stop();
    });
    const bool served = server.run();
    // run() also ends when serving fails; wake the stopper in that case.
    on_stop_signal(0);
    stopper.join();
    return served;
}

void shut_down(const std::shared_ptr<ksv::ListenerPortKeeper>& keeper) {
    KLOG_INFO("Stopping KSV command service");
    if (keeper) {
        keeper->stop();
    }
    try {
        ksv::VPNCfgMgr::instance().destroy();
    } catch (const std::exception& e) {
        KLOG_EXCEPTION("Cannot remove the configuration files: {}", e.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Operator's profile check: no root needed, no service started, no logging.
    if (argc >= 3 && std::strcmp(argv[1], "--check-profile") == 0) {
        return ksv::run_check_profile(argv[2]);
    }
    const auto options = parse_options(argc, argv);
    if (!options) {
        usage();
        return 2;
    }
    apply_folder_overrides(*options);
    const LoadedConfig loaded = load_config();
    if (!choose_log_folder(*options, loaded.config)) {
        return 2;
    }
    const LogReaders readers = log_readers(loaded.config);
    if (!open_service_log(readers)) {
        return 1;
    }
    log_start(readers);
    if (!enter_install_dir(*options, loaded)) {
        return 1;
    }
    if (!install_signal_handlers()) {
        KLOG_ERROR("Cannot install the signal handlers: {}", std::strerror(errno));
        return 1;
    }
    install_tasks(*options);
    const auto keeper = start_port_keeper(*options, readers.group);
    ksv::CommandServer server(command_server_options(*options));
    if (!server.start()) {
        return 1;
    }
    clean_secure_folder();
    const bool served = serve_until_stopped(server);
    shut_down(keeper);
    return served ? 0 : 1;
}
