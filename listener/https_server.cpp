/*
 * Serves the loopback callback listener: plain HTTP, plus HTTPS when the configuration allows it,
 * with one pool of worker threads for both. route() checks the Host and method of a request, then
 * queue_get() or queue_post() judges the owner of the peer's socket and queues a job; the answer
 * does not wait for that job. The jobs call the virtual do_GET() and do_POST(), which
 * CallbackSAMLHandler turns into disconnect, reopen and sign-in calls. Starting and stopping hold
 * lifecycle_mutex_, and the listeners end before the pool, because their handlers use it through a
 * plain pointer.
 */
#include "listener/https_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <stdexcept>
#include <utility>

#include "exec/command_exec.h"
#include "exec/file_commands.h"
#include "http/peer_owner.h"
#include "log/log.h"
#include "log/log_limit.h"
#include "platform/text.h"
#include "settings/classes.h"
#include "settings/config_mgr.h"
#include "settings/constants.h"
#include "settings/file_utils.h"

namespace ksv {

// ---- BaseRequest ----------------------------------------------------------------------

void BaseRequest::ProcessSAMLRequest(const std::string& /*data*/,
                                     const std::optional<std::string>& /*origin*/) {
    KLOG_ERROR("BaseRequest: ProcessSAMLRequest is not implemented");
}
void BaseRequest::DisconnectCallback(int /*propid*/) {
    KLOG_ERROR("BaseRequest: DisconnectCallback is not implemented");
}
void BaseRequest::ReopenCallback() {
    KLOG_ERROR("BaseRequest: ReopenCallback is not implemented");
}

// ---- helpers --------------------------------------------------------------------------

namespace {

// Never destroyed: a listener thread may report while the process exits.
std::mutex& fatal_handler_mutex() {
    static auto* const m = new std::mutex;
    return *m;
}
FatalErrorHandler& fatal_handler() {
    static auto* const h = new FatalErrorHandler;
    return *h;
}

void report_fatal(const std::string& text) {
    FatalErrorHandler handler;
    {
        std::lock_guard lock(fatal_handler_mutex());
        // The handler is copied and then run without the lock, so it may take long, or install
        // another handler, without blocking or deadlocking.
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
    // A value of another type, such as the string "true", counts as not set, and the default
    // applies.
    return value.is_boolean() ? value.get<bool>() : DEFAULT_LEGACY_HTTPS;
}

std::string openssl_errors() {
    std::string text;
    // ERR_get_error() removes each entry it returns, so the loop leaves this thread's queue empty
    // and no old error is blamed on a later call. The fixed text at the end covers a failure that
    // left no entry.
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

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decoding of a URL part: "%XX" becomes the byte, anything else
// stays; with plus_is_space (a query), "+" becomes a blank.
std::string url_decode(const std::string& text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both digits must exist and be hexadecimal: "%41b" becomes "Ab", while "%4" and "%zz"
        // stay as they are. The text is decoded once only, so "%2541" becomes "%41" and not "A".
        if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
            hex_digit(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

QueryParams parse_query(const std::string& query) {
    QueryParams params;
    std::size_t start = 0;
    // The query is split before it is decoded, so an encoded "%26" or "%3D" stays part of its key
    // or value. Empty pieces are skipped, and a key without "=" gets an empty value: "a=1&&b"
    // gives a with "1" and b with "". After the last piece start is size + 1, which ends the loop.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        const std::string pair = query.substr(start, end - start);
        if (!pair.empty()) {
            const auto eq = pair.find('=');
            const std::string key = url_decode(pair.substr(0, eq), true);
            const std::string value =
                eq == std::string::npos ? std::string() : url_decode(pair.substr(eq + 1), true);
            params.emplace(key, value);
        }
        start = end + 1;
    }
    return params;
}

void add_cors_headers(const HttpRequest& req, HttpResponse& res) {
    const std::string* origin = req.header("origin");
    if (origin == nullptr) {
        return;
    }
    // The request's own Origin is echoed instead of "*", so the answer differs by origin; Vary
    // keeps a cache from giving one origin's answer to another.
    res.headers.emplace_back("Access-Control-Allow-Origin", *origin);
    res.headers.emplace_back("Vary", "Origin");
    // A browser's preflight names the method and headers it wants to send. They are echoed back,
    // the headers only when a method was named as well.
    if (req.method == "OPTIONS") {
        if (const std::string* method = req.header("access-control-request-method")) {
            res.headers.emplace_back("Access-Control-Allow-Methods", *method);
            if (const std::string* headers = req.header("access-control-request-headers")) {
                res.headers.emplace_back("Access-Control-Allow-Headers", *headers);
            }
        }
    }
}

// Lines about refused requests are limited, so that a flood of them cannot
// rotate the client's log and erase what came before it.
RefusalLogLimit& refusal_log_limit() {
    // This one limit is shared by refused owners, wrong hosts and dropped jobs, so a flood of one
    // kind also uses up the lines of the others.
    static auto* const limit = new RefusalLogLimit(20);
    return *limit;
}

// The line of each reopen request: any page in the user's browser may send
// them as fast as it likes.
RefusalLogLimit& reopen_log_limit() {
    // Kept apart from the refusal limit, so that reopen requests cannot use up the lines meant for
    // refusals.
    static auto* const limit = new RefusalLogLimit(20);
    return *limit;
}

std::string held_note(std::uint64_t held) {
    return RefusalLogLimit::held_note(held);
}

const char* kind_text(CallerKind kind) {
    switch (kind) {
        case CallerKind::ExitCallback:
            return "exit callback";
        case CallerKind::SignIn:
            return "sign-in request";
        case CallerKind::Reopen:
            return "reopen request";
    }
    return "request";
}

// One line per refused request, within the limit. Only what the kernel
// told (the peer's address and owner) is written, nothing the peer sent.
void log_refused(CallerKind kind, const HttpRequest& req) {
    std::uint64_t held = 0;
    if (!refusal_log_limit().allow(held)) {
        return;
    }
    KLOG_ERROR("SECURITY: {} from {} refused: its socket belongs to {}{}", kind_text(kind),
               req.peer.empty() ? std::string("an unknown peer") : req.peer,
               req.peer_owner ? "user " + std::to_string(*req.peer_owner)
                              : std::string("a user that could not be told"),
               held_note(held));
}

void log_wrong_host(const HttpRequest& req) {
    std::uint64_t held = 0;
    if (!refusal_log_limit().allow(held)) {
        return;
    }
    // A null pointer is taken to mean several Host fields, since host_allowed() accepts a request
    // that has none. The value is the sender's own text, so it goes through log_text() before it
    // is written.
    const std::string* host = req.header("host");
    KLOG_ERROR(
        "SECURITY: request from {} for host {} refused: only 127.0.0.1 and localhost are "
        "this listener's names{}",
        req.peer.empty() ? std::string("an unknown peer") : req.peer,
        host != nullptr ? log_text(*host) : std::string("(several Host fields)"), held_note(held));
}

void log_busy(const char* what) {
    std::uint64_t held = 0;
    if (refusal_log_limit().allow(held)) {
        KLOG_ERROR("{}{}", what, held_note(held));
    }
}

// Counts a worker job as finished however it ends.
struct JobDone {
    // Held by reference, so the counter has to outlive the job; stop_locked() joins the workers
    // while the server object still exists.
    std::atomic<std::size_t>& counter;
    ~JobDone() { ++counter; }
};

std::mutex& limits_mutex() {
    static auto* const m = new std::mutex;
    return *m;
}
std::optional<LoopbackServerLimits>& limits_override() {
    static auto* const o = new std::optional<LoopbackServerLimits>;
    return *o;
}

LoopbackServerLimits listener_limits() {
    {
        std::lock_guard lock(limits_mutex());
        // An override replaces the limits as a whole and is not merged with the constants. It is
        // read when a server is built, so a change reaches only listeners started afterwards.
        if (limits_override()) {
            return *limits_override();
        }
    }
    LoopbackServerLimits limits;
    limits.request_deadline = std::chrono::milliseconds(LISTENER_REQUEST_DEADLINE_MS);
    limits.max_connections = LISTENER_MAX_CONNECTIONS;
    limits.max_per_foreign_user = LISTENER_MAX_PER_FOREIGN_USER;
    limits.max_unknown_owner = LISTENER_MAX_UNKNOWN_OWNER;
    limits.body_max = LISTENER_PAYLOAD_MAX;
    return limits;
}

// The legacy listener's TLS context: the certificate files are written, loaded
// and removed again at once, whatever happened. nullptr with error set when
// the certificate cannot be had.
SSL_CTX* make_tls_context(const std::string& cert, const std::string& key, std::string& error) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        error = openssl_errors();
        return nullptr;
    }
    bool files_written = false;
    bool loaded = false;
    try {
        create_server_cert_files();
        files_written = true;
    } catch (const std::exception& e) {
        // loaded stays false here, so the function still goes through the removal below, which
        // also covers files written before the failure, and then returns nullptr.
        error = e.what();
    }
    if (files_written) {
        // Errors left by earlier OpenSSL calls on this thread would otherwise turn up in the
        // message below.
        ERR_clear_error();
        // The checks stop at the first failure. The last one makes sure that the key belongs to
        // the certificate, which loading two files separately does not prove by itself.
        loaded = SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) == 1 &&
                 SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
                 SSL_CTX_check_private_key(ctx) == 1;
        if (!loaded) {
            error = openssl_errors();
        }
    }
    // The key never stays on disk, whatever happened above. Removed before
    // returning: a removal left running could take the files of the next
    // start (a restart of the listener writes them again at once).
    try {
        delete_server_cert_files(&LocalExecutor(), 0, false);
    } catch (...) {
        KLOG_EXCEPTION("Could not delete the listener certificate files");
    }
    if (!loaded) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(
        ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Nothing resumes a session with the listener: no TLS 1.3 session tickets.
    SSL_CTX_set_num_tickets(ctx, 0);
    return ctx;
}

}  // namespace

namespace listener_testing {
void set_limits(std::optional<LoopbackServerLimits> limits) {
    // An empty optional brings back the built-in limits.
    std::lock_guard lock(limits_mutex());
    limits_override() = limits;
}
void reset_refusal_log() {
    refusal_log_limit().reset();
    reopen_log_limit().reset();
}
}  // namespace listener_testing

void set_fatal_error_handler(FatalErrorHandler handler) {
    std::lock_guard lock(fatal_handler_mutex());
    fatal_handler() = std::move(handler);
}

// An unknown owner is refused for every kind. With self 1000, an exit callback may come from user
// 0 or 1000, a sign-in or reopen request only from 1000, and user 1001 gets nothing. Root is let
// in for exit callbacks because the command service sends them.
bool caller_allowed(CallerKind kind, std::optional<uid_t> owner, uid_t self) {
    if (!owner) {
        return false;
    }
    switch (kind) {
        case CallerKind::ExitCallback:
            return *owner == 0 || *owner == self;
        case CallerKind::SignIn:
        case CallerKind::Reopen:
            return *owner == self;
    }
    return false;
}

// Compares the Host field, in lower case, with the listener's two names and its real port. For
// port 8080, "localhost" and "LOCALHOST:8080" pass, while "localhost:", "localhost:81" and
// "localhost:08080" do not. The split is at the first colon, so an IPv6 literal such as "[::1]"
// fails the digit check.
bool host_allowed(const HttpRequest& req, int port) {
    const std::size_t fields = req.header_count("host");
    if (fields == 0) {
        return true;  // no browser sends a request without one
    }
    if (fields > 1) {
        return false;
    }
    std::string host = *req.header("host");
    for (char& c : host) {
        // std::tolower is undefined for negative values other than EOF, hence the cast for bytes
        // above 127.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string name = host;
    const auto colon = host.find(':');
    if (colon != std::string::npos) {
        name = host.substr(0, colon);
        const std::string digits = host.substr(colon + 1);
        // The length and digit checks come before std::stoi, so it gets one to five digits and can
        // neither throw nor overflow.
        if (digits.empty() || digits.size() > 5 || digits.front() == '0' ||
            !std::all_of(digits.begin(), digits.end(),
                         [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoi(digits) != port) {
            return false;
        }
    }
    return name == TCP_IP || name == "localhost";
}

// Accepts a decimal number with blanks around it and one leading plus sign, so " +42 " gives 42.
// Text that is no number throws std::invalid_argument, and a number outside 1 to INT_MAX throws
// std::out_of_range; the caller has to catch both.
int parse_propid(const std::string& text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) {
        ++b;
    }
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) {
        --e;
    }
    // std::from_chars takes neither leading blanks nor a plus sign, so both are skipped by hand.
    if (b < e && text[b] == '+') {
        ++b;
    }
    // This also refuses a minus sign, which std::from_chars would accept: "-5" and "+-5" end here,
    // and so does an empty text.
    if (b == e || !std::isdigit(static_cast<unsigned char>(text[b]))) {
        throw std::invalid_argument("propid is not a decimal number");
    }
    long long value = 0;
    const auto [ptr, ec] = std::from_chars(text.data() + b, text.data() + e, value);
    if (ec == std::errc::result_out_of_range) {
        throw std::out_of_range("propid is out of range");
    }
    // Parsing has to reach the end of the trimmed text; for "12x" it stops at the "x", and the
    // whole value is refused.
    if (ec != std::errc() || ptr != text.data() + e) {
        throw std::invalid_argument("propid is not a decimal number");
    }
    // Parsing into a long long lets a value such as 2147483648 arrive whole and be refused here,
    // instead of being cut down by the cast to int.
    if (value < 1 || value > INT_MAX) {
        throw std::out_of_range("propid is not a process identifier");
    }
    return static_cast<int>(value);
}

// ---- CallbackServer -------------------------------------------------------------------

struct CallbackServer::Listener {
    // One bound server and the thread that serves it. The thread uses this object through a raw
    // pointer, so it has to be joined before the object is destroyed. done is set by the thread
    // itself when serving ends, for whatever reason.
    const char* name = "";
    int port = 0;
    std::unique_ptr<LoopbackServer> server;
    std::thread thread;
    std::atomic<bool> done{false};
};

CallbackServer::CallbackServer() : http_port_(DEF_HTTP_PORT), https_port_(TCP_PORT) {}

CallbackServer::~CallbackServer() {
    stop();
}

void CallbackServer::set_ports(int http_port, int https_port) {
    // New ports take effect at the next start(); a running listener keeps the ones it has.
    std::lock_guard lock(lifecycle_mutex_);
    http_port_ = http_port;
    https_port_ = https_port;
}

// Runs for each request and decides the answer without waiting for any work. HEAD and OPTIONS
// requests queue nothing and get the same 200 as a GET that was taken on.
HttpResponse CallbackServer::route(const HttpRequest& req, int port) {
    HttpResponse res;
    add_cors_headers(req, res);
    if (!host_allowed(req, port)) {
        // A page of another name that resolves to this machine (DNS
        // rebinding) gets nothing done and no answer it could read.
        log_wrong_host(req);
        res.status = 400;
        return res;
    }
    const std::string& m = req.method;
    if (m != "GET" && m != "HEAD" && m != "POST" && m != "OPTIONS") {
        res.status = 405;
        res.headers.emplace_back("Allow", "GET, HEAD, POST, OPTIONS");
        return res;
    }
    // Drops the leading slash, so "/abc" becomes "abc"; the path has to hold at least one
    // character, or substr would throw. A plus sign stays as it is, since it means a blank only in
    // a query.
    std::string path = url_decode(req.path, false).substr(1);
    if (m == "GET") {
        if (queue_get(req, std::move(path)) == GetOutcome::AskAgain) {
            // An exit callback whose sender could not be told (its socket
            // was missed in the kernel's table): nothing is done, and the
            // service sends it again. This tells the sender nothing about
            // the client's state.
            res.status = 503;
            res.headers.emplace_back("Retry-After", "1");
            return res;
        }
    } else if (m == "POST") {
        queue_post(req, std::move(path));
    }
    // Refused requests get the same answer: a caller cannot tell from it
    // whether any work was done.
    res.status = 200;
    res.content_type = "text/html; charset=utf-8";
    res.body = RESPONSE_TEXT;
    return res;
}

CallbackServer::GetOutcome CallbackServer::queue_get(const HttpRequest& req, std::string path) {
    // Read without lifecycle_mutex_, because stop_locked() holds that mutex while it waits for the
    // listener to end, and a handler waiting for it would hang both. The pointer stays valid
    // because the pool is removed only after the listeners.
    BoundedThreadPool* workers = workers_.get();
    if (workers == nullptr) {
        return GetOutcome::Done;
    }
    // Where owners cannot be told at all, the origin check of the sign-in
    // handler and the exit callback's own checks are what is left.
    const bool judged = peer_owners_known();
    const uid_t self = ::geteuid();
    QueryParams query = parse_query(req.query);
    const bool wants_exit = query.count("propid") != 0;
    // One GET can ask for an exit callback and a reopen at once. The two are judged separately, so
    // root's request may have its exit callback run and its reopen refused.
    bool wants_reopen = path.find("retry_page_again") != std::string::npos;
    if (wants_exit && judged && !caller_allowed(CallerKind::ExitCallback, req.peer_owner, self)) {
        // Only a pure exit callback with an unknown owner is asked for again. When the owner is
        // known to be wrong, another try would change nothing, so the request is logged and ends
        // as if it had been accepted.
        if (!req.peer_owner && !wants_reopen) {
            return GetOutcome::AskAgain;
        }
        log_refused(CallerKind::ExitCallback, req);
        // do_GET() looks for propid and the reopen marker itself, so a refused part has to be
        // taken out of what the job receives. Clearing the flag alone would still let it run; the
        // same goes for the path below.
        query.erase("propid");
    }
    if (wants_reopen && judged && !caller_allowed(CallerKind::Reopen, req.peer_owner, self)) {
        log_refused(CallerKind::Reopen, req);
        wants_reopen = false;
        path.clear();
    }
    if (wants_exit && query.count("propid") == 0 && !wants_reopen) {
        return GetOutcome::Done;  // everything it asked for was refused
    }
    const bool exit_callback = query.count("propid") != 0;
    auto job = [this, p = std::move(path), q = std::move(query)] {
        // Destroyed after do_GET() has returned or thrown, so completed_jobs_ counts finished
        // work. A job that shutdown discards while it waits is counted neither here nor in
        // dropped_jobs_.
        JobDone done{completed_jobs_};
        do_GET(p, q);
    };
    bool queued = false;
    if (exit_callback) {
        // Ahead of all other work. The command service's (root's) go ahead
        // of this user's own too, and are never dropped; this user's wait
        // within a generous bound.
        const bool from_root = req.peer_owner && *req.peer_owner == 0;
        queued = workers->submit_urgent(std::move(job),
                                        from_root ? 0 : LISTENER_OWN_EXIT_CALLBACKS_MAX, from_root);
    } else {
        // Does not wait for room: a full queue drops the job at once, so slow work cannot hold up
        // the answers.
        queued = workers->submit(std::move(job), false);
    }
    if (!queued) {
        ++dropped_jobs_;
        log_busy("Listener is busy: a GET request was dropped");
    }
    return GetOutcome::Done;
}

void CallbackServer::queue_post(const HttpRequest& req, std::string path) {
    BoundedThreadPool* workers = workers_.get();
    if (workers == nullptr) {
        return;
    }
    // Unlike an exit callback, a sign-in request with an unknown owner is simply refused, without
    // a request to send it again.
    if (peer_owners_known() && !caller_allowed(CallerKind::SignIn, req.peer_owner, ::geteuid())) {
        log_refused(CallerKind::SignIn, req);
        return;
    }
    std::optional<std::string> origin;
    if (const std::string* o = req.header("origin")) {
        // Copied, because the job may run after the request is gone. A missing field stays an
        // empty optional, which do_POST() can tell from an empty Origin.
        origin = *o;
    }
    // The body is ignored; the payload travels in the path.
    if (!workers->submit(
            [this, p = std::move(path), o = std::move(origin)] {
                JobDone done{completed_jobs_};
                do_POST(p, o);
            },
            false)) {
        ++dropped_jobs_;
        log_busy("Listener is busy: a POST request was dropped");
    }
}

CallbackServer::StartResult CallbackServer::start(const std::string& host, const std::string& cert,
                                                  const std::string& key) {
    std::lock_guard lock(lifecycle_mutex_);
    // Ends whatever still runs, so start() also serves as a restart and the old sockets are
    // released before the ports are opened again.
    stop_locked();
    StartResult result = StartResult::Reported;
    bring_up_locked(host, cert, key, result);
    if (result != StartResult::Listening) {
        // No thread serves yet, so the servers can be destroyed directly. HTTPS may already be
        // bound when HTTP fails; dropping both leaves no half-started listener.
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
        // The HTTPS slot is empty when the legacy listener is turned off.
        if (l == nullptr) {
            continue;
        }
        try {
            l->thread = std::thread([l] {
                // An exception that left the thread function would terminate the process. It is
                // logged instead, and done is set either way, so the running checks see that the
                // listener has ended.
                try {
                    l->server->serve();
                } catch (...) {
                    KLOG_EXCEPTION("{} listener failed", l->name);
                }
                l->done = true;
            });
        } catch (...) {
            // The first listener may already be serving when the second thread cannot be created,
            // so it is stopped and joined before the exception goes on.
            stop_locked();
            throw;
        }
    }
    // Set only when every thread exists; run() waits for this flag to become false again.
    serving_ = true;
    return StartResult::Listening;
}

void CallbackServer::bring_up_locked(const std::string& host, const std::string& cert,
                                     const std::string& key, StartResult& result) {
    // Builds the pool and binds the listeners but starts no serving; start() does that once
    // everything is in place. The outcome goes out through result, and start() clears up whatever
    // was built before a failure. Exceptions end here as Reported.
    try {
        // One more thread runs exit callbacks only.
        workers_ = std::make_unique<BoundedThreadPool>(LISTENER_WORKER_THREADS,
                                                       LISTENER_PENDING_JOBS, false, 1);
        // Each listener's handler knows the port it was bound to (the
        // system's choice when the port asked for is 0).
        const auto handler_for = [this](const std::shared_ptr<std::atomic<int>>& bound) {
            return [this, bound](const HttpRequest& req) { return route(req, bound->load()); };
        };
        if (legacy_https_enabled()) {
            std::string cert_error;
            SSL_CTX* ctx = make_tls_context(cert, key, cert_error);
            // A certificate failure ends the whole start, so the HTTP listener is not tried
            // either.
            if (ctx == nullptr) {
                KLOG_ERROR("Could not obtain cert files {}", cert_error);
                report_fatal(std::string(LISTENER_COMPONENT_NAME) +
                             " Error: Could not obtain cert files");
                result = StartResult::Reported;
                return;
            }
            auto https = std::make_unique<Listener>();
            https->name = "HTTPS";
            https->port = https_port_;
            // The handler is needed to construct the server, but the port is known only after
            // binding, so both share this value. No request sees the initial 0, because serving
            // begins later, in start(). With port 0 asked for and 40123 given by the system, Host
            // fields are compared with 40123.
            auto bound = std::make_shared<std::atomic<int>>(0);
            https->server = std::make_unique<LoopbackServer>("HTTPS", handler_for(bound), ctx,
                                                             listener_limits());
            // When the lease has the port, its socket is used and bind() is not called, so host
            // plays no part.
            if (lease_ && lease_->has(https_port_)) {
                https->server->adopt(lease_->socket_for(https_port_));
            } else if (!https->server->bind(host, https_port_)) {
                KLOG_ERROR("Could not open the HTTPS listener on {}:{}", host, https_port_);
                result = StartResult::PortInUse;
                return;
            }
            *bound = https->server->port();
            // Stored only once the socket is in place; on the early returns above, the local
            // pointer destroys the unfinished listener.
            https_ = std::move(https);
        }
        auto http = std::make_unique<Listener>();
        http->name = "HTTP";
        http->port = http_port_;
        auto bound = std::make_shared<std::atomic<int>>(0);
        http->server = std::make_unique<LoopbackServer>("HTTP", handler_for(bound), nullptr,
                                                        listener_limits());
        if (lease_ && lease_->has(http_port_)) {
            http->server->adopt(lease_->socket_for(http_port_));
        } else if (!http->server->bind(host, http_port_)) {
            KLOG_ERROR("Could not open the HTTP listener on {}:{}", host, http_port_);
            result = StartResult::PortInUse;
            return;
        }
        *bound = http->server->port();
        http_ = std::move(http);
        result = StartResult::Listening;
    } catch (...) {
        KLOG_EXCEPTION("Unexpected failure while starting the callback listener");
        report_fatal("Unexpected Exception ");
        result = StartResult::Reported;
    }
}

bool CallbackServer::run(const std::string& host, const std::string& cert, const std::string& key) {
    if (start(host, cert, key) != StartResult::Listening) {
        return false;
    }
    // start() has released the mutex by now, so a stop() may come first; the predicate is then
    // already true and the wait ends at once. A successful restart does not end the wait, since
    // start() holds the mutex until serving_ is true again.
    std::unique_lock lock(lifecycle_mutex_);
    stopped_.wait(lock, [this] { return !serving_; });
    return true;
}

void CallbackServer::stop() {
    std::lock_guard lock(lifecycle_mutex_);
    stop_locked();
}

// The caller holds lifecycle_mutex_. The order matters: a server is told to stop, its thread
// joined and its object destroyed, and only then does the pool go, since a handler may use it
// until that point. Calling this with nothing running does no harm, which start() and the
// destructors rely on.
void CallbackServer::stop_locked() {
    for (auto* slot : {&https_, &http_}) {
        Listener* l = slot->get();
        if (l == nullptr) {
            continue;
        }
        l->server->stop();
        // Not joinable when start() failed before this listener got its thread.
        if (l->thread.joinable()) {
            l->thread.join();
        }
        slot->reset();
    }
    if (workers_) {
        // Jobs still waiting are dropped, and the running ones are waited for.
        workers_->shutdown(false);
        workers_.reset();
    }
    // Waiters are woken only when a listener was really serving, not by the stop at the beginning
    // of a first start().
    if (serving_.exchange(false)) {
        stopped_.notify_all();
    }
}

void CallbackServer::set_port_lease(std::shared_ptr<ListenerPortLease> lease) {
    // Like the ports, a lease is looked at only during the next start().
    std::lock_guard lock(lifecycle_mutex_);
    lease_ = std::move(lease);
}

bool CallbackServer::has_port_lease() const {
    std::lock_guard lock(lifecycle_mutex_);
    return lease_ != nullptr;
}

std::uint64_t CallbackServer::closed_unanswered() const {
    std::lock_guard lock(lifecycle_mutex_);
    // Sums up the servers that exist now, so the count begins again at 0 after a stop or restart.
    std::uint64_t n = 0;
    for (const auto* l : {https_.get(), http_.get()}) {
        if (l != nullptr && l->server) {
            n += l->server->closed_unanswered();
        }
    }
    return n;
}

bool CallbackServer::http_running() const {
    std::lock_guard lock(lifecycle_mutex_);
    // serving_ stays true when a listener thread ends by itself, so done has to be checked as
    // well.
    return serving_ && http_ && !http_->done;
}

int CallbackServer::http_bound_port() const {
    std::lock_guard lock(lifecycle_mutex_);
    // Gives the port really bound, which differs from the configured one when that is 0; without a
    // listener the result is 0.
    return http_ && http_->server ? http_->server->port() : 0;
}

bool CallbackServer::https_running() const {
    std::lock_guard lock(lifecycle_mutex_);
    return serving_ && https_ && !https_->done;
}

long CallbackServer::https_min_proto_version() const {
    std::lock_guard lock(lifecycle_mutex_);
    // 0 stands for no HTTPS listener here; otherwise the value is the minimum that
    // make_tls_context() set.
    if (!https_) {
        return 0;
    }
    SSL_CTX* ctx = https_->server->tls_context();
    return ctx != nullptr ? SSL_CTX_get_min_proto_version(ctx) : 0;
}

void CallbackServer::do_GET(const std::string& /*path*/, const QueryParams& /*parameters*/) {
    KLOG_ERROR("CallbackServer: do_GET is not implemented");
}

void CallbackServer::do_POST(const std::string& /*path*/,
                             const std::optional<std::string>& /*origin*/) {
    KLOG_ERROR("CallbackServer: do_POST is not implemented");
}

// ---- CallbackSAMLHandler ----------------------------------------------------------------

CallbackSAMLHandler::~CallbackSAMLHandler() {
    // Stopped here and not only in the base destructor: by then this class's part is gone, and a
    // job still running would no longer reach its do_GET() and do_POST().
    stop();
}

void CallbackSAMLHandler::do_GET(const std::string& path, const QueryParams& parameters) {
    KLOG_DEBUG("get data {}", path);
    try {
        const auto it = parameters.lower_bound("propid");  // the first value
        // lower_bound gives the first key not less than "propid", which may be a later key such as
        // "q", so the key itself is compared. When propid is repeated, only the first value
        // counts.
        if (it != parameters.end() && it->first == "propid") {
            const int propid = parse_propid(it->second);
            KLOG_DEBUG("propid {}", propid);
            DisconnectCallback(propid);
        }
        // Comes after the disconnect, so a propid that cannot be parsed, or a disconnect that
        // throws, also skips the reopen.
        if (path.find("retry_page_again") != std::string::npos) {
            std::uint64_t held = 0;
            // Only the log line is limited; the reopen itself goes ahead each time.
            if (reopen_log_limit().allow(held)) {
                KLOG_INFO("Retrying the user login{}", held_note(held));
            }
            ReopenCallback();
        }
    } catch (...) {
        KLOG_EXCEPTION("Could not handle the GET request");
    }
}

void CallbackSAMLHandler::do_POST(const std::string& path,
                                  const std::optional<std::string>& origin) {
    KLOG_INFO("Recieved SAMLPtkml request");
    try {
        // The path carries the sign-in payload, and the origin is handed on for the handler to
        // judge.
        ProcessSAMLRequest(path, origin);
    } catch (...) {
        KLOG_EXCEPTION("Could not handle the sign-in request");
    }
}

// ---- module ---------------------------------------------------------------------------

bool run(CallbackServer& handler) {
    try {
        const auto& role = AppRole::instance();
        // False means that the port was taken or that something threw. A failure that start() has
        // already reported also gives true, so true does not prove that the listener is running.
        return handler.start(TCP_IP, role.CRT_FILE_NAME(), role.KEY_FILE_NAME()) !=
               CallbackServer::StartResult::PortInUse;
    } catch (...) {
        KLOG_EXCEPTION("Could not start the callback listener");
        return false;
    }
}

}  // namespace ksv
