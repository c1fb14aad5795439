#!/usr/bin/env bash
# The client's start-up against a bare Qt program with a tray icon, on a real
# X server with a tray host, as a person's desktop would start it:
#   scripts/bench-start.sh [benchmark arguments...]
# Starts Xvfb and trayer, then build/default/bench/bench_client_start, which
# starts the command service itself. Needs ports 5006 and 15395 free (run it
# inside scripts/isolate.sh). KSV_START_RUNS sets the runs.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${KSV_BUILD_DIR:-$(pwd -P)/build/default}"
if [ ! -x "$build/bench/bench_client_start" ]; then
  KSV_BUILD_TARGETS="bench_client_start" bash scripts/build.sh default
fi

# shellcheck source=scripts/x-desktop.sh
. scripts/x-desktop.sh

start_x_desktop ":${KSV_BENCH_DISPLAY:-96}"
"$build/bench/bench_client_start" "$@"
