// The HTTP/1.x server of both programs: the client's loopback callback
// listeners and the command service. One thread runs an event loop over
// non-blocking sockets, with TLS when a context is given, so a connection
// that is idle, or that sends half a request (or half a TLS handshake) and
// stops, holds no thread: it only waits, and is closed when its whole
// request has not arrived within a short deadline. A connection whose peer
// socket belongs to another user (neither root nor this process's user) is
// refused while that user already holds its share of connections, and so
// is one whose owner cannot be told while such connections hold their own
// share, so no local user can crowd out anyone else. Each request carries
// the owner of its peer's socket, for the handler to decide what that user
// may ask. A handler that must wait (the command service's tasks) answers
// later from a worker thread; the loop goes on meanwhile. One request per
// connection; the answer carries "Connection: close".
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ksv {

struct HttpRequest {
    std::string method;
    std::string target;  // as sent
    std::string path;    // the target before "?", not decoded
    std::string query;   // after the "?", not decoded
    // Header fields in order, names in lower case, values without the
    // blanks around them.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // POST only
    // The local user owning the peer's socket (from the kernel's socket
    // table), nullopt when it cannot be told; and the peer's address.
    std::optional<uid_t> peer_owner;
    std::string peer;

    // The first field called lower_name, or null.
    const std::string* header(std::string_view lower_name) const;
    // How many fields are called lower_name.
    std::size_t header_count(std::string_view lower_name) const;
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type;  // no Content-Type field when empty
    std::string body;
};

struct LoopbackServerLimits {
    // From accept to a whole request, the TLS handshake included.
    std::chrono::milliseconds request_deadline{2000};
    // From accept to the end of the TLS handshake (0: only the request deadline).
    std::chrono::milliseconds handshake_deadline{0};
    // To write the answer.
    std::chrono::milliseconds write_deadline{2000};
    // After the answer, unread input is drained this long before closing
    // (closing with unread input would reset the connection and could
    // destroy the answer on its way).
    std::chrono::milliseconds linger{500};
    std::size_t max_connections = 512;
    // Connections at once of one user other than root and this process's user.
    std::size_t max_per_foreign_user = 8;
    // Connections at once, all together, whose owner cannot be told.
    std::size_t max_unknown_owner = 16;
    // A connection counts against its user from its acceptance until it is
    // closed; with this set, only until its whole request has arrived (a
    // request that is being worked on holds no share).
    bool count_until_request = false;
    // Most bytes read from a connection before its whole request has
    // arrived; beyond them it is closed unanswered (0: no such bound beyond
    // the limits below).
    std::size_t read_cap = 0;
    std::size_t uri_max = 8192;
    std::size_t head_max = 16 * 1024;
    std::size_t header_fields_max = 100;
    std::size_t body_max = 64 * 1024;
};

// Parsing of one request from the bytes received so far.
struct HttpParse {
    enum class State { NeedMore, Complete, Error } state = State::NeedMore;
    int error_status = 0;        // with Error: 400, 413, 414 or 431
    std::size_t need_total = 0;  // with NeedMore after the head: the request's whole size
    std::size_t body_start = 0;  // with a whole head: where the body begins
    HttpRequest request;         // with Complete (and with a whole head, its fields)
};
HttpParse parse_http_request(std::string_view data, const LoopbackServerLimits& limits);
// The head alone: Complete (request without body, body_start set) once the
// head has arrived, or as parse_http_request for what is not a head.
HttpParse parse_http_head(std::string_view data, const LoopbackServerLimits& limits);

// The bytes of an answer ("Connection: close", a Content-Length, and no body
// for a HEAD request).
std::string serialize_http_response(const HttpResponse& response, bool head_request);

// What a server owner decides once a request's head has arrived, before any
// of its body is read.
struct HeadDecision {
    enum class Verdict {
        Read,    // read body_length bytes of body, then hand the request over
        Answer,  // answer at once with `answer` (the body is never read)
        Drop,    // close the connection without an answer
    } verdict = Verdict::Read;
    std::size_t body_length = 0;
    HttpResponse answer;
};

// What happened to a connection that was refused or closed unanswered.
struct ConnectionEvent {
    enum class Kind {
        Refused,           // over its owner's share (or the share of unknown owners)
        HandshakeExpired,  // the TLS handshake took longer than handshake_deadline
        RequestExpired,    // the whole request did not arrive within request_deadline
        ReadCapExceeded,   // more than read_cap bytes before the request was whole
        HandshakeFailed,   // the TLS handshake failed (detail: OpenSSL's reason)
    } kind = Kind::Refused;
    std::string peer;
    std::optional<uid_t> owner;
    // Refused: the owner's connections at that moment, and whether any of
    // them had finished its TLS handshake.
    std::size_t held = 0;
    bool past_handshake = false;
    std::string detail;
};

// Per-connection state that the TLS callbacks of the server's context can
// reach through SSL_get_app_data (on the loop thread).
struct TlsPeerInfo {
    std::string peer;
    // Set by a callback that has already logged why the connection fails,
    // so that its failure is not reported twice.
    bool refusal_logged = false;
};

class LoopbackServer {
  public:
    // Runs on the event thread for each whole request; must not block.
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    // Takes the answer (nullopt: close without one); may be called once,
    // from any thread, at any time; harmless after the server has gone.
    using Responder = std::function<void(std::optional<HttpResponse>)>;
    // Runs on the event thread for each whole request and hands the answer
    // to the responder, at once or later (from a worker).
    using AsyncHandler = std::function<void(HttpRequest, Responder)>;

    struct Hooks {
        // On the event thread, for each request head; without it every
        // head is taken as parse_http_request takes it.
        std::function<HeadDecision(const HttpRequest& head)> on_head;
        // On the event thread, for each refused or unanswered connection.
        // Without it the server logs a summary every 10 s instead.
        std::function<void(const ConnectionEvent&)> on_event;
    };

    // tls: the server's TLS context (this object frees it), or null for plain HTTP.
    LoopbackServer(std::string name, Handler handler, SSL_CTX* tls, LoopbackServerLimits limits);
    LoopbackServer(std::string name, AsyncHandler handler, SSL_CTX* tls,
                   LoopbackServerLimits limits, Hooks hooks);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Opens the listening socket on host (an IPv4 or IPv6 address) and port.
    // False when it cannot (the port is taken, for instance).
    bool bind(const std::string& host, int port);
    // Serves a listening socket opened elsewhere (one the command service
    // handed over) instead of binding one; this object closes it.
    void adopt(int listening_fd);
    // Serves until stop(); returns at once after a stop() that came first.
    void serve();
    // Ends serve() (from any thread); every connection is closed. Idempotent.
    void stop();

    bool is_running() const { return running_; }
    // Connections closed without an answer because their whole request did
    // not arrive in time or within the read cap, since construction.
    std::uint64_t closed_unanswered() const { return closed_unanswered_; }
    // The bound port (the one the system chose when bind() was given 0).
    int port() const { return port_; }
    SSL_CTX* tls_context() const { return tls_; }
    const std::string& name() const { return name_; }

  private:
    struct Connection;
    struct Mailbox;
    void accept_connections();
    void admit(int fd, std::optional<uid_t> owner, const std::string& peer_text, uid_t self);
    void step(Connection& c);
    void step_handshake(Connection& c);
    void step_read(Connection& c);
    void step_write(Connection& c);
    void step_linger(Connection& c);
    void hand_over(Connection& c, HttpRequest request);
    void answer(Connection& c, const std::string& bytes);
    void deliver_answers();
    void release_share(Connection& c);
    void close_connection(Connection& c);
    void report(ConnectionEvent event);
    void report_counters(bool force);

    std::string name_;
    AsyncHandler handler_;
    bool sync_ = false;  // made from a Handler: answers come at once
    Hooks hooks_;
    SSL_CTX* tls_ = nullptr;
    LoopbackServerLimits limits_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    int wake_read_ = -1;
    int wake_write_ = -1;
    std::shared_ptr<Mailbox> mailbox_;
    std::uint64_t next_id_ = 1;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> running_{false};
    std::vector<std::unique_ptr<Connection>> connections_;
    std::map<uid_t, std::size_t> per_user_;
    std::size_t unknown_owner_ = 0;
    std::chrono::steady_clock::time_point accept_pause_until_{};
    // Counted between two summaries in the log.
    std::size_t expired_ = 0;
    std::size_t refused_ = 0;
    std::size_t refused_unknown_ = 0;
    std::chrono::steady_clock::time_point last_report_{};
    std::atomic<std::uint64_t> closed_unanswered_{0};
};

}  // namespace ksv
