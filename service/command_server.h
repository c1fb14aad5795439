// The command service's listener: HTTPS with mutual TLS on the loopback
// interface, one request handler per request, requests served in parallel.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "service/command_exec.h"
#include "settings/constants.h"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace ksv {

// Largest request body the service reads.
inline constexpr std::size_t MAX_REQUEST_BODY = 1024 * 1024;
// Deepest nesting of arrays and objects a request body may have.
inline constexpr std::size_t MAX_REQUEST_NESTING = 16;

struct CommandServerOptions {
    std::string host = TCP_IP;
    int port = DEF_CMD_PORT;
    // Requests served at once; further connections wait their turn.
    int threads = 12;
    std::size_t max_body = MAX_REQUEST_BODY;
    // Time from the connection's acceptance until its whole request (TLS
    // handshake, headers and body) must have arrived.
    std::chrono::milliseconds request_deadline{10000};
    // Time from the start of a connection's TLS handshake until it must be
    // complete (a client on this machine needs milliseconds).
    std::chrono::milliseconds handshake_deadline{2000};
    // Unfinished handshakes one local user (other than root) may have at
    // once; further connections of that user are closed at once, so the
    // workers stay free for everyone else.
    int max_pending_handshakes_per_user = 4;
    // Requests one local user (other than root) may have under way at once
    // after their handshakes: from the handshake's end until the whole
    // request has arrived. Further connections of that user are closed when
    // their handshake ends, so finished handshakes that never send a
    // request cannot hold the workers either.
    int max_unfinished_requests_per_user = 4;
    // Longest silence within one read or write.
    std::chrono::seconds io_timeout{5};
};

// One object per HTTP request: answers the identity GET and HEAD and
// executes a posted envelope through the task table.
class CommandServerRequestHandler : public BaseCommandExec {
  public:
    CommandServerRequestHandler(const httplib::Request& request, httplib::Response& response);

    void do_GET();
    void do_HEAD();
    void do_POST();

    // Writes the reply body (UTF-8 text).
    void SendResponse(const std::string& text);
    // The per-request access log line: nothing is written.
    void log_message(const std::string& text);

    // Hooks of the listener program; they have no effect.
    static bool Initialize(int port, bool set_exit_var, const std::string& tcp_ip);
    static void SetExitVar(int value);
    static int GetExitVar();
    static void TimeoutFunc();

  private:
    // Sends the status line and the "Content-type" header.
    void send_head();

    const httplib::Request& request_;
    httplib::Response& response_;
};

class ConnectionGuard;

class CommandServer {
  public:
    explicit CommandServer(CommandServerOptions options = {});
    ~CommandServer();
    CommandServer(const CommandServer&) = delete;
    CommandServer& operator=(const CommandServer&) = delete;

    // Writes the service's certificate files into the current folder, loads
    // them into the TLS context, removes them again, and binds the port.
    // False (logged) when any of it fails.
    bool start();
    // Serves until stop(); false when serving could not begin.
    bool run();
    // Ends run(); safe from any thread.
    void stop();
    bool is_running() const;

  private:
    void install_handlers();

    CommandServerOptions options_;
    std::unique_ptr<ConnectionGuard> guard_;
    std::unique_ptr<httplib::SSLServer> server_;
};

}  // namespace ksv
