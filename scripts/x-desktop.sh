# Sourced by the scripts that show the client on a virtual desktop: an X
# server (Xvfb) with a tray host (trayer), stopped again when the script ends.
#   . scripts/x-desktop.sh; start_x_desktop :97
# Sets DISPLAY and $work (a fresh folder removed at the end); the script adds
# the pids of what else it starts to `pids`.

work="$(mktemp -d)"
pids=()
stop_x_desktop() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap stop_x_desktop EXIT

start_x_desktop() {
  local display="$1"
  Xvfb "$display" -screen 0 1400x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do
    [ -e "/tmp/.X11-unix/X${display#:}" ] && break
    sleep 0.05
  done
  export DISPLAY="$display"
  trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 28 \
    --transparent false --tint 0xdddddd >"$work/trayer.log" 2>&1 &
  pids+=($!)
  sleep 0.5
}

# ---- driving the client as a person would, through the X server -------------------------
# Positions inside the main window (96 dpi, DejaVu fonts, the window's own
# size): the File menu and the Connect button of the first profile row.
KSV_X_FILE_MENU="${KSV_X_FILE_MENU:-18 12}"
KSV_X_FIRST_CONNECT="${KSV_X_FIRST_CONNECT:-608 86}"

# The main window's X id, once it is mapped (at most 30 s).
client_window() {
  local id=""
  for _ in $(seq 1 300); do
    id="$(xdotool search --onlyvisible --name '^Kestrova VPN Client$' 2>/dev/null | head -n 1)"
    [ -n "$id" ] && break
    sleep 0.1
  done
  [ -n "$id" ] || return 1
  echo "$id"
}

# click_in_window WINDOW "X Y": a left click at X,Y of the window's inside.
click_in_window() {
  local WINDOW X Y WIDTH HEIGHT SCREEN
  eval "$(xdotool getwindowgeometry --shell "$1")"
  set -- $2
  xdotool mousemove --sync $((X + $1)) $((Y + $2)) click 1
}

# File > Exit of the main window.
quit_through_file_menu() {
  click_in_window "$1" "$KSV_X_FILE_MENU"
  sleep 0.3
  xdotool key Down Return
}
