// Test helpers around the command service: an installation certificate set
// made by scripts/make-certs.sh, the real service program as a child process,
// a raw TLS client, and extra client certificates (expired, foreign CA).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ksv::test {

// A certificate set with its install.conf, made once per build folder
// (<build>/test-certs; CA keys kept for issuing extra certificates).
// Safe to call from parallel test processes.
const std::string& test_cert_dir();
std::string test_install_conf();  // test_cert_dir() + "/install.conf"

// The port the service tests use: KSV_TEST_SERVICE_PORT, else 5006.
int test_service_port();

// The real kestrova-vpn-service program, started with its own log folder,
// installation folder, run folder, secure folder and sweep folder (all under
// `work_dir`) and the test certificates: it touches nothing of an installed
// service's folders (/var/lib/ksvc, /tmp, /run/kestrova-vpn).
//
// Its standard output and error are kept by this object (whatever becomes
// of work_dir). When it ends with any status but 0, or its output holds a
// sanitizer's report, the running test fails with that output: a leak or
// race that the service reports at its exit is never lost.
class ServiceProcess {
  public:
    struct Options {
        // 0: a free loopback port, picked when it starts.
        int port = test_service_port();
        std::string install_conf = test_install_conf();
        std::vector<std::string> extra_args;
        // The umask the program starts with (the systemd unit's is 0077).
        std::optional<unsigned> umask;
        // The log folder is named by service_log_dir in a copy of the
        // installation settings, as a development run names it, instead of
        // by --log-dir.
        bool log_dir_from_settings = false;
        // The service holds the client's listener ports (15395, 5005) as an
        // installed one does; off by default, so that a test's own listener
        // can bind them.
        bool keep_listener_ports = false;
    };
    // Starts the program and waits (up to 15 s) until it answers the
    // identity GET; throws std::runtime_error when it does not.
    ServiceProcess(const std::string& work_dir, Options options);
    explicit ServiceProcess(const std::string& work_dir) : ServiceProcess(work_dir, Options{}) {}
    // Stops it with SIGTERM (SIGKILL after 10 s) and checks how it ended.
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    std::string log_file() const { return log_dir_ + "/server.log"; }
    const std::string& log_dir() const { return log_dir_; }
    // The folder of the service's own working files (its --run-dir).
    const std::string& run_dir() const { return run_dir_; }
    const std::string& install_dir() const { return install_dir_; }
    // Its root-only folder of profile and credential files (--secure-dir).
    const std::string& secure_dir() const { return secure_dir_; }
    // SIGTERM and wait; the exit status (or -signal). Idempotent. A status
    // but 0 fails the running test, unless `expected` names it.
    int stop(std::optional<int> expected = 0);
    bool running();
    // Everything it wrote to its standard output and error so far.
    std::string output() const;

  private:
    bool start(const std::string& work_dir, const Options& options);
    void check_end(std::optional<int> expected);

    pid_t pid_ = -1;
    int port_ = 0;
    int output_fd_ = -1;
    std::string log_dir_;
    std::string install_dir_;
    std::string run_dir_;
    std::string secure_dir_;
    std::optional<int> status_;
    bool checked_ = false;
};

// Client credentials for the raw TLS client: certificate and key files (a
// combined PEM may serve as both); empty means none.
struct TlsCredentials {
    std::string cert;
    std::string key;
};
inline TlsCredentials test_client_credentials() {
    return {test_cert_dir() + "/client.crt", test_cert_dir() + "/client.key"};
}

struct TlsExchange {
    bool connected = false;
    bool handshake_ok = false;  // as the client saw it (TLS 1.3 reports refusals later)
    std::string reply;          // everything read until the service closed
};
// Connects to 127.0.0.1:port, verifies the service against the test CA,
// presents `creds`, writes `request` and reads until the connection closes
// (at most `read_limit` of silence). max_version: e.g. TLS1_1_VERSION, 0 = any.
TlsExchange tls_exchange(int port, const TlsCredentials& creds, const std::string& request,
                         int max_version = 0,
                         std::chrono::milliseconds read_limit = std::chrono::seconds(15));
// Plain TCP: writes `request`, reads until close.
std::string plain_exchange(int port, const std::string& request);

// Issues a client certificate (clientAuth) into cert_file/key_file. With
// `foreign_ca`, from a new CA of its own; otherwise from the test client CA.
// Valid from now+not_before_days to now+not_after_days.
void issue_client_certificate(const std::string& cert_file, const std::string& key_file,
                              bool foreign_ca, int not_before_days, int not_after_days);

}  // namespace ksv::test
