/*
 * Runs real OpenVPN servers and the helper programs around them for the end-to-end cases, and
 * looks at what they leave in the test's own network namespace. A server is built from a
 * certificate set and options: its constructor puts together the argument vector, writes a sign-in
 * script if users are checked, and hands over to start(), which launches a child process and waits
 * for the log to report readiness. The argument vector is kept, so a stopped server can be started
 * again unchanged. Results come back through files, namely the server's log and the script's list
 * of decisions. The environment set up by the isolation script must be there first, as server
 * addresses and namespace names are read from it.
 */
#include "e2e/e2e_bed.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "exec/command_exec.h"
#include "service/vpn_cfg_mgr.h"
#include "settings/classes.h"
#include "settings/file_utils.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace ksv::e2e {

using test::read_file;
using test::wait_until;
using test::write_file;

namespace {

// A std::string must not be built from a null pointer, so an unset variable becomes "". Callers
// therefore cannot tell unset from empty.
std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// A full path is looked for because Child starts programs with execv, which does not search PATH.
std::string ip_program() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(p, X_OK) == 0)
            return p;
    }
    return "ip";
}

}  // namespace

std::string bed_missing() {
    if (::geteuid() != 0)
        return "needs root (private namespaces, OpenVPN servers and tunnels)";
    // KSV_E2E_NETNS only has to be set, while the other two need a value: they go into the
    // server's command line as they are.
    if (std::getenv("KSV_E2E_NETNS") == nullptr || server_netns().empty() ||
        server_address().empty()) {
        return "runs only inside the namespaces of scripts/isolate.sh --server-netns "
               "(CTest runs each case there)";
    }
    if (!fs::exists(OPENVPN_PROGRAM))
        return std::string("needs ") + OPENVPN_PROGRAM;
    return "";
}

std::string server_netns() {
    return env_or_empty("KSV_E2E_SERVER_NETNS");
}
std::string server_address() {
    return env_or_empty("KSV_E2E_SERVER_ADDR");
}
std::string private_resolv_conf() {
    return env_or_empty("KSV_E2E_RESOLV_CONF");
}

// ---- Child --------------------------------------------------------------------------------

Child::Child(const std::vector<std::string>& argv, const std::string& out_file) {
    // The pointers refer to the caller's strings, which stay alive until the fork below has copied
    // them. The null entry at the end is how execv finds the end of the list.
    std::vector<char*> av;
    for (const auto& a : argv)
        av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    // Append mode lets stdout and stderr share the file without overwriting each other, and keeps
    // the output of earlier runs when a server is restarted. The close-on-exec flag drops this
    // descriptor in the new program; the copies made by dup2 do not inherit the flag and stay
    // open.
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0)
        throw std::runtime_error("cannot open " + out_file);
    // Taken before the fork so that the child can compare. The death signal is not sent for a
    // parent that ended before prctl was called, and the check of getppid closes that gap. The
    // signal follows the thread that forked, so create a Child from a thread that outlives it.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::execv(av[0], av.data());
        ::_exit(127);
    }
    ::close(out);
    if (pid_ < 0)
        throw std::runtime_error("cannot start " + argv.front());
}

Child::~Child() {
    stop();
}

bool Child::running() {
    // Once the status is stored the process has been reaped and its number may belong to another
    // one, so it is neither waited for nor signalled again.
    if (status_)
        return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // An exit code is kept as it is and a signal as its negative: exit 1 gives 1, SIGKILL
        // gives -9.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return false;
    }
    return true;
}

std::optional<int> Child::wait_for_exit(std::chrono::milliseconds deadline) {
    // The polling itself reaps the child, through running(). Whether the wait succeeded need not
    // be looked at, as status_ stays empty when the deadline passes.
    wait_until([this] { return !running(); }, deadline);
    return status_;
}

void Child::stop() {
    // kill() with -1 or 0 would reach a whole set of processes instead of one, so only a positive
    // number gets through.
    if (pid_ <= 0 || status_)
        return;
    ::kill(pid_, SIGTERM);
    // With both waits used up this takes about 20 seconds.
    if (!wait_for_exit(std::chrono::seconds(10))) {
        ::kill(pid_, SIGKILL);
        wait_for_exit(std::chrono::seconds(10));
    }
}

void Child::kill_now() {
    if (pid_ <= 0 || status_)
        return;
    ::kill(pid_, SIGKILL);
    wait_for_exit(std::chrono::seconds(10));
}

// ---- PKI ------------------------------------------------------------------------------------

VpnPki make_vpn_pki(const std::string& dir) {
    // A failed step throws with the program's output in the message, so no later step works on
    // missing files.
    const auto openssl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/openssl");
        const auto [rc, out] = test::run_program(args, true);
        if (rc != 0)
            throw std::runtime_error("openssl failed: " + out);
    };
    // Keys are written without a passphrase, since nobody is there to type one when OpenVPN
    // starts. Elliptic curve keys also suit the server's "--dh none".
    const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes"};
    VpnPki p{dir + "/ca.crt", dir + "/server.crt", dir + "/server.key", dir + "/client.crt",
             dir + "/client.key"};
    std::vector<std::string> ca = {"req", "-x509"};
    ca.insert(ca.end(), ec_key.begin(), ec_key.end());
    ca.insert(ca.end(), {"-keyout", dir + "/ca.key", "-out", p.ca, "-days", "3650", "-subj",
                         "/CN=E2E OpenVPN CA", "-addext", "basicConstraints=critical,CA:TRUE",
                         "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    openssl(ca);
    // Each leaf takes two steps: a key with a request, then a certificate signed by the CA made
    // above. The extensions come from a file at the signing step, because by default openssl does
    // not copy them from the request. The "serverAuth" usage is what "remote-cert-tls server" in
    // the client profile asks for.
    const auto leaf = [&](const std::string& name, const std::string& cert, const std::string& key,
                          const std::string& usage, const char* serial) {
        write_file(dir + "/" + name + ".ext",
                   "basicConstraints=critical,CA:FALSE\n"
                   "keyUsage=critical,digitalSignature,keyAgreement\n"
                   "extendedKeyUsage=" +
                       usage + "\n");
        std::vector<std::string> req = {"req"};
        req.insert(req.end(), ec_key.begin(), ec_key.end());
        req.insert(req.end(),
                   {"-keyout", key, "-out", dir + "/" + name + ".csr", "-subj", "/CN=e2e-" + name});
        openssl(req);
        openssl({"x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", p.ca, "-CAkey",
                 dir + "/ca.key", "-set_serial", serial, "-days", "3650", "-out", cert, "-extfile",
                 dir + "/" + name + ".ext"});
    };
    // Serial numbers must differ under one issuer.
    leaf("server", p.server_cert, p.server_key, "serverAuth", "2");
    leaf("client", p.client_cert, p.client_key, "clientAuth", "3");
    return p;
}

VpnPki shared_vpn_pki() {
    // The static runs this once per process; if it throws, the next call tries again.
    static const VpnPki pki = [] {
        // These names must match those make_vpn_pki() writes. Its own return value is not used
        // below, as it would name the temporary folder after the move.
        const auto in = [](const std::string& dir) {
            return VpnPki{dir + "/ca.crt", dir + "/server.crt", dir + "/server.key",
                          dir + "/client.crt", dir + "/client.key"};
        };
        const std::string shared = test::binary_dir() + "/test-certs-vpn";
        struct stat st {};
        // A set is reused only if its folder belongs to the current user. One file stands for all
        // of them, because the folder appears under this name only when complete.
        if (::stat(shared.c_str(), &st) == 0 && st.st_uid == ::geteuid() &&
            fs::exists(shared + "/client.key")) {
            return in(shared);
        }
        // Made aside and moved into place at once: a case running at the
        // same time sees the whole set or none.
        std::string made = shared + ".tmp.XXXXXX";
        // mkdtemp replaces the X's in the string itself, so afterwards `made` is the real folder
        // name. It lies beside the target, which keeps the rename within one file system.
        if (::access(test::binary_dir().c_str(), W_OK) != 0 || ::mkdtemp(made.data()) == nullptr) {
            // Static, so that the folder lasts as long as the paths handed out.
            static test::TempDir own;
            make_vpn_pki(own.path());
            return in(own.path());
        }
        make_vpn_pki(made);
        // A rename cannot replace a folder that has files in it, so the second of two cases fails
        // here and drops its own copy.
        if (::rename(made.c_str(), shared.c_str()) != 0) {
            std::error_code ec;
            fs::remove_all(made, ec);  // another case was first: its set serves
        }
        return in(shared);
    }();
    return pki;
}

// ---- VpnServer ------------------------------------------------------------------------------

VpnServer::VpnServer(const std::string& dir, const VpnPki& pki, const VpnServerOptions& o)
    : dir_(dir),
      log_(dir + "/openvpn-server-" + std::to_string(o.port) + ".log"),
      decisions_(dir + "/sign-in-" + std::to_string(o.port) + ".txt"),
      pool_(o.pool) {
    // "ip netns exec" turns into OpenVPN by exec, without a fork, so the child's pid is the
    // server's own and signals reach it directly.
    argv_ = {ip_program(),
             "netns",
             "exec",
             server_netns(),
             OPENVPN_PROGRAM,
             "--server",
             o.pool,
             "255.255.255.0",
             "--topology",
             "subnet",
             "--dev",
             o.device,
             "--dev-type",
             "tun",
             "--proto",
             "udp4",
             "--local",
             server_address(),
             "--port",
             std::to_string(o.port),
             "--ca",
             pki.ca,
             "--cert",
             pki.server_cert,
             "--key",
             pki.server_key,
             "--dh",
             "none",
             "--keepalive",
             "1",
             "4",
             "--explicit-exit-notify",
             "1",
             "--push",
             std::string("dhcp-option DNS ") + PUSHED_DNS,
             "--push",
             std::string("dhcp-option DOMAIN ") + PUSHED_DOMAIN,
             "--verb",
             "3",
             "--log",
             log_};
    if (o.check_users) {
        // OpenVPN gives the script no PATH: shell built-ins only, files by
        // absolute path. $1 holds the user name and the password, one a line.
        const std::string script = dir + "/check-sign-in-" + std::to_string(o.port) + ".sh";
        // This mode has a script of its own, which refuses the SAML user. Exit status 0 lets a
        // user in. For the plain password the challenge text is written to the file OpenVPN names
        // in $auth_failed_reason_file, and the sign-in still fails with 1, so the client has to
        // come back with an answer. The constants stand inside single quotes in the script and
        // must not contain one.
        if (o.challenges) {
            // base64 of E2E_PASSWORD ("s3cret") and E2E_CODE ("123456"), and of
            // E2E_USER ("alice") for the challenge.
            write_file(script,
                       std::string("#!/bin/sh\n"
                                   "{ IFS= read -r user; IFS= read -r pass; } < \"$1\"\n"
                                   "decide() { echo \"$1 $user\" >> '") +
                           decisions_ +
                           "'; }\n"
                           "[ \"$user\" = " +
                           E2E_USER +
                           " ] || { decide refused; exit 1; }\n"
                           "case $pass in\n"
                           "  'SCRV1:czNjcmV0:MTIzNDU2') decide accepted-scrv1; exit 0 ;;\n"
                           "  'CRV1::" +
                           E2E_CHALLENGE_STATE + "::" + E2E_CHALLENGE_ANSWER +
                           "') decide accepted-crv1; exit 0 ;;\n"
                           "  '" +
                           E2E_PASSWORD + "') printf '%s' 'CRV1:R,E:" + E2E_CHALLENGE_STATE +
                           ":YWxpY2U=:" + E2E_CHALLENGE_TEXT +
                           "' > \"$auth_failed_reason_file\"; decide challenged; exit 1 ;;\n"
                           "esac\n"
                           "decide refused\n"
                           "exit 1\n");
            ::chmod(script.c_str(), 0700);
            // OpenVPN runs a user's script only from security level 2 on; "via-file" makes $1 the
            // path of a file with the credentials.
            argv_.insert(argv_.end(),
                         {"--script-security", "2", "--auth-user-pass-verify", script, "via-file"});
            // Created empty so that decisions() has a file to read before the first sign-in.
            write_file(decisions_, "");
            start();
            return;
        }
        // ok starts at 1, so an unknown user or a wrong password is refused; only an exact match
        // sets it to 0, which is also the exit status.
        write_file(script, std::string("#!/bin/sh\n"
                                       "{ IFS= read -r user; IFS= read -r pass; } < \"$1\"\n"
                                       "ok=1\n"
                                       "case $user in\n"
                                       "  ") +
                               E2E_USER + ") [ \"$pass\" = '" + E2E_PASSWORD +
                               "' ] && ok=0 ;;\n"
                               "  " +
                               SAML_EMAIL + ") [ \"$pass\" = '" + SAML_TOKEN + SAML_PROFILE_ATTR +
                               "' ] && ok=0 ;;\n"
                               "esac\n"
                               "if [ $ok -eq 0 ]; then echo \"accepted $user\"; else echo "
                               "\"refused $user\"; fi >> '" +
                               decisions_ +
                               "'\n"
                               "exit $ok\n");
        ::chmod(script.c_str(), 0700);
        argv_.insert(argv_.end(),
                     {"--script-security", "2", "--auth-user-pass-verify", script, "via-file"});
    }
    write_file(decisions_, "");
    start();
}

VpnServer::~VpnServer() {
    stop();
}

void VpnServer::start() {
    // Makes a call on a running server a restart, freeing the port and the device first.
    stop();
    // Without this the wait below could find the ready line of the previous run. The decisions are
    // not cleared here and add up over restarts.
    write_file(log_, "");
    child_ = std::make_unique<Child>(argv_, dir_ + "/openvpn-server-stdout.txt");
    // A server that dies ends the wait early instead of using up the minute. That makes `up` true
    // as well, hence the second look at running() afterwards.
    const bool up = wait_until(
        [this] {
            return !child_->running() ||
                   read_file(log_).find("Initialization Sequence Completed") != std::string::npos;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(20));
    if (!up || !child_->running()) {
        throw std::runtime_error("the OpenVPN server did not start: " + read_file(log_) +
                                 read_file(dir_ + "/openvpn-server-stdout.txt"));
    }
}

void VpnServer::stop() {
    if (child_) {
        // The child is dropped after it has ended, so pid() gives -1 until the next start().
        child_->stop();
        child_.reset();
    }
}

void VpnServer::stop_at_once() {
    if (child_) {
        child_->kill_now();
        child_.reset();
    }
}

pid_t VpnServer::pid() const {
    return child_ ? child_->pid() : -1;
}
std::string VpnServer::log() const {
    return read_file(log_);
}
std::string VpnServer::decisions() const {
    return read_file(decisions_);
}
std::string VpnServer::pool_prefix() const {
    return pool_.substr(0, pool_.rfind('.') + 1);
}
std::string VpnServer::tunnel_address() const {
    return pool_prefix() + "1";
}

std::string profile_for(const VpnPki& pki, int port, const std::string& extra_directives,
                        const std::string& between_blocks) {
    // Certificates and key are placed inline, so the profile works as a single file. Text passed
    // in must end with a line break, or the tag after it would run into its last line.
    return "client\n"
           "dev tun\n"
           "proto udp\n"
           "remote " +
           server_address() + " " + std::to_string(port) +
           "\n"
           "nobind\n"
           "remote-cert-tls server\n"
           "verb 3\n" +
           extra_directives + "<ca>\n" + read_file(pki.ca) + "</ca>\n" + between_blocks +
           "<cert>\n" + read_file(pki.client_cert) +
           "</cert>\n"
           "<key>\n" +
           read_file(pki.client_key) + "</key>\n";
}

// ---- the namespace --------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> interface_addresses() {
    std::vector<std::pair<std::string, std::string>> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // An interface without an address, such as a tunnel just created, can have a null pointer
        // here.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                    sizeof text);
        out.emplace_back(a->ifa_name, text);
    }
    ::freeifaddrs(list);
    return out;
}

std::vector<pid_t> openvpn_processes_here() {
    std::vector<pid_t> out;
    std::error_code ec;
    // The link's text identifies the namespace, so equal texts mean the same one. The bed's
    // servers run in another and are left out.
    const auto own_ns = fs::read_symlink("/proc/self/ns/net", ec);
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code ec2;
        // A process may end between the listing and this read; the error then skips it.
        if (fs::read_symlink(e.path() / "ns" / "net", ec2) != own_ns || ec2)
            continue;
        const auto exe = fs::read_symlink(e.path() / "exe", ec2);
        if (!ec2 && exe == OPENVPN_PROGRAM)
            out.push_back(std::stoi(name));
    }
    return out;
}

std::vector<std::pair<std::string, std::uintmax_t>> secure_files(const std::string& secure_dir) {
    std::vector<std::pair<std::string, std::uintmax_t>> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(secure_dir, ec)) {
        const std::string name = e.path().filename().string();
        // rfind with position 0 tests for a prefix, without searching the rest of the name.
        if (name.rfind(OVPN_TEMPLATE, 0) == 0 || name.rfind(AUTH_FILE_TEMPLATE, 0) == 0) {
            std::error_code ec2;
            // A file removed since the listing stays in the result, with the largest uintmax_t as
            // its size.
            out.emplace_back(name, fs::file_size(e.path(), ec2));
        }
    }
    return out;
}

bool ping_once(const std::string& address) {
    // Where no ping program is found the result is false, the same as for no answer.
    for (const char* p : {"/usr/bin/ping", "/bin/ping"}) {
        if (::access(p, X_OK) == 0)
            return test::run_program({p, "-n", "-c", "1", "-W", "2", address}, true).first == 0;
    }
    return false;
}

void become_client_of(int port) {
    AppRole::instance().set_role("ui");
    CommandExecutor().set_service_port(port);
    CommandExecutor().set_service_ca_file(std::nullopt);
    set_AUTH_KEY_FILE(create_client_auth_files());
}

void stop_being_client() {
    // The path is read before the setting is cleared, as it is needed to remove the file. A file
    // already gone is no error.
    if (const auto key = AUTH_KEY_FILE()) {
        std::error_code ec;
        fs::remove(*key, ec);
    }
    set_AUTH_KEY_FILE(std::nullopt);
    CommandExecutor().set_service_port(std::nullopt);
}

}  // namespace ksv::e2e
