#!/usr/bin/env bash
# The README's demo as a newcomer runs it: `scripts/run.sh --demo` on a
# machine where nothing of an earlier run or an installation exists, driven
# through a real X server as a person would.
#
#   tests/e2e/newcomer_demo.sh SOURCE_DIR
#
# Re-runs itself inside scripts/isolate.sh (private /tmp, /run, /var/log,
# /var/lib, network and PIDs; a fresh HOME), covers the development
# installation folder build/dev-install with an empty one, starts Xvfb with a
# tray host, runs scripts/run.sh --demo, clicks Connect on the "Demo" row,
# expects "Status:Connected" and a ping through the tunnel, clicks Disconnect,
# quits through File > Exit and checks that nothing is left: no namespace, no
# OpenVPN, no service, no "Demo" profile, no file in /tmp but the test's own.
# Exit status 0 on success, 77 (skipped) where namespaces cannot be made.
set -uo pipefail

src="$(cd "${1:?usage: newcomer_demo.sh SOURCE_DIR}" && pwd -P)"
if [ -z "${KSV_E2E_NETNS:-}" ]; then
  exec "$src/scripts/isolate.sh" --fresh-home bash "$0" "$src"
fi

fail() {
  echo "newcomer_demo: FAILED: $*" >&2
  for f in "$HOME/.KestrovaZEDU/commandlog.log" "$src/build/dev-install/log/server.log" \
    "$src/build/dev-install/log/ksvopenvpn.log" /tmp/newcomer/run.out; do
    if [ -f "$f" ]; then
      echo "---- last lines of $f" >&2
      tail -n 40 "$f" >&2
    fi
  done
  echo "---- addresses and routes here" >&2
  ip -o addr >&2
  ip route >&2
  grep -n "Status:\|Initialization Sequence\|restart" "$HOME/.KestrovaZEDU/commandlog.log" 2>/dev/null | tail -n 20 >&2
  exit 1
}
wait_for() {  # wait_for SECONDS COMMAND...: polls every 0.1 s
  local n=$(($1 * 10))
  shift
  for _ in $(seq 1 "$n"); do
    if "$@" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}
log_has() { grep -qF -- "$1" "$HOME/.KestrovaZEDU/commandlog.log"; }
log_count() { grep -cF -- "$1" "$HOME/.KestrovaZEDU/commandlog.log" 2>/dev/null || true; }
# Clicks the first row's Connect button until the button reports the click
# (a click while the window is still being laid out lands elsewhere).
click_connect() {
  local before
  before="$(log_count "on_clicked profile=")"
  for _ in $(seq 1 20); do
    click_in_window "$window" "$KSV_X_FIRST_CONNECT"
    for _ in $(seq 1 10); do
      [ "$(log_count "on_clicked profile=")" -gt "$before" ] && return 0
      sleep 0.1
    done
  done
  return 1
}

# Nothing of an earlier development run: an empty development installation.
mkdir -p "$src/build/dev-install"
mount -t tmpfs -o mode=0755 tmpfs "$src/build/dev-install" || fail "cannot cover build/dev-install"
mkdir -p /tmp/newcomer
# A desktop session's own display, not a test run's offscreen platform.
unset QT_QPA_PLATFORM
# What a desktop session gives its user.
export XDG_RUNTIME_DIR="/run/user/$(id -u)"
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
tmp_before="$(ls -A /tmp | sort)"

cd "$src"
# shellcheck source=scripts/x-desktop.sh
. scripts/x-desktop.sh
start_x_desktop :93

echo "== scripts/run.sh --demo"
bash scripts/run.sh --demo >/tmp/newcomer/run.out 2>&1 &
run_pid=$!
wait_for 600 log_has "Main window shown" || fail "the main window was not shown"
window="$(client_window)" || fail "no main window on the X server"
wait_for 10 grep -q '"Demo"' "$HOME/.KesProf.conf" || fail "no Demo profile in the list"

echo "== Connect on the Demo row"
click_connect || fail "the Connect button of the Demo row never took a click"
wait_for 30 log_has "showNotif.emit(Status:Connected)" || fail "the window never said Status:Connected"
ping -c 1 -W 3 10.99.8.1 >/dev/null || fail "no answer from 10.99.8.1 through the tunnel"
echo "== connected; 10.99.8.1 answers through the tunnel"

echo "== Disconnect"
click_in_window "$window" "$KSV_X_FIRST_CONNECT"
wait_for 30 log_has "showNotif.emit(Status:Disconnected)" || fail "the window never said Status:Disconnected"
# The demo server's OpenVPN runs in a namespace of its own: a tunnel device
# here is the client's.
wait_for 10 bash -c '[ -z "$(ip -o link show type tun)" ]' ||
  fail "the client's tunnel is still up after Disconnect"

echo "== File > Exit"
quit_through_file_menu "$window"
wait_for 30 bash -c "! kill -0 $run_pid" || fail "scripts/run.sh did not end after File > Exit"
wait "$run_pid"
rc=$?
[ "$rc" = 0 ] || fail "scripts/run.sh ended with status $rc"
stop_x_desktop
trap - EXIT

echo "== nothing left behind"
left=""
[ -z "$(ip netns list)" ] || left+=" namespaces: $(ip netns list | tr '\n' ' ');"
# (pgrep matches at most 15 characters of a process name: the programs are
# looked for by their command lines.)
for p in openvpn kestrova-vpn-service kestrova-vpn-client; do
  pgrep -f "(^|/)$p( |\$)" >/dev/null && left+=" a running $p;"
done
grep -q '"Demo"' "$HOME/.KesProf.conf" && left+=" the Demo profile;"
[ -e "$src/build/dev-install/Demo.ovpn" ] && left+=" the Demo profile file;"
[ -e "$src/build/dev-install/demo-server/server" ] && left+=" the demo server's files;"
tmp_after="$(ls -A /tmp | grep -vx '.X11-unix' | sort)"
[ "$tmp_after" = "$tmp_before" ] || left+=" in /tmp: $(comm -13 <(echo "$tmp_before") <(echo "$tmp_after") | tr '\n' ' ');"
[ -z "$left" ] || fail "left behind:$left"
echo "newcomer_demo: the README's demo connected, disconnected and left nothing behind"
