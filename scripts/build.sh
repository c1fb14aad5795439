#!/usr/bin/env bash
# Configures and builds one configuration into build/<name>.
#   scripts/build.sh [default|asan|tsan|release|fips] [extra cmake args...]
# KSV_BUILD_TARGETS="a b" builds only those targets.
set -euo pipefail
cd "$(dirname "$0")/.."

config="${1:-default}"
shift || true

args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
case "$config" in
  default) ;;
  release) args=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DKSV_BUILD_TESTS=OFF -DKSV_BUILD_BENCH=OFF) ;;
  asan) args+=(-DKSV_ASAN=ON -DKSV_BUILD_BENCH=OFF) ;;
  tsan) args+=(-DKSV_TSAN=ON -DKSV_BUILD_BENCH=OFF) ;;
  # The FIPS edition: only the command service differs from the plain build.
  fips) args+=(-DENABLE_FIPS=ON -DKSV_BUILD_CLIENT=OFF -DKSV_BUILD_BENCH=OFF) ;;
  *) echo "unknown configuration: $config" >&2; exit 2 ;;
esac
if [ "${CI:-}" = "true" ] || [ "${KSV_WERROR:-}" = "1" ]; then
  args+=(-DKSV_WERROR=ON)
fi

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Cache hits across checkouts in other folders (CI clones afresh).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd -P)}"
export CCACHE_NOHASHDIR=true
cmake -S . -B "build/$config" "${args[@]}" "$@" >/dev/null
targets=()
for t in ${KSV_BUILD_TARGETS:-}; do
  targets+=(--target "$t")
done
cmake --build "build/$config" -j "$(nproc)" "${targets[@]}"
