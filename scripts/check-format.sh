#!/usr/bin/env bash
# Checks that every C++ file of the tree follows .clang-format (clang-format
# 14, Debian's); names each file that does not. With --fix, formats them.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-format >/dev/null; then
  echo "check-format: clang-format is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
bad=()
while IFS= read -r -d '' file; do
  if [ "${1:-}" = "--fix" ]; then
    clang-format -i "$file"
  elif ! clang-format --dry-run -Werror "$file" >/dev/null 2>&1; then
    bad+=("$file")
  fi
done < <(git ls-files -z '*.cpp' '*.h')
if [ "${#bad[@]}" -gt 0 ]; then
  echo "check-format: these files do not follow .clang-format (scripts/check-format.sh --fix):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "check-format: every C++ file follows .clang-format"
