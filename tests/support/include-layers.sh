#!/usr/bin/env bash
# The folders are layers, and every #include "folder/..." points down or
# across, never up (docs/ARCHITECTURE.md, "Folders and what each may use").
#
#   tests/support/include-layers.sh SOURCE_DIR
#
# Checks each C++ file of the product's folders against the folders its
# layer may include, and that the windows never reach the HTTP server, not
# even through a header of another folder. Fails naming each include that
# breaks a rule.
set -euo pipefail
cd "${1:?usage: include-layers.sh SOURCE_DIR}"

# folder: the folders its files may include (itself included).
declare -A may=(
  [platform]="platform"
  [log]="log platform"
  [settings]="settings log platform"
  [http]="http log platform"
  [exec]="exec settings log platform"
  [reachability]="reachability exec settings log platform"
  [listener]="listener http exec settings log platform"
  [service]="service http exec settings log platform"
  [controller]="controller listener reachability exec settings log platform"
  [ui]="ui controller exec settings log platform"
  [app]="app ui controller listener reachability exec settings log platform"
  [tools]="tools app ui controller exec settings log platform"
)

status=0
fail() {
  echo "include-layers: $*" >&2
  status=1
}

# The project includes of one file: "folder/name.h" lines.
includes_of() {
  sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z_]*\/[^"]*\)".*/\1/p' "$1"
}

for folder in "${!may[@]}"; do
  [ -d "$folder" ] || continue
  while IFS= read -r file; do
    while IFS= read -r inc; do
      target="${inc%%/*}"
      if [[ " ${may[$folder]} " != *" $target "* ]]; then
        fail "$file includes $inc: $folder/ may use only ${may[$folder]}"
      fi
    done < <(includes_of "$file")
  done < <(find "$folder" -name '*.cpp' -o -name '*.h' | sort)
done

# In the connection controller only the listener's request handler and the
# start-up checks (which start the listener) include the listener.
while IFS= read -r file; do
  case "$file" in
    controller/saml_handler.* | controller/startup_checks.*) continue ;;
  esac
  if includes_of "$file" | grep -q '^listener/'; then
    fail "$file includes the listener: only controller/saml_handler.h and the start-up checks may"
  fi
done < <(find controller -name '*.cpp' -o -name '*.h' | sort)

# No header that a window includes leads to the HTTP server or the listener.
declare -A seen=()
reach() {  # header: prints every project header it reaches
  local inc
  while IFS= read -r inc; do
    [ -f "$inc" ] || continue
    if [ -z "${seen[$inc]:-}" ]; then
      seen[$inc]=1
      echo "$inc"
      reach "$inc"
    fi
  done < <(includes_of "$1")
}
while IFS= read -r file; do
  seen=()
  while IFS= read -r header; do
    case "$header" in
      http/* | listener/*) fail "$file reaches $header through its includes" ;;
    esac
  done < <(reach "$file")
done < <(find ui -name '*.cpp' -o -name '*.h' | sort)

if [ "$status" -eq 0 ]; then
  echo "include-layers: every include points down or across"
fi
exit "$status"
