/*
 * Turns presses of the connect button into connection attempts or disconnects, depending on the
 * shared connection state. An attempt sets the state to 1, reads the profile and takes one of
 * three ways: browser sign-in, user name and password, or no authentication. The password way
 * spans two events: do_connect stores the profile text and asks for the credentials, and
 * connect_with_credentials picks the text up when credential_collected arrives. Exceptions from an
 * attempt end in connect_button_handler, which puts the state back to 0.
 */
#include "controller/events.h"

#include <filesystem>
#include <stdexcept>

#include "app/log.h"
#include "controller/controller_internal.h"
#include "controller/platform_hooks.h"
#include "controller/servervpn.h"
#include "settings/config_mgr.h"
#include "settings/constants.h"
#include "settings/profile_markers.h"

namespace ksv {

namespace {

// A refusal raised inside the connect step; its text is shown as it is.
class ConnectRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Changes only the letters A to Z, whatever the locale; other bytes, such as those of UTF-8
// characters, pass through untouched.
std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

bool is_web_address(const std::string& url) {
    const std::string lower = lower_ascii(url.substr(0, 8));
    return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

ConnectButtonEvents::ConnectButtonEvents(const QString& profile, ConnectButtonCallbacks callbacks,
                                         QObject* connect_button)
    : tag_("ConnectButtonEvents "),
      connect_button_(connect_button),
      callbacks_(std::move(callbacks)) {
    KLOG_INFO("{} init...", tag_);
    tag_ = "ConnectButtonEvents." + profile.toStdString() + " ";
    ovpn_cfg_content_.reset();
    reachability_stop();
    connect(this, &ConnectButtonEvents::credential_collected, this,
            &ConnectButtonEvents::connect_with_credentials);
    connect(this, &ConnectButtonEvents::connect_vpn, this,
            &ConnectButtonEvents::connect_button_handler);
    connect(this, &ConnectButtonEvents::disconnect_vpn, this, &ConnectButtonEvents::do_disconnect);
}

ConnectButtonEvents::~ConnectButtonEvents() = default;

void ConnectButtonEvents::connect_button_handler(const QString& file, const QString& profile) {
    KLOG_INFO("{} Connect Button handler {} {}", tag_, file.toStdString(), profile.toStdString());
    bool connecting = false;
    try {
        if (callbacks_.update_ui_icon)
            callbacks_.update_ui_icon(ICON_BUSY);
        if (GetState() == 0) {
            // Set before the call so that the handler below can tell a failed attempt from a
            // failed disconnect, which is only logged.
            connecting = true;
            do_connect(file, profile);
        } else {
            do_disconnect();
        }
        KLOG_INFO("{} Control back to ui\n", tag_);
    } catch (const std::exception& e) {
        KLOG_EXCEPTION("{}{}", tag_, e.what());
        if (!connecting)
            return;
        // The attempt must not hang at "Status:Connecting": reset as for a
        // missing profile file and tell the user.
        SetState(0);
        // The pointer form of dynamic_cast gives null for other exception types. A refusal already
        // carries a complete message, while other texts are wrapped in the general failure
        // message.
        const bool refused = dynamic_cast<const ConnectRefused*>(&e) != nullptr;
        const std::string message =
            refused ? std::string(e.what())
                    : fmt::format(fmt::runtime(CONNECT_FAILED_MESSAGE), e.what());
        if (callbacks_.connect_failed)
            callbacks_.connect_failed(QString::fromStdString(message));
    }
}

void ConnectButtonEvents::do_connect(const QString& file_q, const QString& profile_q) {
    reachability_stop();
    // From here on another press of the button means disconnect. A way out that gives up the
    // attempt must therefore set the state back to 0, as the missing-file branch does and the
    // handler does for exceptions.
    SetState(1);
    const std::string file = file_q.toStdString();
    KLOG_INFO("{} OVPN Filename:  {}", tag_, file);
    // Only a null QString falls back to the previous profile; an empty but non-null name is used
    // as it is.
    std::string profile =
        profile_q.isNull() ? CFG_MGR().get_prev_profile_name() : profile_q.toStdString();
    KLOG_INFO("{} Trying to connect for profile {}", tag_, profile);

    std::error_code ec;
    // With the error_code form a path that cannot be examined gives false instead of throwing, so
    // it is handled like a missing file or a folder.
    if (!std::filesystem::is_regular_file(file, ec)) {
        KLOG_INFO("{} Opened file {} is invalid", tag_, file);
        SetState(0);
        KLOG_INFO("Control back to ui\n");
        if (callbacks_.connecting_failure)
            callbacks_.connecting_failure(file_q);
        return;
    }

    const std::string text = read_profile_text(file);

    if (!controller_detail::setting_bool("hide_sys_use_notif", DEFAULT_HIDE_SYS_USE_NOTIF)) {
        const nlohmann::json notice = check_system_use_notification(text);
        std::string shown;
        if (notice.is_string()) {
            // get yields the bare text, whereas dump would put it in quotes. A null notice leaves
            // shown empty, and then no notice appears.
            shown = notice.get<std::string>();
        } else if (!notice.is_null()) {
            shown = notice.dump();  // a notice of another JSON type is shown as written
        }
        if (!shown.empty() && callbacks_.show_system_use_notice) {
            callbacks_.show_system_use_notice(QString::fromStdString(shown));
        }
    }

    if (check_auth_enabled(text) != -1) {
        const std::string url = check_saml(text);
        if (url != NOT_FOUND) {
            KLOG_INFO("{} Configuration is SAML\n", tag_);
            // The address comes from the profile file, so its scheme is checked before the browser
            // gets it. The exception skips the sign-in thread and reaches the user through
            // connect_button_handler.
            if (!is_web_address(url)) {
                KLOG_ERROR("{} Refusing to open the sign-in address {}", tag_, url);
                throw ConnectRefused(
                    fmt::format(fmt::runtime(SAML_URL_REFUSED_MESSAGE), profile, url));
            }
            // The browser opens before the sign-in wait starts.
            open_url_in_browser(url);
            KLOG_DEBUG("{} Opened {}", tag_, url);
            // The thread gets its own copy of the file name and no pointer to this object, since
            // it can outlive both this call and the object.
            controller_detail::start_thread("sign-in starter", [file] { StartSAML(file); });
        } else {
            KLOG_INFO("{} Configuration is LDAP to collect username and pwd\n", tag_);
            // Stored before the callback runs, because the callback may emit credential_collected
            // before it returns. Until the credentials come, the state stays at 1.
            ovpn_cfg_content_ = text;
            if (callbacks_.collect_user_name_pwd)
                callbacks_.collect_user_name_pwd(this);
        }
    } else {
        KLOG_INFO("{} No Authentication Mode\n", tag_);
        connect_without_auth(text);
    }
}

void ConnectButtonEvents::connect_with_credentials(const QString& user, const QString& password) {
    KLOG_INFO("{} LDAP Mode or others mode needs a user name and pwd\n", tag_);
    // One line each, the name first: "anna" and "pw" become "anna", a newline and "pw".
    const std::string credentials = user.toStdString() + "\n" + password.toStdString();
    connect_with_auth(ovpn_cfg_content_.value_or(std::string()), credentials);
}

// Runs for the disconnect_vpn signal and for a press while the state is not 0, so also for an
// attempt that is still waiting for a password or a sign-in.
void ConnectButtonEvents::do_disconnect() {
    KLOG_INFO("{} Trying to do_disconnect\n", tag_);
    SetReconnectTriggered(false);
    Disconnect();
    SetState(0);
    reachability_stop();
}

}  // namespace ksv
