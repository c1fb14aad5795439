#include "service/command_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "app/log.h"
#include "service/log_text.h"
#include "service/peer_user.h"
#include "settings/file_utils.h"

namespace ksv {

// ---- connection guard ------------------------------------------------------------
//
// httplib bounds each single read, not the whole request. The guard bounds
// the time from a connection's acceptance until its request has arrived and
// the bytes read until then; a connection over either limit is shut down.
// It sees each connection through the TLS layer's callbacks (which run on
// the worker thread that serves the connection) and through the task queue.

namespace {

struct Connection {
    int fd = -1;  // our own duplicate of the socket
    std::string peer;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::steady_clock::time_point handshake_deadline;
    std::atomic<bool> awaiting_request{true};
    std::atomic<bool> shut{false};
    std::uint64_t bytes_read = 0;
    std::atomic<bool> handshake_done{false};
    std::atomic<bool> refusal_logged{false};
    // The local user behind the connection, while its handshake, and then
    // its unfinished request, count against that user's allowance.
    std::optional<uid_t> uid;
    bool counted = false;
    bool request_counted = false;
};

// Per-connection refusal lines are limited, so that a flood of connections
// cannot rotate the log and erase what came before it.
class RefusalLogLimit {
  public:
    // True when a line may be written; held gets the number of lines held
    // back since the last one written.
    bool allow(std::uint64_t& held) {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (now - window_start_ >= WINDOW) {
            window_start_ = now;
            in_window_ = 0;
        }
        if (in_window_ < LINES_PER_WINDOW) {
            ++in_window_;
            held = held_;
            held_ = 0;
            return true;
        }
        ++held_;
        return false;
    }

  private:
    static constexpr std::chrono::seconds WINDOW{10};
    static constexpr int LINES_PER_WINDOW = 30;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point window_start_{};
    int in_window_ = 0;
    std::uint64_t held_ = 0;
};

RefusalLogLimit& refusal_log_limit() {
    static auto* limit = new RefusalLogLimit;
    return *limit;
}

std::string held_note(std::uint64_t held) {
    return held == 0 ? std::string() : fmt::format(" ({} similar lines held back)", held);
}

// Logs one per-connection refusal at error level, within the limit.
#define KLOG_REFUSAL(fmtstr, ...)                                        \
    do {                                                                 \
        std::uint64_t held_lines = 0;                                    \
        if (refusal_log_limit().allow(held_lines)) {                     \
            KLOG_ERROR(fmtstr "{}", __VA_ARGS__, held_note(held_lines)); \
        }                                                                \
    } while (false)

std::string peer_of(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.ss_family != AF_INET) {
        return "unknown peer";
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
}

thread_local ConnectionGuard* t_guard = nullptr;
thread_local std::shared_ptr<Connection> t_conn;
thread_local std::chrono::steady_clock::time_point t_queued;

}  // namespace

class ConnectionGuard {
  public:
    ConnectionGuard(std::chrono::milliseconds deadline,
                    std::chrono::milliseconds handshake_deadline, std::uint64_t byte_limit,
                    int max_pending_per_user, int max_requests_per_user)
        : deadline_(deadline),
          handshake_deadline_(handshake_deadline),
          byte_limit_(byte_limit),
          max_pending_per_user_(max_pending_per_user),
          max_requests_per_user_(max_requests_per_user),
          watchdog_([this] { watch(); }) {}

    ~ConnectionGuard() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cond_.notify_all();
        watchdog_.join();
    }

    // Runs one connection's task on the calling worker thread.
    void run_connection(std::chrono::steady_clock::time_point queued,
                        const std::function<void()>& fn) {
        t_guard = this;
        t_queued = queued;
        t_conn.reset();
        try {
            fn();
        } catch (...) {
            KLOG_EXCEPTION("Connection task failed");
        }
        finish(t_conn);
        t_conn.reset();
        t_guard = nullptr;
    }

    // The TLS handshake of this thread's connection begins.
    void on_handshake_start(SSL* ssl) {
        if (t_conn) {
            return;  // post-handshake messages of TLS 1.3
        }
        const int fd = SSL_get_fd(ssl);
        if (fd < 0) {
            return;
        }
        // httplib accepts without close-on-exec: keep the connection out of
        // the children (OpenVPN among them) that the request may start.
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        auto conn = std::make_shared<Connection>();
        conn->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        conn->peer = peer_of(fd);
        conn->deadline = t_queued + deadline_;
        conn->handshake_deadline =
            std::min(conn->deadline, std::chrono::steady_clock::now() + handshake_deadline_);
        conn->uid = loopback_peer_uid(fd);
        if (BIO* rbio = SSL_get_rbio(ssl); rbio != nullptr) {
            BIO_set_callback_arg(rbio, reinterpret_cast<char*>(conn.get()));
            BIO_set_callback_ex(rbio, &ConnectionGuard::count_read);
        }
        t_conn = conn;
        bool over_allowance = false;
        int pending = 0;
        {
            std::lock_guard lock(mutex_);
            live_.push_back(conn);
            // Root is not limited; every other user may hold only a few
            // unfinished handshakes, so that nobody without a certificate
            // can keep the workers from the users who have one.
            const uid_t key = conn->uid.value_or(static_cast<uid_t>(-1));
            if (key != 0) {
                pending = pending_[key];
                if (pending >= max_pending_per_user_) {
                    over_allowance = true;
                } else {
                    ++pending_[key];
                    conn->counted = true;
                }
            }
        }
        if (over_allowance) {
            conn->shut = true;
            conn->refusal_logged = true;
            KLOG_REFUSAL(
                "SECURITY: TLS connection from {} refused: user {} already has {} unfinished "
                "handshakes",
                conn->peer, conn->uid ? std::to_string(*conn->uid) : std::string("unknown"),
                pending);
            ::shutdown(conn->fd, SHUT_RDWR);
        }
        cond_.notify_all();
    }

    // The handshake of this thread's connection is complete: it no longer
    // counts as an unfinished handshake, but as an unfinished request of its
    // user until that has arrived. A user (other than root) who already has
    // the most unfinished requests loses this connection at once.
    void handshake_complete() {
        if (!t_conn) {
            return;
        }
        Connection& conn = *t_conn;
        conn.handshake_done = true;
        int unfinished = 0;
        bool over_allowance = false;
        {
            std::lock_guard lock(mutex_);
            uncount_locked(conn);
            const uid_t key = conn.uid.value_or(static_cast<uid_t>(-1));
            if (key != 0 && conn.awaiting_request && !conn.shut && !conn.request_counted) {
                unfinished = requesting_[key];
                if (unfinished >= max_requests_per_user_) {
                    over_allowance = true;
                } else {
                    ++requesting_[key];
                    conn.request_counted = true;
                }
            }
        }
        if (over_allowance && !conn.shut.exchange(true)) {
            conn.refusal_logged = true;
            conn.awaiting_request = false;
            KLOG_REFUSAL(
                "SECURITY: TLS connection from {} refused: user {} already has {} unfinished "
                "requests",
                conn.peer, conn.uid ? std::to_string(*conn.uid) : std::string("unknown"),
                unfinished);
            ::shutdown(conn.fd, SHUT_RDWR);
        }
    }

    // The whole request of this thread's connection has arrived.
    static void request_arrived() {
        if (t_conn) {
            t_conn->awaiting_request = false;
            if (t_guard != nullptr) {
                std::lock_guard lock(t_guard->mutex_);
                t_guard->uncount_request_locked(*t_conn);
            }
        }
    }

    static Connection* current() { return t_conn.get(); }

    // Drops this thread's connection at once, without an answer.
    static void drop_current() {
        if (t_conn && t_conn->fd >= 0) {
            t_conn->awaiting_request = false;
            t_conn->shut = true;
            ::shutdown(t_conn->fd, SHUT_RDWR);
        }
    }

  private:
    static long count_read(BIO* bio, int oper, const char* /*argp*/, size_t /*len*/, int /*argi*/,
                           long /*argl*/, int ret, size_t* processed) {
        if (oper == (BIO_CB_READ | BIO_CB_RETURN) && ret > 0 && processed != nullptr) {
            auto* conn = reinterpret_cast<Connection*>(BIO_get_callback_arg(bio));
            if (conn != nullptr && t_guard != nullptr && conn->awaiting_request) {
                conn->bytes_read += *processed;
                if (conn->bytes_read > t_guard->byte_limit_ && !conn->shut.exchange(true)) {
                    KLOG_REFUSAL("SECURITY: request from {} exceeds {} bytes; connection closed",
                                 conn->peer, t_guard->byte_limit_);
                    conn->refusal_logged = true;
                    ::shutdown(conn->fd, SHUT_RDWR);
                }
            }
        }
        return ret;
    }

    void finish(const std::shared_ptr<Connection>& conn) {
        if (!conn) {
            return;
        }
        {
            std::lock_guard lock(mutex_);
            live_.remove(conn);
            uncount_locked(*conn);
            uncount_request_locked(*conn);
        }
        if (!conn->handshake_done && !conn->refusal_logged) {
            const unsigned long err = ERR_peek_last_error();
            const char* reason = err != 0 ? ERR_reason_error_string(err) : nullptr;
            KLOG_REFUSAL("SECURITY: TLS handshake with {} failed: {}", conn->peer,
                         reason != nullptr ? reason : "connection closed");
        }
        ERR_clear_error();
        if (conn->fd >= 0) {
            ::close(conn->fd);
            conn->fd = -1;
        }
    }

    void watch() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            const auto now = std::chrono::steady_clock::now();
            auto next = now + std::chrono::seconds(1);
            for (const auto& conn : live_) {
                if (!conn->awaiting_request || conn->shut) {
                    continue;
                }
                if (!conn->handshake_done && conn->handshake_deadline <= now &&
                    conn->handshake_deadline < conn->deadline) {
                    conn->shut = true;
                    conn->refusal_logged = true;
                    KLOG_REFUSAL(
                        "SECURITY: TLS handshake with {} did not complete in time; "
                        "connection closed",
                        conn->peer);
                    ::shutdown(conn->fd, SHUT_RDWR);
                } else if (conn->deadline <= now) {
                    conn->shut = true;
                    KLOG_REFUSAL(
                        "SECURITY: request from {} did not arrive in time; connection "
                        "closed",
                        conn->peer);
                    conn->refusal_logged = true;
                    ::shutdown(conn->fd, SHUT_RDWR);
                } else {
                    next = std::min(
                        next, conn->handshake_done ? conn->deadline : conn->handshake_deadline);
                }
            }
            cond_.wait_until(lock, next);
        }
    }

  public:
    // Records one refusal line per connection (alerts, verification failures).
    static void note_refusal(SSL* /*ssl*/) {
        if (t_conn) {
            t_conn->refusal_logged = true;
        }
    }
    static void note_handshake_done() {
        if (t_guard != nullptr) {
            t_guard->handshake_complete();
        }
    }

  private:
    void uncount_locked(Connection& conn) {
        if (!conn.counted) {
            return;
        }
        conn.counted = false;
        const uid_t key = conn.uid.value_or(static_cast<uid_t>(-1));
        if (auto it = pending_.find(key); it != pending_.end() && --it->second <= 0) {
            pending_.erase(it);
        }
    }
    void uncount_request_locked(Connection& conn) {
        if (!conn.request_counted) {
            return;
        }
        conn.request_counted = false;
        const uid_t key = conn.uid.value_or(static_cast<uid_t>(-1));
        if (auto it = requesting_.find(key); it != requesting_.end() && --it->second <= 0) {
            requesting_.erase(it);
        }
    }

    const std::chrono::milliseconds deadline_;
    const std::chrono::milliseconds handshake_deadline_;
    const std::uint64_t byte_limit_;
    const int max_pending_per_user_;
    const int max_requests_per_user_;
    std::map<uid_t, int> pending_;
    std::map<uid_t, int> requesting_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::list<std::shared_ptr<Connection>> live_;
    bool stopping_ = false;
    std::thread watchdog_;
};

namespace {

// A thread pool whose tasks run under the connection guard.
class GuardedThreadPool : public httplib::TaskQueue {
  public:
    GuardedThreadPool(std::size_t threads, ConnectionGuard& guard)
        : pool_(threads), guard_(guard) {}

    void enqueue(std::function<void()> fn) override {
        const auto queued = std::chrono::steady_clock::now();
        pool_.enqueue([this, fn = std::move(fn), queued] { guard_.run_connection(queued, fn); });
    }
    void shutdown() override { pool_.shutdown(); }

  private:
    httplib::ThreadPool pool_;
    ConnectionGuard& guard_;
};

void info_callback(const SSL* ssl, int where, int ret) {
    if ((where & SSL_CB_HANDSHAKE_START) != 0 && t_guard != nullptr) {
        t_guard->on_handshake_start(const_cast<SSL*>(ssl));
    }
    if ((where & SSL_CB_HANDSHAKE_DONE) != 0) {
        ConnectionGuard::note_handshake_done();
    }
    if ((where & SSL_CB_ALERT) != 0 && (where & SSL_CB_WRITE) != 0) {
        const std::string type = SSL_alert_type_string(ret);
        Connection* conn = ConnectionGuard::current();
        if (type == "F" && conn != nullptr && !conn->refusal_logged) {
            KLOG_REFUSAL("SECURITY: TLS connection from {} refused: {} (alert {})", conn->peer,
                         SSL_alert_desc_string_long(ret), ret & 0xff);
            ConnectionGuard::note_refusal(nullptr);
        }
    }
}

int verify_callback(int preverify_ok, X509_STORE_CTX* store) {
    if (preverify_ok == 0) {
        const int err = X509_STORE_CTX_get_error(store);
        const int depth = X509_STORE_CTX_get_error_depth(store);
        std::string subject = "unknown";
        if (X509* cert = X509_STORE_CTX_get_current_cert(store); cert != nullptr) {
            if (char* s = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0)) {
                subject = s;
                OPENSSL_free(s);
            }
        }
        Connection* conn = ConnectionGuard::current();
        if (conn == nullptr || !conn->refusal_logged) {
            KLOG_REFUSAL("SECURITY: client certificate refused from {}: {} (depth {}, {})",
                         conn != nullptr ? conn->peer : std::string("unknown peer"),
                         X509_verify_cert_error_string(err), depth, log_text(subject));
            ConnectionGuard::note_refusal(nullptr);
        }
    }
    return preverify_ok;
}

std::string openssl_error_text() {
    const unsigned long err = ERR_get_error();
    ERR_clear_error();
    if (err == 0) {
        return "unknown error";
    }
    char buf[256];
    ERR_error_string_n(err, buf, sizeof buf);
    return buf;
}

// The TLS context of the listener: TLS 1.2 or later, the service's chain and
// key, and a client certificate issued by the client-authentication CA.
bool setup_tls_context(SSL_CTX& ctx) {
    SSL_CTX* c = &ctx;
    static const unsigned char session_context[] = "kestrova-cmd";
    const bool ok =
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) == 1 &&
        SSL_CTX_use_certificate_chain_file(c, BACK_CRT_FILE_NAME) == 1 &&
        SSL_CTX_use_PrivateKey_file(c, BACK_KEY_FILE_NAME, SSL_FILETYPE_PEM) == 1 &&
        SSL_CTX_check_private_key(c) == 1 &&
        SSL_CTX_load_verify_locations(c, CL_AUTH_CA_FILE_NAME, nullptr) == 1 &&
        SSL_CTX_set_session_id_context(c, session_context, sizeof session_context - 1) == 1;
    if (!ok) {
        KLOG_ERROR("Cannot set up the TLS context: {}", openssl_error_text());
        return false;
    }
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(CL_AUTH_CA_FILE_NAME)) {
        SSL_CTX_set_client_CA_list(c, names);
    }
    SSL_CTX_set_options(
        c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // No client resumes a session: TLS 1.3 session tickets would only cost
    // the service their making and each client an extra read after the handshake.
    SSL_CTX_set_num_tickets(c, 0);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_callback);
    SSL_CTX_set_info_callback(c, info_callback);
    return true;
}

bool is_decimal(const std::string& s) {
    return !s.empty() && s.size() <= 19 &&
           std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

}  // namespace

// ---- the request handler -------------------------------------------------------

CommandServerRequestHandler::CommandServerRequestHandler(const httplib::Request& request,
                                                         httplib::Response& response)
    : request_(request), response_(response) {}

void CommandServerRequestHandler::send_head() {
    response_.status = 200;
    response_.set_header("Content-type", "text/html");
}

void CommandServerRequestHandler::SendResponse(const std::string& text) {
    try {
        response_.body = text;
    } catch (const std::exception& e) {
        KLOG_ERROR("Exception at SendResponse {}", e.what());
    }
}

void CommandServerRequestHandler::log_message(const std::string& /*text*/) {}

bool CommandServerRequestHandler::Initialize(int /*port*/, bool /*set_exit_var*/,
                                             const std::string& /*tcp_ip*/) {
    return true;
}
void CommandServerRequestHandler::SetExitVar(int /*value*/) {}
int CommandServerRequestHandler::GetExitVar() {
    return 0;
}
void CommandServerRequestHandler::TimeoutFunc() {}

void CommandServerRequestHandler::do_GET() {
    send_head();
    SendResponse(RP_RESPONSE_TEXT);
}

void CommandServerRequestHandler::do_HEAD() {
    send_head();
}

void CommandServerRequestHandler::do_POST() {
    // The body has been read in full (its length was checked before).
    send_head();
    if (request_.body.empty()) {
        return;
    }
    // A value nested without end would exhaust the stack wherever it is
    // walked; the envelope needs three levels.
    if (json_nesting_exceeds(request_.body, MAX_REQUEST_NESTING)) {
        KLOG_ERROR("SECURITY: request nested deeper than {} levels refused ({} bytes)",
                   MAX_REQUEST_NESTING, request_.body.size());
        return;
    }
    nlohmann::json envelope;
    try {
        envelope = nlohmann::json::parse(request_.body);
    } catch (const std::exception& e) {
        KLOG_ERROR("Request body is not UTF-8 JSON: {}", log_text(e.what()));
        return;
    }
    if (!envelope.is_object()) {
        KLOG_ERROR("Request body is not a JSON object");
        return;
    }
    // What the dispatch refuses silently is noted here (arguments never logged).
    const auto op = envelope.find("operation");
    const auto args = envelope.find("args");
    if (op == envelope.end() || !op->is_string()) {
        KLOG_WARNING("Request without a text operation refused");
    } else if (task_dict.count(op->get<std::string>()) == 0) {
        KLOG_WARNING("Request for unknown operation \"{}\" refused", log_json(*op));
    } else if (args == envelope.end() || !args->is_array()) {
        KLOG_WARNING("Request for \"{}\" without an argument list refused", log_json(*op));
    }
    const int result = decode_and_execute(envelope, ProcessThreadCE);
    SendResponse(std::to_string(result));
}

// ---- the server ----------------------------------------------------------------

CommandServer::CommandServer(CommandServerOptions options) : options_(std::move(options)) {}

CommandServer::~CommandServer() {
    stop();
    server_.reset();
    guard_.reset();
}

bool CommandServer::start() {
    bool files_written = false;
    try {
        create_back_server_cert_files();
        files_written = true;
        server_ = std::make_unique<httplib::SSLServer>(setup_tls_context);
    } catch (const std::exception& e) {
        KLOG_EXCEPTION("Cannot prepare the service certificates: {}", e.what());
    }
    // The working copies exist only while the context loads them; they are
    // removed (in the background) whatever happened.
    try {
        if (files_written) {
            delete_back_server_cert_files(&LocalExecutor(), 0);
        }
    } catch (const std::exception& e) {
        KLOG_EXCEPTION("Cannot remove the service certificate files: {}", e.what());
    }
    if (!server_ || !server_->is_valid()) {
        KLOG_ERROR("The TLS listener cannot be set up");
        server_.reset();
        return false;
    }
    guard_ = std::make_unique<ConnectionGuard>(
        options_.request_deadline, options_.handshake_deadline, options_.max_body + 256 * 1024,
        options_.max_pending_handshakes_per_user, options_.max_unfinished_requests_per_user);
    install_handlers();
    if (!server_->bind_to_port(options_.host, options_.port)) {
        KLOG_ERROR("Cannot listen on {}:{}", options_.host, options_.port);
        return false;
    }
    KLOG_INFO("Command service listening on {}:{}", options_.host, options_.port);
    return true;
}

void CommandServer::install_handlers() {
    httplib::SSLServer& s = *server_;
    // Only SO_REUSEADDR on the listening socket: no other process may share the port.
    s.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    const std::size_t threads = static_cast<std::size_t>(std::max(1, options_.threads));
    ConnectionGuard* guard = guard_.get();
    s.new_task_queue = [threads, guard] { return new GuardedThreadPool(threads, *guard); };
    // One request per connection, as with HTTP/1.0.
    s.set_keep_alive_max_count(1);
    s.set_read_timeout(options_.io_timeout);
    s.set_write_timeout(options_.io_timeout);
    s.set_payload_max_length(options_.max_body);
    s.set_tcp_nodelay(true);

    const std::size_t max_body = options_.max_body;
    s.set_pre_routing_handler([max_body](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "GET" || req.method == "HEAD") {
            ConnectionGuard::request_arrived();
            return httplib::Server::HandlerResponse::Unhandled;
        }
        if (req.method != "POST") {
            ConnectionGuard::request_arrived();
            KLOG_ERROR("Unsupported method {} refused", log_text(req.method));
            res.status = 501;
            return httplib::Server::HandlerResponse::Handled;
        }
        const std::string length = req.get_header_value("Content-Length");
        if (!req.has_header("Content-Length") || req.has_header("Transfer-Encoding") ||
            req.get_header_value_count("Content-Length") != 1 || !is_decimal(length)) {
            // No usable length: the connection is dropped without an answer.
            KLOG_ERROR("POST without a valid Content-Length; connection dropped");
            ConnectionGuard::drop_current();
            return httplib::Server::HandlerResponse::Handled;
        }
        if (std::stoull(length) > max_body) {
            ConnectionGuard::request_arrived();
            KLOG_ERROR("SECURITY: request body of {} bytes refused (limit {})", length, max_body);
            res.status = 413;
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.has_header("Content-Encoding") &&
            req.get_header_value("Content-Encoding") != "identity") {
            ConnectionGuard::request_arrived();
            KLOG_ERROR("Encoded request body refused");
            res.status = 200;
            res.set_header("Content-type", "text/html");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
        CommandServerRequestHandler handler(req, res);
        if (req.method == "HEAD") {
            handler.do_HEAD();
        } else {
            handler.do_GET();
        }
    });
    s.Post(".*", [](const httplib::Request& req, httplib::Response& res) {
        ConnectionGuard::request_arrived();
        CommandServerRequestHandler handler(req, res);
        handler.do_POST();
    });
    s.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            try {
                if (ep) {
                    std::rethrow_exception(ep);
                }
            } catch (...) {
                KLOG_EXCEPTION("Request failed");
            }
            res.status = 200;
            res.body.clear();
        });
}

bool CommandServer::run() {
    if (!server_) {
        return false;
    }
    return server_->listen_after_bind();
}

void CommandServer::stop() {
    if (server_) {
        server_->stop();
    }
}

bool CommandServer::is_running() const {
    return server_ && server_->is_running();
}

}  // namespace ksv
