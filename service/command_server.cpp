#include "service/command_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>

#include "exec/file_commands.h"
#include "exec/log_text.h"
#include "log/log.h"
#include "log/log_limit.h"
#include "platform/text.h"
#include "settings/file_utils.h"

namespace ksv {

namespace {

// Per-connection refusal lines are limited, so that a flood of connections
// cannot rotate the log and erase what came before it.
RefusalLogLimit& refusal_log_limit() {
    static auto* limit = new RefusalLogLimit(30);
    return *limit;
}

std::string held_note(std::uint64_t held) {
    return RefusalLogLimit::held_note(held);
}

// Logs one per-connection refusal at error level, within the limit.
#define KLOG_REFUSAL(fmtstr, ...)                                        \
    do {                                                                 \
        std::uint64_t held_lines = 0;                                    \
        if (refusal_log_limit().allow(held_lines)) {                     \
            KLOG_ERROR(fmtstr "{}", __VA_ARGS__, held_note(held_lines)); \
        }                                                                \
    } while (false)

// The connection a TLS callback runs for (set by the event loop).
TlsPeerInfo* peer_info(const SSL* ssl) {
    return ssl != nullptr ? static_cast<TlsPeerInfo*>(SSL_get_app_data(ssl)) : nullptr;
}

void info_callback(const SSL* ssl, int where, int ret) {
    if ((where & SSL_CB_ALERT) != 0 && (where & SSL_CB_WRITE) != 0) {
        const std::string type = SSL_alert_type_string(ret);
        TlsPeerInfo* info = peer_info(ssl);
        if (type == "F" && info != nullptr && !info->refusal_logged) {
            KLOG_REFUSAL("SECURITY: TLS connection from {} refused: {} (alert {})", info->peer,
                         SSL_alert_desc_string_long(ret), ret & 0xff);
            info->refusal_logged = true;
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
        const auto* ssl = static_cast<const SSL*>(
            X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        TlsPeerInfo* info = peer_info(ssl);
        if (info == nullptr || !info->refusal_logged) {
            KLOG_REFUSAL("SECURITY: client certificate refused from {}: {} (depth {}, {})",
                         info != nullptr ? info->peer : std::string("unknown peer"),
                         X509_verify_cert_error_string(err), depth, log_text(subject));
            if (info != nullptr) {
                info->refusal_logged = true;
            }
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
        SSL_CTX_use_certificate_chain_file(c, back_server_file(BACK_CRT_FILE_NAME).c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(c, back_server_file(BACK_KEY_FILE_NAME).c_str(),
                                    SSL_FILETYPE_PEM) == 1 &&
        SSL_CTX_check_private_key(c) == 1 &&
        SSL_CTX_load_verify_locations(c, back_server_file(CL_AUTH_CA_FILE_NAME).c_str(), nullptr) ==
            1 &&
        SSL_CTX_set_session_id_context(c, session_context, sizeof session_context - 1) == 1;
    if (!ok) {
        KLOG_ERROR("Cannot set up the TLS context: {}", openssl_error_text());
        return false;
    }
    if (STACK_OF(X509_NAME)* names =
            SSL_load_client_CA_file(back_server_file(CL_AUTH_CA_FILE_NAME).c_str())) {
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

// Bytes beyond the body limit that a request's head and TLS records may take.
constexpr std::size_t HEAD_ALLOWANCE = 256 * 1024;
// Whole requests that may wait for a worker.
constexpr std::size_t PENDING_REQUESTS = 1024;

// The refusals and cut-offs of the event loop, as the service logs them.
void log_connection_event(const ConnectionEvent& e, std::size_t read_cap) {
    using Kind = ConnectionEvent::Kind;
    switch (e.kind) {
        case Kind::Refused:
            KLOG_REFUSAL(
                "SECURITY: TLS connection from {} refused: user {} already has {} "
                "unfinished {}",
                e.peer, e.owner ? std::to_string(*e.owner) : std::string("unknown"), e.held,
                e.past_handshake ? "requests" : "handshakes");
            break;
        case Kind::HandshakeExpired:
            KLOG_REFUSAL(
                "SECURITY: TLS handshake with {} did not complete in time; connection closed",
                e.peer);
            break;
        case Kind::RequestExpired:
            KLOG_REFUSAL("SECURITY: request from {} did not arrive in time; connection closed",
                         e.peer);
            break;
        case Kind::ReadCapExceeded:
            KLOG_REFUSAL("SECURITY: request from {} exceeds {} bytes; connection closed", e.peer,
                         read_cap);
            break;
        case Kind::HandshakeFailed:
            KLOG_REFUSAL("SECURITY: TLS handshake with {} failed: {}", e.peer, e.detail);
            break;
    }
}

}  // namespace

// ---- the request handler -------------------------------------------------------

CommandServerRequestHandler::CommandServerRequestHandler(const HttpRequest& request,
                                                         HttpResponse& response)
    : request_(request), response_(response) {}

void CommandServerRequestHandler::send_head() {
    response_.status = 200;
    response_.headers.emplace_back("Content-type", "text/html");
}

void CommandServerRequestHandler::SendResponse(const std::string& text) {
    try {
        response_.body = text;
    } catch (const std::exception& e) {
        KLOG_ERROR("Exception at SendResponse {}", e.what());
    }
}

void CommandServerRequestHandler::log_message(const std::string& /*text*/) {}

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
    // Requests being worked on finish first; none that waits is started.
    if (workers_) {
        workers_->shutdown(false);
    }
}

namespace {

// start()'s steps.

// The TLS context with the service's certificates, or nothing (after the log
// lines). The working copies of the certificate files exist only while the
// context loads them; they are removed (in the background) whatever happened.
SSL_CTX* tls_context_from_cert_files() {
    bool files_written = false;
    SSL_CTX* ctx = nullptr;
    bool ready = false;
    try {
        create_back_server_cert_files();
        files_written = true;
        ctx = SSL_CTX_new(TLS_server_method());
        ready = ctx != nullptr && setup_tls_context(*ctx);
    } catch (const std::exception& e) {
        KLOG_EXCEPTION("Cannot prepare the service certificates: {}", e.what());
    }
    try {
        if (files_written) {
            delete_back_server_cert_files(&LocalExecutor(), 0);
        }
    } catch (const std::exception& e) {
        KLOG_EXCEPTION("Cannot remove the service certificate files: {}", e.what());
    }
    if (!ready) {
        KLOG_ERROR("The TLS listener cannot be set up");
        if (ctx != nullptr) {
            SSL_CTX_free(ctx);
        }
        return nullptr;
    }
    return ctx;
}

LoopbackServerLimits server_limits(const CommandServerOptions& options) {
    LoopbackServerLimits limits;
    limits.request_deadline = options.request_deadline;
    limits.handshake_deadline = options.handshake_deadline;
    limits.write_deadline =
        std::chrono::duration_cast<std::chrono::milliseconds>(options.io_timeout);
    limits.max_per_foreign_user =
        static_cast<std::size_t>(std::max(1, options.max_unfinished_per_user));
    limits.max_unknown_owner = limits.max_per_foreign_user;
    limits.count_until_request = true;
    limits.body_max = options.max_body;
    // Nothing is refused for its head alone before the byte cap: a head
    // that never ends is closed there, unanswered.
    limits.read_cap = options.max_body + HEAD_ALLOWANCE;
    limits.head_max = limits.read_cap;
    return limits;
}

}  // namespace

bool CommandServer::start() {
    SSL_CTX* const ctx = tls_context_from_cert_files();
    if (ctx == nullptr) {
        return false;
    }
    const std::size_t threads = static_cast<std::size_t>(std::max(1, options_.threads));
    // The workers start children (OpenVPN among them), which inherit their
    // signal mask: SIGPIPE stays as it is there.
    workers_ = std::make_unique<BoundedThreadPool>(threads, PENDING_REQUESTS, false);

    const LoopbackServerLimits limits = server_limits(options_);
    LoopbackServer::Hooks hooks;
    hooks.on_head = [this](const HttpRequest& head) { return judge_head(head); };
    const std::size_t read_cap = limits.read_cap;
    hooks.on_event = [read_cap](const ConnectionEvent& e) { log_connection_event(e, read_cap); };
    server_ = std::make_unique<LoopbackServer>(
        "Command service",
        [this](HttpRequest request, LoopbackServer::Responder respond) {
            handle(std::move(request), std::move(respond));
        },
        ctx, limits, std::move(hooks));
    if (!server_->bind(options_.host, options_.port)) {
        KLOG_ERROR("Cannot listen on {}:{}", options_.host, options_.port);
        return false;
    }
    KLOG_INFO("Command service listening on {}:{}", options_.host, options_.port);
    return true;
}

HeadDecision CommandServer::judge_head(const HttpRequest& head) const {
    HeadDecision d;
    if (head.method != "POST") {
        return d;  // answered by handle(); a body of another method is not read
    }
    const std::string* length = head.header("content-length");
    if (length == nullptr || head.header("transfer-encoding") != nullptr ||
        head.header_count("content-length") != 1 || !is_decimal(*length)) {
        // No usable length: the connection is dropped without an answer.
        KLOG_ERROR("POST without a valid Content-Length; connection dropped");
        d.verdict = HeadDecision::Verdict::Drop;
        return d;
    }
    const std::size_t body = std::stoull(*length);
    if (body > options_.max_body) {
        KLOG_ERROR("SECURITY: request body of {} bytes refused (limit {})", *length,
                   options_.max_body);
        d.verdict = HeadDecision::Verdict::Answer;
        d.answer.status = 413;
        return d;
    }
    if (const std::string* encoding = head.header("content-encoding");
        encoding != nullptr && *encoding != "identity") {
        KLOG_ERROR("Encoded request body refused");
        d.verdict = HeadDecision::Verdict::Answer;
        d.answer.status = 200;
        d.answer.headers.emplace_back("Content-type", "text/html");
        return d;
    }
    d.body_length = body;
    return d;
}

void CommandServer::handle(HttpRequest request, LoopbackServer::Responder respond) {
    // The identity answers are ready at once; tasks go to a worker.
    if (request.method == "GET" || request.method == "HEAD") {
        HttpResponse res;
        CommandServerRequestHandler handler(request, res);
        if (request.method == "HEAD") {
            handler.do_HEAD();
        } else {
            handler.do_GET();
        }
        respond(std::move(res));
        return;
    }
    if (request.method != "POST") {
        KLOG_ERROR("Unsupported method {} refused", log_text(request.method));
        HttpResponse res;
        res.status = 501;
        respond(std::move(res));
        return;
    }
    auto job = [request = std::move(request), respond]() {
        HttpResponse res;
        try {
            CommandServerRequestHandler handler(request, res);
            handler.do_POST();
        } catch (...) {
            KLOG_EXCEPTION("Request failed");
            res.status = 200;
            res.body.clear();
        }
        respond(std::move(res));
    };
    if (!workers_ || !workers_->submit(std::move(job), false)) {
        KLOG_ERROR("The command service is busy: a request was dropped");
        respond(std::nullopt);
    }
}

bool CommandServer::run() {
    if (!server_) {
        return false;
    }
    server_->serve();
    return true;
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
