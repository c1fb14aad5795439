/*
 * Builds the client's log window and its three dialogs, and turns what the user does in them into
 * calls on a connection or on the stored profiles. The credentials and challenge dialogs share one
 * protocol: a flag records that the attempt has had its reply, and OK, Cancel, Escape and the
 * frame's close all test or set it, so that a cancellation is sent at most once. Code that must
 * take such a dialog down without a reply sets the same flag first. The add and edit dialog is one
 * class with two modes; it checks everything before it writes to the configuration, then has the
 * profile list reload.
 */
#include "ui/dialogs.h"

#include <QBrush>
#include <QCheckBox>
#include <QFileInfo>
#include <QFont>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPalette>
#include <QPixmap>
#include <QTextEdit>
#include <QVBoxLayout>
#include <filesystem>

#include "controller/servervpn.h"
#include "log/log.h"
#include "settings/config_mgr.h"
#include "ui/images.h"
#include "ui/main_sub_uis.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "ui/ui_constants.h"

namespace ksv {

// ---- connection log window ------------------------------------------------------------------

PopupWindowC::PopupWindowC(QWidget* parent) : QWidget(parent, Qt::Window) {
    KLOG_INFO("Initializing popup window");
    setObjectName("connectionLogWindow");
    move(200, 300);
    setWindowTitle("Connection Log");
    setWindowIcon(images::title_icon());
    QPalette palette = this->palette();
    // The picture goes in as the palette's Window brush, which auto fill then paints behind the
    // text box.
    palette.setBrush(QPalette::Window, QBrush(images::pixmap(BACKG)));
    setPalette(palette);
    setAutoFillBackground(true);
    log_output = new QTextEdit(this);
    log_output->setObjectName("logOutput");
    log_output->setReadOnly(true);
    log_output->setFont(QFont("Courier", 10));
    vbox_layout = new QVBoxLayout(this);
    vbox_layout->addWidget(log_output);
    fix_size_to_fit(this, 1024, 500);
}

// A key that the read-only text box leaves unhandled climbs to this window. Plain Escape closes
// it; Escape with Shift or Ctrl goes on to QWidget like the other keys. Nothing here sets
// delete-on-close, so the text is still there when the window is shown again.
void PopupWindowC::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

// ---- password label -----------------------------------------------------------------------------

PWDQLabel::PWDQLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}

// The signal leaves on the press, not on the release, and whichever mouse button was used. The
// event isn't passed on to QLabel.
void PWDQLabel::mousePressEvent(QMouseEvent*) {
    emit clicked();
}

// ---- credentials dialog ------------------------------------------------------------------------

UserNamePwdInputDialog::UserNamePwdInputDialog(Connection* connection_, QWidget* parent)
    : QDialog(parent), connection(connection_) {
    KLOG_INFO("UserNamePwdInputDialog Initializing username and password window");
    setObjectName("credentialsDialog");
    setWindowTitle("Credential");
    setWindowIcon(images::title_icon());

    t_label_user_name = new QLabel("User Name:", this);
    t_edit_user_name = new QLineEdit(this);
    t_edit_user_name->setObjectName("userNameEdit");
    // The rows are made without a parent. They, and the widgets in them, are taken over by the
    // dialog's layout when addLayout() adds them at the end. The factors 1 and 2 give the field
    // twice the title's share of the width.
    auto* user_row = new QHBoxLayout();
    user_row->addWidget(t_label_user_name, 1);
    user_row->addWidget(t_edit_user_name, 2);

    t_label_pwd = new PWDQLabel("Password(?):", this);
    t_label_pwd->setObjectName("passwordLabel");
    t_label_pwd->setToolTip(PASSWORD_HINT);
    connect(t_label_pwd, &PWDQLabel::clicked, this, [this] { on_pwd_label_clicked(); });
    t_edit_pwd = new QLineEdit(this);
    t_edit_pwd->setObjectName("passwordEdit");
    t_edit_pwd->setEchoMode(QLineEdit::Password);
    t_edit_pwd->setToolTip(PASSWORD_HINT);
    auto* pwd_row = new QHBoxLayout();
    pwd_row->addWidget(t_label_pwd, 1);
    pwd_row->addWidget(t_edit_pwd, 2);

    btn_ok = new PushButton("OK", this);
    btn_ok->setObjectName("credentialsOk");
    // Enter in either field answers OK; Escape cancels (reject()).
    btn_ok->setDefault(true);
    connect(btn_ok, &QPushButton::clicked, this, [this] { on_btn_ok(); });
    btn_cancel = new PushButton("Cancel", this);
    btn_cancel->setObjectName("credentialsCancel");
    connect(btn_cancel, &QPushButton::clicked, this, [this] { on_btn_cancel(); });
    auto* button_row = new QHBoxLayout();
    button_row->addWidget(btn_ok, 1);
    button_row->addWidget(btn_cancel, 1);

    // The profile's one-time code and "Remember password": shown when the
    // connection offers them (set_prompt).
    t_label_code = new QLabel(this);
    t_label_code->setObjectName("codeLabel");
    // QLabel guesses the format by default and would render text that looks like HTML. The
    // challenge's wording comes from outside the program, so it is pinned to plain text.
    t_label_code->setTextFormat(Qt::PlainText);
    t_label_code->setWordWrap(true);
    t_edit_code = new QLineEdit(this);
    t_edit_code->setObjectName("codeEdit");
    t_edit_code->setEchoMode(QLineEdit::Password);
    t_label_code->setBuddy(t_edit_code);
    auto* code_row = new QHBoxLayout();
    code_row->addWidget(t_label_code, 1);
    code_row->addWidget(t_edit_code, 2);
    t_label_code->hide();
    t_edit_code->hide();
    t_check_remember = new QCheckBox("Remember password", this);
    t_check_remember->setObjectName("rememberPassword");
    t_check_remember->setChecked(false);
    t_check_remember->hide();

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(user_row, 1);
    layout->addLayout(pwd_row, 1);
    layout->addLayout(code_row, 1);
    layout->addWidget(t_check_remember);
    layout->addLayout(button_row, 1);
}

// Meant to be called after construction and before the user answers: it overwrites both text
// fields, so a later call would discard what was typed. Empty strings in the prompt leave empty
// fields.
void UserNamePwdInputDialog::set_prompt(const CredentialsPrompt& prompt) {
    t_edit_user_name->setText(QString::fromStdString(prompt.user));
    t_edit_pwd->setText(QString::fromStdString(prompt.password));
    switch (prompt.remember) {
        // The tick is cleared as well as the box hidden, so no earlier state can linger behind a
        // box the user can't see.
        case CredentialsPrompt::Remember::NotOffered:
            t_check_remember->hide();
            t_check_remember->setChecked(false);
            break;
        // The box stays in view but can't be ticked, and its tooltip carries the reason.
        // fmt::runtime() puts off the check of the template to this call: a malformed one would
        // throw here rather than fail the build.
        case CredentialsPrompt::Remember::Unavailable:
            t_check_remember->show();
            t_check_remember->setChecked(false);
            t_check_remember->setEnabled(false);
            t_check_remember->setToolTip(QString::fromStdString(
                fmt::format(fmt::runtime(REMEMBER_UNAVAILABLE_TIP), prompt.unavailable_reason)));
            break;
        // The box is enabled again explicitly, since an earlier prompt may have disabled it. Its
        // tick starts from what the prompt says was remembered.
        case CredentialsPrompt::Remember::Offered:
            t_check_remember->show();
            t_check_remember->setEnabled(true);
            t_check_remember->setChecked(prompt.remembered);
            t_check_remember->setToolTip(REMEMBER_TIP);
            break;
    }
    // There is no else branch: without a challenge the code row stays as it was, which after
    // construction means hidden. on_btn_ok() relies on this, as it reads the code just when the
    // field is shown.
    if (prompt.challenge) {
        t_label_code->setText(QString::fromStdString(prompt.challenge->text));
        t_edit_code->setEchoMode(prompt.challenge->echo ? QLineEdit::Normal : QLineEdit::Password);
        t_edit_code->setAccessibleName(t_label_code->text());
        t_label_code->show();
        t_edit_code->show();
    }
    // The first field still empty takes the keys.
    if (prompt.user.empty()) {
        t_edit_user_name->setFocus();
    } else if (prompt.password.empty()) {
        t_edit_pwd->setFocus();
    } else if (prompt.challenge) {
        // Reached when the user name and the password are both filled in, so that the code alone
        // is left to type. With no challenge either, no branch runs and Qt's own focus order
        // decides.
        t_edit_code->setFocus();
    }
}

void UserNamePwdInputDialog::on_btn_ok() {
    KLOG_INFO("{} UserNamePwdInputDialog on_btn_ok is hit", tag);
    // Set before the connection is called: should that call lead back to reject(), the dialog
    // closes plainly instead of cancelling the attempt that was just answered.
    answered_ = true;
    // A hidden or disabled box counts as "no", whatever its tick says.
    const bool remember = t_check_remember->isVisible() && t_check_remember->isEnabled() &&
                          t_check_remember->isChecked();
    // isVisibleTo(this) asks whether the field itself is shown within the dialog, not whether the
    // dialog is on screen. A hidden field gives an empty code.
    const QString code = t_edit_code->isVisibleTo(this) ? t_edit_code->text() : QString();
    // The pointer is a QPointer: it is null for a dialog made without a connection, and turns null
    // if the connection is destroyed while the dialog is open. The dialog then just closes.
    if (connection) {
        connection->connect_with_credentials(t_edit_user_name->text(), t_edit_pwd->text(), remember,
                                             code);
    }
    done(QDialog::Accepted);
}

void UserNamePwdInputDialog::on_btn_cancel() {
    KLOG_INFO("{} UserNamePwdInputDialog on_btn_cancel is hit", tag);
    // The flag is tested and set before the call, so a second Cancel, or a close that arrives
    // during cancel_credentials(), sends nothing more.
    if (!answered_) {
        answered_ = true;
        KLOG_INFO("main: collect_username_pwd event btn_events_cancel_vpn.emit");
        if (connection)
            connection->cancel_credentials();
    }
    done(QDialog::Rejected);
}

// Once an answer has gone out, this is an ordinary close. Before that it takes the Cancel route,
// which ends in done() and not in another reject().
void UserNamePwdInputDialog::reject() {
    if (answered_) {
        QDialog::reject();
        return;
    }
    // Escape or the frame's close: the attempt must not hang in "connecting".
    on_btn_cancel();
}

// The flag must be set before done(): from then on no way of closing reaches the connection.
void UserNamePwdInputDialog::close_quietly() {
    answered_ = true;
    done(QDialog::Rejected);
}

void UserNamePwdInputDialog::on_pwd_label_clicked() {
    MessageBox::information(this, "Information", PASSWORD_HINT);
    KLOG_INFO("{} {} \n", tag, PASSWORD_HINT);
}

// ---- the VPN server's question ------------------------------------------------------------------

ChallengeDialog::ChallengeDialog(Connection* connection_, const DynamicChallenge& challenge,
                                 QWidget* parent)
    : QDialog(parent), connection(connection_) {
    KLOG_INFO("{} Asking the VPN server's question", tag);
    setObjectName("challengeDialog");
    setWindowTitle(CHALLENGE_TITLE);
    setWindowIcon(images::title_icon());
    // The server's text is shown as it is, never as rich text.
    t_label_text = new QLabel(QString::fromStdString(challenge.text), this);
    t_label_text->setObjectName("challengeText");
    t_label_text->setTextFormat(Qt::PlainText);
    t_label_text->setWordWrap(true);
    t_edit_response = new QLineEdit(this);
    t_edit_response->setObjectName("challengeResponse");
    // Hidden input is the default; the answer is readable on screen just when the challenge asks
    // for echo.
    t_edit_response->setEchoMode(challenge.echo ? QLineEdit::Normal : QLineEdit::Password);
    t_edit_response->setAccessibleName(t_label_text->text());
    t_label_text->setBuddy(t_edit_response);
    btn_ok = new PushButton("OK", this);
    btn_ok->setObjectName("challengeOk");
    btn_ok->setDefault(true);
    connect(btn_ok, &QPushButton::clicked, this, [this] { on_btn_ok(); });
    btn_cancel = new PushButton("Cancel", this);
    btn_cancel->setObjectName("challengeCancel");
    connect(btn_cancel, &QPushButton::clicked, this, [this] { on_btn_cancel(); });
    auto* button_row = new QHBoxLayout();
    button_row->addWidget(btn_ok, 1);
    button_row->addWidget(btn_cancel, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(t_label_text);
    layout->addWidget(t_edit_response);
    layout->addLayout(button_row);
    t_edit_response->setFocus();
}

// The text goes out exactly as typed, an empty answer included; nothing is checked or trimmed
// here.
void ChallengeDialog::on_btn_ok() {
    // The answer is never logged.
    KLOG_INFO("{} on_btn_ok is hit", tag);
    answered_ = true;
    if (connection)
        connection->answer_challenge(t_edit_response->text());
    done(QDialog::Accepted);
}

// Same rule as in the credentials dialog: the first cancellation is sent, later ones only close.
void ChallengeDialog::on_btn_cancel() {
    KLOG_INFO("{} on_btn_cancel is hit", tag);
    if (!answered_) {
        answered_ = true;
        if (connection)
            connection->cancel_challenge();
    }
    done(QDialog::Rejected);
}

void ChallengeDialog::reject() {
    if (answered_) {
        QDialog::reject();
        return;
    }
    on_btn_cancel();
}

// For when the question no longer matters: marking it answered keeps cancel_challenge() from being
// called.
void ChallengeDialog::close_quietly() {
    answered_ = true;
    done(QDialog::Rejected);
}

// ---- add and edit dialog ---------------------------------------------------------------------

AddVPNProfileDlg::AddVPNProfileDlg(Widget* list_view_, QWidget* parent,
                                   const QString& previous_profile_name_,
                                   const QString& previous_file_name_)
    : QDialog(parent),
      list_view(list_view_),
      previous_profile_name(previous_profile_name_),
      previous_file_name(previous_file_name_),
      file_name(previous_file_name_) {
    KLOG_INFO("{} init..", tag);
    setObjectName("addProfileDialog");
    // The mode follows from the two previous values: both empty means add, and either one given
    // means edit. They aren't changed in this code, so the mode holds for the dialog's life.
    setWindowTitle(add_mode() ? ADD_PROFILE_TITLE : EDIT_PROFILE_TITLE);
    setWindowIcon(images::title_icon());
    setContentsMargins(0, 0, 0, 0);

    auto* file_row = new QHBoxLayout();
    auto* file_title = new QLabel("ovpn File:", this);
    // A long path loses the middle of its folders; the tooltip has all of it.
    label_file_name = new ElidedLabel(previous_file_name, ElidedLabel::Mode::Path, this);
    label_file_name->setObjectName("fileNameLabel");
    label_file_name->setToolTip(previous_file_name);
    btn_choose_profile = new PushButton("Select", this);
    btn_choose_profile->setObjectName("selectButton");
    // Push buttons in a dialog are auto-default by nature. This is turned off so that Select
    // doesn't take the default role from OK when it gets the focus.
    btn_choose_profile->setAutoDefault(false);
    connect(btn_choose_profile, &QPushButton::clicked, this, [this] { choose_ovpn_profile(); });
    file_row->addWidget(file_title, 1);
    file_row->addWidget(label_file_name, 1);
    file_row->addWidget(btn_choose_profile, 2);

    auto* name_row = new QHBoxLayout();
    auto* name_title = new QLabel("Profile Name:", this);
    // Both titles take the same column, 120 pixels at the standard font; the
    // path and the name get the rest.
    const int title_width =
        std::max({120, name_title->sizeHint().width(), file_title->sizeHint().width()});
    // The width is a cap, not a fixed size. Titles that need 90 and 60 pixels get a cap of 120;
    // with a larger font, where one needs 150, the cap grows to 150 and neither text is cut.
    name_title->setMaximumWidth(title_width);
    file_title->setMaximumWidth(title_width);
    edit_new_profile_name = new QLineEdit(previous_profile_name, this);
    edit_new_profile_name->setObjectName("profileNameEdit");
    name_row->addWidget(name_title, 1);
    name_row->addWidget(edit_new_profile_name, 2);

    auto* button_row = new QHBoxLayout();
    btn_ok = new PushButton("OK", this);
    btn_ok->setObjectName("addOk");
    // Enter in the name field answers OK; Escape cancels.
    btn_ok->setDefault(true);
    connect(btn_ok, &QPushButton::clicked, this, [this] { on_ok_clicked(); });
    btn_cancel = new PushButton("Cancel", this);
    btn_cancel->setObjectName("addCancel");
    connect(btn_cancel, &QPushButton::clicked, this, [this] { on_cancel_clicked(); });
    button_row->addWidget(btn_ok, 1);
    button_row->addWidget(btn_cancel, 1);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(file_row, 1);
    layout->addLayout(name_row, 1);
    layout->addLayout(button_row, 1);
    fix_size_to_fit(this, 550, 200);
    // Typing goes to the name at once, and Enter there is OK.
    edit_new_profile_name->setFocus();
}

void AddVPNProfileDlg::choose_ovpn_profile() {
    KLOG_INFO("{} choose_ovpn_profile ...", tag);
    const QString start = list_view ? list_view->default_ovpn_path : QString(".");
    const QString chosen = FileDialog::getOpenFileName(this, "Select a configuration file", start,
                                                       "VPN Connection Profile File(*.ovpn)");
    KLOG_INFO("Filename set to {} \n", chosen.toStdString());
    file_name = chosen;
    label_file_name->setText(chosen);
    label_file_name->setToolTip(chosen);
    // A name already in the field is kept, as when editing. Otherwise the file suggests one:
    // /home/ann/office.v2.ovpn gives the name "office.v2", and /home/ann becomes the folder where
    // the next selection starts.
    if (edit_new_profile_name->text().isEmpty()) {
        const std::filesystem::path path(chosen.toStdString());
        // The last extension goes; a dot that begins the name starts none.
        edit_new_profile_name->setText(QString::fromStdString(path.filename().stem().string()));
        if (list_view) {
            list_view->default_ovpn_path = QString::fromStdString(path.parent_path().string());
        }
    }
}

void AddVPNProfileDlg::refuse(const QString& message) {
    MessageBox::information(this, "Error", message);
    KLOG_INFO("{} {} \n", tag, message.toStdString());
}

// Changes nothing itself; it only asks. An edited profile that keeps its own name passes without a
// question, and a missing profile list counts as no clash.
bool AddVPNProfileDlg::may_take_name(const QString& name) {
    if (!add_mode() && name == previous_profile_name)
        return true;
    const auto profiles = CFG_MGR().get_profile_list();
    if (!profiles || !profiles->contains(name.toStdString()))
        return true;
    const QString question = QString::fromStdString(
        fmt::format(fmt::runtime(REPLACE_PROFILE_QUESTION), name.toStdString()));
    return MessageBox::question(this, REPLACE_PROFILE_TITLE, question) == QMessageBox::Yes;
}

void AddVPNProfileDlg::on_ok_clicked() {
    KLOG_INFO("{} on_ok_clicked is clicked \n", tag);
    if (!list_view)
        return;
    // Checked before the fields, so no profile is added or changed while a VPN is connected. Each
    // refusal returns without closing, and what was typed stays for another try.
    if (list_view->is_vpn_connected()) {
        refuse(list_view->existing_connection_message());
        return;
    }
    const QString name = edit_new_profile_name->text();
    if (name.isEmpty()) {
        refuse("The profile name cannot be empty");
        return;
    }
    if (label_file_name->text().isEmpty()) {
        refuse("The ovpn file name cannot be empty");
        return;
    }
    KLOG_INFO("{} Filename set to {} \n", tag, label_file_name->text().toStdString());
    // With an error code, exists() reports a failure instead of throwing. A path that can't be
    // examined, for instance for lack of permission, gives false and is refused like a missing
    // file.
    std::error_code ec;
    const bool exists = std::filesystem::exists(file_name.toStdString(), ec);
    if (add_mode()) {
        KLOG_INFO("{} Adding a new profile\n", tag);
        if (!exists) {
            refuse("The file doesn't exist: " + label_file_name->text());
            return;
        }
        // Asked after the file check, so the user isn't asked to replace a profile with a file
        // that can't be used. A "No" leaves the dialog open and the configuration untouched.
        if (!may_take_name(name))
            return;
        CFG_MGR().set_prev_ovpn_file(file_name.toStdString(), name.toStdString());
        // The list is copied to a local so that nothing after close() reads a member of the
        // dialog.
        QPointer<Widget> list = list_view;
        close();
        list->reload_connection_profile();
        KLOG_INFO("{} the profile list is refreshed", tag);
        return;
    }
    KLOG_INFO("{} Editing an existing profile\n", tag);
    if (!exists) {
        refuse("The file doesn't exist: " + label_file_name->text());
        return;
    }
    // Name and file are compared separately, because each change has its own steps below. Changing
    // just the file raises no question about the name.
    const bool rename = name != previous_profile_name;
    const bool refile = file_name != previous_file_name;
    if (rename && !may_take_name(name))
        return;
    if (rename) {
        KLOG_INFO("Profile name is set to {} by the Edit menu\n", name.toStdString());
        CFG_MGR().edit_prev_profile_name(previous_profile_name.toStdString(), name.toStdString());
        // The remembered password follows the profile (its user name moved with it).
        password_store().move(previous_profile_name, name);
    }
    // Runs after the rename because it files the path under the new name. Turning "office" with
    // a.ovpn into "work" with b.ovpn first moves the entry to "work", then sets b.ovpn on it.
    if (refile) {
        KLOG_INFO("Filename is set to {} by the Edit menu\n", file_name.toStdString());
        CFG_MGR().set_prev_ovpn_file(file_name.toStdString(), name.toStdString());
    }
    if (rename || refile) {
        list_view->reload_connection_profile();
        KLOG_INFO("{} the profile list is updated \n", tag);
    } else {
        KLOG_INFO("Nothing is changed: profile_name:{} file_name: {}\n", name.toStdString(),
                  file_name.toStdString());
    }
    // A visible QDialog handles close() through reject(), so its result is Rejected even after a
    // successful edit. The reload above, not the result, is what tells the list of the change.
    close();
    KLOG_INFO("{} is closed\n", tag);
}

// No profile is written before OK, so there is nothing to undo.
void AddVPNProfileDlg::on_cancel_clicked() {
    close();
}

}  // namespace ksv
