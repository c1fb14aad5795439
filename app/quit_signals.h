// Quitting by signal. A logout or shutdown sends SIGTERM, a terminal SIGINT
// (Ctrl+C) or SIGHUP (the terminal went away): each runs the client's exit
// routine on the GUI thread, as File > Exit does, instead of ending the
// process where it stands with OpenVPN left running.
//
// The handler only writes the signal's number into a pipe (all a signal
// handler may safely do); a socket notifier on the GUI thread reads it and
// calls the routine. A signal that arrives while the GUI thread is busy (a
// start-up check, a dialog) waits in the pipe until the event loop runs.
#pragma once

#include <csignal>
#include <functional>

class QObject;

namespace ksv {

inline constexpr int QUIT_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// Makes the pipe and installs the handlers. From now on the signals no
// longer end the process. False (logged) when that cannot be done.
bool catch_quit_signals();

// Calls on_quit(signal number) on parent's thread for the first signal caught
// (later ones are ignored: the routine is already running). The notifier
// belongs to parent. Needs catch_quit_signals() first.
bool run_on_quit_signal(QObject* parent, std::function<void(int)> on_quit);

}  // namespace ksv
