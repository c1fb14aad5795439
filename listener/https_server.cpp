#include "listener/https_server.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <climits>
#include <stdexcept>
#include <utility>

#include "app/log.h"
#include "service/command_exec.h"
#include "settings/classes.h"
#include "settings/config_mgr.h"
#include "settings/constants.h"
#include "settings/file_utils.h"

namespace ksv {

// ---- BoundedThreadPool ---------------------------------------------------------------

BoundedThreadPool::BoundedThreadPool(std::size_t threads, std::size_t max_pending,
                                     bool block_sigpipe)
    : max_pending_(max_pending == 0 ? 1 : max_pending) {
    threads_.reserve(threads);
    try {
        for (std::size_t i = 0; i < threads; ++i) {
            threads_.emplace_back([this, block_sigpipe] { work(block_sigpipe); });
        }
    } catch (...) {
        shutdown(false);
        throw;
    }
}

BoundedThreadPool::~BoundedThreadPool() { shutdown(false); }

bool BoundedThreadPool::submit(std::function<void()> fn, bool wait_for_room) {
    {
        std::unique_lock lock(mutex_);
        if (wait_for_room) {
            has_room_.wait(lock, [this] { return stopping_ || jobs_.size() < max_pending_; });
        }
        if (stopping_ || jobs_.size() >= max_pending_) {
            return false;
        }
        jobs_.push_back(std::move(fn));
    }
    has_job_.notify_one();
    return true;
}

void BoundedThreadPool::shutdown(bool drain) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            stopping_ = true;
            drain_ = drain;
            if (!drain) {
                jobs_.clear();
            }
        }
    }
    has_job_.notify_all();
    has_room_.notify_all();
    for (auto& t : threads_) {
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) {
            t.join();
        }
    }
}

void BoundedThreadPool::work(bool block_sigpipe) {
    if (block_sigpipe) {
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    }
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            has_job_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty() || (stopping_ && !drain_)) {
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        has_room_.notify_one();
        try {
            job();
        } catch (...) {
            KLOG_EXCEPTION("Listener job failed");
        }
    }
}

// ---- BaseRequest ----------------------------------------------------------------------

void BaseRequest::ProcessSAMLRequest(const std::string& /*data*/) {
    KLOG_ERROR("BaseRequest: ProcessSAMLRequest is not implemented");
}
void BaseRequest::SetExitVar(int /*val*/) {
    KLOG_ERROR("BaseRequest: SetExitVar is not implemented");
}
int BaseRequest::GetExitVar() {
    KLOG_ERROR("BaseRequest: GetExitVar is not implemented");
    return 0;
}
void BaseRequest::DisconnectCallback(int /*propid*/) {
    KLOG_ERROR("BaseRequest: DisconnectCallback is not implemented");
}
void BaseRequest::ReopenCallback() { KLOG_ERROR("BaseRequest: ReopenCallback is not implemented"); }

// ---- helpers --------------------------------------------------------------------------

namespace {

std::mutex& fatal_handler_mutex() {
    static std::mutex m;
    return m;
}
FatalErrorHandler& fatal_handler() {
    static FatalErrorHandler h;
    return h;
}

void report_fatal(const std::string& text) {
    FatalErrorHandler handler;
    {
        std::lock_guard lock(fatal_handler_mutex());
        handler = fatal_handler();
    }
    if (!handler) {
        KLOG_ERROR("No user interface for the listener error: {}", text);
        return;
    }
    try {
        handler(text);
    } catch (...) {
        KLOG_EXCEPTION("Could not show the listener error");
    }
}

bool legacy_https_enabled() {
    const auto value = CFG_MGR().get_configuration("allow_legacy_https");
    return value.is_boolean() ? value.get<bool>() : DEFAULT_LEGACY_HTTPS;
}

std::string openssl_errors() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) {
            text += "; ";
        }
        text += buf;
    }
    return text.empty() ? std::string("the certificate or key could not be loaded") : text;
}

// The library listens with a backlog of 5, so a burst of connections would
// see dropped handshakes and retransmission delays of many seconds; the
// bound socket gets a proper backlog before serving starts.
template <class Base>
class LoopbackServer : public Base {
  public:
    using Base::Base;
    // A socket that was bound but never served is not closed by the library.
    ~LoopbackServer() override {
        const socket_t sock = this->svr_sock_.exchange(INVALID_SOCKET);
        if (sock != INVALID_SOCKET) {
            ::close(sock);
        }
    }
    bool widen_backlog(int backlog) { return ::listen(this->svr_sock_, backlog) == 0; }
};
using HttpServer = LoopbackServer<httplib::Server>;
using HttpsServer = LoopbackServer<httplib::SSLServer>;

template <class Server>
bool bind_listener(httplib::Server& server, const std::string& host, int port) {
    return server.bind_to_port(host, port) &&
           static_cast<Server&>(server).widen_backlog(LISTENER_BACKLOG);
}

// Request threads of one listener: a fixed pool; the accept loop waits while
// the queue of accepted connections is full.
class RequestQueue : public httplib::TaskQueue {
  public:
    RequestQueue() : pool_(LISTENER_REQUEST_THREADS, LISTENER_PENDING_CONNECTIONS, true) {}
    void enqueue(std::function<void()> fn) override {
        if (!pool_.submit(fn, true)) {
            fn();  // only after shutdown; the connection still gets closed
        }
    }
    void shutdown() override { pool_.shutdown(true); }

  private:
    BoundedThreadPool pool_;
};

// The decoded path of the POST being routed on this request thread (the
// router sees "/" so that no pattern has to match arbitrary paths).
thread_local std::string tl_post_path;

void add_cors_headers(const httplib::Request& req, httplib::Response& res) {
    if (!req.has_header("Origin")) {
        return;
    }
    res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
    res.set_header("Vary", "Origin");
    if (req.method == "OPTIONS" && req.has_header("Access-Control-Request-Method")) {
        res.set_header("Access-Control-Allow-Methods",
                       req.get_header_value("Access-Control-Request-Method"));
        if (req.has_header("Access-Control-Request-Headers")) {
            res.set_header("Access-Control-Allow-Headers",
                           req.get_header_value("Access-Control-Request-Headers"));
        }
    }
}

// Counts a worker job as finished however it ends.
struct JobDone {
    std::atomic<std::size_t>& counter;
    ~JobDone() { ++counter; }
};

void answer(httplib::Response& res) {
    res.status = 200;
    res.set_content(RESPONSE_TEXT, "text/html; charset=utf-8");
}

}  // namespace

void set_fatal_error_handler(FatalErrorHandler handler) {
    std::lock_guard lock(fatal_handler_mutex());
    fatal_handler() = std::move(handler);
}

int parse_propid(const std::string& text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) {
        ++b;
    }
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) {
        --e;
    }
    if (b < e && text[b] == '+') {
        ++b;
    }
    if (b == e || !std::isdigit(static_cast<unsigned char>(text[b]))) {
        throw std::invalid_argument("propid is not a decimal number");
    }
    long long value = 0;
    const auto [ptr, ec] = std::from_chars(text.data() + b, text.data() + e, value);
    if (ec == std::errc::result_out_of_range) {
        throw std::out_of_range("propid is out of range");
    }
    if (ec != std::errc() || ptr != text.data() + e) {
        throw std::invalid_argument("propid is not a decimal number");
    }
    if (value < 1 || value > INT_MAX) {
        throw std::out_of_range("propid is not a process identifier");
    }
    return static_cast<int>(value);
}

// ---- CallbackServer -------------------------------------------------------------------

struct CallbackServer::Listener {
    const char* name = "";
    int port = 0;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    std::atomic<bool> done{false};
};

CallbackServer::CallbackServer() : http_port_(DEF_HTTP_PORT), https_port_(TCP_PORT) {}

CallbackServer::~CallbackServer() { stop(); }

void CallbackServer::set_ports(int http_port, int https_port) {
    std::lock_guard lock(lifecycle_mutex_);
    http_port_ = http_port;
    https_port_ = https_port;
}

void CallbackServer::configure(httplib::Server& server) {
    BoundedThreadPool* workers = workers_.get();
    server.new_task_queue = [] { return new RequestQueue(); };
    // Plain SO_REUSEADDR: the library's default (SO_REUSEPORT) would let a
    // second listener share the port instead of failing to bind.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_keep_alive_max_count(1);
    server.set_keep_alive_timeout(LISTENER_READ_TIMEOUT_SEC);
    server.set_read_timeout(LISTENER_READ_TIMEOUT_SEC, 0);
    server.set_write_timeout(LISTENER_READ_TIMEOUT_SEC, 0);
    server.set_payload_max_length(LISTENER_PAYLOAD_MAX);

    server.set_pre_routing_handler([this, workers](const httplib::Request& req,
                                                   httplib::Response& res) {
        using HR = httplib::Server::HandlerResponse;
        tl_post_path.clear();
        add_cors_headers(req, res);
        const std::string& m = req.method;
        if (m != "GET" && m != "HEAD" && m != "POST" && m != "OPTIONS") {
            res.status = 405;
            res.set_header("Allow", "GET, HEAD, POST, OPTIONS");
            return HR::Handled;
        }
        if (req.path.empty() || req.path.front() != '/') {
            res.status = 400;
            return HR::Handled;
        }
        std::string path = req.path.substr(1);
        if (m == "POST") {
            // The body is read (up to the payload limit) by the router and
            // then ignored; the work starts in the POST handler.
            tl_post_path = std::move(path);
            const_cast<httplib::Request&>(req).path = "/";
            return HR::Unhandled;
        }
        if (m == "GET") {
            QueryParams params(req.params.begin(), req.params.end());
            if (!workers->submit([this, p = std::move(path),
                                  q = std::move(params)] {
                                     JobDone done{completed_jobs_};
                                     do_GET(p, q);
                                 },
                                 false)) {
                KLOG_ERROR("Listener is busy: a GET request was dropped");
            }
        }
        answer(res);
        return HR::Handled;
    });

    // Whatever the outcome, the sign-in payload does not stay behind on this thread.
    server.set_post_routing_handler(
        [](const httplib::Request&, httplib::Response&) { tl_post_path.clear(); });

    server.Post("/", [this, workers](const httplib::Request&, httplib::Response& res) {
        if (!workers->submit([this, p = std::move(tl_post_path)] {
                JobDone done{completed_jobs_};
                do_POST(p);
            }, false)) {
            KLOG_ERROR("Listener is busy: a POST request was dropped");
        }
        tl_post_path.clear();
        answer(res);
    });
}

CallbackServer::StartResult CallbackServer::start(const std::string& host, const std::string& cert,
                                                  const std::string& key) {
    std::lock_guard lock(lifecycle_mutex_);
    stop_locked();
    StartResult result = StartResult::Reported;
    bring_up_locked(host, cert, key, result);
    if (result != StartResult::Listening) {
        http_.reset();
        https_.reset();
        if (workers_) {
            workers_->shutdown(false);
            workers_.reset();
        }
        return result;
    }
    // Thread creation failures go to the caller.
    for (Listener* l : {https_.get(), http_.get()}) {
        if (l == nullptr) {
            continue;
        }
        try {
            l->thread = std::thread([l] {
                try {
                    if (!l->server->listen_after_bind()) {
                        KLOG_ERROR("{} listener on port {} stopped with an error", l->name,
                                   l->port);
                    }
                } catch (...) {
                    KLOG_EXCEPTION("{} listener failed", l->name);
                }
                l->done = true;
            });
        } catch (...) {
            stop_locked();
            throw;
        }
    }
    serving_ = true;
    return StartResult::Listening;
}

void CallbackServer::bring_up_locked(const std::string& host, const std::string& cert,
                                     const std::string& key, StartResult& result) {
    try {
        workers_ = std::make_unique<BoundedThreadPool>(LISTENER_WORKER_THREADS,
                                                       LISTENER_PENDING_JOBS);
        if (legacy_https_enabled()) {
            std::string cert_error;
            auto setup = [&](SSL_CTX& ctx) -> bool {
                bool files_written = false;
                bool loaded = false;
                try {
                    create_server_cert_files();
                    files_written = true;
                } catch (const std::exception& e) {
                    cert_error = e.what();
                }
                if (files_written) {
                    ERR_clear_error();
                    loaded =
                        SSL_CTX_use_certificate_chain_file(&ctx, cert.c_str()) == 1 &&
                        SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
                        SSL_CTX_check_private_key(&ctx) == 1;
                    if (!loaded) {
                        cert_error = openssl_errors();
                    }
                }
                // The key never stays on disk, whatever happened above.
                try {
                    delete_server_cert_files(&LocalExecutor());
                } catch (...) {
                    KLOG_EXCEPTION("Could not delete the listener certificate files");
                }
                if (!loaded) {
                    return false;
                }
                SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
                SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                              SSL_OP_CIPHER_SERVER_PREFERENCE);
                return true;
            };
            auto https = std::make_unique<Listener>();
            https->name = "HTTPS";
            https->port = https_port_;
            https->server = std::make_unique<HttpsServer>(setup);
            if (!https->server->is_valid()) {
                KLOG_ERROR("Could not obtain cert files {}", cert_error);
                report_fatal(std::string(LISTENER_COMPONENT_NAME) +
                             " Error: Could not obtain cert files");
                result = StartResult::Reported;
                return;
            }
            configure(*https->server);
            if (!bind_listener<HttpsServer>(*https->server, host, https_port_)) {
                KLOG_ERROR("Could not open the HTTPS listener on {}:{}", host, https_port_);
                result = StartResult::PortInUse;
                return;
            }
            https_ = std::move(https);
        }
        auto http = std::make_unique<Listener>();
        http->name = "HTTP";
        http->port = http_port_;
        http->server = std::make_unique<HttpServer>();
        configure(*http->server);
        if (!bind_listener<HttpServer>(*http->server, host, http_port_)) {
            KLOG_ERROR("Could not open the HTTP listener on {}:{}", host, http_port_);
            result = StartResult::PortInUse;
            return;
        }
        http_ = std::move(http);
        result = StartResult::Listening;
    } catch (...) {
        KLOG_EXCEPTION("Unexpected failure while starting the callback listener");
        report_fatal("Unexpected Exception ");
        result = StartResult::Reported;
    }
}

bool CallbackServer::run(const std::string& host, const std::string& cert,
                         const std::string& key) {
    if (start(host, cert, key) != StartResult::Listening) {
        return false;
    }
    std::unique_lock lock(lifecycle_mutex_);
    stopped_.wait(lock, [this] { return !serving_; });
    return true;
}

void CallbackServer::stop() {
    std::lock_guard lock(lifecycle_mutex_);
    stop_locked();
}

void CallbackServer::stop_locked() {
    for (auto* slot : {&https_, &http_}) {
        Listener* l = slot->get();
        if (l == nullptr) {
            continue;
        }
        if (l->thread.joinable()) {
            // The library ignores stop() until its loop has started.
            while (!l->server->is_running() && !l->done) {
                std::this_thread::yield();
            }
            l->server->stop();
            l->thread.join();
        }
        slot->reset();
    }
    if (workers_) {
        workers_->shutdown(false);
        workers_.reset();
    }
    if (serving_.exchange(false)) {
        stopped_.notify_all();
    }
}

bool CallbackServer::http_running() const {
    std::lock_guard lock(lifecycle_mutex_);
    return serving_ && http_ && !http_->done;
}

bool CallbackServer::https_running() const {
    std::lock_guard lock(lifecycle_mutex_);
    return serving_ && https_ && !https_->done;
}

long CallbackServer::https_min_proto_version() const {
    std::lock_guard lock(lifecycle_mutex_);
    if (!https_) {
        return 0;
    }
    auto* ssl = dynamic_cast<httplib::SSLServer*>(https_->server.get());
    return ssl && ssl->ssl_context() ? SSL_CTX_get_min_proto_version(ssl->ssl_context()) : 0;
}

void CallbackServer::do_GET(const std::string& /*path*/, const QueryParams& /*parameters*/) {
    KLOG_ERROR("CallbackServer: do_GET is not implemented");
}

void CallbackServer::do_POST(const std::string& /*path*/) {
    KLOG_ERROR("CallbackServer: do_POST is not implemented");
}

// ---- CallbackSAMLHandler ----------------------------------------------------------------

CallbackSAMLHandler::~CallbackSAMLHandler() { stop(); }

void CallbackSAMLHandler::SetExitVar(int val) { exitvar = val; }

int CallbackSAMLHandler::GetExitVar() { return exitvar; }

void CallbackSAMLHandler::do_GET(const std::string& path, const QueryParams& parameters) {
    KLOG_DEBUG("get data {}", path);
    try {
        const auto it = parameters.lower_bound("propid");  // the first value
        if (it != parameters.end() && it->first == "propid") {
            const int propid = parse_propid(it->second);
            KLOG_DEBUG("propid {}", propid);
            DisconnectCallback(propid);
        }
        if (path.find("retry_page_again") != std::string::npos) {
            KLOG_INFO("Retrying the user login");
            ReopenCallback();
        }
    } catch (...) {
        KLOG_EXCEPTION("Could not handle the GET request");
    }
}

void CallbackSAMLHandler::do_POST(const std::string& path) {
    KLOG_INFO("Recieved SAMLPtkml request");
    try {
        ProcessSAMLRequest(path);
    } catch (...) {
        KLOG_EXCEPTION("Could not handle the sign-in request");
    }
}

// ---- module ---------------------------------------------------------------------------

bool run(CallbackServer& handler) {
    try {
        const auto& role = AppRole::instance();
        return handler.start(TCP_IP, role.CRT_FILE_NAME(), role.KEY_FILE_NAME()) !=
               CallbackServer::StartResult::PortInUse;
    } catch (...) {
        KLOG_EXCEPTION("Could not start the callback listener");
        return false;
    }
}

}  // namespace ksv
