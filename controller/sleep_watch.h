// The computer's sleep and wake, for the connection.
//
// Where logind runs (org.freedesktop.login1 on the system bus), its
// PrepareForSleep(true) comes before the computer sleeps and
// PrepareForSleep(false) after it has woken. The watch holds a "delay"
// inhibitor lock of logind's, so that the sleep waits (at most logind's
// InhibitDelayMaxSec, 5 s by default) until the connection's stop has gone
// out through the service and OpenVPN has ended; it gives the lock back
// then, and takes a new one after the wake. Only the signals of the name's
// owner count: any program on the system bus may send a signal of that name.
//
// Where there is no system bus or no logind, the sleep is noticed afterwards
// (ClockJumpWatch): the kernel tells a CLOCK_REALTIME timer armed with
// TFD_TIMER_CANCEL_ON_SET whenever the clock was set, which it also does at
// every resume; the time the computer slept then shows as growth of
// CLOCK_BOOTTIME over CLOCK_MONOTONIC. Nothing polls: neither watch wakes
// the client while nothing happens.
#pragma once

#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "controller/background.h"

namespace ksv {

class Connection;

inline constexpr const char* LOGIND_SERVICE = "org.freedesktop.login1";
inline constexpr const char* LOGIND_PATH = "/org/freedesktop/login1";
inline constexpr const char* LOGIND_MANAGER = "org.freedesktop.login1.Manager";
// The inhibitor lock as logind lists it (who, why).
inline constexpr const char* SLEEP_LOCK_WHO = "Kestrova VPN Client";
inline constexpr const char* SLEEP_LOCK_WHY =
    "Stopping the VPN connection before the computer sleeps";

// Notices a sleep afterwards, by the clocks (see above).
class ClockJumpWatch : public QObject {
    Q_OBJECT
  public:
    // CLOCK_BOOTTIME minus CLOCK_MONOTONIC: the time the computer has slept
    // since it started.
    using SleptClock = std::function<std::chrono::milliseconds()>;
    static std::chrono::milliseconds slept_since_boot();
    // A growth of at least this much between two looks is a sleep.
    static constexpr std::chrono::milliseconds MIN_SLEEP{2000};

    explicit ClockJumpWatch(SleptClock slept = slept_since_boot, QObject* parent = nullptr);
    ~ClockJumpWatch() override;

    // Arms the kernel's notice; false (logged) where it cannot be made.
    bool start();
    bool running() const { return notifier_ != nullptr; }
    // Looks at the clocks: what the kernel's notice runs.
    void check();
    // Looks taken so far (for tests: a counted pass).
    int checks() const { return checks_; }

  signals:
    // The computer slept for this long and has woken.
    void slept(std::chrono::milliseconds how_long);

  private:
    bool arm();
    void on_notice();

    SleptClock slept_;
    std::chrono::milliseconds last_{0};
    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    int checks_ = 0;
};

class SleepWatch : public QObject {
    Q_OBJECT
  public:
    enum class Source {
        Looking,  // start() is asking the system bus
        Logind,   // logind's signals
        Clocks,   // no logind: the clocks
        Nothing,  // neither (the clocks' notice could not be armed)
    };

    // slept: the clock watch's clock, where it is used (tests give their own).
    explicit SleepWatch(Connection& connection,
                        ClockJumpWatch::SleptClock slept = ClockJumpWatch::slept_since_boot,
                        QObject* parent = nullptr);
    ~SleepWatch() override;

    // Looks for logind on the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the
    // standard socket) off the GUI thread; where there is none, follows the
    // clocks. sourceKnown() tells which.
    void start();
    Source source() const { return source_; }
    // A delay lock of logind's is held: a sleep waits for its release.
    bool holds_lock() const { return lock_.isValid(); }
    // Between PrepareForSleep(true) and PrepareForSleep(false).
    bool sleeping() const { return sleeping_; }
    // The clocks' watch, where they are followed (else null).
    ClockJumpWatch* clocks() const { return clocks_.get(); }

  signals:
    void sourceKnown(ksv::SleepWatch::Source source);
    // The lock was taken (true) or given back (false).
    void lockChanged(bool held);

  private slots:
    // logind's signal (through QtDBus: its owner's alone).
    void prepare_for_sleep(bool start);

  private:
    struct Probe;
    void probed(const Probe& probe);
    void follow_clocks();
    void take_lock();
    void release_lock(const char* why);
    void release_when_ready();

    Connection& connection_;
    ClockJumpWatch::SleptClock slept_;
    QString bus_name_;
    Source source_ = Source::Looking;
    QDBusUnixFileDescriptor lock_;
    bool asking_for_lock_ = false;
    bool sleeping_ = false;
    std::unique_ptr<ClockJumpWatch> clocks_;
    // Last: its jobs end before the members they hand results to.
    Background background_{this};
};

}  // namespace ksv
