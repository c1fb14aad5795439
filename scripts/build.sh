#!/usr/bin/env bash
# Configures and builds one configuration into build/<name>.
#   scripts/build.sh [default|asan|tsan|release|fips] [extra cmake args...]
# KSV_BUILD_TARGETS="a b" builds only those targets.
set -euo pipefail
cd "$(dirname "$0")/.."

config="${1:-default}"
shift || true

# Every configuration but the sanitizers' compiles with the same flags, so
# that the release build (the package) and the FIPS edition find the test
# build's objects in the compiler cache. The sanitizer builds use -O1 (their
# usual level, about half the compile time of -O2) with line tables for the
# reports' stack traces.
optimized=(-G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -g1 -DNDEBUG")
sanitized=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
           -DKSV_BUILD_BENCH=OFF)
case "$config" in
  default) args=("${optimized[@]}") ;;
  release) args=("${optimized[@]}" -DKSV_BUILD_TESTS=OFF -DKSV_BUILD_BENCH=OFF) ;;
  asan) args=("${sanitized[@]}" -DKSV_ASAN=ON) ;;
  tsan) args=("${sanitized[@]}" -DKSV_TSAN=ON) ;;
  # The FIPS edition: only the command service differs from the plain build.
  fips) args=("${optimized[@]}" -DENABLE_FIPS=ON -DKSV_BUILD_CLIENT=OFF -DKSV_BUILD_BENCH=OFF) ;;
  *) echo "unknown configuration: $config" >&2; exit 2 ;;
esac
if [ "${CI:-}" = "true" ] || [ "${KSV_WERROR:-}" = "1" ]; then
  args+=(-DKSV_WERROR=ON)
fi

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Cache hits across checkouts in other folders (CI clones afresh).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd -P)}"
export CCACHE_NOHASHDIR=true
# Precompiled headers: the cache keys on the header's content, not its time.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
cmake -S . -B "build/$config" "${args[@]}" "$@" >/dev/null
targets=()
for t in ${KSV_BUILD_TARGETS:-}; do
  targets+=(--target "$t")
done
cmake --build "build/$config" -j "$(nproc)" "${targets[@]}"
