#!/usr/bin/env bash
# Tries the built Debian package as a new user would, without changing this
# machine: in private mount, network and PID namespaces, with /usr, /etc and
# /var seen through overlays whose changes live in memory only, it installs
# the package (dpkg -i), makes a user in the group kestrova-vpn, starts the
# service through systemd from its installed unit, sandbox and all (systemd
# as the first process of a PID namespace of its own, with a cgroup
# namespace over a cgroup made for it and a /run of its own; the boot's
# targets are left empty there, since nothing boots), checks the unit's
# exposure (systemd-analyze security, below 5.0), runs the installed demo
# (/usr/lib/kestrova-vpn/demo/demo.sh start) as that user, starts the
# installed client on a virtual desktop (Xvfb, trayer), clicks Connect on the
# "Demo" row, checks "Status:Connected", a ping through the tunnel and the
# DNS it pushes in /etc/resolv.conf, clicks Disconnect, checks that
# /etc/resolv.conf is back byte for byte, quits through File > Exit, stops
# the demo and systemd and checks that nothing is left behind (namespace,
# OpenVPN, profile, files in /tmp, the cgroup). Needs root.
#
#   scripts/try-package.sh [DEB [OUT_DIR]]
#
# DEB defaults to build/release/kestrova-vpn-client_*.deb (scripts/package.sh).
# With ImageMagick's `import`, OUT_DIR (default build/try-package) receives
# before.png, connected.png and disconnected.png. Where the window's File menu
# and first Connect button are: scripts/x-desktop.sh. Exit status 0 when the
# tunnel came up and went down again and nothing was left behind.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd -P)"

if [ -z "${KSV_TRY_INSIDE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "try-package: needs root" >&2; exit 1; }
  deb="${1:-$(ls "$root"/build/release/kestrova-vpn-client_*.deb 2>/dev/null | tail -n 1)}"
  [ -f "$deb" ] || { echo "try-package: no package (run scripts/package.sh)" >&2; exit 1; }
  out="${2:-$root/build/try-package}"
  mkdir -p "$out" /run/netns
  deb="$(cd "$(dirname "$deb")" && pwd -P)/$(basename "$deb")"
  out="$(cd "$out" && pwd -P)"
  exec unshare --net --mount --pid --fork --mount-proc --propagation private \
    env KSV_TRY_INSIDE=1 bash "$0" "$deb" "$out"
fi

deb="$1"
out="$2"
ip link set lo up
# A checkout, package or output folder under /tmp stays visible under this
# namespace's own /tmp (held on a private tmpfs over /mnt meanwhile).
keep=()
for p in "$root" "$(dirname "$deb")" "$out"; do
  case "$p/" in
    "$root"/*) [ "$p" = "$root" ] || continue ;;
  esac
  case "$p/" in /tmp/*) keep+=("$p") ;; esac
done
if [ "${#keep[@]}" -gt 0 ]; then
  mount -t tmpfs -o mode=0700 tmpfs /mnt
  for p in "${keep[@]}"; do
    mkdir -p "/mnt$p"
    mount --bind "$p" "/mnt$p"
  done
fi
mount -t tmpfs -o mode=1777 tmpfs /tmp
for p in "${keep[@]}"; do
  mkdir -p "$p"
  mount --bind "/mnt$p" "$p"
done
mount -t tmpfs -o mode=0755 tmpfs /run/netns
for d in /usr /etc /var; do
  mkdir -p "/tmp/overlay/upper$d" "/tmp/overlay/work$d"
  mount -t overlay overlay -o "lowerdir=$d,upperdir=/tmp/overlay/upper$d,workdir=/tmp/overlay/work$d" "$d"
done

# A desktop session's own display, not a test run's offscreen platform.
unset QT_QPA_PLATFORM
user=kvtry
home=/tmp/kvtry-home
log="$home/.KestrovaZEDU/commandlog.log"
ovpn_log=/var/log/KestrovaVPNS/ksvopenvpn.log
demo_env=(env HOME="$home" KSV_DEMO_DIR=/tmp/kvtry-demo)
shot() { if command -v import >/dev/null; then import -window root "$out/$1"; fi; }
wait_for() {  # wait_for TENTHS COMMAND...: polls every 0.1 s
  local n="$1"
  shift
  for _ in $(seq 1 "$n"); do
    if "$@" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

tmp_before="$(ls -A /tmp | sort)"
mkdir -p /tmp/kvtry-out
echo "== dpkg -i $(basename "$deb")"
dpkg -i "$deb"
useradd -m -d "$home" -s /bin/bash "$user"
adduser "$user" kestrova-vpn >/dev/null
echo "$user ALL=(root) NOPASSWD: ALL" >/etc/sudoers.d/kvtry

echo "== the service, started by systemd from its installed unit"
# Nothing boots here, and nothing of this machine's boot may run (the
# temporary-files service would empty folders, journald write its journal):
# systemd finds only the installed unit and the targets every service is
# ordered after, left empty.
units=/tmp/kvtry-units
mkdir -p "$units"
ln -s /lib/systemd/system/kestrova-vpn-service.service "$units/"
for t in sysinit.target basic.target shutdown.target default.target; do
  printf '[Unit]\nDescription=%s (empty: nothing boots in the package try)\n' "$t" >"$units/$t"
done
cg2="$(findmnt -n -t cgroup2 -o TARGET | head -n 1)"
[ -n "$cg2" ] || { echo "try-package: no cgroup2 hierarchy for systemd" >&2; exit 1; }
cgroup="$cg2$(sed -n 's/^0:://p' /proc/self/cgroup | sed 's:/$::')"
cgroup="$cgroup/kestrova-vpn-try-$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')"
mkdir "$cgroup"
remove_cgroup() {  # whatever still runs in it goes, then its cgroups, deepest first
  [ -d "$cgroup" ] || return 0
  [ -e "$cgroup/cgroup.kill" ] && echo 1 >"$cgroup/cgroup.kill" 2>/dev/null
  wait_for 50 bash -c "! find '$cgroup' -name cgroup.procs -exec cat {} + | grep -q ." || true
  find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
}
# The cgroup namespace's root is the cgroup the process is in when it is made.
(
  echo "$BASHPID" >"$cgroup/cgroup.procs"
  exec unshare --pid --fork --mount --mount-proc --cgroup --propagation private \
    bash -c 'mount -t tmpfs -o mode=0755 tmpfs /run &&
             mount -t cgroup2 cgroup2 /sys/fs/cgroup &&
             exec env container=kestrova-vpn-try SYSTEMD_UNIT_PATH=/tmp/kvtry-units \
               /lib/systemd/systemd --system \
               --unit=kestrova-vpn-service.service --show-status=no'
) >"$out/systemd.out" 2>&1 </dev/null &
unshare_pid=$!
stop_systemd() {  # the service stops as systemd stops it, then systemd goes
  if [ -n "${sd:-}" ] && kill -0 "$sd" 2>/dev/null; then
    in_systemd systemctl stop kestrova-vpn-service.service || true
    kill -KILL "$sd" 2>/dev/null || true
  else
    kill -KILL "$unshare_pid" 2>/dev/null || true
  fi
  wait "$unshare_pid" 2>/dev/null || true
  remove_cgroup
  rm -rf "$units"
}
trap 'stop_systemd' EXIT
systemd_pid() { pgrep -P "$unshare_pid" -x systemd | head -n 1; }
wait_for 100 systemd_pid >/dev/null || { echo "try-package: systemd did not start" >&2; cat "$out/systemd.out" >&2; exit 1; }
sd="$(systemd_pid)"
in_systemd() { nsenter -t "$sd" -m -p -- "$@"; }
if ! wait_for 150 bash -c '(exec 3<>/dev/tcp/127.0.0.1/5006) 2>/dev/null'; then
  echo "try-package: the service did not start under systemd" >&2
  in_systemd systemctl status kestrova-vpn-service.service >&2 || true
  tail -n 20 /var/log/KestrovaVPNS/server.log >&2 2>/dev/null || true
  exit 1
fi
in_systemd systemctl is-active kestrova-vpn-service.service
exposure="$(in_systemd systemd-analyze security --no-pager kestrova-vpn-service.service |
  sed -n 's/.*Overall exposure level for kestrova-vpn-service.service: \([0-9.]*\).*/\1/p')"
echo "systemd-analyze security: exposure $exposure of the running unit"
if [ -z "$exposure" ] || ! awk -v e="$exposure" 'BEGIN { exit !(e < 5.0) }'; then
  echo "try-package: the unit's exposure is ${exposure:-unknown}, not below 5.0" >&2
  exit 1
fi
resolv_before="$(cat /etc/resolv.conf)"

echo "== /usr/lib/kestrova-vpn/demo/demo.sh start, as $user (the server pushes a DNS server)"
runuser -u "$user" -- "${demo_env[@]}" KSV_DEMO_PUSH_DNS=10.99.8.53 \
  /usr/lib/kestrova-vpn/demo/demo.sh start

# shellcheck source=scripts/x-desktop.sh
. "$root/scripts/x-desktop.sh"
trap 'stop_x_desktop; stop_systemd' EXIT
start_x_desktop :91
mkdir -p /tmp/kvtry-run && chown "$user" /tmp/kvtry-run && chmod 700 /tmp/kvtry-run

echo "== kestrova-vpn-client, as $user"
runuser -u "$user" -- env HOME="$home" DISPLAY=:91 XDG_RUNTIME_DIR=/tmp/kvtry-run \
  kestrova-vpn-client >/tmp/kvtry-out/client.out 2>&1 &
runuser_pid=$!
wait_for 300 grep -q "Main window shown" "$log"
sleep 1
shot before.png

rc=1
window="$(client_window)" || { echo "try-package: no main window" >&2; exit 1; }
click_in_window "$window" "$KSV_X_FIRST_CONNECT"
if wait_for 300 grep -q "showNotif.emit(Status:Connected)" "$log"; then
  sleep 0.5
  shot connected.png
  echo "== connected"
  ip -br addr show dev tun0 || true
  if ping -c 1 -W 2 10.99.8.1 >/dev/null; then
    echo "ping 10.99.8.1 through the tunnel: answered"
    rc=0
  else
    echo "ping 10.99.8.1 through the tunnel: no answer"
  fi
  # The up script, run by the sandboxed service's OpenVPN, applied the DNS.
  if wait_for 50 grep -q '^nameserver 10.99.8.53$' /etc/resolv.conf &&
     grep -q '^search demo.kestrova.test$' /etc/resolv.conf; then
    echo "DNS of the tunnel applied in /etc/resolv.conf"
  else
    echo "try-package: the tunnel's DNS is not in /etc/resolv.conf" >&2
    cat /etc/resolv.conf >&2
    tail -n 20 "$ovpn_log" >&2 2>/dev/null || true
    rc=1
  fi
  click_in_window "$window" "$KSV_X_FIRST_CONNECT"
  if wait_for 300 grep -q "showNotif.emit(Status:Disconnected)" "$log"; then
    echo "== disconnected"
    sleep 0.5
    shot disconnected.png
    if [ "$(cat /etc/resolv.conf)" = "$resolv_before" ]; then
      echo "/etc/resolv.conf restored as it was"
    else
      echo "try-package: /etc/resolv.conf was not restored" >&2
      cat /etc/resolv.conf >&2
      rc=1
    fi
  else
    echo "try-package: no Status:Disconnected after the second click" >&2
    rc=1
  fi
else
  echo "try-package: no Status:Connected after the click" >&2
  tail -n 20 "$ovpn_log" 2>/dev/null || true
  tail -n 20 "$log" 2>/dev/null || true
fi

echo "== File > Exit"
quit_through_file_menu "$window"
if ! wait_for 300 bash -c "! kill -0 $runuser_pid"; then
  echo "try-package: the client did not end after File > Exit" >&2
  rc=1
fi
wait "$runuser_pid" || true
runuser -u "$user" -- "${demo_env[@]}" /usr/lib/kestrova-vpn/demo/demo.sh stop
stop_systemd
stop_x_desktop
trap - EXIT

echo "== nothing left behind"
left=""
grep -q '"Demo"' "$home/.KesProf.conf" && left+=" the Demo profile;"
# What the try made itself goes; anything else in /tmp was left by the programs.
rm -rf /tmp/kvtry-run /tmp/kvtry-out "$home"
[ -z "$(ip netns list)" ] || left+=" namespaces: $(ip netns list | tr '\n' ' ');"
[ -d "$cgroup" ] && left+=" the cgroup $cgroup;"
# (pgrep matches at most 15 characters of a process name: the programs are
# looked for by their command lines.)
for p in openvpn kestrova-vpn-service kestrova-vpn-client; do
  pgrep -f "(^|/)$p( |\$)" >/dev/null && left+=" a running $p;"
done
tmp_after="$(ls -A /tmp | grep -vx '.X11-unix' | sort)"
[ "$tmp_after" = "$tmp_before" ] || left+=" in /tmp: $(comm -13 <(echo "$tmp_before") <(echo "$tmp_after") | tr '\n' ' ');"
if [ -n "$left" ]; then
  echo "try-package: left behind:$left" >&2
  rc=1
fi
[ "$rc" = 0 ] && echo "try-package: the installed client connected to the demo server and left nothing behind"
exit "$rc"
