#!/usr/bin/env bash
# Pictures of the desktop client for a person to look at:
#   scripts/screenshots.sh DIR
# Starts an X server (Xvfb) with a tray host (trayer), the command service
# with development certificates, and the client in a fresh HOME holding a few
# profiles; the client with its screenshot tour (tools/ksv-screenshot-tour,
# not shipped) opens each of its windows in turn and writes into DIR: main-window.png, tray-menu.png, settings-window.png,
# about.png, connection-log.png, credentials-dialog.png, add-dialog.png and
# error-window.png. A second pass writes the same set into DIR/large-text
# with text at 150% (fonts at 144 dpi instead of 96). Needs root for the service (run it inside scripts/isolate.sh
# or on a machine where ports 5006 and 15395 are free).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd -P)"
out="${1:?usage: scripts/screenshots.sh DIR}"
mkdir -p "$out"
out="$(cd "$out" && pwd -P)"

build="${KSV_BUILD_DIR:-$root/build/default}"
if [ ! -x "$build/app/kestrova-vpn-client" ] || [ ! -x "$build/service/kestrova-vpn-service" ]; then
  bash scripts/build.sh default
fi

# shellcheck source=scripts/x-desktop.sh
. scripts/x-desktop.sh

# ---- X server and tray host ------------------------------------------------------------------
start_x_desktop ":${KSV_SCREENSHOT_DISPLAY:-97}"

# ---- command service ----------------------------------------------------------------------------
certs="$work/certs"
KSV_INSTALL_DIR="$root" bash scripts/make-certs.sh "$certs" >/dev/null
mkdir -p "$work/service-log"
# The service and the client take the service's log folder from install.conf.
echo "service_log_dir=$work/service-log" >>"$certs/install.conf"
"$build/service/kestrova-vpn-service" --install-conf "$certs/install.conf" \
  >"$work/service.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  (exec 3<>/dev/tcp/127.0.0.1/5006) 2>/dev/null && break
  sleep 0.1
done

# ---- a fresh HOME with a few profiles ----------------------------------------------------------
home="$work/home"
mkdir -p "$home/profiles" "$work/run"
chmod 700 "$work/run"
profile() {  # name file content
  printf '%b' "$3" >"$home/profiles/$2"
  printf '%s' "$home/profiles/$2" | base64 -w0
}
plain='client\ndev tun\nproto udp\nremote vpn.example.org 1194\nnobind\n'
ldap="${plain}auth-user-pass\n"
p1="$(profile "Head Office" office.ovpn "$plain")"
p2="$(profile "Branch - Lyon" lyon.ovpn "$ldap")"
p3="$(profile "R&D Lab" lab.ovpn "$plain")"
p4="$(profile "Home Lab" home.ovpn "$plain")"
cat >"$home/.KesProf.conf" <<CONF
{"reconnect": true, "profile": {"Head Office": "$p1", "Branch - Lyon": "$p2", "R&D Lab": "$p3", "Home Lab": "$p4"}, "disconnect": 0, "override_manual_dns": true, "show_notification": true, "show_connection_window": true, "profiles_reverse_sort_flag": false, "allow_legacy_https": false, "hide_sys_use_notif": false, "check_reachability": true}
CONF

# ---- the client's tour ---------------------------------------------------------------------------
missing=0
tour() {  # DIR [VAR=value...]: one run of the client writing its pictures into DIR
  local dir="$1"
  shift
  mkdir -p "$dir"
  env HOME="$home" XDG_RUNTIME_DIR="$work/run" KESTROVA_INSTALL_CONF="$certs/install.conf" \
    QT_QPA_PLATFORM=xcb KSV_SCREENSHOT_DIR="$dir" "$@" \
    timeout 120 "$build/tools/ksv-screenshot-tour" >"$work/client.out" 2>&1 || {
    echo "screenshots: the client failed; its log:" >&2
    tail -n 40 "$home/.KestrovaZEDU/commandlog.log" >&2 || true
    exit 1
  }
  for f in main-window tray-menu settings-window about connection-log credentials-dialog \
    add-dialog error-window; do
    if [ ! -s "$dir/$f.png" ]; then
      echo "screenshots: $dir/$f.png was not written" >&2
      missing=1
    fi
  done
}
tour "$out"
# Text at 150%: every font, the fixed point sizes included, at 144 dpi.
tour "$out/large-text" QT_FONT_DPI=144 QT_ENABLE_HIGHDPI_SCALING=0
[ "$missing" -eq 0 ] && echo "screenshots: written to $out and $out/large-text"
exit "$missing"
