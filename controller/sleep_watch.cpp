#include "controller/sleep_watch.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "controller/servervpn.h"
#include "log/log.h"

namespace ksv {

namespace {

// The bus's own answers (is the name there?) within this; a system bus that
// does not answer in time counts as none.
constexpr int BUS_PROBE_TIMEOUT_MS = 5000;

std::chrono::milliseconds clock_ms(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return std::chrono::milliseconds(static_cast<long long>(ts.tv_sec) * 1000 +
                                     ts.tv_nsec / 1000000);
}

QString next_bus_name() {
    static std::atomic<int> count{0};
    return QString("ksv-sleep-watch-%1").arg(++count);
}

}  // namespace

// ---- the clocks --------------------------------------------------------------------------

std::chrono::milliseconds ClockJumpWatch::slept_since_boot() {
    return clock_ms(CLOCK_BOOTTIME) - clock_ms(CLOCK_MONOTONIC);
}

ClockJumpWatch::ClockJumpWatch(SleptClock slept, QObject* parent)
    : QObject(parent), slept_(std::move(slept)) {
    last_ = slept_();
}

ClockJumpWatch::~ClockJumpWatch() {
    delete notifier_;
    if (fd_ >= 0)
        ::close(fd_);
}

bool ClockJumpWatch::arm() {
    // Far in the future: it never expires, it is only cancelled when the
    // clock is set (and at a resume).
    itimerspec far{};
    far.it_value.tv_sec = static_cast<time_t>(INT_MAX);
    return ::timerfd_settime(fd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far, nullptr) == 0;
}

bool ClockJumpWatch::start() {
    if (notifier_ != nullptr)
        return true;
    fd_ = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd_ < 0 || !arm()) {
        KLOG_ERROR("The clocks cannot be followed for the computer's sleep: {}",
                   std::strerror(errno));
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        return false;
    }
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { on_notice(); });
    last_ = slept_();
    return true;
}

void ClockJumpWatch::on_notice() {
    // ECANCELED: the clock was set. Anything else read is an expiry, which
    // the far time never gives; either way the timer is armed again.
    std::uint64_t expirations = 0;
    while (::read(fd_, &expirations, sizeof expirations) > 0) {
    }
    arm();
    check();
}

void ClockJumpWatch::check() {
    ++checks_;
    const std::chrono::milliseconds now = slept_();
    const std::chrono::milliseconds grown = now - last_;
    last_ = now;
    if (grown >= MIN_SLEEP) {
        KLOG_INFO("The computer slept for {} s (seen by its clocks)", grown.count() / 1000);
        emit slept(grown);
    } else {
        KLOG_DEBUG("The clock was set; the computer did not sleep");
    }
}

// ---- logind -------------------------------------------------------------------------------

struct SleepWatch::Probe {
    bool bus = false;
    bool logind = false;
    bool subscribed = false;
    std::string problem;
};

SleepWatch::SleepWatch(Connection& connection, ClockJumpWatch::SleptClock slept, QObject* parent)
    : QObject(parent),
      connection_(connection),
      slept_(std::move(slept)),
      bus_name_(next_bus_name()) {
    // Once a sleep has begun, the lock goes as soon as nothing of the
    // connection needs the computer awake.
    connect(&connection_, &Connection::changed, this, [this] { release_when_ready(); });
}

SleepWatch::~SleepWatch() {
    background_.close();
    // A lock still asked for goes before the connection it was asked on.
    for (auto* call : findChildren<QDBusPendingCallWatcher*>())
        delete call;
    lock_ = QDBusUnixFileDescriptor();
    QDBusConnection::disconnectFromBus(bus_name_);
}

void SleepWatch::start() {
    const QString name = bus_name_;
    QObject* receiver = this;
    // The system bus's address as libdbus takes it, read afresh at each start
    // (libdbus keeps the first it read for the whole process).
    const QString address = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
    // Connecting to the bus and waiting for its answers: not on the
    // GUI thread. The signal's slot runs on this object's thread.
    background_.run(
        "system bus",
        [name, receiver, address] {
            Probe p;
            QDBusConnection bus =
                address.isEmpty() ? QDBusConnection::connectToBus(QDBusConnection::SystemBus, name)
                                  : QDBusConnection::connectToBus(address, name);
            if (!bus.isConnected()) {
                p.problem = bus.lastError().message().toStdString();
                return p;
            }
            p.bus = true;
            QDBusMessage ask =
                QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "NameHasOwner");
            ask << QString(LOGIND_SERVICE);
            const QDBusReply<bool> has = bus.call(ask, QDBus::Block, BUS_PROBE_TIMEOUT_MS);
            if (!has.isValid()) {
                p.problem = has.error().message().toStdString();
                return p;
            }
            p.logind = has.value();
            if (!p.logind)
                return p;
            // With the service named, QtDBus delivers only its owner's signals.
            p.subscribed = bus.connect(LOGIND_SERVICE, LOGIND_PATH, LOGIND_MANAGER,
                                       "PrepareForSleep", receiver, SLOT(prepare_for_sleep(bool)));
            if (!p.subscribed)
                p.problem = bus.lastError().message().toStdString();
            return p;
        },
        [this](Probe p) { probed(p); });
}

void SleepWatch::probed(const Probe& p) {
    if (p.logind && p.subscribed) {
        KLOG_INFO("Following logind for the computer's sleep and wake");
        source_ = Source::Logind;
        take_lock();
        emit sourceKnown(source_);
        return;
    }
    if (!p.bus) {
        KLOG_INFO("No system bus ({}): the computer's sleep is noticed by its clocks", p.problem);
    } else if (!p.logind) {
        KLOG_INFO("No logind on the system bus{}: the computer's sleep is noticed by its clocks",
                  p.problem.empty() ? "" : " (" + p.problem + ")");
    } else {
        KLOG_ERROR(
            "logind's sleep signal cannot be followed ({}): the computer's sleep is "
            "noticed by its clocks",
            p.problem);
    }
    QDBusConnection::disconnectFromBus(bus_name_);
    follow_clocks();
    emit sourceKnown(source_);
}

void SleepWatch::follow_clocks() {
    clocks_ = std::make_unique<ClockJumpWatch>(slept_);
    if (!clocks_->start()) {
        clocks_.reset();
        source_ = Source::Nothing;
        return;
    }
    connect(clocks_.get(), &ClockJumpWatch::slept, this,
            [this](std::chrono::milliseconds) { connection_.woke(true); });
    source_ = Source::Clocks;
}

void SleepWatch::take_lock() {
    if (lock_.isValid() || asking_for_lock_)
        return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(LOGIND_SERVICE, LOGIND_PATH, LOGIND_MANAGER, "Inhibit");
    call << QString("sleep") << QString(SLEEP_LOCK_WHO) << QString(SLEEP_LOCK_WHY)
         << QString("delay");
    asking_for_lock_ = true;
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection(bus_name_).asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        asking_for_lock_ = false;
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
        if (reply.isError() || !reply.value().isValid()) {
            KLOG_ERROR("logind gave no sleep delay lock: {}",
                       reply.error().message().toStdString());
            return;
        }
        if (sleeping_) {
            // Too late for this sleep: given back at once, and asked
            // for again after the wake.
            return;
        }
        lock_ = reply.value();
        KLOG_INFO("Holding a sleep delay lock of logind's");
        emit lockChanged(true);
    });
}

void SleepWatch::release_lock(const char* why) {
    if (!lock_.isValid())
        return;
    lock_ = QDBusUnixFileDescriptor();
    KLOG_INFO("Sleep delay lock given back: {}", why);
    emit lockChanged(false);
}

void SleepWatch::release_when_ready() {
    if (sleeping_ && lock_.isValid() && ready_for_sleep(connection_.state().phase))
        release_lock("the VPN connection is stopped");
}

void SleepWatch::prepare_for_sleep(bool start) {
    KLOG_INFO("logind: PrepareForSleep({})", start ? "true" : "false");
    if (start) {
        sleeping_ = true;
        connection_.sleep_coming();
        release_when_ready();
        return;
    }
    sleeping_ = false;
    // A lock that a failed or short sleep left is kept; else a new one.
    take_lock();
    connection_.woke(false);
}

}  // namespace ksv
