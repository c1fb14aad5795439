// The real command service program on loopback, driven by the real
// executors and by raw TLS and TCP clients.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exec/command_exec.h"
#include "exec/file_commands.h"
#include "service/base_tasks.h"
#include "service/command_server.h"
#include "service_fixture.h"
#include "settings/classes.h"
#include "settings/file_utils.h"
#include "settings/install_config.h"
#include "support/captured_log.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace ksv {
namespace {

using test::ServiceProcess;
using test::TempDir;

std::string post(const std::string& body, const std::string& extra_headers = "") {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body;
}

// The body of an HTTP reply (after the blank line), or nullopt without a status line.
std::optional<std::string> reply_body(const std::string& reply) {
    if (reply.rfind("HTTP/1.", 0) != 0) {
        return std::nullopt;
    }
    const auto at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

std::size_t count_in(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

int reply_status(const std::string& reply) {
    if (reply.rfind("HTTP/1.", 0) != 0 || reply.size() < 12) {
        return 0;
    }
    return std::stoi(reply.substr(9, 3));
}

std::vector<std::string> auth_files_in(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().filename().string().rfind(TEMPFILE_TEMPLATE, 0) == 0) {
            out.push_back(e.path().string());
        }
    }
    return out;
}

std::atomic<int> g_tickets{0};

// One identity GET over TLS 1.3 with the test client certificate: whether
// the identity text came back, and how many session tickets the client got.
std::pair<bool, int> identity_get_tickets(int port) {
    g_tickets = 0;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_load_verify_locations(ctx, (test::test_cert_dir() + "/service-ca.crt").c_str(),
                                  nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    const auto creds = test::test_client_credentials();
    SSL_CTX_use_certificate_file(ctx, creds.cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, creds.key.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, [](SSL*, SSL_SESSION*) {
        ++g_tickets;
        return 0;
    });
    std::string reply;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        const std::string get = "GET / HTTP/1.0\r\n\r\n";
        if (SSL_connect(ssl) == 1 && SSL_write(ssl, get.data(), static_cast<int>(get.size())) > 0) {
            char buf[4096];
            int n = 0;
            while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) {
                reply.append(buf, static_cast<std::size_t>(n));
            }
        }
        SSL_free(ssl);
    }
    ::close(fd);
    SSL_CTX_free(ctx);
    return {reply.find(RP_RESPONSE_TEXT) != std::string::npos, g_tickets.load()};
}

// A raw TLS connection that the test drives step by step.
class RawTls {
  public:
    // send_buffer: the socket's send buffer in bytes (0: the system's).
    explicit RawTls(int port, int send_buffer = 0) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(ctx_, (test::test_cert_dir() + "/service-ca.crt").c_str(),
                                      nullptr);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        const auto creds = test::test_client_credentials();
        SSL_CTX_use_certificate_file(ctx_, creds.cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx_, creds.key.c_str(), SSL_FILETYPE_PEM);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && send_buffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        }
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            return;
        }
        timeval tv{15, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        ok_ = SSL_connect(ssl_) == 1;
    }
    ~RawTls() {
        if (ssl_ != nullptr) {
            SSL_free(ssl_);
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
        SSL_CTX_free(ctx_);
        ERR_clear_error();
    }
    RawTls(const RawTls&) = delete;
    RawTls& operator=(const RawTls&) = delete;

    bool ok() const { return ok_; }
    // Writes text; false once the service has closed the connection.
    bool write(const std::string& text) {
        const ScopedSigpipeBlock no_sigpipe;
        std::size_t done = 0;
        while (done < text.size()) {
            const int n = SSL_write(ssl_, text.data() + done, static_cast<int>(text.size() - done));
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Everything until the service closes the connection.
    std::string read_all() {
        std::string reply;
        char buf[4096];
        int n = 0;
        while ((n = SSL_read(ssl_, buf, sizeof buf)) > 0) {
            reply.append(buf, static_cast<std::size_t>(n));
        }
        return reply;
    }
    // Ends the connection with a reset, unread data and all.
    void reset() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd_);
        fd_ = -1;
    }

  private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool ok_ = false;
};

bool answers_identity(int port) {
    const auto ex =
        test::tls_exchange(port, test::test_client_credentials(), "GET / HTTP/1.0\r\n\r\n");
    return ex.reply.find(RP_RESPONSE_TEXT) != std::string::npos;
}

// The body limit of the service the suite shares: small, so that the
// requests at and over it, and a request that never ends, cost little. The
// service cuts a connection off 256 KiB beyond it.
constexpr std::size_t SHARED_MAX_BODY = 64 * 1024;
constexpr std::size_t SHARED_BYTE_CAP = SHARED_MAX_BODY + 256 * 1024;

// A service of the suite's own, on a port picked for it.
ServiceProcess::Options own_service_options(std::vector<std::string> extra_args = {}) {
    ServiceProcess::Options options;
    options.port = 0;
    options.extra_args = std::move(extra_args);
    return options;
}

// The client side of this process against the real service: a private role
// folder and its own temporary folder for client-authentication files. The
// cases share one service program, started by the first case that asks for
// it and stopped (its exit checked) when the suite ends; a case reads only
// the part of its log written since the case began.
class CommandServiceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { shared_work_ = std::make_unique<TempDir>(); }
    static void TearDownTestSuite() {
        shared_.reset();
        shared_work_.reset();
    }

    void SetUp() override {
        // Installed, the service runs as root; none of what these tests check
        // needs root, so they run for every user.
        test::captured_log();
        ::chmod(runtime_.path().c_str(), 0700);
        AppRole::instance().set_role("ui");
        CommandExecutor().set_service_ca_file(std::nullopt);
        if (shared_) {
            log_start_ = test::read_file(shared_->log_file()).size();
            CommandExecutor().set_service_port(shared_->port());
        }
    }
    void TearDown() override {
        set_AUTH_KEY_FILE(std::nullopt);
        CommandExecutor().set_service_port(std::nullopt);
    }

    // The suite's service, started on first use; the client side points at it.
    ServiceProcess& service() {
        if (!shared_) {
            shared_ = std::make_unique<ServiceProcess>(
                shared_work_->path(),
                own_service_options({"--max-body", std::to_string(SHARED_MAX_BODY)}));
            log_start_ = 0;
            CommandExecutor().set_service_port(shared_->port());
        }
        return *shared_;
    }
    int port() { return service().port(); }
    // The service's log written since this case began.
    std::string server_log() { return test::read_file(service().log_file()).substr(log_start_); }

    TempDir runtime_;
    TempDir tmp_;
    test::ScopedEnv conf_env_{INSTALL_CONF_ENV, test::test_install_conf()};
    test::ScopedEnv xdg_env_{"XDG_RUNTIME_DIR", runtime_.path()};
    test::ScopedEnv tmpdir_env_{"TMPDIR", tmp_.path()};
    std::size_t log_start_ = 0;
    static inline std::unique_ptr<TempDir> shared_work_;
    static inline std::unique_ptr<ServiceProcess> shared_;
};

TEST_F(CommandServiceTest, GetAnswersIdentityTextAndHeadTheHeaderOnly) {
    service();
    const std::string pem = create_client_auth_files();
    auto client = CommandExecutor().make_service_client(pem);
    auto get = client->Get("/");
    ASSERT_TRUE(get) << httplib::to_string(get.error());
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->get_header_value("Content-type"), "text/html");
    EXPECT_EQ(get->body, RP_RESPONSE_TEXT);
    EXPECT_EQ(get->get_header_value("Content-Length"), std::to_string(get->body.size()));

    auto head = client->Head("/");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->get_header_value("Content-type"), "text/html");
    EXPECT_TRUE(head->body.empty());
    delete_file(pem, &LocalExecutor(), false);
}

TEST_F(CommandServiceTest, RequestNumbersRunOnAcrossBothExecutors) {
    service();
    command_exec_testing::reset_request_counter();
    test::captured_log().clear();
    set_AUTH_KEY_FILE(create_client_auth_files());

    // 10001: a local dispatch of a refused deletion, through this process's
    // own task table as in the service.
    install_task_dispatch();
    EXPECT_EQ(LocalExecutor().perform("delete", nlohmann::json::array({"/etc/passwd"})), -1);
    EXPECT_TRUE(test::captured_log().contains(
        "SECURITY: delete refused for a file outside the service's own files"));
    // 10002: the service deletes one of its own names, answering the child's pid.
    const auto pid =
        CommandExecutor().perform("delete", nlohmann::json::array({"claca.crt"}), false);
    ASSERT_TRUE(pid.has_value());
    EXPECT_GT(*pid, 1);

    const std::string log = test::captured_log().text();
    EXPECT_NE(log.find("Local Exec 10001 test_command_server.cpp"), std::string::npos) << log;
    EXPECT_NE(log.find("RP Exec 10002 test_command_server.cpp"), std::string::npos) << log;
    EXPECT_NE(log.find("TestBody"), std::string::npos);
    // The service's runner logs the same number for the child it started.
    EXPECT_TRUE(test::wait_until([&] {
        return server_log().find("RN10002,") != std::string::npos;
    })) << server_log();
    delete_file(*AUTH_KEY_FILE(), &LocalExecutor(), false);
}

TEST_F(CommandServiceTest, RequestWithoutClientFileAuthenticatesWithOneOffFileAndRemovesIt) {
    service();
    set_AUTH_KEY_FILE(std::nullopt);
    const auto pid =
        CommandExecutor().perform("delete", nlohmann::json::array({"claca.crt"}), false);
    ASSERT_TRUE(pid.has_value());
    EXPECT_GT(*pid, 1);
    EXPECT_TRUE(auth_files_in(tmp_.path()).empty());

    // A vanished client file is replaced the same way.
    const std::string gone = create_client_auth_files();
    set_AUTH_KEY_FILE(gone);
    fs::remove(gone);
    EXPECT_GT(CommandExecutor()
                  .perform("delete", nlohmann::json::array({"claca.crt"}), false)
                  .value_or(-1),
              1);
    EXPECT_TRUE(auth_files_in(tmp_.path()).empty());
}

// ---- what the service refuses, request by request ---------------------------------------

// One request sent whole over TLS with the test client certificate, and
// what must come of it.
struct Refusal {
    std::string name;
    std::string request;
    int status;                       // 0: the connection is dropped without a status line
    std::optional<std::string> body;  // the reply's body (nullopt: not checked)
    std::string logged;               // a line the service writes for it ("" none)
    std::string not_logged;           // a line it must not write for it ("" none)
};

std::string envelope(const std::string& operation_json, const std::string& args_json) {
    return R"({"request_no": 1, "args": )" + args_json + R"(, "operation": )" + operation_json +
           "}";
}

std::vector<Refusal> refusals() {
    const std::string nope = envelope(R"("nope")", "[]");
    const std::string n = std::to_string(nope.size());
    const auto with = [&](const std::string& headers) {
        return "POST / HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n" + nope;
    };
    const std::string unknown = "Request for unknown operation";
    const std::string dropped = "POST without a valid Content-Length; connection dropped";
    const std::string encoded = "Encoded request body refused";
    const std::string too_deep = "SECURITY: request nested deeper than 16 levels refused";
    // A body exactly at the limit is read and dispatched.
    std::string at_limit = R"({"request_no": 1, "operation": "nope", "args": [")";
    at_limit += std::string(SHARED_MAX_BODY - at_limit.size() - 3, 'a') + "\"]}";
    std::string objects;
    for (int i = 0; i < 16; ++i) {
        objects += R"({"a":)";
    }
    objects += "1" + std::string(16, '}');

    std::vector<Refusal> table = {
        // Envelopes that parse: -1 for every refusal of the dispatch.
        {"unknown operation", post(envelope(R"("format_disk")", "[]")), 200, "-1",
         "Request for unknown operation \"format_disk\" refused", ""},
        {"operation a number", post(envelope("5", "[]")), 200, "-1",
         "Request without a text operation refused", ""},
        {"operation an array", post(envelope(R"(["delete"])", "[]")), 200, "-1",
         "Request without a text operation refused", ""},
        {"operation missing", post(R"({"request_no": 1, "args": []})"), 200, "-1",
         "Request without a text operation refused", ""},
        {"args an object", post(envelope(R"("delete")", R"({"a": 1})")), 200, "-1",
         "Request for \"delete\" without an argument list refused", ""},
        {"args missing", post(R"({"request_no": 1, "operation": "delete"})"), 200, "-1",
         "Request for \"delete\" without an argument list refused", ""},
        {"delete outside the five names", post(envelope(R"("delete")", R"(["/etc/passwd"])")), 200,
         "-1", "SECURITY: delete refused", ""},
        // The profile text of a refused connect never reaches the log.
        {"connect with two arguments",
         post(envelope(R"("connect_openvpn")", R"(["client\n", null])")), 200, "-1", "",
         "client\\n"},
        // Bodies that do not parse: an empty answer.
        {"zero length", post(""), 200, "", "", unknown},
        {"not UTF-8", post("{\"operation\": \"\xff\xfe\", \"args\": []}"), 200, "",
         "Request body is not UTF-8 JSON", unknown},
        {"not JSON", post("operation=delete"), 200, "", "Request body is not UTF-8 JSON", unknown},
        {"JSON array", post("[1, 2, 3]"), 200, "", "Request body is not a JSON object", unknown},
        {"JSON text", post("\"delete\""), 200, "", "Request body is not a JSON object", unknown},
        // Nesting beyond 16 levels is refused before the body is parsed.
        {"operation 16 arrays deep (17 levels)",
         post(envelope(std::string(16, '[') + std::string(16, ']'), "[]")), 200, "", too_deep,
         unknown},
        {"operation 15 arrays deep (16 levels)",
         post(envelope(std::string(15, '[') + std::string(15, ']'), "[]")), 200, "-1",
         "Request without a text operation refused", too_deep},
        {"request_no 20000 arrays deep",
         post(R"({"request_no": )" + std::string(20000, '[') + std::string(20000, ']') +
              R"(, "args": ["claca.crt"], "operation": "delete"})"),
         200, "", too_deep, ""},
        {"16 objects in the arguments", post(envelope(R"("delete")", objects)), 200, "", too_deep,
         unknown},
        // Within the bound a nested value is read, and logged only by its kind.
        {"nested within the bound",
         post(R"({"request_no": [[[1]]], "args": [], "operation": [[["x"]]]})"), 200, "-1",
         "Unsupunhashable type: 'list'", ""},
        // Without a usable length the connection is dropped without an answer.
        {"no Content-Length", "POST / HTTP/1.1\r\nHost: x\r\n\r\n{\"operation\": \"delete\"}", 0,
         std::nullopt, dropped, unknown},
        {"chunked",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         0, std::nullopt, dropped, unknown},
        {"length not a number", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1e3\r\n\r\n", 0,
         std::nullopt, dropped, unknown},
        {"same length twice", with("Content-Length: " + n + "\r\nContent-Length: " + n + "\r\n"), 0,
         std::nullopt, dropped, unknown},
        {"two lengths", with("Content-Length: " + n + "\r\nContent-Length: 2\r\n"), 0, std::nullopt,
         dropped, unknown},
        {"twenty digits", with("Content-Length: " + std::string(20 - n.size(), '0') + n + "\r\n"),
         0, std::nullopt, dropped, unknown},
        {"twenty nines", with("Content-Length: 99999999999999999999\r\n"), 0, std::nullopt, dropped,
         unknown},
        {"negative", with("Content-Length: -" + n + "\r\n"), 0, std::nullopt, dropped, unknown},
        {"signed", with("Content-Length: +" + n + "\r\n"), 0, std::nullopt, dropped, unknown},
        {"hexadecimal", with("Content-Length: 0x10\r\n"), 0, std::nullopt, dropped, unknown},
        // Leading zeros within nineteen digits are the same length.
        {"nineteen digits with leading zeros",
         with("Content-Length: " + std::string(19 - n.size(), '0') + n + "\r\n"), 200, "-1",
         "Request for unknown operation \"nope\" refused", ""},
        // Over the limit: refused by its announced size, before the body is
        // read (only the headers are sent; the answer comes without waiting).
        {"one byte over the limit",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(SHARED_MAX_BODY + 1) +
             "\r\n\r\n{\"args\": [",
         413, std::nullopt,
         "SECURITY: request body of " + std::to_string(SHARED_MAX_BODY + 1) + " bytes refused",
         unknown},
        {"nineteen nines", with("Content-Length: 9999999999999999999\r\n"), 413, std::nullopt,
         "SECURITY: request body of 9999999999999999999 bytes refused", unknown},
        {"at the limit", post(at_limit), 200, "-1",
         "Request for unknown operation \"nope\" refused", ""},
        // Encoded bodies are refused without dispatch; "identity" is no encoding.
        {"gzip", post(nope, "Content-Encoding: gzip\r\n"), 200, "", encoded, unknown},
        {"deflate", post(nope, "Content-Encoding: deflate\r\n"), 200, "", encoded, unknown},
        {"br", post(nope, "Content-Encoding: br\r\n"), 200, "", encoded, unknown},
        {"x-anything", post(nope, "Content-Encoding: x-anything\r\n"), 200, "", encoded, unknown},
        {"identity", post(nope, "Content-Encoding: identity\r\n"), 200, "-1",
         "Request for unknown operation \"nope\" refused", encoded},
    };
    // Other methods are not implemented, and never answered with the identity.
    for (const std::string method : {"PUT", "DELETE", "OPTIONS", "PATCH", "TRACE"}) {
        table.push_back({method, method + " / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n[]",
                         501, std::nullopt, "Unsupported method " + method + " refused", unknown});
    }
    return table;
}

TEST_F(CommandServiceTest, RefusedRequestsGetTheirAnswerAndLogLine) {
    for (const auto& r : refusals()) {
        const std::size_t before = server_log().size();
        const auto ex = test::tls_exchange(port(), test::test_client_credentials(), r.request);
        EXPECT_TRUE(ex.handshake_ok) << r.name;
        EXPECT_EQ(reply_status(ex.reply), r.status) << r.name << ": " << ex.reply.substr(0, 200);
        if (r.body) {
            EXPECT_EQ(reply_body(ex.reply).value_or("<none>"), *r.body) << r.name;
        }
        if (r.status == 413) {
            // Too large: the client reads -1 from the answer.
            EXPECT_EQ(parse_reply(reply_body(ex.reply).value_or("")), -1) << r.name;
        }
        EXPECT_EQ(ex.reply.find(RP_RESPONSE_TEXT), std::string::npos) << r.name;
        if (!r.logged.empty()) {
            EXPECT_TRUE(test::wait_until([&] {
                return server_log().find(r.logged, before) != std::string::npos;
            })) << r.name
                << ": no \"" << r.logged << "\" in\n"
                << server_log().substr(before);
        }
        if (!r.not_logged.empty()) {
            EXPECT_EQ(server_log().find(r.not_logged, before), std::string::npos)
                << r.name << ":\n"
                << server_log().substr(before);
        }
    }
    // A method outside HTTP's is not answered as a success either.
    const auto odd = test::tls_exchange(port(), test::test_client_credentials(),
                                        "BREW / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(reply_status(odd.reply), 200) << odd.reply;
    EXPECT_TRUE(service().running());
    EXPECT_TRUE(answers_identity(port()));
}

TEST_F(CommandServiceTest, HandshakeIsRefusedForMissingForeignExpiredCertificateAndOldTls) {
    TempDir certs;
    test::issue_client_certificate(certs.file("foreign.crt"), certs.file("foreign.key"), true, -1,
                                   30);
    test::issue_client_certificate(certs.file("expired.crt"), certs.file("expired.key"), false, -10,
                                   -1);
    test::issue_client_certificate(certs.file("fresh.crt"), certs.file("fresh.key"), false, -1, 30);
    struct Case {
        std::string name;
        test::TlsCredentials creds;
        int max_version;
    };
    const std::vector<Case> cases = {
        {"no client certificate", {}, 0},
        {"certificate of another CA", {certs.file("foreign.crt"), certs.file("foreign.key")}, 0},
        {"expired certificate", {certs.file("expired.crt"), certs.file("expired.key")}, 0},
        {"service certificate as client certificate",
         {test::test_cert_dir() + "/service.crt", test::test_cert_dir() + "/service.key"},
         0},
        {"TLS 1.1", test::test_client_credentials(), TLS1_1_VERSION},
    };
    const std::string get = "GET / HTTP/1.0\r\n\r\n";
    for (const auto& c : cases) {
        const std::size_t before = count_in(server_log(), "SECURITY: ");
        const auto ex = test::tls_exchange(port(), c.creds, get, c.max_version);
        EXPECT_TRUE(ex.connected) << c.name;
        EXPECT_EQ(ex.reply.find(RP_RESPONSE_TEXT), std::string::npos) << c.name;
        // Each refusal has its line.
        EXPECT_TRUE(test::wait_until([&] { return count_in(server_log(), "SECURITY: ") > before; }))
            << c.name << "\n"
            << server_log();
    }
    // A fresh certificate of the right CA is accepted: the refusals were about the certificates.
    const auto fresh =
        test::tls_exchange(port(), {certs.file("fresh.crt"), certs.file("fresh.key")}, get);
    EXPECT_NE(fresh.reply.find(RP_RESPONSE_TEXT), std::string::npos);
    EXPECT_NE(server_log().find("certificate has expired"), std::string::npos) << server_log();
}

TEST_F(CommandServiceTest, PlainHttpGetsNoHttpAnswerAndServiceGoesOn) {
    const std::string reply = test::plain_exchange(port(), "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(reply.find("HTTP/"), std::string::npos) << reply;
    EXPECT_TRUE(test::wait_until(
        [&] { return server_log().find("SECURITY: TLS handshake with") != std::string::npos; }));
    EXPECT_TRUE(answers_identity(port()));
}

TEST_F(CommandServiceTest, ParallelSendersAreAllServed) {
    service();
    set_AUTH_KEY_FILE(create_client_auth_files());
    std::atomic<int> answered{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                if (CommandExecutor().perform("nope", nlohmann::json::array(), false) == -1) {
                    ++answered;
                }
            }
        });
    }
    for (auto& s : senders) {
        s.join();
    }
    EXPECT_EQ(answered.load(), 20);
    // Every request reached the service (unknown task: -1 without a connection error).
    EXPECT_FALSE(test::captured_log().contains("to the command service at"));
    EXPECT_TRUE(test::wait_until([&] {
        return count_in(server_log(), "Request for unknown operation \"nope\" refused") == 20;
    })) << server_log();
    delete_file(*AUTH_KEY_FILE(), &LocalExecutor(), false);
}

TEST_F(CommandServiceTest, ClientFollowsChangesOfItsFileAndOfTheServiceCa) {
    service();
    const std::string pem = create_client_auth_files();
    const std::string good_pem = test::read_file(pem);
    set_AUTH_KEY_FILE(pem);
    const std::string ca = tmp_.file("service-ca.crt");
    const std::string good_ca = test::read_file(test::test_cert_dir() + "/service-ca.crt");
    test::write_file(ca, good_ca);
    CommandExecutor().set_service_ca_file(ca);

    TempDir certs;
    test::issue_client_certificate(certs.file("foreign.crt"), certs.file("foreign.key"), true, -1,
                                   30);
    const std::string foreign_pem =
        test::read_file(certs.file("foreign.key")) + test::read_file(certs.file("foreign.crt"));
    // The client CA instead of the service's: the service's certificate fails verification.
    const std::string wrong_ca = test::read_file(test::test_cert_dir() + "/client-ca.crt");
    // A new file put in place, as the start-up checks write theirs.
    const auto replace = [&](const std::string& path, const std::string& content) {
        test::write_file(path + ".new", content);
        fs::rename(path + ".new", path);
    };
    // The same file rewritten: its name and (often) its times stay as they were.
    const auto rewrite = [&](const std::string& path, const std::string& content) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    };
    const auto answered = [] {
        return CommandExecutor()
            .request("nope", nlohmann::json::array(), std::chrono::seconds(3))
            .answered;
    };
    struct Step {
        std::string name;
        std::function<void()> change;
        bool answered;
    };
    const std::vector<Step> steps = {
        {"first requests", [] {}, true},
        {"client file of another CA put in place", [&] { replace(pem, foreign_pem); }, false},
        {"own client file back", [&] { replace(pem, good_pem); }, true},
        {"client file rewritten with another CA's", [&] { rewrite(pem, foreign_pem); }, false},
        {"own client file rewritten back", [&] { rewrite(pem, good_pem); }, true},
        {"service CA file replaced by another CA", [&] { rewrite(ca, wrong_ca); }, false},
        {"service CA file back", [&] { replace(ca, good_ca); }, true},
        {"service CA file named elsewhere",
         [&] {
             test::write_file(tmp_.file("other-ca.crt"), good_ca);
             CommandExecutor().set_service_ca_file(tmp_.file("other-ca.crt"));
         },
         true},
    };
    // Two requests a step: the second shows that what the first saw is kept.
    for (const auto& step : steps) {
        step.change();
        EXPECT_EQ(answered(), step.answered) << step.name;
        EXPECT_EQ(answered(), step.answered) << step.name;
    }
    CommandExecutor().set_service_ca_file(std::nullopt);
    delete_file(pem, &LocalExecutor(), false);
}

TEST_F(CommandServiceTest, ServiceSendsNoSessionTickets) {
    const auto [answered, tickets] = identity_get_tickets(port());
    EXPECT_TRUE(answered);
    EXPECT_EQ(tickets, 0);
}

TEST_F(CommandServiceTest, WorkingCertificateFilesAreRemovedAfterStart) {
    // They are written in the service's own folder, not the installation's.
    const std::string dir = service().run_dir();
    EXPECT_TRUE(test::wait_until([&] {
        return !fs::exists(dir + "/bgserver.crt") && !fs::exists(dir + "/bgserver.key") &&
               !fs::exists(dir + "/claca.crt");
    }));
}

TEST_F(CommandServiceTest, StoppedServiceGivesMinusOneQuicklyAndThreadedGivesNothing) {
    TempDir work;
    ServiceProcess own(work.path(), own_service_options());
    CommandExecutor().set_service_port(own.port());
    EXPECT_EQ(own.stop(), 0);
    EXPECT_NE(test::read_file(own.log_file()).find("Stopping KSV command service"),
              std::string::npos);
    test::captured_log().clear();
    set_AUTH_KEY_FILE(std::nullopt);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CommandExecutor().perform("init_openvpn", nlohmann::json::array(), false), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    EXPECT_TRUE(test::captured_log().contains("to the command service at"));
    EXPECT_TRUE(auth_files_in(tmp_.path()).empty());

    EXPECT_FALSE(CommandExecutor().perform("init_openvpn", nlohmann::json::array()).has_value());
    // The background sender cleans up its one-off file as well.
    EXPECT_TRUE(test::wait_until([&] {
        return test::captured_log().count("to the command service at") >= 2 &&
               auth_files_in(tmp_.path()).empty();
    }));
    // Its thread is joined, so nothing of it outlives the test.
    EXPECT_TRUE(CommandExecutor().wait_for_background(std::chrono::seconds(10)));
}

TEST_F(CommandServiceTest, OversizedClientValuesNeverFloodTheLog) {
    // Each value alone is longer than the case's whole log may grow.
    const std::string big(40000, 'r');
    const std::string forged = "x\n2026-01-01 00:00:00,000 1 1 ERROR forged line";
    const std::vector<std::string> bodies = {
        R"({"request_no": ")" + big + R"(", "args": ["claca.crt"], "operation": "delete"})",
        R"({"request_no": 1, "args": [], "operation": ")" + big + R"("})",
        R"({"request_no": 1, "operation": "delete"})" + std::string(",\"x\": \"") + big + "\"}",
        R"({"request_no": ")" + big.substr(0, 20000) + R"(", "args": ["/etc/)" +
            big.substr(0, 20000) + R"("], "operation": "delete"})",
        nlohmann::json{{"request_no", forged}, {"args", {"claca.crt"}}, {"operation", "delete"}}
            .dump(),
    };
    for (const auto& body : bodies) {
        ASSERT_LT(body.size(), SHARED_MAX_BODY);
        const auto ex = test::tls_exchange(port(), test::test_client_credentials(), post(body));
        EXPECT_EQ(reply_status(ex.reply), 200);
    }
    // The runner's lines for the deletions came, the long number cut short
    // and the line break of the forged one written as text.
    EXPECT_TRUE(test::wait_until([&] {
        const std::string log = server_log();
        return log.find("RN" + std::string(120, 'r') + "...(40000 bytes),") != std::string::npos &&
               log.find("x\\n2026-01-01") != std::string::npos;
    })) << server_log().substr(0, 4000);
    const std::string log = server_log();
    EXPECT_LT(log.size(), 32u * 1024u);
    EXPECT_FALSE(fs::exists(service().log_file() + ".1"));
    // A line break in a client value never starts a line of its own.
    EXPECT_EQ(log.find("\n2026-01-01 00:00:00,000 1 1 ERROR forged line"), std::string::npos);
    EXPECT_NE(log.find("x\\n2026-01-01"), std::string::npos);
}

TEST_F(CommandServiceTest, DeleteRemovesOnlyRegularFilesOfTheServicesOwnNames) {
    service();
    set_AUTH_KEY_FILE(create_client_auth_files());
    const std::string dir = service().run_dir();
    const std::string victim = tmp_.file("victim");
    test::write_file(victim, "precious");
    fs::create_directory(dir + "/claca.crt");
    test::write_file(dir + "/claca.crt/inside", "kept");
    fs::create_symlink(victim, dir + "/bgserver.key");
    test::write_file(dir + "/bgserver.crt", "working copy");
    EXPECT_EQ(CommandExecutor().perform("delete", nlohmann::json::array({"claca.crt"}), false), -1);
    EXPECT_EQ(CommandExecutor().perform("delete", nlohmann::json::array({"bgserver.key"}), false),
              -1);
    EXPECT_GT(CommandExecutor()
                  .perform("delete", nlohmann::json::array({"bgserver.crt"}), false)
                  .value_or(-1),
              1);
    EXPECT_TRUE(test::wait_until([&] { return !fs::exists(dir + "/bgserver.crt"); }));
    EXPECT_EQ(test::read_file(dir + "/claca.crt/inside"), "kept");
    EXPECT_TRUE(fs::is_symlink(dir + "/bgserver.key"));
    EXPECT_EQ(test::read_file(victim), "precious");
    // The service's own folder: never the shared /tmp.
    const std::string run_key = service().run_dir() + "/ksvserver.key";
    EXPECT_EQ(
        CommandExecutor().perform("delete", nlohmann::json::array({"/tmp/ksvserver.key"}), false),
        -1);
    EXPECT_GT(
        CommandExecutor().perform("delete", nlohmann::json::array({run_key}), false).value_or(-1),
        1);
    EXPECT_NE(
        server_log().find("SECURITY: delete refused, " + dir + "/claca.crt is not a regular file"),
        std::string::npos);
    // The service's folder as the other cases find it.
    fs::remove_all(dir + "/claca.crt");
    fs::remove(dir + "/bgserver.key");
    delete_file(*AUTH_KEY_FILE(), &LocalExecutor(), false);
}

TEST_F(CommandServiceTest, ARequestThatNeverEndsIsCutOffAtTheByteCap) {
    // Headers without end (each one short enough to be accepted): the service
    // closes the connection once it has read more than the body limit and a
    // quarter of a megabyte, long before the request deadline.
    RawTls conn(port(), 16 * 1024);
    ASSERT_TRUE(conn.ok());
    const std::string header = "X-Pad: " + std::string(8000, 'p') + "\r\n";
    bool closed = !conn.write("POST / HTTP/1.1\r\nHost: x\r\n");
    std::size_t sent = 0;
    // Small socket buffers on this side: the service's close shows a few
    // writes after it, not megabytes later.
    while (!closed && sent < 16 * SHARED_BYTE_CAP) {
        closed = !conn.write(header);
        sent += header.size();
    }
    EXPECT_TRUE(closed) << "sent " << sent << " bytes";
    EXPECT_GT(sent, SHARED_BYTE_CAP - 2 * header.size());
    EXPECT_FALSE(reply_body(conn.read_all()).has_value());
    EXPECT_TRUE(test::wait_until([&] {
        return server_log().find("exceeds " + std::to_string(SHARED_BYTE_CAP) +
                                 " bytes; connection closed") != std::string::npos;
    })) << server_log();
    EXPECT_EQ(server_log().find("did not arrive in time"), std::string::npos);
    EXPECT_TRUE(answers_identity(port()));
}

TEST_F(CommandServiceTest, APeerThatResetsTheConnectionNeverEndsTheService) {
    const std::string body = R"({"request_no": 1, "args": [], "operation": "nope"})";
    for (int round = 0; round < 5; ++round) {
        // Mid-request: half the body, then a reset.
        {
            RawTls conn(port());
            ASSERT_TRUE(conn.ok());
            const std::string request = post(body);
            ASSERT_TRUE(conn.write(request.substr(0, request.size() - body.size() / 2)));
            conn.reset();
        }
        // A whole request, reset before the answer is read: the service
        // writes its answer into a closed connection.
        {
            RawTls conn(port());
            ASSERT_TRUE(conn.ok());
            ASSERT_TRUE(conn.write(post(body)));
            conn.reset();
        }
    }
    ASSERT_TRUE(service().running());
    EXPECT_TRUE(answers_identity(port()));
    const auto ex = test::tls_exchange(port(), test::test_client_credentials(), post(body));
    EXPECT_EQ(reply_body(ex.reply).value_or("<none>"), "-1");
}

TEST_F(CommandServiceTest, AClientWhoseRequestIsCutOffGetsMinusOneAndLivesOn) {
    service();
    set_AUTH_KEY_FILE(create_client_auth_files());
    // Far more than the socket buffers take: the service answers 413 and
    // closes while the client is still writing (a broken pipe on the
    // client's side).
    const std::string huge(4 * 1024 * 1024, 'a');
    EXPECT_EQ(CommandExecutor().perform("delete", nlohmann::json::array({huge}), false), -1);
    EXPECT_TRUE(test::wait_until([&] {
        return server_log().find("SECURITY: request body of") != std::string::npos;
    })) << server_log();
    // This process is still here, and the next request is served.
    EXPECT_EQ(CommandExecutor().perform("nope", nlohmann::json::array(), false), -1);
    EXPECT_TRUE(test::wait_until([&] {
        return server_log().find("Request for unknown operation \"nope\" refused") !=
               std::string::npos;
    }));
    delete_file(*AUTH_KEY_FILE(), &LocalExecutor(), false);
}

TEST_F(CommandServiceTest, SignalsStopTheServiceCleanly) {
    for (const int signal : {SIGINT, SIGTERM}) {
        TempDir work;
        ServiceProcess own(work.path(), own_service_options());
        ASSERT_EQ(::kill(own.pid(), signal), 0);
        EXPECT_TRUE(test::wait_until([&] { return !own.running(); })) << signal;
        EXPECT_EQ(own.stop(), 0) << signal;
        EXPECT_NE(test::read_file(own.log_file()).find("Stopping KSV command service"),
                  std::string::npos)
            << signal;
    }
}

// The executor that asks the service never runs a command itself.
TEST(RemoteExecutor, ExecuteIsRefused) {
    test::captured_log().clear();
    CommandDesc desc;
    desc.cmd = std::vector<std::string>{"true"};
    EXPECT_EQ(CommandExecutor().execute(desc), -1);
    EXPECT_TRUE(test::captured_log().contains("RPExec isnt allowed commands anymore"));
}

// A flood of refused connections cannot rotate the log away: at most 30
// refusal lines in 10 s, and the first line after that counts the lines held
// back. The limit's window is the service's own clock: this case lasts it.
TEST(ServiceRefusalLog, AtMostThirtyLinesInTenSecondsThenTheHeldLinesAreCounted) {
    TempDir work;
    ServiceProcess service(work.path(), own_service_options());
    const auto lines = [&] {
        return count_in(test::read_file(service.log_file()), "SECURITY: TLS handshake with");
    };
    constexpr int BURST = 40;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < BURST; ++i) {
        test::plain_exchange(service.port(), "GET / HTTP/1.0\r\n\r\n");
    }
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_LT(took, std::chrono::seconds(9)) << "the burst did not fit one window of the limit";
    EXPECT_TRUE(test::wait_until([&] { return lines() >= 30; })) << lines();
    // The window ends: the next refusal is written again, with the count of
    // those held back (the burst's ten and the probes before it).
    int probes = 0;
    std::string log;
    const bool noted = test::wait_until(
        [&] {
            test::plain_exchange(service.port(), "GET / HTTP/1.0\r\n\r\n");
            ++probes;
            log = test::read_file(service.log_file());
            return log.find("similar lines held back") != std::string::npos;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(200));
    ASSERT_TRUE(noted) << log;
    const auto at = log.find("similar lines held back");
    EXPECT_EQ(count_in(log.substr(0, at), "SECURITY: TLS handshake with"), 31u) << log;
    const auto open = log.rfind('(', at);
    const int held = std::stoi(log.substr(open + 1, at - open - 1));
    EXPECT_GE(held, BURST - 30);
    EXPECT_LE(held, BURST - 30 + probes - 1);
}

// ---- the service refusing to start ---------------------------------------------------

struct ServiceExit {
    int status = -1;     // exit status; -1: ended by a signal or still running
    std::string output;  // standard output and error
    std::string log;     // server.log, when the service got that far
};

// Runs the service program with `args` in work_dir until it ends by itself
// (ended with SIGKILL after 30 s: a service that keeps running fails).
ServiceExit run_service_to_exit(const std::string& work_dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {test::binary_dir() + "/service/kestrova-vpn-service"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> av;
    for (auto& a : argv) {
        av.push_back(a.data());
    }
    av.push_back(nullptr);
    const std::string out = work_dir + "/output.txt";
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(out_fd, STDERR_FILENO);
        ::execv(av[0], av.data());
        ::_exit(127);
    }
    ::close(out_fd);
    ServiceExit result;
    int status = 0;
    const bool ended = test::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                        std::chrono::seconds(30));
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    result.output = test::read_file(out);
    result.log = test::read_file(work_dir + "/log/server.log");
    return result;
}

// A listening socket on a free loopback port, held for the object's lifetime.
class HeldPort {
  public:
    HeldPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(fd_, 1) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port_ = ntohs(addr.sin_port);
        }
    }
    ~HeldPort() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// install.conf of the test set with one setting replaced.
std::string conf_with(const std::string& key, const std::string& value) {
    std::istringstream in(test::read_file(test::test_install_conf()));
    std::string out;
    std::string line;
    while (std::getline(in, line)) {
        out += line.rfind(key + "=", 0) == 0 ? key + "=" + value : line;
        out += "\n";
    }
    return out;
}

TEST(ServiceStart, RefusesToStartWithAStatusAndAMessage) {
    TempDir tmp;
    const HeldPort taken;
    ASSERT_GT(taken.port(), 0);
    const std::string install = tmp.file("install");
    fs::create_directories(install);
    test::write_file(tmp.file("no-service-cert.conf"),
                     conf_with("service_cert", tmp.file("missing/service.crt")));
    test::write_file(tmp.file("no-client-ca.conf"),
                     conf_with("client_auth_ca", tmp.file("missing/client-ca.crt")));
    fs::create_directories(tmp.file("conf-is-a-folder"));
    test::write_file(tmp.file("plain-file"), "");
    struct Case {
        std::string name;
        std::vector<std::string> args;  // after --log-dir, --run-dir, --secure-dir, --sweep-dir
        int status;
        std::string text;  // in the output or the log
    };
    const auto base = [&](std::vector<std::string> more) {
        std::vector<std::string> a = {"--install-conf", test::test_install_conf(), "--install-dir",
                                      install};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    const std::string usage = "usage: kestrova-vpn-service";
    // Unreadable settings are reported in the log: the log folder does not
    // depend on them (a service that is not root keeps it its own user's).
    const std::string unreadable_settings = "Cannot read the installation settings: ";
    // The client follows OpenVPN's log where the settings say: a service
    // told to log elsewhere would leave it waiting.
    test::write_file(tmp.file("other-log-dir.conf"),
                     test::read_file(test::test_install_conf()) +
                         "service_log_dir=" + tmp.file("elsewhere") + "\n");
    std::vector<Case> cases = {
        {"port taken", base({"--port", std::to_string(taken.port())}), 1,
         "Cannot listen on 127.0.0.1:" + std::to_string(taken.port())},
        {"service certificate missing",
         {"--install-conf", tmp.file("no-service-cert.conf"), "--install-dir", install},
         1,
         "The TLS listener cannot be set up"},
        {"client CA missing",
         {"--install-conf", tmp.file("no-client-ca.conf"), "--install-dir", install},
         1,
         "The TLS listener cannot be set up"},
        {"installation settings missing",
         {"--install-conf", tmp.file("missing.conf"), "--install-dir", install},
         1,
         unreadable_settings},
        {"installation settings a folder",
         {"--install-conf", tmp.file("conf-is-a-folder"), "--install-dir", install},
         1,
         unreadable_settings},
        {"installation folder missing",
         {"--install-conf", test::test_install_conf(), "--install-dir", tmp.file("gone")},
         1,
         "Cannot enter the installation folder " + tmp.file("gone")},
        {"log folder under a file",
         {"--log-dir", tmp.file("plain-file/log")},
         1,
         "kestrova-vpn-service: cannot prepare the log folder"},
        {"log folder other than the settings name",
         {"--install-conf", tmp.file("other-log-dir.conf"), "--install-dir", install},
         2,
         "differs from service_log_dir " + tmp.file("elsewhere")},
        {"option without value", base({"--port"}), 2, usage},
        {"port zero", base({"--port", "0"}), 2, usage},
        {"port too large", base({"--port", "65536"}), 2, usage},
        {"port not a number", base({"--port", "50x6"}), 2, usage},
        {"no threads", base({"--threads", "0"}), 2, usage},
        {"deadline too short", base({"--request-deadline-ms", "10"}), 2, usage},
        {"body limit zero", base({"--max-body", "0"}), 2, usage},
        {"body limit over a mebibyte", base({"--max-body", "1048577"}), 2, usage},
        {"unknown option", base({"--verbose", "1"}), 2, usage},
        {"bare word", base({"serve"}), 2, usage},
    };
    if (::geteuid() != 0) {
        // Root reads a file whatever its mode.
        test::write_file(tmp.file("unreadable.conf"), test::read_file(test::test_install_conf()));
        ::chmod(tmp.file("unreadable.conf").c_str(), 0);
        cases.push_back({"installation settings unreadable",
                         {"--install-conf", tmp.file("unreadable.conf"), "--install-dir", install},
                         1,
                         unreadable_settings});
    }
    for (const auto& c : cases) {
        TempDir work;
        std::vector<std::string> args = {"--log-dir",      work.file("log"),  "--run-dir",
                                         work.file("run"), "--secure-dir",    work.file("secure"),
                                         "--sweep-dir",    work.file("sweep")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ServiceExit e = run_service_to_exit(work.path(), args);
        EXPECT_EQ(e.status, c.status) << c.name << "\n" << e.output << e.log;
        EXPECT_NE((e.output + e.log).find(c.text), std::string::npos) << c.name << "\n"
                                                                      << e.output << e.log;
        if (c.status == 2) {
            // Refused before anything was prepared.
            EXPECT_FALSE(fs::exists(work.file("log"))) << c.name;
        }
        EXPECT_EQ(e.log.find("Command service listening on"), std::string::npos) << c.name;
    }
    // The held port still belongs to its holder.
    EXPECT_TRUE(test::port_accepts(taken.port()));
}

TEST(ServiceStart, LogsWhereTheInstallationSettingsSayAndKeepsItsFolderWithoutRoot) {
    TempDir work;
    ServiceProcess::Options options;
    options.port = 0;
    options.log_dir_from_settings = true;
    ServiceProcess service(work.path(), options);  // ready: its log says it listens
    struct stat dir {};
    ASSERT_EQ(::lstat(service.log_dir().c_str(), &dir), 0);
    EXPECT_EQ(dir.st_mode & 07777, 0750u);
    if (::geteuid() != 0) {
        // Not root: nothing to give to another group, and the log says why.
        EXPECT_EQ(dir.st_gid, ::getegid());
        EXPECT_NE(test::read_file(service.log_file()).find("stays this user's own"),
                  std::string::npos);
    }
    EXPECT_EQ(service.stop(), 0);
}

TEST(ServiceStart, LogFolderAndLogForRootAndTheClientGroupWhateverTheUmask) {
    TempDir work;
    const std::string conf = work.file("install.conf");
    // Root gives the logs to the client group ("nogroup" stands for it here);
    // another user can only give them to a group of its own (its primary
    // group stands for the client group then). A missing group leaves the
    // logs to the service's own user and group.
    const bool root = ::geteuid() == 0;
    std::string own_group;
    if (const group* g = ::getgrgid(::getegid()); g != nullptr) {
        own_group = g->gr_name;
    }
    ASSERT_TRUE(root || !own_group.empty());
    const std::string client_group = root ? "nogroup" : own_group;
    const gid_t client_gid = root ? 65534 : ::getegid();
    for (const auto& [group, gid] : std::vector<std::pair<std::string, gid_t>>{
             {client_group, client_gid}, {"no-such-group-x", ::getegid()}}) {
        test::write_file(
            conf, test::read_file(test::test_install_conf()) + "\nclient_group=" + group + "\n");
        ServiceProcess::Options options;
        options.port = 0;
        options.install_conf = conf;
        options.umask = 0077;
        TempDir service_work;
        ServiceProcess service(service_work.path(), options);
        struct stat dir {};
        struct stat log {};
        ASSERT_EQ(::lstat(service.log_dir().c_str(), &dir), 0);
        ASSERT_EQ(::lstat(service.log_file().c_str(), &log), 0);
        EXPECT_EQ(dir.st_mode & 07777, 0750u) << group;
        EXPECT_EQ(log.st_mode & 07777, 0640u) << group;
        EXPECT_EQ(dir.st_gid, gid) << group;
        EXPECT_EQ(log.st_gid, gid) << group;
        EXPECT_EQ(log.st_uid, ::geteuid());
        const std::string text = test::read_file(service.log_file());
        const bool warned =
            text.find(
                "Client group no-such-group-x does not exist; the service's logs are "
                "readable by root only") != std::string::npos;
        if (root) {
            EXPECT_EQ(warned, group == "no-such-group-x") << text;
        } else {
            // Another user's service never looks the group up: its folder
            // stays its own, and it says so whatever the group.
            EXPECT_FALSE(warned) << text;
            EXPECT_NE(text.find("stays this user's own (mode 0750, group unchanged)"),
                      std::string::npos)
                << text;
        }
    }
}

// A request that never completes is cut off at the request deadline, which
// the service program takes as an option.
TEST(ServiceDeadline, RequestThatNeverCompletesIsCutOff) {
    TempDir work;
    ServiceProcess::Options options;
    options.port = 0;
    options.extra_args = {"--request-deadline-ms", "300"};
    ServiceProcess service(work.path(), options);
    // Headers begun, never finished: the service closes the connection itself
    // (the client would wait 15 s for more).
    const auto ex = test::tls_exchange(service.port(), test::test_client_credentials(),
                                       "POST / HTTP/1.1\r\nHost: x\r\nContent-Le");
    EXPECT_TRUE(ex.handshake_ok);
    EXPECT_FALSE(reply_body(ex.reply).has_value());
    const auto cut_off_lines = [&] {
        return count_in(test::read_file(service.log_file()), "did not arrive in time");
    };
    EXPECT_TRUE(test::wait_until([&] { return cut_off_lines() >= 1; }))
        << test::read_file(service.log_file());
    // A silent connection that never starts its handshake is cut off too.
    EXPECT_EQ(test::plain_exchange(service.port(), ""), "");
    EXPECT_TRUE(test::wait_until([&] { return cut_off_lines() >= 2; }));
}

// ---- reading the service's answer ---------------------------------------------------

TEST(ParseReply, ReadsOneDecimalIntegerAndMinusOneForAnythingElse) {
    struct Case {
        std::string body;
        int value;
    };
    for (const auto& c : std::vector<Case>{
             {"0", 0},
             {"4242", 4242},
             {"-1", -1},
             {" 17\n", 17},
             {"\t\r\n8 ", 8},
             {"+7", 7},
             {"007", 7},
             {"2147483647", 2147483647},
             {"-2147483648", -2147483647 - 1},
             {"2147483648", -1},
             {"-2147483649", -1},
             {"99999999999999999999", -1},
             {"", -1},
             {"   ", -1},
             {"+", -1},
             {"++1", -1},
             {"+-5", -1},
             {"1 2", -1},
             {"12a", -1},
             {"a12", -1},
             {"1.5", -1},
             {"1e3", -1},
             {"0x10", -1},
             {"\xd9\xa3", -1},  // an Arabic-Indic digit
             {std::string("1\0", 2), -1},
             {"<html>500</html>", -1},
         }) {
        EXPECT_EQ(parse_reply(c.body), c.value) << '"' << c.body << '"';
    }
}

}  // namespace
}  // namespace ksv

namespace ksv {
namespace {

// The modes that scripts/install.sh gives the service's log folder and logs.
TEST(ServiceLogScript, GivesInstallationModesWhateverTheUmask) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "sets owners: needs root";
    }
    test::TempDir tmp;
    const std::string dir = tmp.file("KestrovaVPNS");
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0777);
    for (const char* name : {"server.log", "server.log.1", "ksvopenvpn.log"}) {
        test::write_file(dir + "/" + name, "line\n");
        ::chmod((dir + "/" + name).c_str(), 0644);
    }
    test::write_file(tmp.file("victim"), "precious");
    ::chmod(tmp.file("victim").c_str(), 0600);
    fs::create_symlink(tmp.file("victim"), dir + "/post_install.log");
    const auto [code, out] =
        test::run_program({"/bin/bash", "-c", "umask 077; exec bash \"$0\" \"$1\" nogroup",
                           test::source_dir() + "/scripts/prepare-service-logs.sh", dir},
                          true);
    ASSERT_EQ(code, 0) << out;
    const auto expect_mode = [](const std::string& path, unsigned mode) {
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
        EXPECT_TRUE(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) << path;
        EXPECT_EQ(st.st_uid, 0u) << path;
        EXPECT_EQ(st.st_gid, 65534u) << path;
    };
    expect_mode(dir, 0750);
    for (const char* name : {"server.log", "server.log.1", "ksvopenvpn.log", "post_install.log"}) {
        expect_mode(dir + "/" + name, 0640);
    }
    EXPECT_EQ(test::read_file(tmp.file("victim")), "precious");
    struct stat victim {};
    ASSERT_EQ(::stat(tmp.file("victim").c_str(), &victim), 0);
    EXPECT_EQ(victim.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace ksv
