// A system bus of the test's own (a dbus-daemon child on a socket in a
// temporary folder, DBUS_SYSTEM_BUS_ADDRESS pointing at it while the object
// lives) and a stand-in for logind on it: the name org.freedesktop.login1,
// the Manager's Inhibit (a pipe's write end handed out, as logind does; the
// lock is given back when every copy of it is closed) and its
// PrepareForSleep signal. Nothing of the machine's own bus is touched.
#pragma once

#include <sys/types.h>

#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace ksv::test {

class PrivateSystemBus {
  public:
    // Starts the daemon and waits (up to 10 s) for its socket; `ok()` says
    // whether it runs, `problem()` why not.
    PrivateSystemBus();
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    bool ok() const { return pid_ > 0 && problem_.empty(); }
    const std::string& problem() const { return problem_; }
    const std::string& address() const { return address_; }

  private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::string address_;
    std::string problem_;
    std::unique_ptr<ScopedEnv> env_;
};

// The Manager's methods as the stand-in offers them.
class LogindManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
  public:
    struct Inhibition {
        QString what, who, why, mode;
        int read_end = -1;  // sees its end once every copy of the lock is closed
    };
    ~LogindManager() override;
    std::vector<Inhibition> inhibitions;

  public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                    const QString& mode);
};

class LogindStandIn {
  public:
    // Connects to the bus at address and takes logind's name.
    explicit LogindStandIn(const std::string& address);
    ~LogindStandIn();
    bool ok() const { return ok_; }

    // PrepareForSleep(start) from logind's name. Returns once the bus has
    // taken it.
    void prepare_for_sleep(bool start);
    // The same signal from another connection, which does not own the name.
    void spoof_prepare_for_sleep(bool start);

    // Locks asked for, and how many of them are still held.
    int locks_asked() const;
    int locks_held() const;
    const LogindManager::Inhibition* last_lock() const;

  private:
    QString name_;
    QString spoofer_;
    LogindManager manager_;
    bool ok_ = false;
};

}  // namespace ksv::test
