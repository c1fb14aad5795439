/*
 * Keeps one password per profile in the system keyring through QtKeychain jobs whose results
 * arrive later in callbacks. Reading, writing, removing and moving each build a job, connect its
 * finished signal and only then start it, which also counts it as pending. The handler takes the
 * job off that count, and idle is emitted when the count is back at zero. The installation setting
 * bars plain reads and writes but not removal, so moving and forgetting can still clear older
 * items.
 */
#include "controller/password_store.h"

#include <qt5keychain/keychain.h>

#include "log/log.h"
#include "settings/install_config.h"

namespace ksv {

namespace {

std::string problem_of(const QKeychain::Job* job) {
    // QtKeychain's texts name the keyring and D-Bus, never the secret.
    const std::string text = job->errorString().toStdString();
    // The error text may be empty; the number then stands in, so a failure is reported with some
    // reason.
    return text.empty() ? std::string("the keyring answered with error ") +
                              std::to_string(static_cast<int>(job->error()))
                        : text;
}

// The label and the profile together address one keyring item, so reads, writes and deletions must
// all build their jobs here to meet the same item. The job deletes itself after it has finished: a
// handler copies what it needs and does not keep the pointer.
template <class J>
J* job_for(const QString& profile) {
    auto* job = new J(PasswordStore::label_of(profile));
    job->setKey(profile);
    job->setAutoDelete(true);
    // Never the plain settings file QtKeychain can fall back to.
    job->setInsecureFallback(false);
    return job;
}

}  // namespace

PasswordStore::PasswordStore(QObject* parent) : QObject(parent) {
    // Asked once: read, write and move go by this stored answer.
    allowed_ = password_storage_allowed();
    if (!allowed_)
        KLOG_INFO("The installation does not let the client remember passwords");
}

PasswordStore::~PasswordStore() = default;

QString PasswordStore::label_of(const QString& profile) {
    return QString::fromUtf8(PASSWORD_ITEM_PREFIX) + profile;
}

// Call this after the finished handler is connected, and pair it with one call of finished() in
// that handler; a handler that left it out would keep idle from being emitted.
void PasswordStore::started(QKeychain::Job* job) {
    ++pending_;
    job->start();
}

void PasswordStore::finished() {
    // With two jobs pending, the first to end brings the count to 1 and emits nothing, the second
    // brings it to 0 and emits idle.
    if (--pending_ == 0)
        emit idle();
}

// When passwords are not allowed, done runs before this call returns; otherwise it runs when the
// job ends. It is called without a check, so it must not be empty, unlike the optional callbacks
// of write, remove and move.
void PasswordStore::read(const QString& profile, std::function<void(Lookup)> done) {
    if (!allowed_) {
        Lookup none;
        none.found = Lookup::Found::Unavailable;
        none.problem = "the installation does not allow remembered passwords";
        done(none);
        return;
    }
    auto* job = job_for<QKeychain::ReadPasswordJob>(profile);
    connect(job, &QKeychain::Job::finished, this,
            [this, done = std::move(done), profile](QKeychain::Job* j) {
                Lookup lookup;
                if (j->error() == QKeychain::NoError) {
                    lookup.found = Lookup::Found::Password;
                    lookup.password =
                        static_cast<QKeychain::ReadPasswordJob*>(j)->textData().toStdString();
                } else if (j->error() == QKeychain::EntryNotFound) {
                    // No stored password is an ordinary answer, kept apart from a keyring that
                    // could not be asked: no problem text and no warning.
                    lookup.found = Lookup::Found::None;
                } else {
                    lookup.found = Lookup::Found::Unavailable;
                    lookup.problem = problem_of(j);
                    KLOG_WARNING("The keyring cannot be read for the profile {}: {}",
                                 profile.toStdString(), lookup.problem);
                }
                finished();
                done(std::move(lookup));
            });
    started(job);
}

void PasswordStore::write(const QString& profile, const std::string& password, Done done) {
    if (!allowed_) {
        if (done)
            done(false, "the installation does not allow remembered passwords");
        return;
    }
    auto* job = job_for<QKeychain::WritePasswordJob>(profile);
    job->setTextData(QString::fromStdString(password));
    connect(job, &QKeychain::Job::finished, this,
            [this, done = std::move(done), profile](QKeychain::Job* j) {
                const bool ok = j->error() == QKeychain::NoError;
                const std::string problem = ok ? std::string() : problem_of(j);
                if (ok) {
                    KLOG_INFO("The password of the profile {} is remembered in the keyring",
                              profile.toStdString());
                } else {
                    KLOG_WARNING("The password of the profile {} could not be remembered: {}",
                                 profile.toStdString(), problem);
                }
                finished();
                if (done)
                    done(ok, problem);
            });
    started(job);
}

// Works whatever the installation allows, so passwords stored earlier can still be cleared. An
// item that does not exist counts as success, which lets callers remove a profile's password
// without looking for it first.
void PasswordStore::remove(const QString& profile, Done done) {
    auto* job = job_for<QKeychain::DeletePasswordJob>(profile);
    connect(job, &QKeychain::Job::finished, this,
            [this, done = std::move(done), profile](QKeychain::Job* j) {
                const bool ok =
                    j->error() == QKeychain::NoError || j->error() == QKeychain::EntryNotFound;
                const std::string problem = ok ? std::string() : problem_of(j);
                if (ok) {
                    KLOG_INFO("The keyring holds no password of the profile {} any more",
                              profile.toStdString());
                } else {
                    KLOG_WARNING("The password of the profile {} could not be forgotten: {}",
                                 profile.toStdString(), problem);
                }
                finished();
                if (done)
                    done(ok, problem);
            });
    started(job);
}

void PasswordStore::move(const QString& from, const QString& to, Done done) {
    if (from == to) {
        if (done)
            done(true, {});
        return;
    }
    // Read without the installation's leave: an item left from before the
    // setting changed still moves (or goes).
    auto* job = job_for<QKeychain::ReadPasswordJob>(from);
    connect(job, &QKeychain::Job::finished, this,
            [this, from, to, done = std::move(done)](QKeychain::Job* j) mutable {
                finished();
                if (j->error() == QKeychain::EntryNotFound) {
                    // With nothing to move, the target's item is removed too, so a password stored
                    // earlier under the new name is not taken for this profile's.
                    remove(to, std::move(done));
                    return;
                }
                if (j->error() != QKeychain::NoError) {
                    const std::string problem = problem_of(j);
                    KLOG_WARNING("The password of the profile {} could not be moved: {}",
                                 from.toStdString(), problem);
                    if (done)
                        done(false, problem);
                    return;
                }
                const std::string password =
                    static_cast<QKeychain::ReadPasswordJob*>(j)->textData().toStdString();
                if (!allowed_) {
                    remove(from, std::move(done));
                    return;
                }
                // The old item goes only after the new one is written: a failed write leaves the
                // password under its old name. If the removal fails instead, both names hold it
                // and done receives that failure.
                write(to, password,
                      [this, from, done = std::move(done)](bool ok, const std::string& p) {
                          if (!ok) {
                              if (done)
                                  done(false, p);
                              return;
                          }
                          remove(from, done);
                      });
            });
    started(job);
}

void PasswordStore::forget(const QStringList& profiles,
                           std::function<void(int failed, std::string)> done) {
    struct Tally {
        int left = 0;
        int failed = 0;
        std::string first_problem;
    };
    auto tally = std::make_shared<Tally>();
    // The full count is set before the first removal starts, so done runs once, after the last
    // answer. For three profiles where only the second fails, it receives 1 and that one's
    // problem.
    tally->left = static_cast<int>(profiles.size());
    // Without profiles no removal would ever answer, so done is called here.
    if (profiles.isEmpty()) {
        done(0, {});
        return;
    }
    for (const QString& profile : profiles) {
        remove(profile, [tally, done](bool ok, const std::string& problem) {
            if (!ok) {
                if (tally->failed++ == 0)
                    tally->first_problem = problem;
            }
            if (--tally->left == 0)
                done(tally->failed, tally->first_problem);
        });
    }
}

PasswordStore& password_store() {
    // Made on first use and never deleted, so no destructor runs at program exit, when Qt's
    // application object may already be gone.
    static PasswordStore* store = new PasswordStore();
    return *store;
}

}  // namespace ksv
