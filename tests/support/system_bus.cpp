#include "support/system_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <atomic>
#include <filesystem>

extern char** environ;

namespace ksv::test {

namespace {

// Qt keeps its connections by name for the whole process, and connecting under a used name gives
// back the old connection. The counter keeps them apart: ksv-test-logind-1, then
// ksv-test-spoofer-2.
QString unique_name(const char* what) {
    static std::atomic<int> count{0};
    return QString("ksv-test-%1-%2").arg(what).arg(++count);
}

// A round trip on the connection: whatever it sent before has reached the bus.
void flush(QDBusConnection& bus) {
    // The bus handles one connection's messages in order, so the answer to this Ping comes after
    // the earlier ones were taken. The wait is at most 5 seconds.
    QDBusMessage ping = QDBusMessage::createMethodCall(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping");
    bus.call(ping, QDBus::Block, 5000);
}

// logind's signal, sent on bus; returns once the bus has taken it.
void send_prepare_for_sleep(QDBusConnection bus, bool start) {
    QDBusMessage signal = QDBusMessage::createSignal(
        "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep");
    // In logind's interface true announces the coming sleep and false the return from it.
    signal << start;
    bus.send(signal);
    flush(bus);
}

}  // namespace

PrivateSystemBus::PrivateSystemBus() {
    const std::string program = "/usr/bin/dbus-daemon";
    if (::access(program.c_str(), X_OK) != 0) {
        problem_ = "dbus-daemon is not installed (package dbus-daemon)";
        return;
    }
    const std::string socket = dir_.file("system_bus_socket");
    address_ = "unix:path=" + socket;
    write_file(
        dir_.file("bus.conf"),
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>system</type>\n"
        "  <listen>" +
            address_ +
            "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow user=\"*\"/>\n"
            "    <allow own=\"*\"/>\n"
            "    <allow send_destination=\"*\"/>\n"
            "    <allow receive_sender=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n");
    std::vector<std::string> args = {program, "--nofork", "--nopidfile",
                                     "--config-file=" + dir_.file("bus.conf")};
    // The pointers lead into the strings of args, so args must not change until the spawn is done.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, dir_.file("bus.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order they were added, so descriptor 1 is already the output file
    // when 2 becomes a copy of it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // posix_spawn returns its error directly, and pid_ has no reliable value after a failure. The
    // -1 keeps ok() false and the destructor from signalling anything.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ <= 0) {
        problem_ = "dbus-daemon could not be started";
        return;
    }
    if (!wait_until([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(10))) {
        problem_ = "dbus-daemon made no socket: " + read_file(dir_.file("bus.out"));
        return;
    }
    // Reached only when the socket exists; the early returns above leave the variable as it was.
    env_ = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", address_);
}

PrivateSystemBus::~PrivateSystemBus() {
    // The variable is restored before the daemon stops, so it never names a bus that this
    // destructor has already ended.
    env_.reset();
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

LogindManager::~LogindManager() {
    for (const Inhibition& i : inhibitions) {
        if (i.read_end >= 0)
            ::close(i.read_end);
    }
}

QDBusUnixFileDescriptor LogindManager::Inhibit(const QString& what, const QString& who,
                                               const QString& why, const QString& mode) {
    // With O_CLOEXEC a program started later does not inherit the write end across exec, which
    // would make the lock look held after its owner let go.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return QDBusUnixFileDescriptor();
    inhibitions.push_back({what, who, why, mode, fds[0]});
    // The reply holds a copy of its own.
    QDBusUnixFileDescriptor lock(fds[1]);
    ::close(fds[1]);
    return lock;
}

LogindStandIn::LogindStandIn(const std::string& address)
    : name_(unique_name("logind")), spoofer_(unique_name("spoofer")) {
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(address), name_);
    QDBusConnection other =
        QDBusConnection::connectToBus(QString::fromStdString(address), spoofer_);
    // The object is registered before the name is taken, so a client that sees the name appear can
    // call Inhibit at once. The chain stops at the first step that fails.
    ok_ =
        bus.isConnected() && other.isConnected() &&
        bus.registerObject("/org/freedesktop/login1", &manager_, QDBusConnection::ExportAllSlots) &&
        bus.registerService("org.freedesktop.login1");
}

LogindStandIn::~LogindStandIn() {
    // manager_ is destroyed only after this body, so it is off the bus before it goes away.
    QDBusConnection(name_).unregisterObject("/org/freedesktop/login1");
    QDBusConnection::disconnectFromBus(name_);
    QDBusConnection::disconnectFromBus(spoofer_);
}

void LogindStandIn::prepare_for_sleep(bool start) {
    send_prepare_for_sleep(QDBusConnection(name_), start);
}

void LogindStandIn::spoof_prepare_for_sleep(bool start) {
    send_prepare_for_sleep(QDBusConnection(spoofer_), start);
}

int LogindStandIn::locks_asked() const {
    return static_cast<int>(manager_.inhibitions.size());
}

int LogindStandIn::locks_held() const {
    int held = 0;
    // With no wait, poll gives 0 for a pipe that is still open and has no data. If one of three
    // locks has been closed, the results are 0, 0 and 1, and held is 2.
    for (const auto& i : manager_.inhibitions) {
        pollfd p{i.read_end, POLLIN, 0};
        // The read end sees its end (POLLHUP) once every write end is closed.
        if (::poll(&p, 1, 0) == 0)
            ++held;
    }
    return held;
}

// The pointer leads into a vector, so a later Inhibit call may make it invalid; read what is
// needed before then.
const LogindManager::Inhibition* LogindStandIn::last_lock() const {
    return manager_.inhibitions.empty() ? nullptr : &manager_.inhibitions.back();
}

}  // namespace ksv::test
