#include "exec/command_exec.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "exec/file_commands.h"
#include "exec/log_text.h"
#include "log/log.h"
#include "settings/classes.h"
#include "settings/constants.h"
#include "settings/file_utils.h"

namespace fs = std::filesystem;

namespace ksv {

namespace {

std::atomic<std::int64_t> g_request_no{REQUEST_NO_START};

std::mutex g_auth_key_mutex;
std::optional<std::string> g_auth_key_file;

std::atomic<std::uint64_t> g_client_builds{0};

std::mutex g_dispatch_mutex;
LocalDispatch g_local_dispatch;

// The SHA-256 digest of a file's bytes; nullopt when it cannot be read.
std::optional<std::array<unsigned char, 32>> file_digest(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(md);
        return std::nullopt;
    }
    bool ok = true;
    std::array<char, 8192> buf{};
    while (ok && in) {
        in.read(buf.data(), buf.size());
        const auto got = in.gcount();
        if (got > 0) {
            ok = EVP_DigestUpdate(md, buf.data(), static_cast<std::size_t>(got)) == 1;
        }
    }
    std::array<unsigned char, 32> digest{};
    unsigned int len = 0;
    ok = ok && in.eof() && EVP_DigestFinal_ex(md, digest.data(), &len) == 1 && len == digest.size();
    EVP_MD_CTX_free(md);
    if (!ok) {
        return std::nullopt;
    }
    return digest;
}

// What an HTTPS client for the service is made from: the port, the client
// file and the service's CA file, each file by its name and its content.
struct ClientSetup {
    int port = 0;
    std::string cert_file;
    std::string ca_file;
    std::array<unsigned char, 32> cert_digest{};
    std::array<unsigned char, 32> ca_digest{};
    bool operator==(const ClientSetup&) const = default;
};

std::optional<ClientSetup> current_setup(int port, const std::string& cert_file,
                                         const std::string& ca_file) {
    const auto cert = file_digest(cert_file);
    const auto ca = file_digest(ca_file);
    if (!cert || !ca) {
        return std::nullopt;
    }
    return ClientSetup{port, cert_file, ca_file, *cert, *ca};
}

}  // namespace

std::int64_t next_request_no() {
    return ++g_request_no;
}

namespace command_exec_testing {
void reset_request_counter() {
    g_request_no = REQUEST_NO_START;
}
std::uint64_t service_client_builds() {
    return g_client_builds.load();
}
}  // namespace command_exec_testing

std::optional<std::string> AUTH_KEY_FILE() {
    std::lock_guard lock(g_auth_key_mutex);
    return g_auth_key_file;
}

void set_AUTH_KEY_FILE(std::optional<std::string> path) {
    std::lock_guard lock(g_auth_key_mutex);
    g_auth_key_file = std::move(path);
}

void set_local_dispatch(LocalDispatch dispatch) {
    std::lock_guard lock(g_dispatch_mutex);
    g_local_dispatch = std::move(dispatch);
}

nlohmann::ordered_json make_envelope(std::int64_t request_no, const std::string& operation,
                                     const nlohmann::json& args) {
    nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
    envelope["request_no"] = request_no;
    envelope["args"] = args;
    envelope["operation"] = operation;
    return envelope;
}

int parse_reply(const std::string& body) {
    std::size_t first = 0;
    std::size_t last = body.size();
    while (first < last && std::isspace(static_cast<unsigned char>(body[first])) != 0) {
        ++first;
    }
    while (last > first && std::isspace(static_cast<unsigned char>(body[last - 1])) != 0) {
        --last;
    }
    if (first < last && body[first] == '+') {
        ++first;
        if (first < last && body[first] == '-') {
            return -1;  // one sign only
        }
    }
    long long value = 0;
    const char* begin = body.data() + first;
    const char* end = body.data() + last;
    if (begin == end) {
        return -1;
    }
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || ptr != end || value < INT_MIN || value > INT_MAX) {
        return -1;
    }
    return static_cast<int>(value);
}

ScopedSigpipeBlock::ScopedSigpipeBlock() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask_);
}

ScopedSigpipeBlock::~ScopedSigpipeBlock() {
    sigset_t pending;
    sigemptyset(&pending);
    if (!was_pending_ && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        const timespec zero{0, 0};
        while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

CallSite call_site(const std::source_location& loc) {
    CallSite site;
    site.file = fs::path(loc.file_name()).filename().string();
    site.line = loc.line();
    // "int ns::Class::name(args)" -> "name"
    std::string fn = loc.function_name();
    if (auto paren = fn.find('('); paren != std::string::npos) {
        fn.erase(paren);
    }
    if (auto space = fn.rfind(' '); space != std::string::npos) {
        fn.erase(0, space + 1);
    }
    if (auto colons = fn.rfind("::"); colons != std::string::npos) {
        fn.erase(0, colons + 2);
    }
    site.function = fn;
    return site;
}

// ---- BaseCommandExec -------------------------------------------------------------

std::optional<int> BaseCommandExec::perform(const std::string& /*operation*/,
                                            const nlohmann::json& /*args*/, bool /*threaded*/,
                                            std::source_location /*loc*/) {
    return std::nullopt;
}

int BaseCommandExec::Popen(const CommandDesc& data, const ExitWatcher& callback) {
    return ::ksv::Popen(data, callback);
}

// ---- LocalExec -------------------------------------------------------------------

std::optional<int> LocalExec::perform(const std::string& operation, const nlohmann::json& args,
                                      bool /*threaded*/, std::source_location loc) {
    const std::int64_t request_no = next_request_no();
    const nlohmann::ordered_json envelope = make_envelope(request_no, operation, args);
    const CallSite site = call_site(loc);
    KLOG_INFO("Local Exec {} {} {} {}", request_no, site.file, site.line, site.function);
    LocalDispatch dispatch;
    {
        std::lock_guard lock(g_dispatch_mutex);
        dispatch = g_local_dispatch;
    }
    // Without a task table in this process no operation is known.
    return dispatch ? dispatch(nlohmann::json(envelope)) : -1;
}

int LocalExec::execute(CommandDesc data, bool /*threaded*/, std::source_location loc) {
    const std::int64_t request_no = next_request_no();
    data.request_no = request_no;
    const CallSite site = call_site(loc);
    KLOG_INFO("Local Exec {} {} {} {}", request_no, site.file, site.line, site.function);
    return Popen(data);
}

// ---- RootProcessExec -----------------------------------------------------------

// Setting up an HTTPS client reads and parses the key, the certificates and
// the CA file, which costs more than the rest of a request on loopback. A
// client whose request was answered is kept for the next request (each
// request still makes its own connection and full handshake); every kept
// client is dropped as soon as the port, a file name or a file's content
// differs. A client whose request failed is never kept, so a failure is
// always met with a fresh set-up.
class RootProcessExec::ClientCache {
  public:
    // The client of one request, and the set-up it is given back under once
    // answered (none for a one-off file's client).
    struct RequestClient {
        std::optional<ClientSetup> setup;
        std::unique_ptr<httplib::SSLClient> client;
    };
    // A kept client for a request with cert_file, or one that exec makes
    // afresh. A one-off file is new for every request: its client is never kept.
    RequestClient client_for(const RootProcessExec& exec, const std::string& cert_file,
                             bool one_off) {
        RequestClient rc;
        if (!one_off) {
            rc.setup = current_setup(exec.service_port(), cert_file, exec.service_ca_file());
            if (rc.setup) {
                rc.client = take(*rc.setup);
            }
        }
        if (!rc.client) {
            ++g_client_builds;
            rc.client = exec.make_service_client(cert_file);
        }
        return rc;
    }
    // A kept client for `setup`, or null.
    std::unique_ptr<httplib::SSLClient> take(const ClientSetup& setup) {
        std::vector<std::unique_ptr<httplib::SSLClient>> stale;
        std::lock_guard lock(mutex_);
        if (!setup_ || !(*setup_ == setup)) {
            stale.swap(idle_);
            setup_ = setup;
            return nullptr;
        }
        if (idle_.empty()) {
            return nullptr;
        }
        auto client = std::move(idle_.back());
        idle_.pop_back();
        return client;
    }
    void give_back(const ClientSetup& setup, std::unique_ptr<httplib::SSLClient> client) {
        std::lock_guard lock(mutex_);
        if (setup_ && *setup_ == setup && idle_.size() < kMaxIdle) {
            idle_.push_back(std::move(client));
        }
    }

  private:
    static constexpr std::size_t kMaxIdle = 8;
    std::mutex mutex_;
    std::optional<ClientSetup> setup_;
    std::vector<std::unique_ptr<httplib::SSLClient>> idle_;
};

RootProcessExec::RootProcessExec()
    : clients_(std::make_unique<ClientCache>()), background_(std::make_unique<JobThreads>()) {}

RootProcessExec::~RootProcessExec() = default;

std::optional<int> RootProcessExec::perform(const std::string& operation,
                                            const nlohmann::json& args, bool threaded,
                                            std::source_location loc) {
    const std::int64_t request_no = next_request_no();
    nlohmann::ordered_json envelope = make_envelope(request_no, operation, args);
    const CallSite site = call_site(loc);
    KLOG_INFO("RP Exec {} {} {} {}", request_no, site.file, site.line, site.function);
    if (threaded) {
        background_->start("command service request", [this, envelope = std::move(envelope)] {
            try {
                send(envelope);
            } catch (...) {
                KLOG_EXCEPTION("Request to the command service failed");
            }
        });
        return std::nullopt;
    }
    return send(envelope);
}

bool RootProcessExec::wait_for_background(std::chrono::milliseconds limit) {
    return background_->wait(limit);
}

ServiceAnswer RootProcessExec::request(const std::string& operation, const nlohmann::json& args,
                                       std::chrono::milliseconds reply_limit,
                                       std::source_location loc) {
    const std::int64_t request_no = next_request_no();
    const nlohmann::ordered_json envelope = make_envelope(request_no, operation, args);
    const CallSite site = call_site(loc);
    KLOG_INFO("RP Exec {} {} {} {}", request_no, site.file, site.line, site.function);
    return send_with_limit(envelope, reply_limit);
}

int RootProcessExec::execute(const CommandDesc& /*data*/, bool /*threaded*/,
                             std::source_location /*loc*/) {
    next_request_no();
    KLOG_ERROR("RPExec isnt allowed commands anymore");
    return -1;
}

int RootProcessExec::service_port() const {
    std::lock_guard lock(target_mutex_);
    return port_override_.value_or(DEF_CMD_PORT);
}

std::string RootProcessExec::service_ca_file() const {
    {
        std::lock_guard lock(target_mutex_);
        if (ca_override_) {
            return *ca_override_;
        }
    }
    return AppRole::instance().BACK_CA_FILE_NAME();
}

void RootProcessExec::set_service_port(std::optional<int> port) {
    std::lock_guard lock(target_mutex_);
    port_override_ = port;
}

void RootProcessExec::set_service_ca_file(std::optional<std::string> path) {
    std::lock_guard lock(target_mutex_);
    ca_override_ = std::move(path);
}

std::chrono::milliseconds RootProcessExec::usual_reply_limit() const {
    std::lock_guard lock(target_mutex_);
    return usual_limit_override_.value_or(std::chrono::seconds(SERVICE_READ_TIMEOUT_SEC));
}

void RootProcessExec::set_usual_reply_limit(std::optional<std::chrono::milliseconds> limit) {
    std::lock_guard lock(target_mutex_);
    usual_limit_override_ = limit;
}

std::unique_ptr<httplib::SSLClient> RootProcessExec::make_service_client(
    const std::string& client_cert_file) const {
    // The one PEM file holds the key and the certificate: it serves as both.
    auto client = std::make_unique<httplib::SSLClient>(TCP_IP, service_port(), client_cert_file,
                                                       client_cert_file);
    if (!client->is_valid()) {
        throw std::runtime_error("the client certificate and key cannot be loaded from " +
                                 client_cert_file);
    }
    client->enable_server_certificate_verification(true);
    client->set_ca_cert_path(service_ca_file().c_str());
    client->set_connection_timeout(SERVICE_CONNECT_TIMEOUT_SEC, 0);
    const auto limit = usual_reply_limit();
    client->set_read_timeout(limit);
    client->set_write_timeout(limit);
    client->set_keep_alive(false);
    client->set_tcp_nodelay(true);
    return client;
}

int RootProcessExec::send(const nlohmann::ordered_json& envelope) {
    return send_with_limit(envelope, usual_reply_limit()).value;
}

namespace {

// send_with_limit's steps.

// Removes the file made for one request, if any, whatever happened.
struct OneOffRemoval {
    std::optional<std::string>& path;
    ~OneOffRemoval() {
        if (path) {
            try {
                delete_file(*path, &LocalExecutor(), false);
            } catch (...) {
                KLOG_EXCEPTION("Cannot remove the one-off client certificate file");
            }
        }
    }
};

// The client's certificate file: the installation's when it exists,
// otherwise one made for this request alone (then named in one_off_file).
std::string client_cert_file(std::optional<std::string>& one_off_file) {
    std::optional<std::string> auth = AUTH_KEY_FILE();
    std::error_code ec;
    if (auth && fs::exists(*auth, ec)) {
        return *auth;
    }
    one_off_file = create_client_auth_files();
    return *one_off_file;
}

// A request that got no answer: logged, and whether it was sent.
ServiceAnswer unanswered(const httplib::Result& result, const std::string& request_no, int port) {
    KLOG_ERROR("Request {} to the command service at {}:{} failed: {}", request_no, TCP_IP, port,
               httplib::to_string(result.error()));
    ServiceAnswer none;
    // Read: the whole request was written and the answer did not come.
    none.sent = result.error() == httplib::Error::Read || result.error() == httplib::Error::Unknown;
    return none;
}

}  // namespace

ServiceAnswer RootProcessExec::send_with_limit(const nlohmann::ordered_json& envelope,
                                               std::chrono::milliseconds reply_limit) {
    const std::string request_no =
        request_no_text(nlohmann::json(envelope.value("request_no", nlohmann::ordered_json())));
    std::optional<std::string> one_off_file;
    // Whatever happens below, a file made for this one request is removed again.
    const OneOffRemoval removal{one_off_file};

    try {
        const std::string cert_file = client_cert_file(one_off_file);
        auto rc = clients_->client_for(*this, cert_file, one_off_file.has_value());
        rc.client->set_read_timeout(reply_limit);
        const ScopedSigpipeBlock no_sigpipe;
        const auto result = rc.client->Post("/", envelope.dump(), "application/json");
        if (result && rc.setup) {
            clients_->give_back(*rc.setup, std::move(rc.client));
        }
        if (!result) {
            return unanswered(result, request_no, service_port());
        }
        KLOG_DEBUG("RNGet{} {}", request_no, result->body);
        return {true, true, parse_reply(result->body)};
    } catch (const std::exception& e) {
        KLOG_EXCEPTION("{}", e.what());
        return {};
    }
}

// ---- the process's executors -----------------------------------------------------

RootProcessExec& CommandExecutor() {
    static RootProcessExec* executor = new RootProcessExec();
    return *executor;
}

LocalExec& LocalExecutor() {
    static LocalExec* executor = new LocalExec();
    return *executor;
}

}  // namespace ksv
