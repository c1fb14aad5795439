/*
 * Decides whether this client may start, and starts its listener if so. start_listening() runs the
 * steps in order: prepare the key file, probe the command service, claim the ports or find out who
 * holds them, clear leftovers of an earlier run, then run the listener. The first failed step ends
 * the sequence with a code and a message for the user. The name check alone runs beside it and
 * reports through the error callback. Both HTTP probes share probe_get() and the same adjustable
 * timeout.
 */
#include "controller/startup_checks.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "controller/service_client.h"
#include "exec/command_exec.h"
#include "exec/jobs.h"
#include "exec/task_names.h"
#include "listener/https_server.h"
#include "log/log.h"
#include "platform/socket_owner.h"
#include "settings/config_mgr.h"
#include "settings/constants.h"
#include "settings/file_utils.h"
#include "settings/install_config.h"

namespace fs = std::filesystem;

namespace ksv {

namespace {

// Guards timeout_override, which is written and read only through the startup_checks_testing
// functions below.
std::mutex timeout_mutex;
std::optional<double> timeout_override;
// The loopback name check runs beside the start-up (the resolver may take
// its time); its thread is joined when the program ends.
JobThreads& name_checks() {
    static JobThreads jobs;
    return jobs;
}

// Splits fractional seconds into the two integers that httplib takes: 2.5 becomes sec 2 and usec
// 500000. The limit applies to connecting, reading and writing separately, so a whole request may
// take longer than t.
template <class Client>
void apply_timeouts(Client& cli) {
    const double t = startup_checks_testing::request_timeout();
    const auto sec = static_cast<time_t>(t);
    const auto usec = static_cast<time_t>((t - static_cast<double>(sec)) * 1e6);
    cli.set_connection_timeout(sec, usec);
    cli.set_read_timeout(sec, usec);
    cli.set_write_timeout(sec, usec);
}

// What a GET on a port gave: no answer at all, an answer that broke off
// after its status line, or an answer (its body's first PROBE_BODY_LIMIT bytes).
struct ProbeResult {
    enum class Kind { NoAnswer, Unreadable, Answered } kind = Kind::NoAnswer;
    std::string body;
    // Filled for NoAnswer and Unreadable, the two kinds whose text callers log.
    std::string error;
};

// The first callback runs once the status line and headers are in, so got_head separates a silent
// port from an answer that broke off later. A body that reaches the limit is cut short on purpose,
// and httplib reports that as Canceled; after a head it therefore counts as Answered.
template <class Client>
ProbeResult probe_get(Client& cli) {
    ProbeResult r;
    bool got_head = false;
    const ScopedSigpipeBlock no_sigpipe;
    auto res = cli.Get(
        "/",
        [&](const httplib::Response&) {
            got_head = true;
            return true;
        },
        [&](const char* data, size_t len) {
            // The body never grows past the limit, so this subtraction can't wrap. With a limit of
            // 10 and two chunks of 6 bytes, the second adds 4, and returning false then stops the
            // transfer.
            const std::size_t room = PROBE_BODY_LIMIT - r.body.size();
            r.body.append(data, std::min(len, room));
            return r.body.size() < PROBE_BODY_LIMIT;
        });
    if (res || (got_head && res.error() == httplib::Error::Canceled)) {
        r.kind = ProbeResult::Kind::Answered;
        return r;
    }
    r.error = httplib::to_string(res.error());
    r.kind = got_head ? ProbeResult::Kind::Unreadable : ProbeResult::Kind::NoAnswer;
    return r;
}

bool legacy_https_on() {
    return setting_bool("allow_legacy_https", DEFAULT_LEGACY_HTTPS);
}

std::string trim(std::string s) {
    // Taking unsigned char matters: std::isspace is undefined for negative values, which a plain
    // char above 127 can be.
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), blank));
    // base() of the reverse iterator points just past the last character to keep. An all-blank
    // string is already empty by now, and erasing the empty range does nothing.
    s.erase(std::find_if_not(s.rbegin(), s.rend(), blank).base(), s.end());
    return s;
}

// A type of its own lets verify_localhost_resolution() report a resolver failure apart from other
// exceptions. Its catch clause must stay ahead of the one for std::exception, which would
// otherwise take both.
struct ResolveError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The first IPv4 address of name from the system resolver.
std::string resolve_ipv4(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type, getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        // For EAI_SYSTEM the real cause is in errno, so it is read before another call can
        // overwrite it.
        const std::string message =
            rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : ::gai_strerror(rc);
        throw ResolveError(message);
    }
    // The address is copied into text so that the list can be freed before the throw below;
    // throwing from inside the loop would leak it.
    std::string text;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            char buf[INET_ADDRSTRLEN] = {};
            const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr) {
                text = buf;
                break;
            }
        }
    }
    ::freeaddrinfo(list);
    if (text.empty()) {
        throw ResolveError("no IPv4 address");
    }
    return text;
}

// The account name of uid, empty when the system knows none.
std::string user_name(uid_t uid) {
    // sysconf gives -1 when there is no fixed limit, hence the fallback size. A record too large
    // for the buffer makes the lookup fail, and the caller then gets an empty name.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        pw.pw_name == nullptr) {
        return {};
    }
    // pw_name points into buffer, which dies with this function; the std::string return value
    // copies it first.
    return pw.pw_name;
}

}  // namespace

// A known account reads like "guest (uid 1001)", one without a name like "uid 1001".
std::string port_held_message(int port, uid_t holder) {
    const std::string name = user_name(holder);
    const std::string who = name.empty() ? "uid " + std::to_string(holder)
                                         : name + " (uid " + std::to_string(holder) + ")";
    return "Port " + std::to_string(port) + " on " + TCP_IP + " is held by a program of user " +
           who +
           ", not by this client. Please ask that user or your administrator to stop it, or "
           "reboot your PC";
}

namespace startup_checks_testing {
// Passing nullopt brings REQUEST_TIMEOUT back. Clients that already had their timeouts applied
// keep the old value.
void set_request_timeout(std::optional<double> seconds) {
    std::lock_guard lock(timeout_mutex);
    timeout_override = seconds;
}
double request_timeout() {
    std::lock_guard lock(timeout_mutex);
    return timeout_override.value_or(REQUEST_TIMEOUT);
}
int name_checks_running() {
    return name_checks().running();
}
}  // namespace startup_checks_testing

// True only when the answer carries RP_RESPONSE_TEXT within the first PROBE_BODY_LIMIT bytes. A
// broken-off answer fails just like silence, while a complete one without the text is logged as a
// different service on the port.
bool verify_rp_exec_server() {
    KLOG_INFO("Verifying backend");
    ProbeResult r;
    try {
        auto cli = CommandExecutor().make_service_client(AUTH_KEY_FILE().value_or(""));
        apply_timeouts(*cli);
        r = probe_get(*cli);
    } catch (const std::exception& e) {
        // A client that can't be built is turned into an ordinary failed probe, so the check below
        // handles both.
        r.kind = ProbeResult::Kind::NoAnswer;
        r.error = e.what();
    }
    if (r.kind != ProbeResult::Kind::Answered) {
        KLOG_ERROR("Verifying backend failed");
        KLOG_ERROR("{}", r.error);
        return false;
    }
    if (r.body.find(RP_RESPONSE_TEXT) != std::string::npos) {
        return true;
    }
    KLOG_CRITICAL("Alternate service found at {}. Please stop theapplication at that port",
                  DEF_CMD_PORT);
    KLOG_ERROR("Another Service is running instead of the backend ");
    return false;
}

// Returns nothing: success is silent, and a failure reaches the user only through the callback, on
// whichever thread runs this check.
void verify_localhost_resolution(const FatalErrorHandler& show_closing_error) {
    std::string name;
    try {
        KLOG_INFO("Verifying localhost resolution");
        name = loopback_alias_host();
        const std::string address = trim(resolve_ipv4(name));
        // Compares text and looks at the first IPv4 address only, so any address other than TCP_IP
        // is reported.
        if (address != TCP_IP) {
            KLOG_CRITICAL("{} resolved incorrectly to {}", name, address);
            show_closing_error("Public DNS " + name + " resolves to " + address + " instead of " +
                               TCP_IP +
                               ". Please correct your DNS settings or contact your "
                               "network administrator");
        }
    } catch (const ResolveError& e) {
        KLOG_ERROR("{}", e.what());
        show_closing_error(std::string("Network is unreachable for DNS resolution: ") + e.what());
    } catch (const std::exception& e) {
        KLOG_EXCEPTION("Verifying localhost resolution failed");
        show_closing_error(std::string("Unexpected exception: ") + e.what());
    }
}

std::pair<std::string, std::string> start_listening(CallbackServer& handler,
                                                    FatalErrorHandler show_closing_error,
                                                    const ServiceSender& sender) {
    // Must come before the backend check, which reads AUTH_KEY_FILE() to build its client.
    set_AUTH_KEY_FILE(create_client_auth_files());

    if (!verify_rp_exec_server()) {
        KLOG_WARNING("Backend not running");
        return {START_CONNECTION_ERROR, BACKEND_MISSING_MESSAGE};
    }
    KLOG_INFO("Verifying backend complete");

    if (legacy_https_on()) {
        // The callback is captured by value because the job may still be running after
        // start_listening() has returned.
        name_checks().start("localhost resolution check", [show_closing_error] {
            verify_localhost_resolution(show_closing_error);
        });
    }

    // An instance that already runs answers on the callback port. Ask before
    // anything is done to OpenVPN: "init_openvpn" would end its tunnel.
    KLOG_INFO("Verifying duplicate clients");
    // Where the command service keeps the fixed ports (from its start, so
    // that no other user can take them first), it hands them to one client
    // at a time: a client that already holds them is another instance.
    std::vector<int> wanted{DEF_HTTP_PORT};
    if (legacy_https_on()) {
        wanted.push_back(TCP_PORT);
    }
    // Clears a lease left by an earlier call; has_port_lease() below must reflect this attempt
    // alone, or the owner check and the probe would be skipped wrongly.
    handler.set_port_lease(nullptr);
    const ListenerPortsAnswer given = take_listener_ports(wanted);
    switch (given.kind) {
        case ListenerPortsAnswer::Kind::Granted:
            KLOG_INFO("The command service handed over the listener ports");
            handler.set_port_lease(given.lease);
            break;
        case ListenerPortsAnswer::Kind::Busy:
            // The same user holding the ports means a second window of this client; a different
            // user gets a message naming the holder.
            if (given.holder_uid == ::geteuid()) {
                KLOG_WARNING("Duplicate window detected");
                return {START_WIN_MULTI_ERROR, DUPLICATE_INSTANCE_MESSAGE};
            }
            KLOG_ERROR("The listener ports are held by the client of user {} (pid {})",
                       given.holder_uid, given.holder_pid);
            return {START_SOCKET_ERROR, port_held_message(DEF_HTTP_PORT, given.holder_uid)};
        case ListenerPortsAnswer::Kind::Refused:
            KLOG_ERROR("The command service does not hand the listener ports to this user");
            return {START_SOCKET_ERROR, SOCKET_EXCEPTION_MESSAGE};
        // This case and NoKeeper don't end the start: no lease is set, so the owner check and the
        // probe below take over.
        case ListenerPortsAnswer::Kind::Unkept:
            KLOG_WARNING("The command service could not take port {}: looking for its holder",
                         given.port);
            break;
        case ListenerPortsAnswer::Kind::NoKeeper:
            KLOG_DEBUG("No keeper of the listener ports: {}", given.detail);
            break;
    }
    // Whoever holds one of the fixed ports: only this user's own program can
    // be another instance of this client. Another user's listener is named
    // as such, whatever it answers.
    if (!handler.has_port_lease()) {
        std::vector<int> ports{DEF_HTTP_PORT};
        if (legacy_https_on()) {
            ports.push_back(TCP_PORT);
        }
        const uid_t self = ::geteuid();
        for (const int port : ports) {
            const auto holder = loopback_listener_owner(static_cast<std::uint16_t>(port));
            // With self 1000, a holder 1001 ends the start here. A holder 1000, or none found,
            // goes on to the probe, which tells this client from the user's other programs.
            if (holder && *holder != self) {
                KLOG_ERROR("Port {} on {} is held by a program of user {}", port, TCP_IP, *holder);
                return {START_SOCKET_ERROR, port_held_message(port, *holder)};
            }
        }
    }
    // NoAnswer is the result that lets the start go on. An answer with RESPONSE_TEXT is another
    // instance; any other answer, whole or broken off, means the port is taken.
    if (!handler.has_port_lease()) {
        httplib::Client cli(TCP_IP, DEF_HTTP_PORT);
        apply_timeouts(cli);
        const ProbeResult probe = probe_get(cli);
        if (probe.kind == ProbeResult::Kind::Unreadable) {
            KLOG_ERROR("{}", probe.error);
            return {START_SOCKET_ERROR, SOCKET_USED_MESSAGE};
        }
        if (probe.kind == ProbeResult::Kind::Answered) {
            KLOG_INFO("Verifying duplicate clients complete");
            if (probe.body.find(RESPONSE_TEXT) != std::string::npos) {
                KLOG_WARNING("Duplicate window detected");
                return {START_WIN_MULTI_ERROR, DUPLICATE_INSTANCE_MESSAGE};
            }
            return {START_SOCKET_ERROR, SOCKET_STILL_IN_USE_MESSAGE};
        }
    }

    // Leftovers of an earlier run.
    if (sender) {
        ServiceClient(sender).init_openvpn();
    } else {
        CommandExecutor().perform(task::INIT_OPENVPN, nlohmann::json::array(), true);
    }
    // With an error_code, remove doesn't throw on a filesystem error; a log that is missing or
    // can't be deleted is no reason to stop.
    std::error_code ec;
    fs::remove(get_openvpn_log_name(), ec);
    KLOG_INFO("Initialized processes. Setting up environment");

    // Set before run(), so the handler is already in place when the listener starts.
    set_fatal_error_handler(show_closing_error);
    if (!run(handler)) {
        KLOG_DEBUG("Caught socket error");
        return {START_SOCKET_ERROR, SOCKET_EXCEPTION_MESSAGE};
    }
    return {START_SUCCESS, ""};
}

}  // namespace ksv
