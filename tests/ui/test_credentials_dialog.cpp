// The credentials dialog's keyring and one-time-code parts, the VPN
// server's question, and the keyring through the real window: a GNOME
// keyring on a private session bus of this program.
#include <QCheckBox>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <filesystem>

#include "controller/password_store.h"
#include "support/private_keyring.h"
#include "ui/dialogs.h"
#include "ui/settings_window.h"
#include "ui/ui_constants.h"
#include "ui_test_env.h"

namespace fs = std::filesystem;

namespace ksv {
namespace {

using namespace test;

// Every file under folder that holds text.
std::vector<std::string> files_holding(const std::string& folder, const std::string& text) {
    // Walks the whole tree with the error-code overloads, so a folder that cannot be opened ends
    // the loop at once and gives an empty list, the same answer as a folder without a match.
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Each file is read whole and searched for the text byte for byte, so only a plain copy
        // counts; an encrypted or encoded one is not found.
        if (it->is_regular_file(ec) &&
            read_file(it->path().string()).find(text) != std::string::npos)
            found.push_back(it->path().string());
    }
    return found;
}

class CredentialsDialog : public UiTest {};

TEST_F(CredentialsDialog, RememberAndTheCodeFieldShowAsTheConnectionOffersThem) {
    // The dialogs of this test are never shown, so isVisible() would be false for every field.
    // isVisibleTo() tells instead whether a field would appear once its dialog did.
    UserNamePwdInputDialog plain(nullptr);
    EXPECT_FALSE(plain.t_check_remember->isVisibleTo(&plain));
    EXPECT_FALSE(plain.t_edit_code->isVisibleTo(&plain));

    CredentialsPrompt offered;
    offered.user = "alice";
    offered.remember = CredentialsPrompt::Remember::Offered;
    UserNamePwdInputDialog d1(nullptr);
    d1.set_prompt(offered);
    EXPECT_EQ(d1.t_edit_user_name->text(), "alice");
    EXPECT_TRUE(d1.t_check_remember->isVisibleTo(&d1));
    EXPECT_TRUE(d1.t_check_remember->isEnabled());
    EXPECT_FALSE(d1.t_check_remember->isChecked());  // off by default
    EXPECT_EQ(d1.t_check_remember->text(), "Remember password");

    // The copy keeps the user name and the Offered state, so what differs in the second dialog
    // comes from the stored password and the challenge alone.
    CredentialsPrompt remembered = offered;
    remembered.remembered = true;
    remembered.password = "s3cret";
    remembered.challenge = StaticChallenge{"<b>Enter</b> the code", true, false};
    UserNamePwdInputDialog d2(nullptr);
    d2.set_prompt(remembered);
    EXPECT_TRUE(d2.t_check_remember->isChecked());
    EXPECT_EQ(d2.t_edit_pwd->text(), "s3cret");
    EXPECT_TRUE(d2.t_edit_code->isVisibleTo(&d2));
    EXPECT_EQ(d2.t_label_code->text(), "<b>Enter</b> the code");
    EXPECT_EQ(d2.t_label_code->textFormat(), Qt::PlainText);  // a profile's text, never markup
    EXPECT_EQ(d2.t_edit_code->echoMode(), QLineEdit::Normal);
    // The same dialog takes a second prompt here: set_prompt has to set the echo mode both ways,
    // not just switch it once on a new dialog.
    remembered.challenge->echo = false;
    d2.set_prompt(remembered);
    EXPECT_EQ(d2.t_edit_code->echoMode(), QLineEdit::Password);

    // Unavailable differs from not offered: the box stays in sight but disabled, and its tooltip
    // carries the reason together with the words that say what it means for the user.
    CredentialsPrompt unavailable;
    unavailable.remember = CredentialsPrompt::Remember::Unavailable;
    unavailable.unavailable_reason = "The name org.freedesktop.secrets was not provided";
    UserNamePwdInputDialog d3(nullptr);
    d3.set_prompt(unavailable);
    EXPECT_TRUE(d3.t_check_remember->isVisibleTo(&d3));
    EXPECT_FALSE(d3.t_check_remember->isEnabled());
    EXPECT_NE(d3.t_check_remember->toolTip().indexOf("org.freedesktop.secrets"), -1);
    EXPECT_NE(d3.t_check_remember->toolTip().indexOf("cannot be remembered"), -1);
}

// ---- the window
// ----------------------------------------------------------------------------------

class KeyringWindow : public WindowTest {
  protected:
    // Remembering is switched on before each test because the store is shared by the whole process
    // and one of the tests switches it off.
    void SetUp() override {
        WindowTest::SetUp();
        password_store().set_allowed(true);
    }
    void TearDown() override {
        // Store requests finish through the event loop. They are drained while the window still
        // exists, so that none is left to complete during the next test.
        EXPECT_TRUE(process_until([] { return password_store().pending() == 0; }));
        WindowTest::TearDown();
    }
    // Runs the event loop until no store request is pending. Writes, moves and deletions are
    // asynchronous, so a test waits here before it looks into the keyring.
    bool store_idle() {
        return process_until([] { return password_store().pending() == 0; });
    }
    // Makes a plain call of the asynchronous read: the callback fills the optional while events
    // are processed. An empty result means that no answer came, which is not the same as a Lookup
    // that found nothing.
    std::optional<PasswordStore::Lookup> read_now(const QString& profile) {
        std::optional<PasswordStore::Lookup> got;
        password_store().read(profile, [&](PasswordStore::Lookup l) { got = std::move(l); });
        process_until([&] { return got.has_value(); });
        return got;
    }
    // Answers the server's question when its dialog opens.
    void answer_challenge(std::function<void(ChallengeDialog*)> answer) {
        // Has to be called before the question can open. The timer polls every 2 ms and belongs to
        // the window, so it goes with the window if no question ever comes.
        auto* poll = new QTimer(window.get());
        poll->setInterval(2);
        QObject::connect(poll, &QTimer::timeout, window.get(), [this, poll, answer] {
            auto* dialog = qobject_cast<ChallengeDialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr)
                return;
            // The timer stops before the answer runs, since the answer may process events and a
            // further tick would find the same dialog again. One call therefore answers one
            // question.
            poll->stop();
            poll->deleteLater();
            EXPECT_EQ(window->challenge_dlg(), dialog);
            ++challenges_answered;
            answer(dialog);
        });
        poll->start();
    }
    int challenges_answered = 0;
};

// A macro rather than a function because GTEST_SKIP and FAIL return from the function they stand
// in, which must be the test itself. A keyring program that is not installed skips the test, while
// one that is there but does not start fails it. It declares its variables in the test's own
// scope, so it can stand there only once.
#define NEED_KEYRING()                                                      \
    std::string keyring_problem;                                            \
    PrivateKeyring* keyring = shared_keyring(&keyring_problem);             \
    if (keyring == nullptr) {                                               \
        if (!PrivateKeyring::missing().empty())                             \
            GTEST_SKIP() << PrivateKeyring::missing();                      \
        FAIL() << "the private keyring did not start: " << keyring_problem; \
    }

TEST_F(KeyringWindow, RememberedPasswordIsUsedMovedWithARenameAndForgottenWithTheProfile) {
    NEED_KEYRING();
    const std::string secret = "Kx9-remembered-secret";
    add_profile("ldap", PASSWORD_PROFILE);
    // The answer is set up before connect_row, because the dialog opens during the connect and
    // something has to be ready to fill it in.
    answer_credentials([](UserNamePwdInputDialog* d) {
        EXPECT_TRUE(d->t_check_remember->isVisible());
        EXPECT_TRUE(d->t_check_remember->isEnabled());
        EXPECT_FALSE(d->t_check_remember->isChecked());
        d->t_edit_user_name->setText("alice");
        d->t_edit_pwd->setText("Kx9-remembered-secret");
        d->t_check_remember->setChecked(true);
        d->btn_ok->click();
    });
    ASSERT_TRUE(connect_row("ldap")) << boxes_text();
    ASSERT_TRUE(credentials_answered_times(1));
    // The second argument of the service call holds the user name and the password with a newline
    // between them, here "alice", the newline, then the secret.
    EXPECT_EQ(service.last_args("connect_openvpn")[1], "alice\n" + secret);
    ASSERT_TRUE(store_idle());
    // The item is looked up by its attribute "user", which holds the profile's name and not the
    // login name: "ldap" finds it, and "alice" is not what it is filed under.
    EXPECT_EQ(keyring->labels("user", "ldap"),
              std::vector<std::string>{"Kestrova VPN Client: ldap"});
    report_exit(4242);
    ASSERT_TRUE(back_to_idle());

    // Connect again: no dialog.
    ASSERT_TRUE(connect_row("ldap")) << boxes_text();
    // The count stays at 1 from the first connect, which shows that the password came from the
    // keyring and not from a second dialog.
    EXPECT_EQ(credentials_answered, 1);
    EXPECT_EQ(service.last_args("connect_openvpn")[1], "alice\n" + secret);
    report_exit(4243);
    ASSERT_TRUE(back_to_idle());

    // A rename moves the item and the user name.
    {
        // Given an existing name and its file, the dialog edits that profile instead of adding
        // one. The block ends its life before the deferred deletions are run below.
        AddVPNProfileDlg dialog(&list(), nullptr, "ldap",
                                QString::fromStdString(CFG_MGR().get_previous_ovpn_file("ldap")));
        dialog.edit_new_profile_name->setText("office");
        dialog.on_ok_clicked();
    }
    flush_deletes();
    ASSERT_TRUE(store_idle());
    EXPECT_TRUE(keyring->labels("user", "ldap").empty());
    EXPECT_EQ(keyring->labels("user", "office"),
              std::vector<std::string>{"Kestrova VPN Client: office"});
    // The login name is kept in the client's own settings under the profile's name, apart from the
    // keyring item, so a rename has to move both.
    EXPECT_EQ(CFG_MGR().get_profile_user("office"), "alice");
    ASSERT_TRUE(connect_row("office")) << boxes_text();
    EXPECT_EQ(credentials_answered, 1);
    EXPECT_EQ(service.last_args("connect_openvpn")[1], "alice\n" + secret);
    report_exit(4244);
    ASSERT_TRUE(back_to_idle());

    // Deleting the profile deletes its item.
    select_row("office");
    // The answer is queued first, because the delete handler asks its question and goes on with
    // the reply within the same call.
    MessageBox::setNextAnswer(QMessageBox::Yes);
    list().on_btn_del_profile_clicked();
    flush_deletes();
    ASSERT_TRUE(store_idle());
    EXPECT_TRUE(keyring->labels("user", "office").empty());
    EXPECT_EQ(CFG_MGR().get_profile_user("office"), "");

    // No secret in the client's log, the settings or any file of the test
    // (the keyring's own files hold it encrypted).
    EXPECT_EQ(log_text().find(secret), std::string::npos);
    EXPECT_TRUE(files_holding(ui_env().home, secret).empty());
    EXPECT_TRUE(files_holding(service_logs.path(), secret).empty());
    EXPECT_TRUE(files_holding(keyring->folder(), secret).empty());
    EXPECT_TRUE(files_holding(fs::path(ui_env().log).parent_path().string(), secret).empty());
}

TEST_F(KeyringWindow, SettingsForgetsEveryRememberedPassword) {
    NEED_KEYRING();
    add_profile("one", PASSWORD_PROFILE);
    add_profile("two", PASSWORD_PROFILE);
    // The passwords go straight into the store, so no connection has to be made to have something
    // to forget.
    password_store().write("one", "p1");
    password_store().write("two", "p2");
    ASSERT_TRUE(store_idle());
    AdvancedTab* tab = list().settings_window();
    auto* forget = tab->findChild<QPushButton*>("forgetPasswordsButton");
    ASSERT_NE(forget, nullptr);
    MessageBox::clearShown();
    // An optional tells "no signal yet" from "signal with 0 failures"; a plain int starting at 0
    // would look like success before anything had run.
    std::optional<int> failed;
    QObject::connect(tab, &AdvancedTab::passwordsForgotten, tab, [&](int f) { failed = f; });
    forget->click();
    ASSERT_TRUE(process_until([&] { return failed.has_value(); }));
    EXPECT_EQ(*failed, 0);
    EXPECT_TRUE(forget->isEnabled());
    EXPECT_TRUE(box_shown("Info", FORGET_PASSWORDS_DONE)) << boxes_text();
    // Found::None is an answer from a keyring that was reached and held no item for the profile.
    EXPECT_EQ(read_now("one")->found, PasswordStore::Lookup::Found::None);
    EXPECT_EQ(read_now("two")->found, PasswordStore::Lookup::Found::None);
    // The next connect asks again.
    answer_credentials([](UserNamePwdInputDialog* d) { d->btn_cancel->click(); });
    // The button is clicked directly instead of through connect_row, since a cancelled dialog
    // leads to no connection that could be waited for.
    button("one")->on_clicked();
    ASSERT_TRUE(credentials_answered_times(1));
    ASSERT_TRUE(back_to_idle());
}

TEST_F(KeyringWindow, WithoutASecretServiceTheBoxIsDisabledAndSaysWhy) {
    // The test runs in two roles. Without the variable it starts this same case in a child process
    // and returns with the child's verdict; with the variable set it is the child and goes through
    // the steps below.
    if (std::getenv("KSV_TEST_NO_KEYRING") == nullptr) {
        // GLib keeps the first session bus of a process: a run of its own,
        // on the tests' bus that nothing answers on.
        std::string output;
        EXPECT_TRUE(run_case_in_child({{"KSV_TEST_NO_KEYRING", "1"}}, &output)) << output;
        return;
    }
    add_profile("ldap", PASSWORD_PROFILE);
    std::string tip;
    answer_credentials([&](UserNamePwdInputDialog* d) {
        EXPECT_TRUE(d->t_check_remember->isVisible());
        EXPECT_FALSE(d->t_check_remember->isEnabled());
        // The tooltip is copied while the dialog is open, because the check on it comes after the
        // dialog has gone.
        tip = d->t_check_remember->toolTip().toStdString();
        d->t_edit_user_name->setText("alice");
        d->t_edit_pwd->setText("nowhere-secret");
        // Qt lets code tick a disabled box, so the dialog can be accepted with the box ticked
        // although no keyring is there. The connect must still go through with the typed password.
        d->t_check_remember->setChecked(true);  // disabled: not taken
        d->btn_ok->click();
    });
    ASSERT_TRUE(connect_row("ldap")) << boxes_text();
    EXPECT_NE(tip.find("cannot be remembered"), std::string::npos) << tip;
    EXPECT_EQ(service.last_args("connect_openvpn")[1], "alice\nnowhere-secret");
    EXPECT_TRUE(store_idle());
    EXPECT_TRUE(files_holding(ui_env().home, "nowhere-secret").empty());
    report_exit(4242);
    ASSERT_TRUE(back_to_idle());
}

TEST_F(KeyringWindow, TheServersQuestionIsAskedInItsDialogAndAnswered) {
    password_store().set_allowed(false);
    add_profile("mfa", PASSWORD_PROFILE);
    answer_credentials([](UserNamePwdInputDialog* d) {
        EXPECT_FALSE(d->t_check_remember->isVisible());  // the installation forbids it
        d->t_edit_user_name->setText("alice");
        d->t_edit_pwd->setText("s3cret");
        d->btn_ok->click();
    });
    ASSERT_TRUE(connect_row("mfa")) << boxes_text();
    std::string text;
    answer_challenge([&](ChallengeDialog* d) {
        text = d->t_label_text->text().toStdString();
        EXPECT_EQ(d->t_edit_response->echoMode(), QLineEdit::Normal);
        // Real key events are sent, and Return in the response field is the only thing that
        // confirms the dialog, so the keyboard path is covered as well.
        QTest::keyClicks(d->t_edit_response, "654321");
        QTest::keyClick(d->t_edit_response, Qt::Key_Return);
    });
    {
        // The text is appended to the log that the client follows, as OpenVPN would write it. The
        // block closes the stream, which flushes both lines before the wait begins.
        std::ofstream out(openvpn_log(), std::ios::binary | std::ios::app);
        out << "AUTH: Received control message: AUTH_FAILED,CRV1:R,E:st42:YWxpY2U=:Enter the "
               "code\nSIGTERM[soft,auth-failure] received, process exiting\n";
    }
    // The challenge must be recorded in the attempt before the exit is reported; an exit seen
    // first would look like an ordinary failed login.
    ASSERT_TRUE(process_until([&] {
        const Attempt* a = attempt_of(connection().state().phase);
        return a != nullptr && a->challenge.has_value();
    }));
    report_exit(4242);
    // Nothing clicks Connect again: the answer alone starts the second connect, so the count goes
    // from 1 to 2.
    ASSERT_TRUE(process_until([&] { return service.count("connect_openvpn") == 2; }))
        << boxes_text();
    EXPECT_EQ(challenges_answered, 1);
    EXPECT_EQ(text, "Enter the code");
    // The reply takes the password's place and is built from the state id in the server's message
    // and the typed code: st42 and 654321 give CRV1::st42::654321.
    EXPECT_EQ(service.last_args("connect_openvpn")[1], "alice\nCRV1::st42::654321");
    // No "authentication failed" question for the challenge.
    for (const auto& box : MessageBox::shown())
        EXPECT_NE(box.text.toStdString(), AUTH_FAILED_QUESTION);
    // The second process is known to the client only once its id has arrived; its exit is reported
    // after that so that it is matched to this connection.
    ASSERT_TRUE(process_until([&] { return connection().GetUnipid() == 4243; }));
    report_exit(4243);
    ASSERT_TRUE(back_to_idle());
    EXPECT_EQ(log_text().find("654321"), std::string::npos);
    password_store().set_allowed(true);
}

}  // namespace
}  // namespace ksv
