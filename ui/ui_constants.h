// Constants of the desktop user interface: images, texts and sizes shared
// by the main window, the profile list, the Connect button and the dialogs.
#pragma once

namespace ksv {

// ---- images (compiled in under ":/icon/icon/") -------------------------------------------
inline constexpr const char* TITLEICON = ":/icon/icon/Kes.png";
inline constexpr const char* SYSTRAYICON = ":/icon/icon/Kes.ico";
inline constexpr const char* SYSTRAYCONNICO = ":/icon/icon/KesGreen.ico";
inline constexpr const char* SYSTRAYBUSYICO = ":/icon/icon/KesYellow.ico";
inline constexpr const char* CONNICO = ":/icon/icon/conn3.png";
inline constexpr const char* DISCICO = ":/icon/icon/disconn3.png";
inline constexpr const char* BUSYICO = ":/icon/icon/loading.gif";
inline constexpr const char* ADDPROFILEPNG = ":/icon/icon/add.png";
inline constexpr const char* DELETEPROFILEPNG = ":/icon/icon/remove.png";
inline constexpr const char* MOREPNG = ":/icon/icon/more.png";
inline constexpr const char* BACKG = ":/icon/icon/backg.png";
inline constexpr const char* ABOUT_LOGO = ":/icon/icon/About.png";

// ---- tray balloons ---------------------------------------------------------------------------
inline constexpr const char* NOTIF_TITLE = "Kestrova VPN Client";
inline constexpr int NOTIFTIMEOUT = 100;  // milliseconds

inline constexpr const char* WINDOW_TITLE = "Kestrova VPN Client";

// ---- fonts -----------------------------------------------------------------------------------
inline constexpr int WIN_PREFER_FONT_SIZE = 12;  // points, every system but macOS
inline constexpr int MAC_PREFER_FONT_SIZE = 14;  // points, macOS

// ---- the profile list -----------------------------------------------------------------------
// A selected row: its background, and its text (about 6:1 against it).
inline constexpr const char* SELECTED_ROW_BACKGROUND = "#3388FF";
inline constexpr const char* SELECTED_ROW_TEXT = "#000000";
// Shown inside the list while it holds no profile.
inline constexpr const char* EMPTY_LIST_HINT =
    "No VPN profiles yet.\nClick + below to add a *.ovpn file.";
// What assistive technology announces for the tool buttons under the list.
inline constexpr const char* ADD_PROFILE_NAME = "Add profile";
inline constexpr const char* REMOVE_PROFILE_NAME = "Remove profile";
inline constexpr const char* MORE_OPTIONS_NAME = "More options";

// ---- dialogs -----------------------------------------------------------------------------------
inline constexpr const char* ADD_PROFILE_TITLE = "Add VPN Profile";
inline constexpr const char* EDIT_PROFILE_TITLE = "Edit VPN Profile";
inline constexpr const char* LOG_FILE_NOT_OPENED_MESSAGE =
    "The log file could not be opened: no program to open it could be started. You can open it "
    "with a text editor:\n\n{}";

// ---- messages --------------------------------------------------------------------------------
inline constexpr const char* VPN_CONNECTED_ERROR1 = "There is an existing connection: ";
inline constexpr const char* VPN_CONNECTED_ERROR2 =
    "This operation is allowed only when there is no existing VPN connection.";
inline constexpr const char* VPN_CONNECTED_ERROR3 =
    "The VPN profile {} has these unsecured parameters below:";
inline constexpr const char* VPN_CONNECTED_ERROR4 =
    "\nPlease download and reload the VPN profile file again, or remove these parameters from "
    "the VPN profile file.";
// A profile file that exists but cannot be read, or is not UTF-8 text.
inline constexpr const char* PROFILE_FILE_UNREADABLE_MESSAGE =
    "The VPN profile file {} cannot be read. Please check that the file can be opened, or edit "
    "this profile to the right *.ovpn file.";
inline constexpr const char* PROFILE_FILE_NOT_UTF8_MESSAGE =
    "The VPN profile file {} is not a UTF-8 text file. Please download and reload the VPN "
    "profile file again.";

inline constexpr const char* MIN_VERSION_MESSAGE =
    "The required minimum VPN client version is {}. Please download the latest VPN client from ";
// The maker's download page named by the minimum-version message.
inline constexpr const char* DOWNLOAD_PAGE_URL = "https://www.kestrova.com/vpn-client/download";

inline constexpr const char* SLOW_DISCONNECT_MESSAGE =
    "Disconnecting the VPN connection is taking longer than usual. If the problem persists, "
    "please reboot this computer.";
inline constexpr const char* AUTH_FAILED_QUESTION =
    "Authentication failed. Would you like to retry";

// The settings window's start at login could not be written or removed.
inline constexpr const char* AUTOSTART_FAILED_MESSAGE =
    "The client's start at login could not be changed: {}";

inline constexpr const char* PASSWORD_HINT =
    "Password, MFA token, or Password + MFA token in the case of Okta";
// "Remember password" of the credentials dialog.
inline constexpr const char* REMEMBER_TIP =
    "Keeps the password in the desktop's keyring, so that connecting no longer asks for it";
inline constexpr const char* REMEMBER_UNAVAILABLE_TIP =
    "The password cannot be remembered: no keyring of the desktop (Secret Service) answers ({})";
// The VPN server's question (dynamic challenge).
inline constexpr const char* CHALLENGE_TITLE = "VPN server's question";
// Settings: forgetting every remembered password.
inline constexpr const char* FORGET_PASSWORDS_TEXT = "Forget every remembered password";
inline constexpr const char* FORGET_PASSWORDS_DONE = "The remembered passwords are forgotten.";
inline constexpr const char* FORGET_PASSWORDS_FAILED =
    "{} remembered password(s) could not be forgotten: {}";

// Asked before an add or a rename replaces another profile of that name.
inline constexpr const char* REPLACE_PROFILE_TITLE = "Replace VPN Profile";
inline constexpr const char* REPLACE_PROFILE_QUESTION =
    "A VPN profile named {} already exists. Do you want to replace it?";

inline constexpr const char* NOT_SET_GET_BTN_STATUS =
    "get_btn_status handler is not set in from any Connect button yet";
inline constexpr const char* NOT_SET_SET_BTN_STATUS =
    "set_btn_status handler is not set in from any Connect button yetbutton yet";
inline constexpr const char* NOT_SET_SET_CONNECT_EANBLED =
    "set_connect_eanbled handler is not set in from any Connect button yet";
inline constexpr const char* NOT_SET_CHANGE_STATE_LABEL =
    "change_state_label handler is not set in from any Connect button yet";

}  // namespace ksv
