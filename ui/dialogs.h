// The connection log window, the credentials dialog with its clickable
// password label, and the add and edit dialog for profiles.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QWidget>

class QTextEdit;
class QVBoxLayout;
class QLineEdit;
class QCheckBox;
class QMouseEvent;
class QKeyEvent;

namespace ksv {

class Connection;
class BtnOnList;
class Widget;
class MainWindow;
class PushButton;
class ElidedLabel;
struct CredentialsPrompt;
struct DynamicChallenge;

// Shows OpenVPN's log text; closing it (or Escape) only hides it.
class PopupWindowC : public QWidget {
    Q_OBJECT
  public:
    explicit PopupWindowC(QWidget* parent = nullptr);
    QTextEdit* log_output = nullptr;
    QVBoxLayout* vbox_layout = nullptr;

  protected:
    void keyPressEvent(QKeyEvent* event) override;
};

class PWDQLabel : public QLabel {
    Q_OBJECT
  public:
    explicit PWDQLabel(const QString& text, QWidget* parent = nullptr);
  signals:
    void clicked();

  protected:
    void mousePressEvent(QMouseEvent* event) override;
};

class UserNamePwdInputDialog : public QDialog {
    Q_OBJECT
  public:
    static constexpr const char* tag = "UserNamePwdInputDialog";

    // connection: the attempt that the answer goes to (null: none, the
    // screenshots' dialog).
    explicit UserNamePwdInputDialog(Connection* connection, QWidget* parent = nullptr);

    void on_btn_ok();
    void on_btn_cancel();
    void on_pwd_label_clicked();
    // Closes without sending anything (the attempt is already being stopped).
    void close_quietly();

    QLabel* t_label_user_name = nullptr;
    QLineEdit* t_edit_user_name = nullptr;
    PWDQLabel* t_label_pwd = nullptr;
    QLineEdit* t_edit_pwd = nullptr;
    PushButton* btn_ok = nullptr;
    PushButton* btn_cancel = nullptr;
    QPointer<Connection> connection;

    // ---- the keyring and the profile's one-time code
    // Fills the dialog in as the connection offers it: the user name last
    // given, a remembered password, "Remember password" (hidden where the
    // installation forbids it, disabled with the reason where no keyring
    // answers), and the profile's static challenge with its code field.
    void set_prompt(const CredentialsPrompt& prompt);
    QCheckBox* t_check_remember = nullptr;
    QLabel* t_label_code = nullptr;  // the challenge's own text
    QLineEdit* t_edit_code = nullptr;

  public slots:
    // Escape and the window frame's close come here: they count as Cancel.
    void reject() override;

  private:
    bool answered_ = false;
};

// The VPN server's question (OpenVPN's dynamic challenge): its text, the
// answer's field (shown as typed when the server allows it), OK and Cancel.
class ChallengeDialog : public QDialog {
    Q_OBJECT
  public:
    static constexpr const char* tag = "ChallengeDialog";

    ChallengeDialog(Connection* connection, const DynamicChallenge& challenge,
                    QWidget* parent = nullptr);

    void on_btn_ok();
    void on_btn_cancel();
    void close_quietly();

    QLabel* t_label_text = nullptr;
    QLineEdit* t_edit_response = nullptr;
    PushButton* btn_ok = nullptr;
    PushButton* btn_cancel = nullptr;
    QPointer<Connection> connection;

  public slots:
    void reject() override;

  private:
    bool answered_ = false;
};

class AddVPNProfileDlg : public QDialog {
    Q_OBJECT
  public:
    static constexpr const char* tag = "AddVPNProfileDlg";

    AddVPNProfileDlg(Widget* list_view, QWidget* parent = nullptr,
                     const QString& previous_profile_name = QString(),
                     const QString& previous_file_name = QString());

    bool add_mode() const {
        return previous_profile_name.isEmpty() && previous_file_name.isEmpty();
    }
    void choose_ovpn_profile();
    void on_ok_clicked();
    void on_cancel_clicked();

    QPointer<Widget> list_view;
    QString previous_profile_name;
    QString previous_file_name;
    // The chosen file's whole path (text()), drawn elided in the middle.
    ElidedLabel* label_file_name = nullptr;
    QLineEdit* edit_new_profile_name = nullptr;
    QString file_name;
    PushButton* btn_choose_profile = nullptr;
    PushButton* btn_ok = nullptr;
    PushButton* btn_cancel = nullptr;

  private:
    void refuse(const QString& message);
    // True when nothing else bears the name, or the user agrees to replace it.
    bool may_take_name(const QString& name);
};

}  // namespace ksv
