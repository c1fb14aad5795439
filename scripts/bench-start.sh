#!/usr/bin/env bash
# The client's start-up against a bare Qt program with a tray icon, on a real
# X server with a tray host, as a person's desktop would start it:
#   scripts/bench-start.sh [benchmark arguments...]
# Starts Xvfb and trayer, then build/default/bench/bench_client_start, which
# starts the command service itself. Needs ports 5006 and 15395 free (run it
# inside /work/isolate.sh on a shared machine). KSV_START_RUNS sets the runs.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${KSV_BUILD_DIR:-$(pwd -P)/build/default}"
if [ ! -x "$build/bench/bench_client_start" ]; then
  KSV_BUILD_TARGETS="bench_client_start" bash scripts/build.sh default
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

display=":${KSV_BENCH_DISPLAY:-96}"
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
"$build/bench/bench_client_start" "$@"
