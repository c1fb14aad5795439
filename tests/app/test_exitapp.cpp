/*
 * Runs exit_application in death-test children and checks from the parent what the exit left
 * behind. The two processes share no memory, so the evidence goes through a folder per case: key
 * files, client.log, and sent.txt, where a fake service sender notes each request. The connection
 * cases first drive a Connection to a chosen phase by running Qt events, then quit. A child that
 * never gets there ends with status 3, which fails the parent's expectation of 0.
 */
#include "app/exitapp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "controller/servervpn.h"
#include "exec/command_exec.h"
#include "log/log.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace ksv {
namespace {

// One folder shared by the test and its death-test child (the child is this
// program run again, with the environment of the parent).
std::string shared_dir(const std::string& test) {
    // Filled only in the process that finds the variable unset. The child inherits the variable,
    // leaves this null and so does not delete the parent's folder when it ends.
    static std::unique_ptr<test::TempDir> owned;
    const char* d = std::getenv("KSV_EXITAPP_TEST_DIR");
    if (d == nullptr) {
        owned = std::make_unique<test::TempDir>();
        ::setenv("KSV_EXITAPP_TEST_DIR", owned->path().c_str(), 1);
        d = std::getenv("KSV_EXITAPP_TEST_DIR");
    }
    // A subfolder per case keeps the logs and leftovers of one from satisfying the checks of
    // another.
    const std::string dir = std::string(d) + "/" + test;
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    return dir;
}

// The client's key file and two leftovers of earlier runs, and a file of
// another name that must stay.
struct KeyFiles {
    // The first three names share the prefix mvLOKecsEpki, one of them with spaces after it; the
    // last departs at the final "i", so a looser match would delete it. The child runs the test up
    // to its EXPECT_EXIT and therefore writes these files again before it exits.
    explicit KeyFiles(const std::string& dir)
        : current(dir + "/mvLOKecsEpkiCURRENT"),
          old1(dir + "/mvLOKecsEpkiold1"),
          old2(dir + "/mvLOKecsEpki old 2"),
          other(dir + "/mvLOKecsEpk-not-ours") {
        for (const auto& f : {current, old1, old2, other}) {
            test::write_file(f, "key");
        }
    }
    std::string current, old1, old2, other;
};

// Runs in the death-test child.
void exit_with(const std::string& dir, bool delete_prev, bool with_key) {
    init_logging(dir + "/client.log");
    // Without this call the process has no key file of its own, the state in which even
    // delete_prev = true must remove nothing.
    if (with_key) {
        set_AUTH_KEY_FILE(dir + "/mvLOKecsEpkiCURRENT");
    }
    exit_application(delete_prev);
}

TEST(ExitApplication, QuitFromTheWindowRemovesTheKeyFileAndEveryLeftover) {
    const std::string dir = shared_dir("quit");
    const KeyFiles files(dir);
    EXPECT_EXIT(exit_with(dir, true, true), ::testing::ExitedWithCode(0), "");
    // Polled, so the case also holds if the files vanish only after the child has ended.
    EXPECT_TRUE(test::wait_until([&] {
        return !fs::exists(files.current) && !fs::exists(files.old1) && !fs::exists(files.old2);
    }));
    EXPECT_TRUE(fs::exists(files.other));
    const std::string log = test::read_file(dir + "/client.log");
    EXPECT_NE(log.find("ExitApp:Going to Disconnect\n"), std::string::npos);
    const auto going = log.find("ExitApp:Going to Disconnect");
    const auto complete = log.find("ExitApp:Disconnect complete");
    // Both must be found before they are compared: npos is the largest size_t, so a missing
    // "complete" line would pass the EXPECT_LT.
    ASSERT_NE(going, std::string::npos) << log;
    ASSERT_NE(complete, std::string::npos) << log;
    EXPECT_LT(going, complete);
}

TEST(ExitApplication, ClosingErrorWindowRemovesOnlyThisInstancesKeyFile) {
    const std::string dir = shared_dir("error-window");
    const KeyFiles files(dir);
    EXPECT_EXIT(exit_with(dir, false, true), ::testing::ExitedWithCode(0), "");
    // Waiting for this removal first means the leftovers are looked at after the deletion, not
    // before it.
    EXPECT_TRUE(test::wait_until([&] { return !fs::exists(files.current); }));
    EXPECT_TRUE(fs::exists(files.old1));
    EXPECT_TRUE(fs::exists(files.old2));
    EXPECT_TRUE(fs::exists(files.other));
}

TEST(ExitApplication, WithoutAKeyFileNothingIsDeletedAndTheStatusIsStillZero) {
    const std::string dir = shared_dir("no-key");
    const KeyFiles files(dir);
    EXPECT_EXIT(exit_with(dir, true, false), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(fs::exists(files.current));
    EXPECT_TRUE(fs::exists(files.old1));
    // Nothing was connected: no request went to the service.
    EXPECT_FALSE(fs::exists(dir + "/sent.txt"));
}

// QCoreApplication keeps references to argc and argv, so they are static, and the object is never
// deleted, so no destructor runs at exit.
QCoreApplication& core_app() {
    static int argc = 1;
    static char arg0[] = "exitapp-test";
    static char* argv[] = {arg0, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

// Records what the exit asks of the command service, and whether a sign-in
// wait was still open then (read while the exit routine waits for the
// request: the GUI thread changes nothing meanwhile).
ServiceSender recording_sender(const std::string& dir, const Connection* connection) {
    // Holds a bare pointer, so the Connection must outlive the sender's use; in the callers it is
    // a local of the function that ends the process.
    return [dir, connection](const ServiceCall& call) {
        const bool connect = call.operation == "connect_openvpn";
        std::ofstream out(dir + "/sent.txt", std::ios::app);
        out << call.operation << " " << call.args.dump();
        // The phase is read only for requests other than a connect, as only then does the GUI
        // thread stand still; a connect line has no waiting= part.
        if (!connect) {
            const bool waiting =
                std::holds_alternative<phase::AwaitingSignIn>(connection->state().phase);
            out << " waiting=" << (waiting ? 1 : 0);
        }
        out << "\n";
        // 4242 plays the process id of a started OpenVPN, the value the caller then awaits in
        // GetUnipid().
        return std::optional<int>(connect ? 4242 : 1);
    };
}

// Polling alone would not do: work queued for this thread is delivered only while events are
// processed, here for up to 5 ms before each test of the condition.
bool process_until(const std::function<bool()>& pred) {
    return test::wait_until([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return pred();
    });
}

void connect_then_exit(const std::string& dir) {
    core_app();
    init_logging(dir + "/client.log");
    Connection connection;
    connection.set_service_sender(recording_sender(dir, &connection));
    test::write_file(dir + "/p.ovpn", "client\n");
    connection.connect_clicked(QString::fromStdString(dir + "/p.ovpn"), "P");
    // Quitting earlier would test a connection still being set up, which is another case. _exit
    // skips destructors and handlers, so the 3 reaches the parent directly.
    if (!process_until([&] { return connection.GetUnipid() == 4242; }))
        ::_exit(3);
    exit_application(true, &connection);
}

TEST(ExitApplication, WhileConnectedTheServiceIsAskedToStopOpenVpnFirst) {
    const std::string dir = shared_dir("connected");
    EXPECT_EXIT(connect_then_exit(dir), ::testing::ExitedWithCode(0), "");
    const std::string sent = test::read_file(dir + "/sent.txt");
    EXPECT_NE(sent.find("connect_openvpn"), std::string::npos) << sent;
    // waiting=0 shows that no sign-in wait was open when the request arrived.
    EXPECT_NE(sent.find("disconnect_openvpn [0] waiting=0\n"), std::string::npos) << sent;
}

void wait_then_exit(const std::string& dir) {
    core_app();
    init_logging(dir + "/client.log");
    Connection connection;
    connection.set_service_sender(recording_sender(dir, &connection));
    test::write_file(dir + "/s.ovpn",
                     "client\nauth-user-pass\n#KestrovaController https://c.example/flask/x\n");
    // Set before the click, so the sign-in reports a browser as opened without starting one.
    set_browser_opener([](const std::string&) { return true; });
    connection.connect_clicked(QString::fromStdString(dir + "/s.ovpn"), "S");
    if (!process_until([&] {
            return std::holds_alternative<phase::AwaitingSignIn>(connection.state().phase);
        }))
        ::_exit(3);
    exit_application(true, &connection);
}

TEST(ExitApplication, ASignInWaitEndsAndNothingIsAskedOfTheService) {
    const std::string dir = shared_dir("waiting");
    EXPECT_EXIT(wait_then_exit(dir), ::testing::ExitedWithCode(0), "");
    // The sender creates this file on its first call, so its absence proves that neither a connect
    // nor a disconnect was sent.
    EXPECT_FALSE(fs::exists(dir + "/sent.txt"));
    const std::string log = test::read_file(dir + "/client.log");
    EXPECT_NE(log.find("Killing 0\n"), std::string::npos);
}

void start_then_exit(const std::string& dir) {
    core_app();
    init_logging(dir + "/client.log");
    Connection connection;
    // Atomic because two sender calls overlap on different threads: the connect spins until the
    // disconnect sets this. An exit that waited for the connect to finish before asking for the
    // stop would hang.
    std::atomic<bool> stopped{false};
    connection.set_service_sender([dir, &stopped](const ServiceCall& call) {
        // The temporary stream closes at the end of the statement, so the line is in the file
        // before the loop below blocks.
        std::ofstream(dir + "/sent.txt", std::ios::app) << call.operation << "\n";
        if (call.operation == "connect_openvpn") {
            // The service still sets up when the person quits.
            while (!stopped.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return std::optional<int>(-1);
        }
        stopped.store(true);
        return std::optional<int>(1);
    });
    test::write_file(dir + "/p.ovpn", "client\n");
    connection.connect_clicked(QString::fromStdString(dir + "/p.ovpn"), "P");
    // Waits for the request itself; the connect has not been answered yet, so there is no process
    // id to wait for.
    if (!process_until([&] { return test::read_file(dir + "/sent.txt") == "connect_openvpn\n"; }))
        ::_exit(3);
    exit_application(true, &connection);
}

TEST(ExitApplication, AConnectStillBeingSetUpIsStoppedInTheServiceToo) {
    const std::string dir = shared_dir("starting");
    EXPECT_EXIT(start_then_exit(dir), ::testing::ExitedWithCode(0), "");
    // Comparing the whole file also fixes the order and that each request is sent once.
    EXPECT_EQ(test::read_file(dir + "/sent.txt"), "connect_openvpn\ndisconnect_openvpn\n");
}

}  // namespace
}  // namespace ksv
