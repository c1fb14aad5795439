/*
 * Runs a private session bus and, when asked, a keyring daemon on it as child processes, and can
 * run one test case again in a child of the test program. The constructor brings things up in
 * order: the bus, then DBUS_SESSION_BUS_ADDRESS in this process, then the keyring, polling until
 * each daemon is ready. The destructor takes them down in reverse. Programs started through
 * run_program inherit that variable, which is how secret_tool finds the private bus. Each daemon's
 * output goes to a file in the object's temporary folder and becomes part of the exception text
 * when its start fails.
 */
#include "support/private_keyring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

namespace ksv::test {

namespace {

constexpr const char* DBUS_DAEMON = "/usr/bin/dbus-daemon";
constexpr const char* DBUS_SEND = "/usr/bin/dbus-send";
constexpr const char* KEYRING_DAEMON = "/usr/bin/gnome-keyring-daemon";
constexpr const char* SECRET_TOOL = "/usr/bin/secret-tool";
// The login keyring's password (test data).
constexpr const char* KEYRING_PASSWORD = "ksv-test-keyring";

// Starts argv with these environment changes; stdin from the pipe's read
// end when stdin_text is given (written and closed at once).
pid_t spawn(const std::vector<std::string>& argv,
            const std::vector<std::pair<std::string, std::optional<std::string>>>& env,
            const std::string& out_file, const std::optional<std::string>& stdin_text) {
    int in[2] = {-1, -1};
    if (stdin_text && ::pipe(in) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // These changes are made after the fork, so they reach the new program but leave the test
        // process's own environment as it was.
        for (const auto& [name, value] : env) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        if (stdin_text) {
            ::dup2(in[0], 0);
            ::close(in[0]);
            ::close(in[1]);
        }
        // Output and errors share one open file, and O_APPEND puts each write at its end. The
        // copies made by dup2 stay open across execv, while fd itself closes there through
        // O_CLOEXEC.
        const int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        // execv wants a null-terminated array of pointers. They point into argv's own strings,
        // which stay alive until the program is replaced; if execv returns at all it has failed,
        // and the child ends with status 127.
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    if (stdin_text) {
        ::close(in[0]);
        const std::string& text = *stdin_text;
        std::size_t done = 0;
        // A pipe may take only part of the text at once, so each round goes on from done. Closing
        // the write end afterwards gives the child its end of input.
        while (done < text.size()) {
            const ssize_t n = ::write(in[1], text.data() + done, text.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        ::close(in[1]);
    }
    return pid;
}

// Asks the child to end, polls for up to 5 seconds, then kills it and waits. Setting pid to -1
// makes a second call on the same variable return at once.
void stop(pid_t& pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
}

// waitpid gives 0 only while the child is still alive. The call that first finds it ended also
// collects its status; later calls then get -1, so the answer stays false.
bool running(pid_t pid) {
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0;
}

}  // namespace

std::string PrivateKeyring::missing() {
    // Stops at the first program that cannot be executed, so the message names one even when
    // several are absent.
    for (const char* program : {DBUS_DAEMON, DBUS_SEND, KEYRING_DAEMON, SECRET_TOOL}) {
        if (::access(program, X_OK) != 0)
            return std::string("needs ") + program +
                   " (Debian's dbus-daemon, dbus-bin, gnome-keyring, libsecret-tools)";
    }
    return "";
}

PrivateKeyring::PrivateKeyring(bool with_keyring) {
    namespace fs = std::filesystem;
    const std::string socket = dir_.file("bus");
    address_ = "unix:path=" + socket;
    const std::string config = dir_.file("bus.conf");
    write_file(
        config,
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>" +
            address_ +
            "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n");
    // With --nofork the daemon stays the direct child, so bus_pid_ is the process that waitpid and
    // kill act on.
    bus_pid_ = spawn({DBUS_DAEMON, "--config-file=" + config, "--nofork", "--nopidfile"}, {},
                     dir_.file("bus.out"), std::nullopt);
    // The wait also ends when the daemon dies, so a rejected configuration fails at the next poll
    // instead of after 20 seconds. The second running() tells that case from a socket that
    // appeared.
    if (!wait_until([&] { return fs::exists(socket) || !running(bus_pid_); },
                    std::chrono::seconds(20)) ||
        !running(bus_pid_)) {
        const std::string out = read_file(dir_.file("bus.out"));
        // A constructor that throws gets no destructor call, so the child must be stopped here.
        // Members already built, such as dir_, are still cleaned up.
        stop(bus_pid_);
        throw std::runtime_error("the private session bus did not start: " + out);
    }
    // Set only after the bus is up, so a failed start leaves the process's variable untouched.
    bus_env_.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
    if (!with_keyring)
        return;
    for (const char* sub : {"home", "data", "config", "cache", "run"}) {
        fs::create_directories(dir_.file(sub));
        ::chmod(dir_.file(sub).c_str(), 0700);
    }
    // The password goes in through standard input and so does not show in the process list. The
    // home and XDG folders keep the daemon's files inside dir_.
    keyring_pid_ = spawn({KEYRING_DAEMON, "--foreground", "--unlock", "--components=secrets"},
                         {{"DBUS_SESSION_BUS_ADDRESS", address_},
                          {"HOME", dir_.file("home")},
                          {"XDG_DATA_HOME", dir_.file("data")},
                          {"XDG_CONFIG_HOME", dir_.file("config")},
                          {"XDG_CACHE_HOME", dir_.file("cache")},
                          {"XDG_RUNTIME_DIR", dir_.file("run")},
                          {"DISPLAY", std::nullopt},
                          {"WAYLAND_DISPLAY", std::nullopt}},
                         dir_.file("keyring.out"), std::string(KEYRING_PASSWORD));
    // The question goes to the bus itself, which knows who owns a name. dbus-send exits with 0 for
    // a "boolean false" reply too, so the output has to be checked as well as the status.
    const auto owned = [&] {
        const auto [status, out] =
            run_program({DBUS_SEND, "--bus=" + address_, "--print-reply",
                         "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                        true);
        return status == 0 && out.find("boolean true") != std::string::npos;
    };
    if (!wait_until([&] { return owned() || !running(keyring_pid_); }, std::chrono::seconds(30),
                    std::chrono::milliseconds(20)) ||
        !running(keyring_pid_)) {
        const std::string out = read_file(dir_.file("keyring.out"));
        // The same order as in the destructor, which will not run after the throw.
        stop(keyring_pid_);
        bus_env_.reset();
        stop(bus_pid_);
        throw std::runtime_error("the private keyring did not start: " + out);
    }
}

PrivateKeyring::~PrivateKeyring() {
    // The keyring goes first because it is a client of the bus. Both daemons have ended before
    // dir_, a member destroyed after this body, removes the files they used.
    stop(keyring_pid_);
    bus_env_.reset();
    stop(bus_pid_);
}

std::pair<int, std::string> PrivateKeyring::secret_tool(
    const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {SECRET_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    // run_program's child has this process's environment: the private bus.
    return run_program(argv, true);
}

std::vector<std::string> PrivateKeyring::labels(const std::string& attribute,
                                                const std::string& value) const {
    const auto [status, out] = secret_tool({"search", "--all", attribute, value});
    std::vector<std::string> found;
    std::size_t at = 0;
    const std::string key = "label = ";
    // For "label = mail\n" at position 0 the key is 8 long and end is 12, so substr(8, 4) gives
    // "mail". Without a closing newline end is npos: substr then takes the rest, and the next find
    // from npos ends the loop.
    while ((at = out.find(key, at)) != std::string::npos) {
        const auto end = out.find('\n', at);
        found.push_back(out.substr(at + key.size(), end - at - key.size()));
        at = end;
    }
    return found;
}

PrivateKeyring* shared_keyring(std::string* failure) {
    // The keyring's initializer runs once, so a failure is remembered and not tried again. why is
    // declared first because the initializer writes to it. The static pointer keeps ownership;
    // callers must not delete the result.
    static std::string why;
    // Stopped when the program ends.
    static std::unique_ptr<PrivateKeyring> keyring = []() -> std::unique_ptr<PrivateKeyring> {
        why = PrivateKeyring::missing();
        if (!why.empty())
            return nullptr;
        try {
            return std::make_unique<PrivateKeyring>(true);
        } catch (const std::exception& e) {
            why = e.what();
            return nullptr;
        }
    }();
    if (failure != nullptr)
        *failure = why;
    return keyring.get();
}

bool run_case_in_child(const std::vector<std::pair<std::string, std::string>>& env,
                       std::string* output) {
    // There is a current test only while one is running, so this must be called from within a
    // test. The filter, such as --gtest_filter=Suite.Name, limits the child to that case.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char self[4096];
    // readlink adds no terminator, so one byte of the buffer is kept for it.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return false;
    self[n] = '\0';
    std::vector<std::pair<std::string, std::optional<std::string>>> changes;
    for (const auto& [k, v] : env)
        changes.emplace_back(k, v);
    TempDir out_dir;
    const std::string out_file = out_dir.file("child.out");
    pid_t pid = spawn({self, filter}, changes, out_file, std::nullopt);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output != nullptr)
        *output = read_file(out_file);
    // A child ended by a signal counts as failed, and so does one whose execv failed, which exits
    // with 127.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace ksv::test
