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
