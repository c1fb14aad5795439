/*
 * Builds one certificate set per build folder, runs the service program as a child against it, and
 * talks to that child over TLS or plain TCP. The set is made in a temporary folder and renamed
 * into place, so parallel test processes see either no set or a whole one. A ServiceProcess forks
 * the program with its output on an in-memory file, then polls the log and a TLS request until the
 * service answers. Its end is recorded once, by running(), and judged once, by check_end(). The
 * TLS client and the certificate issuer both read their CA files from the shared set.
 */
#include "service_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "exec/command_exec.h"
#include "support/test_support.h"

extern char** environ;

namespace fs = std::filesystem;

namespace ksv::test {

namespace {

// Runs argv (with extra environment entries) and gives its exit status.
int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra) {
    // env owns the strings and ev only points into them, so env must be complete before the first
    // pointer is taken.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> av;
    for (const auto& a : argv) {
        av.push_back(const_cast<char*>(a.c_str()));
    }
    av.push_back(nullptr);
    std::vector<char*> ev;
    for (const auto& e : env) {
        ev.push_back(const_cast<char*>(e.c_str()));
    }
    ev.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is dropped; standard error is inherited, so the script's error messages
    // still reach the test log.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, av[0], &actions, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number directly, and in that case there is no child to wait
    // for.
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal gives -1, as a failed spawn does, so a caller's test for non-zero
    // covers both.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The free function is a template argument, not a stored pointer, so the deleter has no state and
// needs no value when a pointer is made.
template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;

X509Ptr read_cert(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        throw std::runtime_error("cannot open " + path);
    }
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    // Closed before the result is looked at, so the throw below leaves no open file.
    std::fclose(f);
    if (x == nullptr) {
        throw std::runtime_error("no certificate in " + path);
    }
    return X509Ptr(x);
}

PKeyPtr read_key(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        throw std::runtime_error("cannot open " + path);
    }
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (k == nullptr) {
        throw std::runtime_error("no key in " + path);
    }
    return PKeyPtr(k);
}

// Adds one extension given in OpenSSL's configuration syntax, such as "critical,CA:TRUE".
// X509_add_ext stores a copy, so the extension made here is freed afterwards; position -1 appends
// it.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) {
        throw std::runtime_error("bad extension");
    }
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Makes and signs a certificate for key. With a null issuer and issuer_key it is self-signed: it
// names itself as issuer and is signed with key.
X509Ptr make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                  int not_before_days, int not_after_days, bool is_ca) {
    X509Ptr cert(X509_new());
    // The field counts from zero: 2 means X.509 version 3, the version that allows the extensions
    // added below.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clears the top bit, so 0xff becomes 0x7f. The DER integer is signed, and with that bit set
    // it would need an extra leading zero byte, 17 in place of 16.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Offsets count from now and may be negative: -1 day gives -86400 seconds, so the certificate
    // became valid yesterday. The cast comes before the multiplication, which is thus done in
    // long.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(not_before_days) * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(not_after_days) * 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    // The subject name must be set by now, because a self-signed certificate copies it as its
    // issuer name.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (is_ca) {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), signer, NID_ext_key_usage, "clientAuth");
    }
    // Signing comes last, since the signature covers every field and extension set above.
    if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
        throw std::runtime_error("cannot sign");
    }
    return cert;
}

}  // namespace

namespace {

// The folder for the certificate set: the build folder's, unless it belongs
// to another user (a suite run as root and then as a normal user) or cannot
// be made; then a folder of this process alone, removed when it ends.
std::string cert_set_folder() {
    const std::string shared = binary_dir() + "/test-certs";
    struct stat st {};
    if (::stat(shared.c_str(), &st) == 0) {
        // Owning the folder is not enough: the client key must be readable too. If either test
        // fails, control falls through to the private folder.
        if (st.st_uid == ::geteuid() && ::access((shared + "/client.key").c_str(), R_OK) == 0) {
            return shared;
        }
    } else if (::access(binary_dir().c_str(), W_OK) == 0) {
        return shared;
    }
    // Static, so the folder lasts until the process exits and later calls get the same one.
    static TempDir own;
    return own.file("test-certs");
}

}  // namespace

// The lambda runs once per process, and concurrent first calls wait for it. If it throws, the
// static stays unset and the next call tries again.
const std::string& test_cert_dir() {
    static const std::string dir = [] {
        const std::string target = cert_set_folder();
        // This file marks a finished set, because the folder gets its final name only after
        // everything in it is written.
        if (fs::exists(target + "/install.conf")) {
            return target;
        }
        // The temporary folder sits beside the target, so both are on one file system and rename
        // can move the set in a single step.
        std::string tmp = target + ".tmp.XXXXXX";
        if (::mkdtemp(tmp.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        std::vector<std::string> env = {"KSV_KEEP_CA_KEYS=1", "KSV_INSTALL_DIR=" + tmp};
        // Another user than root can only give the service's logs to a group
        // of its own: its primary group stands for the client group.
        if (::geteuid() != 0) {
            if (const group* g = ::getgrgid(::getegid()); g != nullptr) {
                env.push_back(std::string("KSV_CLIENT_GROUP=") + g->gr_name);
            }
        }
        const int rc =
            run_program({"bash", test::source_dir() + "/scripts/make-certs.sh", tmp}, env);
        if (rc != 0) {
            throw std::runtime_error("make-certs.sh failed");
        }
        // install.conf names the files by absolute path: rewrite it for the
        // final folder, then move the whole set into place at once.
        std::string conf = read_file(tmp + "/install.conf");
        // Turns "/b/test-certs.tmp.Ab12Cd/client.crt" into "/b/test-certs/client.crt". The search
        // resumes after the inserted text, so each match is replaced once.
        for (auto at = conf.find(tmp); at != std::string::npos; at = conf.find(tmp, at)) {
            conf.replace(at, tmp.size(), target);
            at += target.size();
        }
        write_file(tmp + "/install.conf", conf);
        // rename does not replace a folder that has files in it, so a set already in place is left
        // as it is.
        if (::rename(tmp.c_str(), target.c_str()) != 0) {
            // Another test process won the race; use its set.
            std::error_code ec;
            // The error code overload keeps a failed clean-up from throwing, since the set at the
            // target can still be used.
            fs::remove_all(tmp, ec);
        }
        return target;
    }();
    return dir;
}

std::string test_install_conf() {
    return test_cert_dir() + "/install.conf";
}

// An empty variable counts as unset. Text that is not a number gives 0, which ServiceProcess takes
// as a request to pick a free port.
int test_service_port() {
    if (const char* p = std::getenv("KSV_TEST_SERVICE_PORT"); p != nullptr && *p != '\0') {
        return std::atoi(p);
    }
    return 5006;
}

// ---- the service program ------------------------------------------------------------

ServiceProcess::ServiceProcess(const std::string& work_dir, Options options)
    : log_dir_(work_dir + "/service-log"),
      install_dir_(work_dir + "/install"),
      run_dir_(work_dir + "/run"),
      secure_dir_(work_dir + "/secure") {
    // The run and secure folders are only named here, not made; their paths go to the program as
    // arguments.
    fs::create_directories(log_dir_);
    fs::create_directories(install_dir_);
    fs::create_directories(work_dir + "/sweep");
    // The output lives in memory, apart from every folder of the test.
    output_fd_ = ::memfd_create("kestrova-vpn-service-output", MFD_CLOEXEC);
    if (output_fd_ < 0) {
        throw std::runtime_error("memfd_create failed");
    }
    // A picked port may be taken between the pick and the service's bind:
    // then another one.
    const bool pick = options.port == 0;
    // At most five starts, attempts 0 to 4. Only a picked port that proved to be taken is tried
    // again; a fixed port or another failure throws at once.
    for (int attempt = 0;; ++attempt) {
        port_ = pick ? free_loopback_port() : options.port;
        if (start(work_dir, options)) {
            return;
        }
        // Gathered before the output is truncated for the next attempt, and used both to choose
        // the retry and as the error text.
        const std::string why = output() + "\n" + read_file(log_file());
        const bool port_taken = why.find("Cannot listen on") != std::string::npos;
        // With no expected status the child is ended without failing the test, since a lost port
        // is not an error of the service.
        stop(std::nullopt);
        if (!(pick && port_taken && attempt < 4)) {
            ::close(output_fd_);
            throw std::runtime_error("the service did not start: " + why);
        }
        // Forgets the ended child. With the old status kept, running() would report the next child
        // as ended, and with checked_ still true its end would never be judged.
        status_.reset();
        checked_ = false;
        (void)!::ftruncate(output_fd_, 0);
    }
}

// Starts one child on port_ and waits until it is ready. False means that it ended or did not
// answer in time; the caller must then stop it.
bool ServiceProcess::start(const std::string& work_dir, const Options& options) {
    std::string install_conf = options.install_conf;
    std::vector<std::string> argv = {binary_dir() + "/service/kestrova-vpn-service", "--port",
                                     std::to_string(port_)};
    if (options.log_dir_from_settings) {
        install_conf = work_dir + "/install.conf";
        write_file(install_conf,
                   read_file(options.install_conf) + "\nservice_log_dir=" + log_dir_ + "\n");
    } else {
        argv.insert(argv.end(), {"--log-dir", log_dir_});
    }
    argv.insert(argv.end(),
                {"--install-conf", install_conf, "--install-dir", install_dir_, "--run-dir",
                 run_dir_, "--secure-dir", secure_dir_, "--sweep-dir", work_dir + "/sweep"});
    argv.insert(argv.end(), {"--listener-ports", options.keep_listener_ports ? "on" : "off"});
    argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
    // The pointers refer into argv, which must not change from here on. They are built before the
    // fork, so the child has little left to do before execv.
    std::vector<char*> av;
    for (auto& a : argv) {
        av.push_back(a.data());
    }
    av.push_back(nullptr);
    // Taken before the fork. If the parent dies before prctl takes effect, no signal would come;
    // the child notices that its parent changed and exits.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // The service never outlives the test that started it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        ::dup2(output_fd_, STDOUT_FILENO);
        ::dup2(output_fd_, STDERR_FILENO);
        if (options.umask) {
            ::umask(static_cast<mode_t>(*options.umask));
        }
        ::execv(av[0], av.data());
        ::_exit(127);
    }
    if (pid_ < 0) {
        throw std::runtime_error("cannot start the service program");
    }
    // Ready: this program (not another one on the port) says that it listens,
    // and the identity request is answered.
    const bool ready = wait_until(
        [this] {
            // A child that has ended will never be ready, so the wait stops at once, without using
            // up its 15 seconds. The running() test in the return below turns this case into
            // false.
            if (!running()) {
                return true;
            }
            if (read_file(log_file()).find("Command service listening on") == std::string::npos) {
                return false;
            }
            // The short read limit keeps one silent connection from using up the whole wait.
            const auto ex = tls_exchange(port_, test_client_credentials(), "GET / HTTP/1.0\r\n\r\n",
                                         0, std::chrono::seconds(2));
            return ex.reply.find(RP_RESPONSE_TEXT) != std::string::npos;
        },
        std::chrono::seconds(15), std::chrono::milliseconds(20));
    return ready && running();
}

// stop() comes before the close, because check_end() reads the output through this descriptor. Its
// default expects status 0, so a bad end fails the test even if the test never called stop().
ServiceProcess::~ServiceProcess() {
    stop();
    if (output_fd_ >= 0) {
        ::close(output_fd_);
    }
}

// Also collects the child: the first call after its end stores the status, and later calls answer
// from it without waiting on a pid that may have been reused.
bool ServiceProcess::running() {
    if (status_) {
        return false;
    }
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        // Signals are stored as negative numbers, so they cannot be mistaken for exit codes: exit
        // 3 gives 3, SIGKILL gives -9.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return false;
    }
    return true;
}

// pread keeps its own position. The child's output descriptors share their file offset with
// output_fd_, so a plain read would move the place where the child writes next.
std::string ServiceProcess::output() const {
    std::string out;
    char buf[8192];
    off_t at = 0;
    ssize_t n = 0;
    while ((n = ::pread(output_fd_, buf, sizeof buf, at)) > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return out;
}

int ServiceProcess::stop(std::optional<int> expected) {
    if (pid_ <= 0) {
        return -1;
    }
    // Once the status is known the child has been collected and its pid may belong to another
    // process, so no signal is sent.
    if (!status_) {
        ::kill(pid_, SIGTERM);
        if (!wait_until([this] { return !running(); }, std::chrono::seconds(10))) {
            ::kill(pid_, SIGKILL);
            wait_until([this] { return !running(); }, std::chrono::seconds(10));
        }
    }
    // Only the first call after the end judges it; a later stop(), the destructor's included, just
    // returns the stored status.
    check_end(expected);
    return status_.value_or(-1);
}

void ServiceProcess::check_end(std::optional<int> expected) {
    if (checked_ || !status_) {
        return;
    }
    // Set before the test of expected, so a stop with no expected status also settles the matter
    // for later calls.
    checked_ = true;
    if (!expected) {
        return;
    }
    const std::string out = output();
    // A sanitizer that was told not to stop the program still says so.
    const bool report =
        out.find("Sanitizer") != std::string::npos &&
        (out.find("ERROR: ") != std::string::npos || out.find("WARNING: ") != std::string::npos ||
         out.find("runtime error: ") != std::string::npos);
    // Either condition fails the test: a report counts even when the status is the expected one.
    if (*status_ != *expected || report) {
        // Long output is cut to its last 65536 characters, where a report written at exit stands.
        constexpr std::size_t SHOWN = 64 * 1024;
        ADD_FAILURE() << "the command service (pid " << pid_ << ") ended with status " << *status_
                      << " (expected " << *expected << ")"
                      << (report ? " and a sanitizer report" : "") << "; its output:\n"
                      << (out.size() > SHOWN ? "...\n" + out.substr(out.size() - SHOWN) : out);
    }
}

// ---- raw clients ------------------------------------------------------------------------

TlsExchange tls_exchange(int port, const TlsCredentials& creds, const std::string& request,
                         int max_version, std::chrono::milliseconds read_limit) {
    TlsExchange ex;
    // SSL_write sends on the socket without MSG_NOSIGNAL, so a service that closes early could
    // otherwise kill the test with SIGPIPE.
    const ScopedSigpipeBlock no_sigpipe;
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_load_verify_locations(ctx.get(), (test_cert_dir() + "/service-ca.crt").c_str(),
                                  nullptr);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (max_version != 0) {
        // A minimum of 0 means the lowest version the library supports. Level 0 is needed as well,
        // since OpenSSL 3 refuses TLS 1.0 and 1.1 at higher security levels.
        SSL_CTX_set_min_proto_version(ctx.get(), 0);
        SSL_CTX_set_max_proto_version(ctx.get(), max_version);
        SSL_CTX_set_security_level(ctx.get(), 0);
    }
    if (!creds.cert.empty()) {
        SSL_CTX_use_certificate_file(ctx.get(), creds.cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx.get(), creds.key.c_str(), SSL_FILETYPE_PEM);
    }
    const int fd = connect_loopback(port);
    if (fd < 0) {
        return ex;
    }
    ex.connected = true;
    set_io_limit(fd, read_limit);
    SslPtr ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    // Set before the handshake, so the service's certificate must name this address; the CA check
    // alone would accept any certificate from that CA.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1");
    if (SSL_connect(ssl.get()) == 1) {
        ex.handshake_ok = true;
        // An empty request has nothing to write, so the result of SSL_write is ignored and reading
        // starts anyway.
        if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) > 0 ||
            request.empty()) {
            char buf[4096];
            int n = 0;
            // Ends on a close, an error or the read limit alike; what arrived before stays in the
            // reply.
            while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0) {
                ex.reply.append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    // Errors left in this thread's OpenSSL queue could be taken for the result of a later call.
    ERR_clear_error();
    // The SSL object goes first because it still uses the socket. SSL_set_fd does not hand over
    // ownership, so the descriptor is closed separately.
    ssl.reset();
    ::close(fd);
    return ex;
}

std::string plain_exchange(int port, const std::string& request) {
    const int fd = connect_loopback(port);
    if (fd < 0) {
        return {};
    }
    set_io_limit(fd, std::chrono::seconds(15));
    std::string reply;
    // MSG_NOSIGNAL turns a closed connection into an error return, so no SIGPIPE block is needed
    // here.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) >= 0) {
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
            reply.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return reply;
}

void issue_client_certificate(const std::string& cert_file, const std::string& key_file,
                              bool foreign_ca, int not_before_days, int not_after_days) {
    PKeyPtr key(EVP_RSA_gen(2048));
    X509Ptr ca;
    PKeyPtr ca_key;
    if (foreign_ca) {
        ca_key.reset(EVP_RSA_gen(2048));
        // The foreign CA is itself within its dates, from yesterday to 30 days ahead, so what sets
        // it apart is that the service does not know it.
        ca = make_cert(ca_key.get(), "Foreign CA", nullptr, nullptr, -1, 30, true);
    } else {
        ca = read_cert(test_cert_dir() + "/client-ca.crt");
        ca_key = read_key(test_cert_dir() + "/client-ca.key");
    }
    // The two day counts allow expired certificates: -10 and -1 give one that ended yesterday.
    X509Ptr cert = make_cert(key.get(), "Test client", ca.get(), ca_key.get(), not_before_days,
                             not_after_days, false);
    // Both files are open for writing at once, so the two paths must differ.
    FILE* c = std::fopen(cert_file.c_str(), "w");
    FILE* k = std::fopen(key_file.c_str(), "w");
    if (c == nullptr || k == nullptr) {
        throw std::runtime_error("cannot write the certificate files");
    }
    PEM_write_X509(c, cert.get());
    // No cipher and no passphrase: the key is written unencrypted, so the TLS client can load it
    // without a prompt.
    PEM_write_PrivateKey(k, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(c);
    std::fclose(k);
}

}  // namespace ksv::test
