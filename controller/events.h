// The Connect button's event object: turns a click into connection work.
// It decides between starting and stopping, reads the profile, shows its
// system-use notice, and picks the authentication: SAML sign-in in the
// browser, a user name and password collected by a dialog, or none.
//
// No widgets here: whatever must be shown goes through the callbacks that
// the owning button gives at construction. Everything runs on the GUI
// thread; the only thread started here runs StartSAML.
#pragma once

#include <QPointer>
#include <QString>
#include <QThread>
#include <functional>
#include <optional>
#include <string>

namespace ksv {

// Shown when the sign-in address of a profile is not a web address.
inline constexpr const char* SAML_URL_REFUSED_MESSAGE =
    "The sign-in address of the VPN profile {} is not an http or https address: {}";
// Shown when a connection cannot be started for another reason.
inline constexpr const char* CONNECT_FAILED_MESSAGE = "The VPN connection could not be started: {}";

class ConnectButtonEvents;

// What the event object asks of its button and of the main window.
struct ConnectButtonCallbacks {
    // The button's update_ui_icon signal (icon word).
    std::function<void(const QString& icon)> update_ui_icon;
    // The button's connecting_failure signal (profile file path).
    std::function<void(const QString& file)> connecting_failure;
    // A failure while starting: the button resets as for a missing file and shows the text.
    std::function<void(const QString& message)> connect_failed;
    // The main window's CollectUserNamePwd signal.
    std::function<void(ConnectButtonEvents* events)> collect_user_name_pwd;
    // Modal information box titled "Info" with the button as parent.
    std::function<void(const QString& notice)> show_system_use_notice;
};

class ConnectButtonEvents : public QThread {
    Q_OBJECT
  public:
    ConnectButtonEvents(const QString& profile, ConnectButtonCallbacks callbacks,
                        QObject* connect_button = nullptr);
    ~ConnectButtonEvents() override;

    void connect_button_handler(const QString& file, const QString& profile);
    void do_connect(const QString& file, const QString& profile);
    void connect_with_credentials(const QString& user, const QString& password);
    void do_disconnect();

    // The owning Connect button (null once it is gone).
    QObject* connect_button() const { return connect_button_.data(); }
    const std::optional<std::string>& ovpn_cfg_content() const { return ovpn_cfg_content_; }
    const std::string& tag() const { return tag_; }

  signals:
    void credential_collected(const QString& user, const QString& password);
    void connect_vpn(const QString& file, const QString& profile);
    void disconnect_vpn();

  protected:
    // Never started: the object only carries signals.
    void run() override {}

  private:
    std::string tag_;
    QPointer<QObject> connect_button_;
    ConnectButtonCallbacks callbacks_;
    std::optional<std::string> ovpn_cfg_content_;
};

// True for an address that begins with "http://" or "https://" (any case).
bool is_web_address(const std::string& url);

}  // namespace ksv
