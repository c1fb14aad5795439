// The client's loopback callback listener: HTTP on 127.0.0.1:15395 and, with
// the "allow_legacy_https" setting on, HTTPS on 127.0.0.1:5005. Both answer
// every request at once with RESPONSE_TEXT and hand the work to a worker.
//
// Requests (any path below "/"):
//   GET  ?propid=<pid>             -> DisconnectCallback(pid)
//   GET  .../retry_page_again...   -> ReopenCallback()
//   POST <path>                    -> ProcessSAMLRequest(decoded path without "/", Origin)
//   OPTIONS, HEAD                  -> nothing
//   PUT, DELETE, PATCH, TRACE, ... -> 405
// A request naming another host than 127.0.0.1 or localhost (with this
// listener's port) is refused with 400 and does nothing (DNS rebinding).
// Cross-origin calls are allowed from any origin (the Origin is echoed with
// "Vary: Origin"; a preflight gets the method and headers it asks for); the
// sign-in handler itself takes a payload only from its controller's origin.
//
// Each listener is one event-loop thread (LoopbackServer): an idle or
// half-sent connection holds no thread and is closed when its request has
// not arrived within LISTENER_REQUEST_DEADLINE_MS; another user's
// connections are capped, and so are those whose owner cannot be told. The
// work runs on a fixed pool of workers with a bounded job queue (jobs beyond
// it are dropped and logged). One request per connection, a small body
// limit, URI and header limits.
//
// Who may ask for what is decided by the owner of the peer's socket (the
// kernel's socket table), before any work is queued: sign-in payloads and
// reopen requests only from this client's own user (its browser runs as
// that user), exit callbacks only from root (the command service) or this
// client's own user (one whose sender could not be told is answered 503 and
// does nothing: the service sends it again). Exit callbacks go ahead of all other work, with a
// worker of their own, and root's are never dropped. Refused requests are
// answered as any other and logged (a few lines at a time, the rest
// counted).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/listener_ports.h"
#include "http/loopback_server.h"
#include "http/worker_pool.h"

namespace ksv {

// Body of every answer; the duplicate-instance probe looks for it.
inline constexpr const char RESPONSE_TEXT[] = "KestrovaZEDU-OK";
static_assert(sizeof(RESPONSE_TEXT) - 1 == 15);

// Limits of the listener.
inline constexpr std::size_t LISTENER_WORKER_THREADS = 4;
inline constexpr std::size_t LISTENER_PENDING_JOBS = 1024;
inline constexpr std::size_t LISTENER_PAYLOAD_MAX = 64 * 1024;
// From accept to a whole request (the TLS handshake included).
inline constexpr int LISTENER_REQUEST_DEADLINE_MS = 2000;
// Connections open at once on one listener, and of one other user.
inline constexpr std::size_t LISTENER_MAX_CONNECTIONS = 512;
inline constexpr std::size_t LISTENER_MAX_PER_FOREIGN_USER = 8;
// Connections open at once, all together, whose owner cannot be told.
inline constexpr std::size_t LISTENER_MAX_UNKNOWN_OWNER = 16;
// Exit callbacks of this client's own user that may wait at once (root's
// have no bound: only the command service runs as root).
inline constexpr std::size_t LISTENER_OWN_EXIT_CALLBACKS_MAX = 4096;

// Short name of the component in its fatal error texts.
inline constexpr const char* LISTENER_COMPONENT_NAME = "Callback listener";

using QueryParams = std::multimap<std::string, std::string>;

// The handler interface of the callback listener. Each base version only
// logs an error line.
class BaseRequest {
  public:
    virtual ~BaseRequest() = default;
    // data: the decoded POST path without its "/"; origin: the request's
    // Origin header (nullopt without one).
    virtual void ProcessSAMLRequest(const std::string& data,
                                    const std::optional<std::string>& origin);
    virtual void DisconnectCallback(int propid);
    virtual void ReopenCallback();
};

// Owns the two listeners (HTTP, legacy HTTPS), their threads and the worker
// pool.
class CallbackServer {
  public:
    CallbackServer();
    virtual ~CallbackServer();
    CallbackServer(const CallbackServer&) = delete;
    CallbackServer& operator=(const CallbackServer&) = delete;

    enum class StartResult {
        Listening,  // HTTP (and HTTPS when on) bound and served
        Reported,   // a fatal error was reported through the error handler
        PortInUse,  // a listening port could not be opened
    };

    // Brings the listeners up on host (legacy HTTPS with cert and key when
    // the setting is on) and serves them on threads of this object. The
    // ports are bound before it returns. Call stop() before starting again.
    StartResult start(const std::string& host, const std::string& cert, const std::string& key);
    // start(), then serves until stop() is called from another thread.
    bool run(const std::string& host, const std::string& cert, const std::string& key);
    // Stops both listeners and the workers and waits for their threads.
    // Queued work that has not started is dropped. Safe to call repeatedly.
    void stop();

    bool http_running() const;
    bool https_running() const;
    // The lowest protocol version the legacy listener accepts (OpenSSL's
    // TLS1_2_VERSION), 0 when it does not run.
    long https_min_proto_version() const;

    // The request workers; the base versions only log an error line.
    virtual void do_GET(const std::string& path, const QueryParams& parameters);
    virtual void do_POST(const std::string& path, const std::optional<std::string>& origin);

    // Worker jobs (GET and POST work) finished since construction.
    std::size_t completed_jobs() const { return completed_jobs_; }
    // Work dropped since construction because the job queue was full, each
    // logged as "Listener is busy" (a few lines at a time, the rest
    // counted). Exit callbacks only when LISTENER_OWN_EXIT_CALLBACKS_MAX of
    // this user's already wait; root's never.
    std::size_t dropped_jobs() const { return dropped_jobs_; }
    // Connections of the running listeners closed without an answer, their
    // whole request not come within the deadline.
    std::uint64_t closed_unanswered() const;

    // Ports, normally DEF_HTTP_PORT and TCP_PORT; 0 lets the system choose
    // (tests), and http_bound_port() tells which it chose.
    void set_ports(int http_port, int https_port);
    // The port the HTTP listener is bound to, 0 when it is not.
    int http_bound_port() const;

    // Listening sockets the command service handed over for the fixed
    // ports (http/listener_ports.h): start() serves them instead of binding
    // those ports. Kept until replaced or until this object goes, when the
    // service takes the ports back.
    void set_port_lease(std::shared_ptr<ListenerPortLease> lease);
    bool has_port_lease() const;

  private:
    struct Listener;
    void bring_up_locked(const std::string& host, const std::string& cert, const std::string& key,
                         StartResult& result);
    // Answers one request and queues the work its peer may ask for.
    HttpResponse route(const HttpRequest& request, int port);
    // AskAgain: an exit callback whose sender could not be told, answered
    // 503 so that the service sends it again.
    enum class GetOutcome { Done, AskAgain };
    GetOutcome queue_get(const HttpRequest& request, std::string path);
    void queue_post(const HttpRequest& request, std::string path);
    void stop_locked();

    mutable std::mutex lifecycle_mutex_;
    std::condition_variable stopped_;
    std::unique_ptr<Listener> http_;
    std::unique_ptr<Listener> https_;
    std::unique_ptr<BoundedThreadPool> workers_;
    std::atomic<bool> serving_{false};
    std::atomic<std::size_t> completed_jobs_{0};
    std::atomic<std::size_t> dropped_jobs_{0};
    int http_port_;
    int https_port_;
    std::shared_ptr<ListenerPortLease> lease_;
};

// The listener's request handler: the exit flag and the two workers, which
// pass the calls on to the BaseRequest operations.
class CallbackSAMLHandler : public CallbackServer, public BaseRequest {
  public:
    CallbackSAMLHandler() = default;
    // Stops the listeners first, so no worker calls into a half-destroyed
    // object (a class deriving from this one stops in its own destructor).
    ~CallbackSAMLHandler() override;

    void do_GET(const std::string& path, const QueryParams& parameters) override;
    void do_POST(const std::string& path, const std::optional<std::string>& origin) override;
};

// What a request asks the client to do, by the owner of its peer's socket.
enum class CallerKind {
    ExitCallback,  // GET ?propid=: root or the client's own user
    SignIn,        // POST with a sign-in payload: the client's own user
    Reopen,        // GET .../retry_page_again: the client's own user
};
// True when a peer whose socket belongs to owner (nullopt: unknown) may ask
// for kind of a client running as self.
bool caller_allowed(CallerKind kind, std::optional<uid_t> owner, uid_t self);

// True when the request names this listener as its host: "127.0.0.1" or
// "localhost" (any case), alone or with the listener's own port. A request
// without a Host field passes (no browser sends one); one with several, or
// with any other name, is refused (400, nothing done), so that a page whose
// own name resolves to this machine (DNS rebinding) cannot call the client.
bool host_allowed(const HttpRequest& request, int port);

// A "propid" value read as a process identifier: decimal digits (blanks
// around them and a leading "+" allowed), 1 to INT_MAX. Throws
// std::invalid_argument or std::out_of_range otherwise.
int parse_propid(const std::string& text);

// Receives the texts of fatal listener errors; the start-up installs one
// that shows the closing error window. Without one they are only logged.
using FatalErrorHandler = std::function<void(const std::string& text)>;
void set_fatal_error_handler(FatalErrorHandler handler);

namespace listener_testing {
// Replaces the limits of listeners started from now on (deadlines, caps);
// nullopt restores the shipped ones.
void set_limits(std::optional<LoopbackServerLimits> limits);
// Starts a new window of the refused-request log limit (so a test's own
// refusals are logged whatever earlier tests logged).
void reset_refusal_log();
}  // namespace listener_testing

// Starts handler's listeners on TCP_IP with the client role's listener
// certificate and key files. False when they cannot be started (a port in
// use, threads that cannot be made); true otherwise, also when a fatal
// error has already been reported through the error handler.
bool run(CallbackServer& handler);

}  // namespace ksv
