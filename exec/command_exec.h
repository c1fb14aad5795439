// The command protocol: the request envelope and the two executors of every
// process (remote `CommandExecutor`, local `LocalExecutor`). The dispatch of
// an envelope through the task table is the service's (Tasks in
// service/base_tasks.h); the local executor reaches it through a hook.
#pragma once

#include <signal.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>

#include "exec/jobs.h"
#include "exec/proc.h"

namespace httplib {
class SSLClient;
}

namespace ksv {

// The command service's identity text: its answer to a GET, which the client
// checks before it trusts the peer. 20 ASCII characters.
inline constexpr const char RP_RESPONSE_TEXT[] = "KestrovaVPNServiceOK";
static_assert(sizeof(RP_RESPONSE_TEXT) - 1 == 20);

// Time limits of one request to the service: connection set-up, and silence
// while waiting for the answer.
inline constexpr int SERVICE_CONNECT_TIMEOUT_SEC = 3;
inline constexpr int SERVICE_READ_TIMEOUT_SEC = 3;

// The request counter shared by both executors of the process: starts at
// 10000, so the first request carries 10001.
inline constexpr std::int64_t REQUEST_NO_START = 10000;
std::int64_t next_request_no();

// The client's key-and-certificate file (private key, then its certificate
// and CA): unset until the start-up checks store it.
std::optional<std::string> AUTH_KEY_FILE();
void set_AUTH_KEY_FILE(std::optional<std::string> path);

// The envelope {"request_no", "args", "operation"}, in that order.
nlohmann::ordered_json make_envelope(std::int64_t request_no, const std::string& operation,
                                     const nlohmann::json& args);

// The reply body read as a decimal integer (blanks around it allowed); -1
// for anything else, the empty body included.
int parse_reply(const std::string& body);

// Holds SIGPIPE off the calling thread while it talks to a peer that may have
// closed the connection (a TLS write then fails with EPIPE instead of ending
// the process); a SIGPIPE raised meanwhile is discarded. Use around every
// request made with make_service_client().
class ScopedSigpipeBlock {
  public:
    ScopedSigpipeBlock();
    ~ScopedSigpipeBlock();
    ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
    ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

  private:
    sigset_t old_mask_;
    bool was_pending_ = false;
};

// "file.cpp", line and bare function name of a call site, as log lines give them.
struct CallSite {
    std::string file;
    unsigned line = 0;
    std::string function;
};
CallSite call_site(const std::source_location& loc);

// How LocalExec::perform runs an envelope in this process: the command
// service installs its task table's dispatch at start-up (install_task_dispatch
// in service/base_tasks.h). Without one no task is known here, and every
// envelope gives -1. nullptr removes it.
using LocalDispatch = std::function<int(const nlohmann::json& envelope)>;
void set_local_dispatch(LocalDispatch dispatch);

class BaseCommandExec {
  public:
    BaseCommandExec() = default;
    virtual ~BaseCommandExec() = default;
    BaseCommandExec(const BaseCommandExec&) = delete;
    BaseCommandExec& operator=(const BaseCommandExec&) = delete;

    // Asks for the task `operation` with the argument list `args`. Does
    // nothing in this base; the executors override it. nullopt: no result.
    virtual std::optional<int> perform(const std::string& operation, const nlohmann::json& args,
                                       bool threaded = true,
                                       std::source_location loc = std::source_location::current());

    // The process runner of this process.
    int Popen(const CommandDesc& data, const ExitWatcher& callback = nullptr);
};

// The local executor: runs tasks and ready command descriptions in this process.
class LocalExec : public BaseCommandExec {
  public:
    // Builds the envelope and runs it through the local dispatch (the task
    // table's decode_and_execute in the service) in the calling thread,
    // without exit watcher. `threaded` is not used.
    std::optional<int> perform(const std::string& operation, const nlohmann::json& args,
                               bool threaded = true,
                               std::source_location loc = std::source_location::current()) override;

    // Hands a command description straight to the process runner; the
    // description's own "threaded" decides how it runs.
    int execute(CommandDesc data, bool threaded = true,
                std::source_location loc = std::source_location::current());
};

// What a synchronous request to the command service gave: an answer (its
// body read as an integer, -1 for a body that is not one), or none at all.
// Without an answer, `sent` tells whether the request reached the service
// (it then stayed silent past the limit or broke off, and the task may still
// be running there) or not (no connection, TLS refused, nothing written).
struct ServiceAnswer {
    bool answered = false;
    bool sent = false;
    int value = -1;
};

// The remote executor: sends tasks to the command service over HTTPS with
// mutual TLS on the loopback interface.
class RootProcessExec : public BaseCommandExec {
  public:
    RootProcessExec();
    ~RootProcessExec() override;

    // threaded: sends from a new thread and gives no result at once.
    // Otherwise sends in the calling thread and gives the service's answer
    // (-1 for every failure).
    std::optional<int> perform(const std::string& operation, const nlohmann::json& args,
                               bool threaded = true,
                               std::source_location loc = std::source_location::current()) override;

    // Sends in the calling thread, allowing `reply_limit` of silence while
    // waiting for the answer (a task with long work, such as a connect),
    // and tells an answer from none. Logs "RP Exec" like perform.
    ServiceAnswer request(const std::string& operation, const nlohmann::json& args,
                          std::chrono::milliseconds reply_limit,
                          std::source_location loc = std::source_location::current());

    // Command descriptions never cross the process boundary: always -1.
    int execute(const CommandDesc& data, bool threaded = true,
                std::source_location loc = std::source_location::current());

    // The sending step: POSTs the envelope and reads the answer (-1 for
    // every failure), with the usual limits (usual_reply_limit()).
    int send(const nlohmann::ordered_json& envelope);
    // The same with reply_limit of silence allowed while waiting for the answer.
    ServiceAnswer send_with_limit(const nlohmann::ordered_json& envelope,
                                  std::chrono::milliseconds reply_limit);

    // Where the service is expected: port DEF_CMD_PORT on TCP_IP, verified
    // against AppRole's BACK_CA_FILE_NAME. Tests (and development set-ups)
    // can point the executor elsewhere; nullopt restores the default.
    int service_port() const;
    std::string service_ca_file() const;
    void set_service_port(std::optional<int> port);
    void set_service_ca_file(std::optional<std::string> path);

    // The limit of every request that names none of its own: writing, and
    // silence while waiting for the answer. The protocol's 3 s
    // (SERVICE_READ_TIMEOUT_SEC); tests shorten it, nullopt restores it.
    std::chrono::milliseconds usual_reply_limit() const;
    void set_usual_reply_limit(std::optional<std::chrono::milliseconds> limit);

    // An HTTPS client for the service, configured as every request is: the
    // usual limits, verification of the service against service_ca_file() for
    // the address 127.0.0.1, and client_cert_file (key, certificate and CA
    // in one PEM file) as certificate and key. Throws std::runtime_error
    // when the client cannot be set up (is_valid() false). Make requests
    // under a ScopedSigpipeBlock.
    std::unique_ptr<httplib::SSLClient> make_service_client(
        const std::string& client_cert_file) const;

    // Waits up to `limit` for the requests that perform() sends in the
    // background, and joins their threads; true when none is left. (The
    // client ends with _exit and need not wait; a test that ends its
    // process normally waits, so that no sender outlives what it uses.)
    bool wait_for_background(std::chrono::milliseconds limit);

  private:
    // The HTTPS clients of finished requests, kept for the next ones while
    // the client file, the service's CA file and the port stay the same.
    class ClientCache;

    mutable std::mutex target_mutex_;
    std::optional<int> port_override_;
    std::optional<std::string> ca_override_;
    std::optional<std::chrono::milliseconds> usual_limit_override_;
    std::unique_ptr<ClientCache> clients_;
    // The threads of background requests: each is joined, once it has
    // finished, when the next one starts or in wait_for_background().
    std::unique_ptr<JobThreads> background_;
};

// The process's two executors, made on first use.
RootProcessExec& CommandExecutor();
LocalExec& LocalExecutor();

namespace command_exec_testing {
// Restarts the request counter at 10000 (a fresh process's state).
void reset_request_counter();
// How many HTTPS clients the requests of this process have set up (each one
// reads and parses the client file and the service's CA file).
std::uint64_t service_client_builds();
}  // namespace command_exec_testing

}  // namespace ksv
