#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite:
#   1. the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer,
#   2. the threaded suites under ThreadSanitizer (only they are built there),
#   3. the whole suite in the normal build (its CTest summary ends the output),
#   4. the FIPS edition: the command service and the FIPS suite built with
#      ENABLE_FIPS=ON (only one file differs from the normal build),
#   5. the Debian package made from the release build, its hardening and lintian checked,
#      and tried as a new user would (scripts/try-package.sh, as root).
# Before them, every C++ file is checked against .clang-format.
# KSV_QUICK=1 runs only step 3. Each stage's time is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="$(nproc)"
summary=""
times=()
stage_start=0
begin_stage() {
  echo "=== $1 ==="
  stage_name="$1"
  stage_start=$SECONDS
}
end_stage() {
  times+=("$(printf '%-45s %5d s' "$stage_name" $((SECONDS - stage_start)))")
}
run_ctest() {
  local dir="$1"; shift
  local log="$dir/ctest-output.txt"
  local rc=0
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300 "$@") 2>&1 | tee "$log" || rc=$?
  # CTest's own summary: the pass line, the total time, and the lists of tests
  # that did not run (skipped, each with the reason it gave) or failed.
  summary="$(awk '/^[0-9]+% tests passed/ { s = "" } { s = s $0 "\n" } END { printf "%s", s }' "$log" |
    bash scripts/skip-reasons.sh "$dir")"
  if grep -qF "(Skipped: " <<<"$summary"; then
    echo "Skipped, with the reasons they gave:"
    grep -F "(Skipped: " <<<"$summary"
  fi
  return "$rc"
}

begin_stage "install what is missing"
bash scripts/install-deps.sh
end_stage

begin_stage "formatting"
bash scripts/check-format.sh
end_stage

if [ "${KSV_QUICK:-0}" != "1" ]; then
  begin_stage "AddressSanitizer + UBSan: build"
  bash scripts/build.sh asan
  end_stage
  begin_stage "AddressSanitizer + UBSan: tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS="suppressions=$(pwd -P)/tests/lsan.supp" \
    QT_QPA_PLATFORM=offscreen run_ctest build/asan
  end_stage

  begin_stage "ThreadSanitizer (threaded suites): build"
  KSV_BUILD_TARGETS="ksv_tests" bash scripts/build.sh tsan
  end_stage
  begin_stage "ThreadSanitizer (threaded suites): tests"
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$(pwd -P)/tests/tsan.supp" \
    QT_QPA_PLATFORM=offscreen \
    run_ctest build/tsan -L threads
  end_stage
fi

begin_stage "Tests: build"
bash scripts/build.sh default
end_stage
begin_stage "Tests"
QT_QPA_PLATFORM=offscreen run_ctest build/default
end_stage
default_summary="$summary"

if [ "${KSV_QUICK:-0}" != "1" ]; then
  begin_stage "FIPS edition: build"
  KSV_BUILD_TARGETS="kestrova-vpn-service test_fips" bash scripts/build.sh fips
  end_stage
  begin_stage "FIPS edition: tests"
  run_ctest build/fips -R '^Fips'
  end_stage

  begin_stage "Debian package (release build)"
  bash scripts/package.sh release
  end_stage
  if [ "$(id -u)" -eq 0 ]; then
    begin_stage "The installed package, tried as a new user"
    bash scripts/try-package.sh build/release/kestrova-vpn-client_*.deb
    end_stage
  else
    echo "=== The installed package: not tried (scripts/try-package.sh needs root) ==="
  fi
fi

echo
echo "Time per stage:"
printf '  %s\n' "${times[@]}"
echo
echo "$default_summary"
