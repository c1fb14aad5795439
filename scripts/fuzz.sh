#!/usr/bin/env bash
# Runs the libFuzzer targets of fuzz/ for a while each.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]      (default: 60 s, every target)
#
# Builds build/fuzz with clang 16 (libFuzzer, AddressSanitizer, UBSan), then runs
# each target on a working copy of its corpus. New inputs that widen the
# coverage are merged back into fuzz/corpus/<target>/ (commit them); a crash
# leaves its input in build/fuzz/crashes/<target>/ and ends the script with
# status 1. The normal test run replays every stored corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd -P)"

seconds="${1:-60}"
shift || true

bash scripts/install-deps.sh
need=()
for p in clang-16 libclang-rt-16-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ "${#need[@]}" -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${need[@]}"
fi

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKSV_FUZZ=ON -DKSV_BUILD_TESTS=OFF -DKSV_BUILD_BENCH=OFF -DKSV_BUILD_CLIENT=OFF >/dev/null
targets=("$@")
build_targets=()
for t in "${targets[@]}"; do
  build_targets+=(--target "fuzz_$t")
done
cmake --build build/fuzz -j "$(nproc)" "${build_targets[@]}"

if [ "${#targets[@]}" -eq 0 ]; then
  for f in fuzz/fuzz_*.cpp; do
    t="$(basename "$f" .cpp)"
    targets+=("${t#fuzz_}")
  done
fi

status=0
for t in "${targets[@]}"; do
  bin="build/fuzz/fuzz/fuzz_$t"
  corpus="fuzz/corpus/$t"
  work="build/fuzz/work/$t"
  crashes="build/fuzz/crashes/$t"
  rm -rf "$work"
  mkdir -p "$work" "$crashes" "$corpus"
  cp -a "$corpus/." "$work/"
  echo "=== fuzz_$t for ${seconds}s ==="
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
       "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
              -artifact_prefix="$crashes/" "$work"; then
    echo "fuzz_$t: FAILED, input kept in $crashes/" >&2
    status=1
    continue
  fi
  # Keep only inputs that add coverage to the stored corpus.
  "$bin" -merge=1 "$corpus" "$work" >/dev/null 2>&1 || true
done
exit "$status"
