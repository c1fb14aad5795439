#include "controller/startup_checks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include "controller/servervpn.h"
#include "exec/command_exec.h"
#include "listener/https_server.h"
#include "listener/listener_test_env.h"
#include "log/log.h"
#include "service/service_fixture.h"
#include "settings/config_mgr.h"
#include "settings/constants.h"
#include "settings/file_utils.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace ksv {
namespace {

using test::port_accepts;
using test::wait_until;
using Result = std::pair<std::string, std::string>;

// The closing error windows shown, in order.
class ErrorWindows {
  public:
    // The name check can report from a thread of its own, so the list is guarded by a mutex.
    void show(const std::string& text) {
        std::lock_guard lock(mutex_);
        errors_.emplace_back(text, true);
    }
    // Returns a copy made under the lock, so the caller can go through it while another thread
    // adds an entry.
    std::vector<std::pair<std::string, bool>> errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        errors_.clear();
    }

  private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, bool>> errors_;
};

// The object is not deleted, so a check that finishes while the program is ending still has a
// valid place to report to.
ErrorWindows& ui() {
    static ErrorWindows* u = new ErrorWindows();
    return *u;
}

FatalErrorHandler show_closing_error() {
    return [](const std::string& text) { ui().show(text); };
}

// A plain HTTP or TLS server of another program, answering every GET with `body`.
class ForeignServer {
  public:
    // The port is bound before the thread starts, so a failed bind shows up in the constructor and
    // clients can connect as soon as it returns.
    ForeignServer(std::unique_ptr<httplib::Server> server, int port, std::string body)
        : server_(std::move(server)) {
        // Successive tests use the same port. Without this option, connections of the previous one
        // that linger in the system could make the bind fail.
        server_->set_socket_options([](socket_t sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        server_->Get(".*", [b = std::move(body)](const httplib::Request&, httplib::Response& res) {
            res.set_content(b, "text/html");
        });
        EXPECT_TRUE(server_->bind_to_port(TCP_IP, port));
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // Waits for the accept loop, because the destructor's stop() needs a running server to end
        // it. Otherwise the join could hang.
        EXPECT_TRUE(wait_until([this] { return server_->is_running(); }));
    }
    // stop() makes listen_after_bind return, and the thread has to be joined before the server it
    // uses is destroyed.
    ~ForeignServer() {
        server_->stop();
        thread_.join();
    }

  private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
};

// The log lines written since the object was made.
class LogSince {
  public:
    // Remembers the log's size as the starting offset, so lines written by earlier tests cannot
    // satisfy a check.
    LogSince() : from_(fs::file_size(test::listener_install().log)) {}
    // Reads the file anew at each call and therefore sees lines added since. The log must not
    // shrink in the meantime: substr throws if the offset lies beyond the end.
    std::string text() const { return test::read_file(test::listener_install().log).substr(from_); }
    bool has(const std::string& line) const { return text().find(line) != std::string::npos; }

  private:
    std::uintmax_t from_;
};

// Prepares one installation for the whole suite and gives each test a fresh handler and an empty
// list of recorded calls. No service is started here, so derived fixtures or the tests themselves
// bring one if they need it.
class StartupChecks : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        test::listener_install();
        // Client and service share the test installation's certificates.
        ::setenv("KESTROVA_INSTALL_CONF", test::test_install_conf().c_str(), 1);
        CommandExecutor().set_service_port(test::test_service_port());
        set_service_log_folder_override(test::listener_install().root + "/service-log");
        fs::create_directories(test::listener_install().root + "/service-log");
    }

    void SetUp() override {
        ui().clear();
        CFG_MGR().set_configuration("allow_legacy_https", false);
        // A port that accepts but stays silent is given up after one second, which keeps the tests
        // with such a port short.
        startup_checks_testing::set_request_timeout(1.0);
    }

    void TearDown() override {
        handler.stop();
        // A name check may outlive the launch that started it. It has to finish before the fatal
        // error handler is removed and before the next test clears the list of windows.
        EXPECT_TRUE(wait_until([] { return startup_checks_testing::name_checks_running() == 0; }));
        set_fatal_error_handler(nullptr);
        startup_checks_testing::set_request_timeout(std::nullopt);
    }

    std::vector<std::string> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }

    // The checks as the client runs them; the real "init_openvpn" ends every
    // OpenVPN on the machine: it is recorded instead.
    Result start_listening() {
        // The qualified name selects the function under test, as the plain one would call this
        // method again. The callback takes the place of the service call: it notes the operation
        // with its arguments and answers 1, so the launch goes on.
        return ksv::start_listening(handler, show_closing_error(), [this](const ServiceCall& call) {
            std::lock_guard lock(mutex_);
            sent_.push_back(call.operation + " " + call.args.dump());
            return std::optional<int>(1);
        });
    }

    std::mutex mutex_;
    std::vector<std::string> sent_;
    CallbackSAMLHandler handler;
};

// ---- without the command service ----------------------------------------------------------

TEST_F(StartupChecks, ServiceDownStopsEverythingWithTheConnectionError) {
    // A service already running on this port would make the launch succeed and the test pointless,
    // so its absence is checked first.
    ASSERT_FALSE(port_accepts(test::test_service_port()));
    LogSince log;
    // The text the user reads, word for word.
    EXPECT_EQ(start_listening(),
              Result(START_CONNECTION_ERROR,
                     "Could not connect to backend. Please try re-launching the app or reboot "
                     "your PC"));
    EXPECT_TRUE(sent().empty());  // no OpenVPN was stopped
    EXPECT_FALSE(port_accepts(DEF_HTTP_PORT));
    ASSERT_TRUE(AUTH_KEY_FILE().has_value());
    // The client's key file is created before the service is asked, so it exists even after a
    // failed launch.
    EXPECT_TRUE(fs::exists(*AUTH_KEY_FILE()));
    EXPECT_TRUE(log.has("Verifying backend failed"));
    EXPECT_TRUE(log.has("Backend not running"));
    EXPECT_FALSE(log.has("Verifying backend complete"));
}

TEST_F(StartupChecks, AServiceCheckBegunEarlyEndsTheStartAsTheCheckInPlaceWould) {
    ASSERT_FALSE(port_accepts(test::test_service_port()));
    LogSince log;
    begin_start_checks();
    EXPECT_EQ(start_listening(),
              Result(START_CONNECTION_ERROR,
                     "Could not connect to backend. Please try re-launching the app or reboot "
                     "your PC"));
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(port_accepts(DEF_HTTP_PORT));
    ASSERT_TRUE(AUTH_KEY_FILE().has_value());
    EXPECT_TRUE(log.has("Verifying backend failed"));
}

// In both cases the user reads the same message, and the log tells which check failed. Neither
// program may lead to a service call or an open listener.
TEST_F(StartupChecks, ForeignTlsServerOn5006IsNotTakenForTheService) {
    const std::string certs = test::test_cert_dir();
    struct Case {
        const char* name;
        std::string cert;
        std::string key;
        const char* line;
    };
    const std::vector<Case> cases = {
        // Presents a certificate the client trusts, but lacks the identity text.
        {"trusted", certs + "/service.crt", certs + "/service.key",
         "Alternate service found at 5006. Please stop theapplication at that port"},
        // A certificate of another CA: the TLS check already refuses it.
        {"untrusted", certs + "/legacy.crt", certs + "/legacy.key", "Verifying backend failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes the service's own port with the row's certificate. It is destroyed at the end of
        // the round, which frees the port for the next one.
        ForeignServer foreign(std::make_unique<httplib::SSLServer>(c.cert.c_str(), c.key.c_str()),
                              test::test_service_port(), "Welcome to another program");
        LogSince log;
        EXPECT_EQ(start_listening(), Result(START_CONNECTION_ERROR, BACKEND_MISSING_MESSAGE));
        EXPECT_TRUE(log.has(c.line)) << log.text();
        EXPECT_TRUE(sent().empty());
        EXPECT_FALSE(port_accepts(DEF_HTTP_PORT));
    }
}

// ---- a connect the service answers late, or never --------------------------------------------

// A command service (mutual TLS, the test certificates) that answers
// "connect_openvpn" only after connect_delay and everything else at once.
class SlowService {
  public:
    // The third file makes the server demand a client certificate signed by that CA, so the client
    // has to present its own, as with the real service.
    explicit SlowService(std::chrono::milliseconds connect_delay) {
        const std::string certs = test::test_cert_dir();
        server_ = std::make_unique<httplib::SSLServer>((certs + "/service.crt").c_str(),
                                                       (certs + "/service.key").c_str(),
                                                       (certs + "/client-ca.crt").c_str());
        server_->set_socket_options([](socket_t sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        server_->Post("/", [this, connect_delay](const httplib::Request& req,
                                                 httplib::Response& res) {
            const auto envelope = nlohmann::json::parse(req.body, nullptr, false);
            const std::string op = envelope.value("operation", "");
            {
                // The operation is noted before the delay, so a test can see that a connect has
                // arrived while its answer is still pending. The lock covers just the noting and
                // is not held during the sleep.
                std::lock_guard lock(mutex_);
                operations_.push_back(op + " " + envelope.value("args", nlohmann::json()).dump());
            }
            if (op == "connect_openvpn")
                std::this_thread::sleep_for(connect_delay);
            // The connect answer is the process id that the client goes on to work with. The other
            // operations get 1.
            res.set_content(op == "connect_openvpn" ? "4321" : "1", "text/html");
        });
        EXPECT_TRUE(server_->bind_to_port(TCP_IP, test::test_service_port()));
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        EXPECT_TRUE(wait_until([this] { return server_->is_running(); }));
    }
    ~SlowService() {
        server_->stop();
        thread_.join();
    }
    std::vector<std::string> operations() {
        std::lock_guard lock(mutex_);
        return operations_;
    }

  private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> operations_;
};

class SlowConnect : public StartupChecks {
  protected:
    void SetUp() override {
        StartupChecks::SetUp();
        set_AUTH_KEY_FILE(create_client_auth_files());
        CFG_MGR().set_configuration("disconnect", 0);
        QObject::connect(&connection, &Connection::errorRaised, &connection,
                         [](const QString& text, bool exit) {
                             if (!exit)
                                 ui().show(text.toStdString());
                         });
        profile = work.file("p.ovpn");
        test::write_file(profile, "client\n");
    }
    void TearDown() override {
        EXPECT_TRUE(process_until([this] { return connection.running_jobs() == 0; }));
        CommandExecutor().set_usual_reply_limit(std::nullopt);
        StartupChecks::TearDown();
    }
    static bool process_until(const std::function<bool()>& pred) {
        return wait_until([&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            return pred();
        });
    }
    // Clicks Connect and waits for the service's answer (the real executor).
    void connect() {
        connection.connect_clicked(QString::fromStdString(profile), "P");
        ASSERT_TRUE(process_until([this] {
            return connection.GetUnipid() != 0 || connection.phase() == ConnectionPhase::Idle;
        }));
    }
    // The connection's timers and hand-overs need the application first.
    QCoreApplication& app = []() -> QCoreApplication& {
        static int argc = 1;
        static char arg0[] = "startup-test";
        static char* argv[] = {arg0, nullptr};
        static QCoreApplication* instance = new QCoreApplication(argc, argv);
        return *instance;
    }();
    test::TempDir work;
    std::string profile;
    Connection connection;
};

TEST_F(SlowConnect, AnAnswerLaterThanTheUsualLimitIsStillTaken) {
    // The usual limit shortened from 3 s: the connect's own limit must apply.
    CommandExecutor().set_usual_reply_limit(std::chrono::milliseconds(300));
    SlowService service(std::chrono::milliseconds(1200));
    connect();
    EXPECT_EQ(connection.GetUnipid(), 4321);
    EXPECT_EQ(connection.GetState(), 1);
    EXPECT_TRUE(ui().errors().empty());
    EXPECT_EQ(service.operations().size(), 1u);
    connection.report_exit(4321);
    EXPECT_TRUE(process_until([this] { return connection.phase() == ConnectionPhase::Idle; }));
}

TEST_F(SlowConnect, NoAnswerWithinTheLimitStopsWhatTheServiceStartedAndShowsTheError) {
    ConnectionTiming timing;
    // The client gives up after one second and the service answers after three, so the process id
    // 4321 comes too late to be taken.
    timing.connect_reply_limit = 1.0;
    connection.set_timing(timing);
    SlowService service(std::chrono::milliseconds(3000));
    LogSince log;
    connect();
    EXPECT_EQ(connection.GetUnipid(), 0);
    EXPECT_EQ(connection.GetState(), 0);
    EXPECT_EQ(ui().errors(),
              (std::vector<std::pair<std::string, bool>>{{CONNECT_REFUSED_MESSAGE, true}}));
    // The disconnect follows the error as a separate request, so it may not have arrived when
    // connect() returns.
    EXPECT_TRUE(process_until([&] { return service.operations().size() == 2; }));
    const auto ops = service.operations();
    ASSERT_EQ(ops.size(), 2u);
    // rfind with position 0 tests for the beginning of the text. The arguments behind it are left
    // unchecked.
    EXPECT_EQ(ops[0].rfind("connect_openvpn ", 0), 0u);
    // The client has not received a process id, so the request carries 0 instead of naming a
    // process.
    EXPECT_EQ(ops[1], "disconnect_openvpn [0]");
    EXPECT_TRUE(
        log.has("No answer to connect_openvpn: asking the service to stop what it may "
                "have started"))
        << log.text();
}

// ---- with the real command service ---------------------------------------------------------

class StartupWithService : public StartupChecks {
  protected:
    // This method hides the base class's, so that one is called by name. It has to come first,
    // because the service process is started with the environment and port it sets.
    static void SetUpTestSuite() {
        StartupChecks::SetUpTestSuite();
        work_ = new test::TempDir();
        service_ = new test::ServiceProcess(work_->path());
    }
    static void TearDownTestSuite() {
        // The service works in the temporary directory, so it is ended before the directory is
        // removed.
        delete service_;
        delete work_;
    }
    static inline test::TempDir* work_ = nullptr;
    static inline test::ServiceProcess* service_ = nullptr;
};

TEST_F(StartupWithService, VerifiesTheServiceOverMutualTls) {
    // The check presents the client's certificate, so the key files must exist and be registered
    // before it.
    set_AUTH_KEY_FILE(create_client_auth_files());
    EXPECT_TRUE(verify_rp_exec_server());
}

TEST_F(StartupWithService, StartsTheListenerAfterClearingLeftovers) {
    const std::string ovpn_log = get_openvpn_log_name();
    // Leaves a log from an earlier tunnel behind. The launch has to delete it, so that old lines
    // are not read as the state of a new connection.
    test::write_file(ovpn_log, "old tunnel\n");
    LogSince log;
    EXPECT_EQ(start_listening(), Result(START_SUCCESS, ""));
    // The call is recorded instead of sent, and its list of arguments is empty.
    EXPECT_EQ(sent(), std::vector<std::string>{"init_openvpn []"});
    EXPECT_FALSE(fs::exists(ovpn_log));
    httplib::Client cli(TCP_IP, DEF_HTTP_PORT);
    auto res = cli.Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, RESPONSE_TEXT);
    EXPECT_FALSE(port_accepts(TCP_PORT));  // legacy HTTPS off
    const std::string text = log.text();
    for (const char* line :
         {"Verifying backend", "Verifying backend complete", "Verifying duplicate clients",
          "Initialized processes. Setting up environment"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    // The name check goes with legacy HTTPS, so with that option off its line must be missing.
    EXPECT_EQ(text.find("Verifying localhost resolution"), std::string::npos);
    EXPECT_TRUE(ui().errors().empty());
}

TEST_F(StartupWithService, AServiceCheckBegunEarlyIsTakenBeforeAnythingElse) {
    LogSince log;
    begin_start_checks();
    EXPECT_EQ(start_listening(), Result(START_SUCCESS, ""));
    EXPECT_EQ(sent(), std::vector<std::string>{"init_openvpn []"});
    const std::string text = log.text();
    // The checks keep their order.
    const auto backend = text.find("Verifying backend complete");
    const auto duplicates = text.find("Verifying duplicate clients");
    ASSERT_NE(backend, std::string::npos);
    ASSERT_NE(duplicates, std::string::npos);
    EXPECT_LT(backend, duplicates);
}

TEST_F(StartupWithService, ASecondInstanceIsRefusedWithoutTouchingTheFirstOnesTunnel) {
    ASSERT_EQ(start_listening(), Result(START_SUCCESS, ""));
    ASSERT_EQ(sent(), std::vector<std::string>{"init_openvpn []"});
    LogSince log;
    EXPECT_EQ(start_listening(),
              Result(START_WIN_MULTI_ERROR, "Another instance of KSV Client is already running"));
    // The second launch sent no "init_openvpn": the first one's OpenVPN lives on.
    EXPECT_EQ(sent(), std::vector<std::string>{"init_openvpn []"});
    EXPECT_TRUE(log.has("Verifying duplicate clients complete"));
    EXPECT_TRUE(log.has("Duplicate window detected"));
    // And the first listener still serves.
    httplib::Client cli(TCP_IP, DEF_HTTP_PORT);
    auto res = cli.Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, RESPONSE_TEXT);
}

TEST_F(StartupWithService, AForeignHttpServerOnTheCallbackPortIsReported) {
    // The port is answered, but not with the client's RESPONSE_TEXT, so the launch reports a used
    // port and not a second instance.
    ForeignServer foreign(std::make_unique<httplib::Server>(), DEF_HTTP_PORT, "<html>hi</html>");
    EXPECT_EQ(start_listening(),
              Result(START_SOCKET_ERROR,
                     "Socket exception.Socket is still in use. Please close previous instances of "
                     "the app or reboot your PC"));
    EXPECT_TRUE(sent().empty());
}

TEST_F(StartupWithService, AnAnswerThatBreaksOffIsReportedAsAPortInUse) {
    // Something that answers with a status line and then closes mid-body.
    const int srv = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(srv, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(DEF_HTTP_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(srv, 4), 0);
    // Serves a single connection and closes it 993 bytes short: the header promises 1000 and
    // "partial" has 7. The join below returns because the launch's probe makes that one
    // connection.
    std::thread peer([srv] {
        const int c = ::accept(srv, nullptr, nullptr);
        char buf[1024];
        (void)!::recv(c, buf, sizeof buf, 0);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial";
        (void)!::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        ::close(c);
    });
    // A broken answer still proves that some program holds the port, so it counts as in use,
    // unlike the silence in the next test.
    EXPECT_EQ(start_listening(), Result(START_SOCKET_ERROR, SOCKET_USED_MESSAGE));
    peer.join();
    ::close(srv);
    EXPECT_TRUE(sent().empty());
}

TEST_F(StartupWithService, ACallbackPortThatCannotBeBoundEndsWithTheSocketException) {
    // Listening but never answering: the probe times out, which counts as a
    // free port, and then the listener cannot bind.
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(DEF_HTTP_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(blocker, 4), 0);
    EXPECT_EQ(start_listening(), Result(START_SOCKET_ERROR, SOCKET_EXCEPTION_MESSAGE));
    // The probe found no instance: leftovers were cleared.
    EXPECT_EQ(sent(), std::vector<std::string>{"init_openvpn []"});
    ::close(blocker);
}

TEST_F(StartupWithService, WithLegacyHttpsTheNameCheckRunsAndTheHttpsListenerStarts) {
    CFG_MGR().set_configuration("allow_legacy_https", true);
    LogSince log;
    EXPECT_EQ(start_listening(), Result(START_SUCCESS, ""));
    // The launch does not wait for the name check. Looking for error windows earlier could miss
    // one that is still to come.
    EXPECT_TRUE(wait_until([] { return startup_checks_testing::name_checks_running() == 0; }));
    EXPECT_TRUE(log.has("Verifying localhost resolution"));
    EXPECT_TRUE(ui().errors().empty());  // "localhost" is the loopback address
    EXPECT_TRUE(port_accepts(TCP_PORT));
}

// ---- the loopback alias host name -------------------------------------------------------

TEST_F(StartupChecks, NameCheckShowsTheClosingErrorWhenTheAliasIsNotLoopback) {
    // The error text is compared whole, or by its beginning if prefix is set. An empty text means
    // that no window may appear.
    struct Case {
        const char* host;
        std::string error;  // "" none; otherwise the window's text (or its start)
        bool prefix;
    };
    const std::vector<Case> cases = {
        {"localhost", "", false},
        {"127.0.0.1", "", false},
        {"10.1.2.3",
         "Public DNS 10.1.2.3 resolves to 10.1.2.3 instead of 127.0.0.1. Please correct your DNS "
         "settings or contact your network administrator",
         false},
        {"no-such-host.invalid", "Network is unreachable for DNS resolution: ", true},
    };
    const std::string conf_text = test::read_file(test::test_install_conf());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        ui().clear();
        const std::string conf = test::listener_install().root + "/alias.conf";
        // Appends the alias to a copy of the test configuration, so the other settings stay valid
        // and the shared file is left alone.
        test::write_file(conf, conf_text + "loopback_alias_host=" + c.host + "\n");
        // Points to the copy for this round, and the old value returns at its end, so later tests
        // do not see the alias.
        test::ScopedEnv env("KESTROVA_INSTALL_CONF", conf);
        // Called directly and not through the launch, so the result is there when it returns and
        // needs no waiting.
        verify_localhost_resolution(show_closing_error());
        const auto errors = ui().errors();
        if (c.error.empty()) {
            EXPECT_TRUE(errors.empty());
            continue;
        }
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].second);  // the closing error window
        if (c.prefix) {
            // The resolver's own reason follows the fixed beginning and varies between systems.
            // The size check makes sure that some reason is given.
            EXPECT_EQ(errors[0].first.rfind(c.error, 0), 0u) << errors[0].first;
            EXPECT_GT(errors[0].first.size(), c.error.size());
        } else {
            EXPECT_EQ(errors[0].first, c.error);
        }
    }
}

}  // namespace
}  // namespace ksv
