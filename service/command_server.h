// The command service's listener: HTTPS with mutual TLS on the loopback
// interface, served by the event loop that the client's callback listener
// uses too (http/loopback_server.h): connections that are idle, or whose
// handshake or request never finishes, hold no thread, and each local user
// other than root may have only a few of them at once. Whole requests are
// worked on by a fixed pool of workers, one request handler per request.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "exec/command_exec.h"
#include "http/loopback_server.h"
#include "http/worker_pool.h"
#include "service/base_tasks.h"
#include "settings/constants.h"

namespace ksv {

// Largest request body the service reads.
inline constexpr std::size_t MAX_REQUEST_BODY = 1024 * 1024;
// Deepest nesting of arrays and objects a request body may have.
inline constexpr std::size_t MAX_REQUEST_NESTING = 16;

struct CommandServerOptions {
    std::string host = TCP_IP;
    int port = DEF_CMD_PORT;
    // Requests worked on at once; further whole requests wait their turn.
    int threads = 12;
    std::size_t max_body = MAX_REQUEST_BODY;
    // Time from the connection's acceptance until its whole request (TLS
    // handshake, headers and body) must have arrived.
    std::chrono::milliseconds request_deadline{10000};
    // Time from the start of a connection's TLS handshake until it must be
    // complete (a client on this machine needs milliseconds).
    std::chrono::milliseconds handshake_deadline{2000};
    // Connections at once of one local user (other than root) whose request
    // has not arrived yet, its TLS handshake included; further connections
    // of that user are closed at once. Such connections hold no thread, so
    // this only bounds what one user can make the service keep.
    int max_unfinished_per_user = 4;
    // Longest time to write an answer.
    std::chrono::seconds io_timeout{5};
};

// One object per HTTP request: answers the identity GET and HEAD and
// executes a posted envelope through the task table.
class CommandServerRequestHandler : public Tasks {
  public:
    CommandServerRequestHandler(const HttpRequest& request, HttpResponse& response);

    void do_GET();
    void do_HEAD();
    void do_POST();

    // Writes the reply body (UTF-8 text).
    void SendResponse(const std::string& text);
    // The per-request access log line: nothing is written.
    void log_message(const std::string& text);

  private:
    // Sends the status line and the "Content-type" header.
    void send_head();

    const HttpRequest& request_;
    HttpResponse& response_;
};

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
    HeadDecision judge_head(const HttpRequest& head) const;
    void handle(HttpRequest request, LoopbackServer::Responder respond);

    CommandServerOptions options_;
    std::unique_ptr<BoundedThreadPool> workers_;
    std::unique_ptr<LoopbackServer> server_;
};

}  // namespace ksv
