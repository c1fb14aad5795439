#!/usr/bin/env bash
# The wakeups of the idle and the connected client and service against a
# bare Qt program and bare OpenVPN, on a real X server with a tray host and
# a window manager (openbox):
#   scripts/isolate.sh scripts/bench-wakeups.sh
# (root: the connected part starts the demo server in a network namespace
# and OpenVPN). Starts Xvfb and trayer, then build/default/bench/bench_wakeups.
# KSV_WAKEUP_SECONDS sets the length of each count (60), KSV_BENCH_CPUS the
# processors.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${KSV_BUILD_DIR:-$(pwd -P)/build/default}"
if [ ! -x "$build/bench/bench_wakeups" ]; then
  KSV_BUILD_TARGETS="bench_wakeups" bash scripts/build.sh default
fi

# shellcheck source=scripts/x-desktop.sh
. scripts/x-desktop.sh

start_x_desktop ":${KSV_BENCH_DISPLAY:-93}"
# A window manager passes the window's close on (the client then hides in the tray).
if command -v openbox >/dev/null 2>&1 && command -v wmctrl >/dev/null 2>&1; then
  openbox >"$work/openbox.log" 2>&1 &
  pids+=($!)
  sleep 0.5
  export KSV_BENCH_WM=1
fi
"$build/bench/bench_wakeups" "$@"
