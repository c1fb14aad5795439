// The profiles' remembered passwords, in the desktop's Secret Service (GNOME
// Keyring, KWallet) through QtKeychain: one item per profile, labelled
// "Kestrova VPN Client: <profile>" as Seahorse and KWallet show it, with the
// profile's name as its key. Nothing is ever written anywhere else: where no
// Secret Service answers, nothing is stored (QtKeychain's plain-file
// fallback stays off), and no password is ever logged.
//
// Every operation is one of QtKeychain's jobs, run one after another in the
// order they were asked for (its job queue), each answering on the GUI
// thread through the event loop: nothing here waits. Use on the GUI thread
// only.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <string>

namespace QKeychain {
class Job;
}

namespace ksv {

inline constexpr const char* PASSWORD_ITEM_PREFIX = "Kestrova VPN Client: ";

class PasswordStore : public QObject {
    Q_OBJECT
  public:
    // What a look-up found.
    struct Lookup {
        enum class Found {
            Password,     // the profile's password
            None,         // the keyring answers and holds none
            Unavailable,  // no Secret Service answered (problem says why)
        };
        Found found = Found::None;
        std::string password;
        std::string problem;
    };
    // ok false: problem says why (no Secret Service, access refused...).
    using Done = std::function<void(bool ok, const std::string& problem)>;

    explicit PasswordStore(QObject* parent = nullptr);
    ~PasswordStore() override;

    // The installation lets the client keep passwords (install.conf's
    // remember_passwords); read when the store is made. Without it nothing
    // is read or written, and forget() still deletes.
    bool allowed() const { return allowed_; }
    void set_allowed(bool allowed) { allowed_ = allowed; }

    // The item's label (and QtKeychain's service name) of a profile.
    static QString label_of(const QString& profile);

    void read(const QString& profile, std::function<void(Lookup)> done);
    void write(const QString& profile, const std::string& password, Done done = {});
    // Deleting an item that is not there is no failure.
    void remove(const QString& profile, Done done = {});
    // A renamed profile's item moves with it; the item of a profile that
    // bore the new name goes (that profile is the renamed one now).
    void move(const QString& from, const QString& to, Done done = {});
    // Deletes the items of these profiles; done gets how many deletions
    // failed and the first failure's reason.
    void forget(const QStringList& profiles, std::function<void(int failed, std::string)> done);

    // Jobs asked for and not answered yet.
    int pending() const { return pending_; }

  signals:
    // The queue of jobs has run dry (tests wait for it).
    void idle();

  private:
    void started(QKeychain::Job* job);
    void finished();

    bool allowed_ = true;
    int pending_ = 0;
};

// The store of the client (made by the first caller, on the GUI thread).
PasswordStore& password_store();

}  // namespace ksv
