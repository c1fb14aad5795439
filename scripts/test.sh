#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite:
#   1. the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer,
#   2. the threaded suites under ThreadSanitizer,
#   3. the FIPS edition: the command service and the FIPS suite built with
#      ENABLE_FIPS=ON (only what differs from the plain build),
#   4. the whole suite in the normal build (its CTest summary ends the output),
#   5. the Debian package made from that build, with its hardening checked.
# KSV_QUICK=1 runs only step 4.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs="$(nproc)"
summary=""
run_ctest() {
  local dir="$1"; shift
  local log="$dir/ctest-output.txt"
  local rc=0
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300 "$@") 2>&1 | tee "$log" || rc=$?
  # CTest's own summary: the pass line, the total time, and the lists of tests
  # that did not run (skipped) or failed.
  summary="$(awk '/^[0-9]+% tests passed/ { s = "" } { s = s $0 "\n" } END { printf "%s", s }' "$log")"
  return "$rc"
}

if [ "${KSV_QUICK:-0}" != "1" ]; then
  echo "=== AddressSanitizer + UndefinedBehaviorSanitizer ==="
  bash scripts/build.sh asan
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS="suppressions=$(pwd -P)/tests/lsan.supp" \
    QT_QPA_PLATFORM=offscreen run_ctest build/asan

  echo "=== ThreadSanitizer (threaded suites) ==="
  bash scripts/build.sh tsan
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$(pwd -P)/tests/tsan.supp" \
    QT_QPA_PLATFORM=offscreen \
    run_ctest build/tsan -L threads

  echo "=== FIPS edition ==="
  KSV_BUILD_TARGETS="kestrova-vpn-service test_fips" bash scripts/build.sh fips
  run_ctest build/fips -R '^Fips'
fi

echo "=== Tests ==="
bash scripts/build.sh default
QT_QPA_PLATFORM=offscreen run_ctest build/default

echo "=== Debian package ==="
bash scripts/package.sh default
echo
echo "$summary"
