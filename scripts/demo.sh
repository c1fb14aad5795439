#!/usr/bin/env bash
# The demo for the calling user: a throw-away OpenVPN server on this machine
# (demo-server.sh, through sudo unless already root) and the profile "Demo"
# for it in the user's profile list. Run it while the client is not running.
#
#   demo.sh start    start the server and add "Demo" (a stale demo goes first)
#   demo.sh stop     remove "Demo", its file and the server with everything it made
#
# Installed as /usr/lib/kestrova-vpn/demo/demo.sh; scripts/run.sh --demo uses it
# from the repository.
# Environment: KSV_DEMO_DIR (the server's folder, default /run/kestrova-vpn-demo),
# KSV_DEMO_PROFILE (the profile file, default
# ${XDG_DATA_HOME:-~/.local/share}/kestrova-vpn/Demo.ovpn), KSV_PROFILE_TOOL
# (kestrova-vpn-profile, default: beside this script).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd -P)"
server_dir="${KSV_DEMO_DIR:-/run/kestrova-vpn-demo}"
profile="${KSV_DEMO_PROFILE:-${XDG_DATA_HOME:-$HOME/.local/share}/kestrova-vpn/Demo.ovpn}"
tool="${KSV_PROFILE_TOOL:-$here/kestrova-vpn-profile}"
SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  SUDO=(sudo)
fi
server() {
  # The server's settings pass through sudo, which would drop them.
  "${SUDO[@]}" env ${KSV_DEMO_PUSH_DNS:+KSV_DEMO_PUSH_DNS="$KSV_DEMO_PUSH_DNS"} \
    bash "$here/demo-server.sh" "$@"
}

stop() {
  "$tool" remove Demo "$profile" || true
  rm -f "$profile"
  server stop "$server_dir"
}

case "${1:-}" in
  start)
    stop
    server start "$server_dir"
    mkdir -p "$(dirname "$profile")"
    (umask 077 && server profile "$server_dir" >"$profile")
    if ! "$tool" add Demo "$profile"; then
      stop
      exit 1
    fi
    echo "demo: the profile \"Demo\" in your list connects to the demo server; \"$0 stop\" removes both"
    ;;
  stop) stop ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
