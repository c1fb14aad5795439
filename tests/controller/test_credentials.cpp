// Credentials beyond the two fields: the user name remembered per profile,
// the password in a real Secret Service (a GNOME keyring on a private
// session bus of this program), and OpenVPN's static and dynamic
// challenges as the connection sends them.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <filesystem>

#include "controller/credentials.h"
#include "controller/password_store.h"
#include "controller_test_support.h"
#include "settings/install_config.h"
#include "support/private_keyring.h"

namespace ksv::test {
namespace {

// ---- the challenges' texts ----------------------------------------------------------------

TEST(Credentials, StaticChallengeIsReadAsOpenVpnReadsTheLine) {
    // The line gives the text, then 0 or 1 for showing the typed code, then optionally its form.
    // The three values compared are text, echo and concat, so a line that ends after the 1 yields
    // echo true and concat false, the SCRV1 form.
    const auto plain = static_challenge_of("client\nstatic-challenge \"Enter PIN\" 1\n");
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, (StaticChallenge{"Enter PIN", true, false}));
    // Leading dashes, single quotes and a CRLF line end are all accepted. The carriage return must
    // not stick to the last word, or "concat" would not be recognised as the form.
    const auto concat = static_challenge_of("--static-challenge 'Token code' 0 concat\r\n");
    ASSERT_TRUE(concat);
    EXPECT_EQ(*concat, (StaticChallenge{"Token code", false, true}));
    // The last line counts; one that does not read as one is none.
    EXPECT_EQ(static_challenge_of("static-challenge A 1\nstatic-challenge B 0 scrv1\n")->text, "B");
    // An unreadable last line also cancels the readable one before it: "B 2" has an echo value
    // other than 0 or 1, and the result is none, not a fall back to A.
    EXPECT_FALSE(static_challenge_of("static-challenge A 1\nstatic-challenge B 2\n"));
    // Without the echo value the line is incomplete and gives no challenge.
    EXPECT_FALSE(static_challenge_of("static-challenge A\n"));
    // The third argument may be "concat" or "scrv1", as the cases above show; an unknown word
    // makes the whole line unreadable instead of being ignored.
    EXPECT_FALSE(static_challenge_of("static-challenge A 1 other\n"));
    EXPECT_FALSE(static_challenge_of("# static-challenge A 1\n"));
    EXPECT_FALSE(static_challenge_of("client\n"));
}

TEST(Credentials, TheStaticChallengeLineIsLeftOutOfWhatOpenVpnReads) {
    // The whole line goes, with its indentation and its line break, so no blank line stays behind
    // and the neighbours keep their text unchanged.
    EXPECT_EQ(without_static_challenge("client\n  static-challenge \"Code\" 1\nverb 3\n"),
              "client\nverb 3\n");
    // A last line without a line break is removed just the same, and the break that ended "client"
    // stays.
    EXPECT_EQ(without_static_challenge("client\nstatic-challenge x 1"), "client\n");
    // A commented line is no directive and passes through untouched, matching static_challenge_of,
    // which finds no challenge in one.
    EXPECT_EQ(without_static_challenge("client\n#static-challenge x 1\n"),
              "client\n#static-challenge x 1\n");
}

TEST(Credentials, StaticChallengePasswordIsTheFormOpenVpnSends) {
    // What OpenVPN 2.6 sent itself for this password and code (seen at its prompt).
    EXPECT_EQ(static_challenge_password("s3cret", "123456", {"Code", true, false}),
              "SCRV1:czNjcmV0:MTIzNDU2");
    // With concat set, the code simply follows the password, with no prefix, no separator and no
    // base64.
    EXPECT_EQ(static_challenge_password("s3cret", "123456", {"Code", true, true}), "s3cret123456");
    // Empty inputs still keep both colons, so the number of fields stays the same whatever was
    // typed.
    EXPECT_EQ(static_challenge_password("", "", {"Code", false, false}), "SCRV1::");
}

TEST(Credentials, DynamicChallengeIsReadFromOpenVpnsLogLine) {
    // After CRV1 come the flags, the state, the user name in base64 and the text, split at colons.
    // Only the first colons separate fields: the text here has a colon of its own and must arrive
    // whole. The log prefix before AUTH_FAILED and the following line are not part of the
    // challenge.
    const auto c = dynamic_challenge_in(
        "2027-01-05 02:55:18 AUTH: Received control message: "
        "AUTH_FAILED,CRV1:R,E:st42:YWxpY2U=:Enter the code: from your token\n"
        "2027-01-05 02:55:18 SIGTERM[soft,auth-failure] received, process exiting\n");
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->echo);
    EXPECT_TRUE(c->response_required);
    EXPECT_EQ(c->state, "st42");
    EXPECT_EQ(c->user, "alice");
    EXPECT_EQ(c->text, "Enter the code: from your token");
    // The answer carries the state, which ties it to this challenge, and the response. The places
    // between the doubled colons stay empty; the user name travels separately, as the first line
    // of the credentials.
    EXPECT_EQ(dynamic_challenge_password(*c, "654321"), "CRV1::st42::654321");
    // Flags without E mean the answer is not shown while it is typed. This input also lacks a log
    // prefix and a line break, and is still read.
    const auto hidden = dynamic_challenge_in("AUTH_FAILED,CRV1:R:s:Ym9i:Code?");
    ASSERT_TRUE(hidden);
    EXPECT_FALSE(hidden->echo);
    // A plain failure, and challenges that do not read as one.
    EXPECT_FALSE(dynamic_challenge_in("AUTH: Received control message: AUTH_FAILED\n"));
    // The user name and text are missing altogether, as when the line has only partly been
    // written.
    EXPECT_FALSE(dynamic_challenge_in("AUTH_FAILED,CRV1:R,E:st42"));
    // An empty state is refused, since the answer has to send the state back.
    EXPECT_FALSE(dynamic_challenge_in("AUTH_FAILED,CRV1:R,E::YWxpY2U=:text"));
    EXPECT_FALSE(dynamic_challenge_in("AUTH_FAILED,CRV1:R,E:st:not base64!:text"));
    // A user name with a line break would shift the credential file's lines.
    EXPECT_FALSE(dynamic_challenge_in("AUTH_FAILED,CRV1:R:st:YWxpY2UKcm9vdA==:text"));
    // A server's long text is cut.
    const auto long_text =
        dynamic_challenge_in("AUTH_FAILED,CRV1:R:st:YQ==:" + std::string(5000, 'x'));
    ASSERT_TRUE(long_text);
    EXPECT_EQ(long_text->text.size(), CHALLENGE_TEXT_MAX);
}

// ---- the keyring ------------------------------------------------------------------------------

// The keyring of this program (every case uses profile names of its own).
PrivateKeyring* keyring_or_skip(std::string& why) {
    PrivateKeyring* k = shared_keyring(&why);
    return k;
}

// A macro and not a function, because GTEST_SKIP and FAIL return from the function they stand in
// and must end the test itself. It declares `keyring` and `keyring_problem` in the test's scope,
// so use it once per test. If something the keyring needs is missing on the machine the test is
// skipped; if everything is there and it still did not start, the test fails.
#define NEED_KEYRING()                                                      \
    std::string keyring_problem;                                            \
    PrivateKeyring* keyring = keyring_or_skip(keyring_problem);             \
    if (keyring == nullptr) {                                               \
        if (!PrivateKeyring::missing().empty())                             \
            GTEST_SKIP() << PrivateKeyring::missing();                      \
        FAIL() << "the private keyring did not start: " << keyring_problem; \
    }

// Waits until the store has answered everything asked so far.
bool store_idle() {
    // Writes and moves are mostly asked for here without a callback, so a pending count of zero is
    // the sign that they have finished. Wait for it before looking at their effect.
    return process_until([] { return password_store().pending() == 0; });
}

// Turns the store's callback into a return value by processing events until the answer is in. With
// no answer the test is marked as failed and a default Lookup is returned, so the caller still has
// something to compare.
PasswordStore::Lookup read_now(const QString& profile) {
    std::optional<PasswordStore::Lookup> got;
    password_store().read(profile, [&](PasswordStore::Lookup l) { got = std::move(l); });
    EXPECT_TRUE(process_until([&] { return got.has_value(); }));
    return got.value_or(PasswordStore::Lookup{});
}

class PasswordStoreKeyring : public ::testing::Test {
  protected:
    void SetUp() override {
        core_app();
        // The store is shared by all cases of the process, so this undoes a set_allowed(false)
        // that another case may have left.
        password_store().set_allowed(true);
    }
};

TEST_F(PasswordStoreKeyring, StoresReadsAndForgetsOneLabelledItemPerProfile) {
    NEED_KEYRING();
    const QString profile = "Office store";
    EXPECT_EQ(read_now(profile).found, PasswordStore::Lookup::Found::None);
    password_store().write(profile, "pa55:word");
    ASSERT_TRUE(store_idle());
    const auto found = read_now(profile);
    EXPECT_EQ(found.found, PasswordStore::Lookup::Found::Password);
    EXPECT_EQ(found.password, "pa55:word");
    // The item as Seahorse shows it: its label names the client and the profile.
    EXPECT_EQ(keyring->labels("user", profile.toStdString()),
              std::vector<std::string>{"Kestrova VPN Client: Office store"});
    // A second write replaces the item instead of adding one: the password reads back as "changed"
    // while the number of labels stays 1.
    password_store().write(profile, "changed");
    ASSERT_TRUE(store_idle());
    EXPECT_EQ(read_now(profile).password, "changed");
    EXPECT_EQ(keyring->labels("user", profile.toStdString()).size(), 1u);
    password_store().remove(profile);
    ASSERT_TRUE(store_idle());
    EXPECT_EQ(read_now(profile).found, PasswordStore::Lookup::Found::None);
    EXPECT_TRUE(keyring->labels("user", profile.toStdString()).empty());
    // Forgetting what is not there is no failure.
    std::optional<bool> ok;
    // The optional tells "not answered yet" from "answered with false", so the wait ends on either
    // answer and the value is checked afterwards.
    password_store().remove(profile, [&](bool r, const std::string&) { ok = r; });
    ASSERT_TRUE(process_until([&] { return ok.has_value(); }));
    EXPECT_TRUE(*ok);
}

TEST_F(PasswordStoreKeyring, ARenameMovesTheItemAndForgetAllDeletesEveryProfilesItem) {
    NEED_KEYRING();
    password_store().write("Move A", "alpha");
    password_store().write("Move B", "beta");
    password_store().write("Move C", "gamma");
    ASSERT_TRUE(store_idle());
    // The move must carry the password over, delete the old item and write a new label, since the
    // label contains the profile name.
    password_store().move("Move A", "Move A2");
    ASSERT_TRUE(store_idle());
    EXPECT_EQ(read_now("Move A").found, PasswordStore::Lookup::Found::None);
    EXPECT_EQ(read_now("Move A2").password, "alpha");
    EXPECT_EQ(keyring->labels("user", "Move A2"),
              std::vector<std::string>{"Kestrova VPN Client: Move A2"});
    // Onto a profile of that name: that one is the renamed one now.
    password_store().move("Move A2", "Move B");
    ASSERT_TRUE(store_idle());
    EXPECT_EQ(read_now("Move B").password, "alpha");
    // A profile without an item takes the other's away.
    password_store().move("Move D", "Move C");
    ASSERT_TRUE(store_idle());
    EXPECT_EQ(read_now("Move C").found, PasswordStore::Lookup::Found::None);

    password_store().write("Forget 1", "one");
    password_store().write("Forget 2", "two");
    // The callback receives the number of items that could not be deleted. "Never stored" has no
    // item and must not count, so the expected number is 0. "Move B" does have one, left there by
    // the move above.
    std::optional<int> failed;
    password_store().forget({"Forget 1", "Forget 2", "Move B", "Never stored"},
                            [&](int f, const std::string&) { failed = f; });
    ASSERT_TRUE(process_until([&] { return failed.has_value(); }));
    EXPECT_EQ(*failed, 0);
    for (const char* p : {"Forget 1", "Forget 2", "Move B"})
        EXPECT_EQ(read_now(p).found, PasswordStore::Lookup::Found::None) << p;
}

TEST_F(PasswordStoreKeyring, NoSecretServiceOnTheBusIsUnavailableWithAReasonAndNothingIsWritten) {
    if (!PrivateKeyring::missing().empty())
        GTEST_SKIP() << PrivateKeyring::missing();
    // The variable marks the child process. The parent finds it unset, runs this same case again
    // in a child with it set, and takes over the result; the child goes on below.
    if (std::getenv("KSV_TEST_BUS_WITHOUT_KEYRING") == nullptr) {
        // GLib keeps its first session bus: a process of its own.
        std::string output;
        EXPECT_TRUE(run_case_in_child({{"KSV_TEST_BUS_WITHOUT_KEYRING", "1"}}, &output)) << output;
        return;
    }
    for (const bool bus : {true, false}) {
        SCOPED_TRACE(bus ? "a bus without a keyring" : "no bus at all");
        // The optional keeps the bus alive for the whole round, as the lookup and the write below
        // both need it.
        std::optional<PrivateKeyring> bare;
        if (bus)
            bare.emplace(false);
        const auto lookup = read_now("Nowhere");
        // Unavailable is distinct from None: "there is no store to ask" must not look like "no
        // password is stored", and it comes with a reason.
        EXPECT_EQ(lookup.found, PasswordStore::Lookup::Found::Unavailable);
        EXPECT_FALSE(lookup.problem.empty());
        std::optional<bool> ok;
        password_store().write("Nowhere", "secret-nowhere",
                               [&](bool r, const std::string&) { ok = r; });
        // The write has to be answered even though nothing can take it; a caller waiting on the
        // callback would otherwise hang.
        ASSERT_TRUE(process_until([&] { return ok.has_value(); }));
        EXPECT_FALSE(*ok);
        if (bus)
            break;  // GLib keeps the first bus: the case without one is a separate run
    }
}

// ---- the connection -------------------------------------------------------------------------

constexpr const char* AUTH_PROFILE = "client\nremote x\nauth-user-pass\n";

// Drives a connection from the click to the end of OpenVPN. The usual order in a case is click,
// asks_credentials, connect_with_credentials, a wait for the process id, then ended_after before
// the next click.
class CredentialsFlow : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        password_store().set_allowed(true);
    }
    void TearDown() override {
        // Requests still open are finished before the setting is changed back and the base fixture
        // is torn down.
        EXPECT_TRUE(store_idle());
        password_store().set_allowed(true);
        ControllerTest::TearDown();
    }
    // Clicks Connect on a profile of that text (profile name `name`).
    void click(const std::string& text, const QString& name) {
        // The log is created only if there is none, so a case that has already prepared its log
        // keeps it.
        if (!std::filesystem::exists(openvpn_log()))
            write_log("");
        conn.connect_clicked(QString::fromStdString(write_profile(text)), name);
    }
    bool asks_credentials() {
        return process_until([&] { return conn.credentials_prompt().has_value(); });
    }
    // The second argument of the last start request: user name, line break, password. A missing or
    // non-text argument gives an empty string, so the comparison in the test fails instead of the
    // access throwing.
    std::string sent_credentials() {
        const auto args = service.last("connect_openvpn").args;
        return args.size() > 1 && args[1].is_string() ? args[1].get<std::string>() : "";
    }
    // The first argument of the same request is the profile's text as handed over, not its path,
    // so it shows what was left out.
    std::string sent_profile() {
        const auto args = service.last("connect_openvpn").args;
        return args.size() > 0 && args[0].is_string() ? args[0].get<std::string>() : "";
    }
    // OpenVPN of pid has ended and its end is done.
    bool ended_after(int pid) {
        // The process must count as gone before its exit is reported. Then both conditions are
        // awaited: the connection has let go of this id, and the phase has moved past Ending.
        // Otherwise the next step of a case could run into an end still in progress.
        set_running(pid, false);
        conn.report_exit(pid);
        return process_until([&] {
            return conn.GetUnipid() != pid &&
                   !std::holds_alternative<phase::Ending>(conn.state().phase);
        });
    }
};

TEST_F(CredentialsFlow, RememberedPasswordConnectsWithoutTheDialogAgainAndOnReconnect) {
    NEED_KEYRING();
    const QString name = "Flow remembered";
    click(AUTH_PROFILE, name);
    ASSERT_TRUE(asks_credentials());
    auto prompt = *conn.credentials_prompt();
    EXPECT_EQ(prompt.remember, CredentialsPrompt::Remember::Offered);
    EXPECT_FALSE(prompt.remembered);
    EXPECT_EQ(prompt.user, "");
    // The third argument is the state of the remember box.
    conn.connect_with_credentials("alice", "s3cret", true);
    ASSERT_TRUE(process_until([&] { return conn.GetUnipid() == 4242; }));
    EXPECT_EQ(sent_credentials(), "alice\ns3cret");
    ASSERT_TRUE(store_idle());
    // The two halves are kept apart: the user name in the settings, the password only in the
    // keyring.
    EXPECT_EQ(CFG_MGR().get_profile_user(name.toStdString()), "alice");
    EXPECT_EQ(read_now(name).password, "s3cret");
    ASSERT_TRUE(ended_after(4242));
    ASSERT_TRUE(process_until([&] { return conn.phase() == ConnectionPhase::Idle; }));

    // The next connect goes through without the dialog.
    ui.clear();
    // A new process id for each start, so that waiting for 4243 cannot be satisfied by the process
    // before it.
    service.set_connect_answer(4243);
    click(AUTH_PROFILE, name);
    ASSERT_TRUE(process_until([&] { return conn.GetUnipid() == 4243; }));
    EXPECT_FALSE(ui.has("CollectCredentials:" + name.toStdString()));
    EXPECT_EQ(sent_credentials(), "alice\ns3cret");
    // A restart under the tunnel reconnects with it too.
    append_log("Initialization Sequence Completed\n");
    // The connected state has to be reached first; the restart line that follows is meant to hit
    // an established tunnel.
    ASSERT_TRUE(process_until([&] { return conn.phase() == ConnectionPhase::Connected; }));
    service.set_connect_answer(4244);
    append_log("SIGUSR1[soft,ping-restart] received, process restarting\n");
    ASSERT_TRUE(process_until([&] { return reconnect_follows(conn); }));
    // The replacement starts once the old process's exit is reported, without another click.
    conn.report_exit(4243);
    ASSERT_TRUE(process_until([&] { return conn.GetUnipid() == 4244; }));
    EXPECT_FALSE(ui.has("CollectCredentials:" + name.toStdString()));
    EXPECT_EQ(sent_credentials(), "alice\ns3cret");
    // Three starts in all: 4242 from the dialog, 4243 from the second click and 4244 from the
    // reconnect.
    EXPECT_EQ(service.count("connect_openvpn"), 3);
    ASSERT_TRUE(ended_after(4244));
    // No secret in the client's log or the settings file.
    EXPECT_EQ(log_text().find("s3cret"), std::string::npos);
    EXPECT_EQ(read_file(CFG_MGR().file_path()).find("s3cret"), std::string::npos);
    // The keyring outlives the case, so the item is taken out again.
    password_store().remove(name);
}

TEST_F(CredentialsFlow, AuthFailedWithTheRememberedPasswordForgetsItAndAsksAgain) {
    NEED_KEYRING();
    const QString name = "Flow refused";
    // Sets up what an earlier remembered login would leave behind: the name in the settings and
    // the password in the store. The click then connects without a dialog.
    CFG_MGR().set_profile_user(name.toStdString(), "alice");
    password_store().write(name, "wrong-one");
    ASSERT_TRUE(store_idle());
    write_log("");
    click(AUTH_PROFILE, name);
    ASSERT_TRUE(process_until([&] { return conn.GetUnipid() == 4242; }));
    EXPECT_EQ(sent_credentials(), "alice\nwrong-one");
    append_log("AUTH: Received control message: AUTH_FAILED\n");
    // The recorded "ReconnectLDAP:" is the question whether to try again, which answer_auth_retry
    // answers below.
    ASSERT_TRUE(process_until([&] { return ui.has("ReconnectLDAP:"); }));
    ASSERT_TRUE(store_idle());
    // Were the refused password kept, the retry would send it again without asking.
    EXPECT_EQ(read_now(name).found, PasswordStore::Lookup::Found::None);
    ASSERT_TRUE(ended_after(4242));
    ASSERT_TRUE(process_until([&] { return conn.phase() == ConnectionPhase::Idle; }));
    // The retry asks, with the user name filled in.
    conn.answer_auth_retry(true);
    ASSERT_TRUE(asks_credentials());
    EXPECT_EQ(conn.credentials_prompt()->user, "alice");
    EXPECT_FALSE(conn.credentials_prompt()->remembered);
    EXPECT_EQ(conn.credentials_prompt()->password, "");
    conn.cancel_credentials();
    ASSERT_TRUE(process_until([&] { return conn.phase() == ConnectionPhase::Idle; }));
}

TEST_F(CredentialsFlow, UntickingRememberForgetsThePasswordAndTheInstallationCanForbidIt) {
    NEED_KEYRING();
    const QString name = "Flow untick";
    CFG_MGR().set_profile_user(name.toStdString(), "alice");
    password_store().write(name, "s3cret");
    ASSERT_TRUE(store_idle());
    // A static challenge asks even with a remembered password: it is filled in.
    click(std::string(AUTH_PROFILE) + "static-challenge \"Code\" 0\n", name);
    ASSERT_TRUE(asks_credentials());
    EXPECT_TRUE(conn.credentials_prompt()->remembered);
    EXPECT_EQ(conn.credentials_prompt()->password, "s3cret");
    // The box is off this time, so the connect goes ahead with the password and its stored item is
    // deleted.
    conn.connect_with_credentials("alice", "s3cret", false, "111");
    ASSERT_TRUE(process_until([&] { return conn.GetUnipid() == 4242; }));
    ASSERT_TRUE(store_idle());
    EXPECT_EQ(read_now(name).found, PasswordStore::Lookup::Found::None);
    ASSERT_TRUE(ended_after(4242));
    ASSERT_TRUE(process_until([&] { return conn.phase() == ConnectionPhase::Idle; }));

    // The administrator's setting: the box is not offered and an item is not used.
    password_store().write(name, "s3cret");
    ASSERT_TRUE(store_idle());
    TempDir conf;
    write_file(conf.file("install.conf"), "remember_passwords=no\n");
    set_install_config_override(conf.file("install.conf"));
    // A store takes the setting from the installation's file when it is built, so a new one is
    // made while the override is in place. The shared store exists already and is switched by
    // set_allowed below.
    PasswordStore forbidden;
    EXPECT_FALSE(forbidden.allowed());
    set_install_config_override(std::nullopt);
    password_store().set_allowed(false);
    click(AUTH_PROFILE, name);
    ASSERT_TRUE(asks_credentials());
    EXPECT_EQ(conn.credentials_prompt()->remember, CredentialsPrompt::Remember::NotOffered);
    EXPECT_EQ(conn.credentials_prompt()->password, "");
    // The box's value is passed as ticked although it was not offered. With the store not allowed
    // this must neither save "typed" nor delete the old item, which is why "s3cret" is still read
    // at the end.
    conn.connect_with_credentials("alice", "typed", true);
    ASSERT_TRUE(process_until([&] { return conn.GetUnipid() == 4242; }));
    EXPECT_EQ(sent_credentials(), "alice\ntyped");
    ASSERT_TRUE(store_idle());
    // Reading has to be allowed again first, or the untouched item could not be seen.
    password_store().set_allowed(true);
    EXPECT_EQ(read_now(name).password, "s3cret");
    ASSERT_TRUE(ended_after(4242));
    password_store().remove(name);
}

TEST_F(CredentialsFlow, StaticChallengeSendsScrv1AndLeavesItsLineOutOfTheProfile) {
    // Without a keyring too: the installation's setting off.
    password_store().set_allowed(false);
    const std::string profile =
        std::string(AUTH_PROFILE) + "static-challenge \"Enter the code\" 1\nverb 3\n";
    click(profile, "Flow static");
    ASSERT_TRUE(asks_credentials());
    const auto prompt = *conn.credentials_prompt();
    ASSERT_TRUE(prompt.challenge);
    EXPECT_EQ(prompt.challenge->text, "Enter the code");
    EXPECT_TRUE(prompt.challenge->echo);
    conn.connect_with_credentials("alice", "s3cret", false, "123456");
    ASSERT_TRUE(process_until([&] { return conn.GetUnipid() == 4242; }));
    EXPECT_EQ(sent_credentials(), "alice\nSCRV1:czNjcmV0:MTIzNDU2");
    // Only the challenge line is gone; "verb 3" after it stays. OpenVPN would otherwise ask for
    // the code itself, though the answer is already inside the password.
    EXPECT_EQ(sent_profile(), "client\nremote x\nauth-user-pass\nverb 3\n");
    ASSERT_TRUE(ended_after(4242));
    // The concatenated form.
    click(std::string(AUTH_PROFILE) + "static-challenge PIN 0 concat\n", "Flow static");
    ASSERT_TRUE(asks_credentials());
    conn.connect_with_credentials("alice", "s3cret", false, "99");
    ASSERT_TRUE(process_until([&] { return conn.GetUnipid() == 4242; }));
    // Password "s3cret" and code "99" joined give "s3cret99".
    EXPECT_EQ(sent_credentials(), "alice\ns3cret99");
    ASSERT_TRUE(ended_after(4242));
    EXPECT_EQ(log_text().find("123456"), std::string::npos);
}

TEST_F(CredentialsFlow, DynamicChallengeIsAskedOnceOpenVpnHasEndedAndAnsweredByASecondStart) {
    password_store().set_allowed(false);
    click(AUTH_PROFILE, "Flow dynamic");
    ASSERT_TRUE(asks_credentials());
    conn.connect_with_credentials("alice", "s3cret");
    ASSERT_TRUE(process_until([&] { return conn.GetUnipid() == 4242; }));
    // The process counts as running while the challenge arrives, so the case can tell reading the
    // challenge from showing it.
    set_running(4242, true);
    // The line comes in two writes: the challenge is waited for.
    append_log("AUTH: Received control message: AUTH_FAILED,CRV1:R,E:st42:YWxp");
    // The break falls inside the base64 user name: "YWxp" and "Y2U=" join to the field that reads
    // as alice. Judging the unfinished line would find no text and take it for a plain failure.
    append_log(
        "Y2U=:Enter the code from your token\n"
        "SIGTERM[soft,auth-failure] received, process exiting\n");
    ASSERT_TRUE(process_until([&] {
        const Attempt* a = attempt_of(conn.state().phase);
        return a != nullptr && a->challenge.has_value();
    }));
    // The line contains AUTH_FAILED, yet the retry question must not appear: a challenge is a
    // further step of the login, not a refusal.
    EXPECT_FALSE(ui.has("ReconnectLDAP:"));
    ASSERT_TRUE(ended_after(4242));
    ASSERT_TRUE(process_until([&] { return conn.challenge_prompt().has_value(); }));
    EXPECT_FALSE(ui.has("ReconnectLDAP:"));
    EXPECT_EQ(conn.challenge_prompt()->text, "Enter the code from your token");
    // Between the two processes the attempt is still open, so the window shows connecting and
    // offers to disconnect.
    EXPECT_EQ(conn.status(), STATUS_CONNECTING);
    EXPECT_EQ(conn.caption(), LABEL_DISCONNECT);
    // The second OpenVPN: the challenge's user name and the CRV1 answer.
    service.set_connect_answer(4250);
    // The second process starts with an empty log, without the first one's challenge line in it.
    write_log("");
    conn.answer_challenge("654321");
    ASSERT_TRUE(process_until([&] { return conn.GetUnipid() == 4250; }));
    EXPECT_EQ(sent_credentials(), "alice\nCRV1::st42::654321");
    EXPECT_EQ(service.count("connect_openvpn"), 2);
    // A refused answer is an ordinary failure.
    append_log("AUTH: Received control message: AUTH_FAILED\n");
    ASSERT_TRUE(process_until([&] { return ui.has("ReconnectLDAP:"); }));
    ASSERT_TRUE(ended_after(4250));
    ASSERT_TRUE(process_until([&] { return conn.phase() == ConnectionPhase::Idle; }));
    EXPECT_FALSE(conn.challenge_prompt());
    // The response goes to OpenVPN only and must not turn up in the client's own log.
    EXPECT_EQ(log_text().find("654321"), std::string::npos);
}

TEST_F(CredentialsFlow, ACancelledOrStoppedChallengeEndsTheAttempt) {
    password_store().set_allowed(false);
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "stopped from the tray");
        // The log is emptied in each round, because click keeps an existing one and the second
        // round would begin with the first round's challenge in it.
        write_log("");
        click(AUTH_PROFILE, "Flow dynamic stop");
        ASSERT_TRUE(asks_credentials());
        conn.connect_with_credentials("alice", "s3cret");
        ASSERT_TRUE(process_until([&] { return conn.GetUnipid() == 4242; }));
        append_log("AUTH_FAILED,CRV1:R:st:YWxpY2U=:Code?\n");
        ASSERT_TRUE(process_until([&] {
            const Attempt* a = attempt_of(conn.state().phase);
            return a != nullptr && a->challenge.has_value();
        }));
        ASSERT_TRUE(ended_after(4242));
        ASSERT_TRUE(process_until([&] { return conn.challenge_prompt().has_value(); }));
        if (cancel) {
            conn.cancel_challenge();
        } else {
            // The ordinary disconnect must also work when no process is left and only the question
            // is open.
            conn.disconnect_vpn();
        }
        ASSERT_TRUE(process_until([&] { return conn.phase() == ConnectionPhase::Idle; }));
        EXPECT_EQ(conn.status(), STATUS_DISCONNECTED);
        // The count runs on over both rounds: 1 after the first and 2 after the second, so each
        // round made its first start and no second one to answer the challenge.
        EXPECT_EQ(service.count("connect_openvpn"), cancel ? 1 : 2);
    }
}

}  // namespace
}  // namespace ksv::test
