#!/usr/bin/env bash
# Runs the whole test suite beside a live installation and beside a second
# run of itself, then as a normal user, and checks that the installation did
# not notice (root):
#
#   scripts/beside-installation.sh [OUTPUT_FOLDER]
#
# In private mount, network and PID namespaces whose changes to /usr, /etc
# and /var stay in memory: the Debian package of build/release is installed,
# its service started as its unit would, the installed client (as a new user,
# on an X server of its own) connected to the demo server. Then the suite of
# build/default and that of a second build folder (build/second, configured
# like build/default: its objects come from the compiler cache) run at the
# same time as root, and the second one again as another new user. Before and
# after: the installation's OpenVPN, its secure folder's files, the listening
# ports, the tunnel (a ping through it) and the installed client's status.
# The logs land in OUTPUT_FOLDER (build/beside-installation).
# Exit status: 0 when every run passed and the installation is as it was.
set -uo pipefail
cd "$(dirname "$0")/.."
root="$(pwd -P)"

if [ -z "${KSV_BESIDE_INSIDE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "beside-installation: needs root" >&2; exit 1; }
  out="${1:-$root/build/beside-installation}"
  mkdir -p "$out"
  out="$(cd "$out" && pwd -P)"
  ls build/release/kestrova-vpn-client_*.deb >/dev/null 2>&1 || bash scripts/package.sh release
  bash scripts/build.sh default >/dev/null || exit 1
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}" CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
  cmake -S . -B build/second -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -g1 -DNDEBUG" >/dev/null
  cmake --build build/second -j "$(nproc)" >/dev/null || exit 1
  mkdir -p /run/netns
  exec unshare --net --mount --pid --fork --mount-proc --propagation private \
    env KSV_BESIDE_INSIDE=1 bash "$0" "$out"
fi

out="$1"
ip link set lo up
# A fresh /tmp (the output folder stays visible where it lies under it) and
# memory-only changes to /usr, /etc and /var.
mount -t tmpfs -o mode=0700 tmpfs /mnt
mkdir -p /mnt/out
mount --bind "$out" /mnt/out
mount -t tmpfs -o mode=1777 tmpfs /tmp
mkdir -p "$out"
mount --bind /mnt/out "$out"
mount -t tmpfs -o mode=0755 tmpfs /run/netns
for d in /usr /etc /var /home; do
  mkdir -p "/tmp/overlay/upper$d" "/tmp/overlay/work$d"
  mount -t overlay overlay -o "lowerdir=$d,upperdir=/tmp/overlay/upper$d,workdir=/tmp/overlay/work$d" "$d"
done
wait_for() {  # wait_for TENTHS COMMAND...
  local n="$1"
  shift
  for _ in $(seq 1 "$n"); do
    if "$@" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

unset QT_QPA_PLATFORM
user=kvtry
home=/tmp/kvtry-home
log="$home/.KestrovaZEDU/commandlog.log"
demo_env=(env HOME="$home" KSV_DEMO_DIR=/tmp/kvtry-demo)
echo "== the installation"
dpkg -i "$root"/build/release/kestrova-vpn-client_*.deb >"$out/dpkg.log" 2>&1 || {
  echo "beside-installation: dpkg -i failed" >&2; exit 1; }
useradd -m -d "$home" -s /bin/bash "$user"
adduser "$user" kestrova-vpn >/dev/null
echo "$user ALL=(root) NOPASSWD: ALL" >/etc/sudoers.d/kvtry
(cd /usr/lib/kestrova-vpn && KESTROVA_INSTALL_CONF=/etc/kestrova-vpn/install.conf \
  /usr/sbin/kestrova-vpn-service >"$out/installed-service.out" 2>&1) &
wait_for 100 bash -c '(exec 3<>/dev/tcp/127.0.0.1/5006) 2>/dev/null'
runuser -u "$user" -- "${demo_env[@]}" /usr/lib/kestrova-vpn/demo/demo.sh start >"$out/demo.log" 2>&1
. "$root/scripts/x-desktop.sh"
start_x_desktop :91
mkdir -p /tmp/kvtry-run && chown "$user" /tmp/kvtry-run && chmod 700 /tmp/kvtry-run
runuser -u "$user" -- env HOME="$home" DISPLAY=:91 XDG_RUNTIME_DIR=/tmp/kvtry-run \
  kestrova-vpn-client >"$out/installed-client.out" 2>&1 &
wait_for 300 grep -q "Main window shown" "$log"
sleep 1
window="$(client_window)" || { echo "beside-installation: no main window" >&2; exit 1; }
click_in_window "$window" "$KSV_X_FIRST_CONNECT"
if ! wait_for 300 grep -q "showNotif.emit(Status:Connected)" "$log"; then
  echo "beside-installation: the installed client did not connect" >&2
  tail -n 20 "$log" >&2
  exit 1
fi
state() {
  pgrep -a openvpn
  pgrep -a kestrova-vpn
  ls -la --time-style=full-iso /var/lib/ksvc
  md5sum /var/lib/ksvc/* 2>/dev/null
  ss -ltn | grep -E ':(5005|5006|15395) ' | awk '{print $4}' | sort
  ip -br addr show dev tun0
}
state >"$out/installation-before.txt" 2>&1
client_lines="$(wc -l <"$log")"

rc=0
echo "== two runs of the suite at once, as root"
run_suite() {  # run_suite BUILD_FOLDER LOG [USER]
  local cmd="cd '$1' && ctest -j$(( $(nproc) / 2 + 1 )) --timeout 300 --output-on-failure"
  if [ -n "${3:-}" ]; then
    runuser -u "$3" -- env -i HOME="/home/$3" PATH=/usr/local/bin:/usr/bin:/bin \
      QT_QPA_PLATFORM=offscreen bash -c "$cmd" >"$2" 2>&1
  else
    QT_QPA_PLATFORM=offscreen bash -c "$cmd" >"$2" 2>&1
  fi
}
run_suite "$root/build/default" "$out/suite-root-1.log" &
first=$!
run_suite "$root/build/second" "$out/suite-root-2.log" &
second=$!
wait "$first" || { echo "beside-installation: the first run failed" >&2; rc=1; }
wait "$second" || { echo "beside-installation: the second run failed" >&2; rc=1; }

echo "== the suite as a normal user"
useradd -m -d /home/kvdev -s /bin/bash kvdev
chown -R kvdev "$root/build/second"
run_suite "$root/build/second" "$out/suite-user.log" kvdev ||
  { echo "beside-installation: the run as a normal user failed" >&2; rc=1; }
chown -R "$(stat -c %u "$root")" "$root/build/second"

echo "== the installation afterwards"
state >"$out/installation-after.txt" 2>&1
if ! diff "$out/installation-before.txt" "$out/installation-after.txt"; then
  echo "beside-installation: the installation changed" >&2
  rc=1
fi
if ! ping -c 1 -W 2 10.99.8.1 >/dev/null; then
  echo "beside-installation: no answer through the installation's tunnel" >&2
  rc=1
fi
if tail -n "+$((client_lines + 1))" "$log" | grep -q "Status:Disconnected\|Status:Connecting"; then
  echo "beside-installation: the installed client's status changed" >&2
  rc=1
fi
for f in suite-root-1 suite-root-2 suite-user; do
  printf '%-14s %s\n' "$f" "$(grep -h "tests passed" "$out/$f.log")"
done
runuser -u "$user" -- "${demo_env[@]}" /usr/lib/kestrova-vpn/demo/demo.sh stop >>"$out/demo.log" 2>&1
stop_x_desktop
trap - EXIT
[ "$rc" = 0 ] && echo "beside-installation: every run passed and the installation is as it was"
exit "$rc"
