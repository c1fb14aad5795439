#!/usr/bin/env bash
# Runs a program in private mount, network and PID namespaces, where nothing
# of this machine's installation or of an earlier run is seen and nothing the
# program does reaches the host; everything is gone when it ends.
#
#   scripts/isolate.sh [--server-netns] [--fresh-home] PROGRAM [ARGS...]
#
# Mounts (private propagation): fresh tmpfs folders over /tmp, /run and
# /var/log, and over /etc/kestrova-vpn and /usr/lib/kestrova-vpn where an
# installation has them; /var/lib through an overlay whose changes stay in
# memory, with an empty /var/lib/ksvc (the service's secure folder);
# /etc/resolv.conf a private copy of the host's file (KSV_E2E_RESOLV_CONF
# names it when the program may change it); /sys mounted afresh, so that
# /sys/class/net lists the namespace's own network devices. The working folder, this
# repository, the program's folder and KSV_TEST_BINARY_DIR stay visible when
# they lie under a covered folder (a checkout under /tmp).
#
# Network: a fresh network namespace with only its loopback up, so ports 5006,
# 15395 and whatever else the program binds are its own. With --server-netns
# a second namespace stands for a VPN server's host, joined by a veth pair:
# the program's side KSV_E2E_CLIENT_ADDR (10.99.0.2/24), the server's side
# KSV_E2E_SERVER_ADDR (10.99.0.1/24), its name in KSV_E2E_SERVER_NETNS.
#
# Processes: a PID namespace of its own; whatever the program leaves running
# (a service, OpenVPN, an X server) ends with it.
#
# --fresh-home: HOME is an empty folder under the private /tmp.
#
# KSV_E2E_NETNS is set (a name for this namespace) so that programs know
# they run isolated; KSV_ALL_SKIPPED_EXIT=77 asks a test program to answer 77
# when every case it ran was skipped.
# Exit status: the program's, or 77 (skipped) without root, unshare, `ip` or
# /dev/net/tun.
set -u

SKIP=77
E2E_SERVER_ADDR=10.99.0.1
E2E_CLIENT_ADDR=10.99.0.2

server_netns=0
fresh_home=0
while [ $# -gt 0 ]; do
  case "$1" in
    --server-netns) server_netns=1; shift ;;
    --fresh-home) fresh_home=1; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
if [ $# -lt 1 ]; then
  echo "usage: $0 [--server-netns] [--fresh-home] PROGRAM [ARGS...]" >&2
  exit 2
fi

# ---- outer part: new namespaces --------------------------------------------------------
if [ -z "${KSV_ISOLATED_OUTER:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "isolate: skipped, private namespaces need root" >&2
    exit $SKIP
  fi
  if ! command -v unshare >/dev/null 2>&1; then
    echo "isolate: skipped, 'unshare' is not available" >&2
    exit $SKIP
  fi
  opts=()
  [ "$server_netns" = 1 ] && opts+=(--server-netns)
  [ "$fresh_home" = 1 ] && opts+=(--fresh-home)
  # The program's folder, read here where its path still means the host's.
  program="$1"
  if [ "${program#*/}" != "$program" ]; then
    program="$(cd "$(dirname "$program")" 2>/dev/null && pwd -P)/$(basename "$program")"
    shift
    set -- "$program" "$@"
  fi
  KSV_ISOLATED_OUTER=$$ KSV_ISOLATED_CWD="$(pwd -P)" \
    exec unshare --mount --net --pid --fork --mount-proc --propagation private \
    bash "$0" ${opts[@]+"${opts[@]}"} "$@"
fi

# ---- inner part: PID 1 of the namespace ------------------------------------------------
if [ "$(readlink /proc/self/ns/mnt)" = "$(readlink /proc/"$KSV_ISOLATED_OUTER"/ns/mnt 2>/dev/null)" ]; then
  echo "isolate: not inside a mount namespace of its own; nothing mounted" >&2
  exit 1
fi
if ! command -v ip >/dev/null 2>&1; then
  echo "isolate: skipped, the 'ip' tool is missing" >&2
  exit $SKIP
fi
if [ ! -c /dev/net/tun ]; then
  echo "isolate: skipped, /dev/net/tun is missing" >&2
  exit $SKIP
fi
unset KSV_ISOLATED_OUTER
cwd="$KSV_ISOLATED_CWD"
unset KSV_ISOLATED_CWD

# The host's resolver file, read before /run (where it may point) is covered.
resolv_kind=none
resolv_copy=""
if [ -L /etc/resolv.conf ]; then
  resolv_kind=link
elif [ -f /etc/resolv.conf ]; then
  resolv_kind=file
  resolv_copy="$(cat /etc/resolv.conf; printf x)"
  resolv_copy="${resolv_copy%x}"
fi

# Folders that must stay visible when they lie under a covered one (a
# checkout or build under /tmp): the working folder, the program's folder,
# this repository and the test build folder.
repo="$(cd "$(dirname "$0")/.." && pwd -P)"
candidates=("$cwd" "$repo")
case "$1" in /*) candidates+=("$(dirname "$1")") ;; esac
[ -n "${KSV_TEST_BINARY_DIR:-}" ] && candidates+=("$(cd "$KSV_TEST_BINARY_DIR" 2>/dev/null && pwd -P)")
covered=(/tmp /run /var/log)
for d in /etc/kestrova-vpn /usr/lib/kestrova-vpn; do
  [ -d "$d" ] && covered+=("$d")
done
keep=()
for k in "${candidates[@]}"; do
  [ -n "$k" ] || continue
  under=0
  for d in "${covered[@]}"; do
    case "$k/" in "$d"/*) under=1 ;; esac
  done
  [ "$under" = 1 ] || continue
  case "$k/" in /var/log/*)
    echo "isolate: $k lies under /var/log, which is covered" >&2
    exit 1 ;;
  esac
  inside=0
  for other in "${candidates[@]}"; do
    if [ -n "$other" ] && [ "$other" != "$k" ]; then
      case "$k/" in "$other"/*) inside=1 ;; esac
    fi
  done
  [ "$inside" = 1 ] || keep+=("$k")
done

# /var/log is covered first and holds the kept folders while the others are
# covered; then each goes back to its place.
mount -t tmpfs -o mode=0755 tmpfs /var/log || { echo "isolate: skipped, cannot mount a private /var/log" >&2; exit $SKIP; }
i=0
for k in "${keep[@]}"; do
  mkdir -p "/var/log/.keep/$i" && mount --bind "$k" "/var/log/.keep/$i" || exit 1
  i=$((i + 1))
done
for d in "${covered[@]}"; do
  [ "$d" = /var/log ] && continue
  mode=0755
  [ "$d" = /tmp ] && mode=1777
  if ! mount -t tmpfs -o "mode=$mode" tmpfs "$d"; then
    echo "isolate: skipped, cannot mount a private $d" >&2
    exit $SKIP
  fi
done
i=0
for k in "${keep[@]}"; do
  mkdir -p "$k" && mount --move "/var/log/.keep/$i" "$k" || exit 1
  i=$((i + 1))
done
rm -rf /var/log/.keep
# /var/lib: the host's folders seen through an overlay whose changes stay in
# memory, and the service's secure folder empty.
mkdir -p /run/ksv-isolate/upper /run/ksv-isolate/work
mount -t overlay overlay -o lowerdir=/var/lib,upperdir=/run/ksv-isolate/upper,workdir=/run/ksv-isolate/work /var/lib ||
  { echo "isolate: skipped, cannot lay an overlay on /var/lib" >&2; exit $SKIP; }
mkdir -p /var/lib/ksvc && mount -t tmpfs -o mode=0700 tmpfs /var/lib/ksvc || exit 1
# Log folders that programs expect to find (their parents are private now).
mkdir -p /var/log/KestrovaVPNS /run/netns /run/ksv-e2e
chmod 0750 /var/log/KestrovaVPNS

unset KSV_E2E_RESOLV_CONF
if [ "$resolv_kind" = file ]; then
  printf '%s' "$resolv_copy" >/run/ksv-e2e/resolv.conf
  if mount --bind /run/ksv-e2e/resolv.conf /etc/resolv.conf; then
    export KSV_E2E_RESOLV_CONF=/etc/resolv.conf
  fi
fi

ip link set lo up
# /sys shows the network devices of the namespace that mounted it: mounted
# afresh, its /sys/class/net is this namespace's (as `ip netns exec` does).
mount -t sysfs sysfs /sys || { echo "isolate: cannot mount a private /sys" >&2; exit 1; }
export KSV_E2E_NETNS="isolated-$$"
if [ "$server_netns" = 1 ]; then
  server_ns="ksvsrv-${RANDOM}${RANDOM}"
  if ! ip netns add "$server_ns" ||
     ! ip netns exec "$server_ns" ip link set lo up ||
     ! ip link add ksvc0 type veth peer name ksvs0 netns "$server_ns" ||
     ! ip addr add "$E2E_CLIENT_ADDR/24" dev ksvc0 ||
     ! ip netns exec "$server_ns" ip addr add "$E2E_SERVER_ADDR/24" dev ksvs0 ||
     ! ip link set ksvc0 up ||
     ! ip netns exec "$server_ns" ip link set ksvs0 up; then
    echo "isolate: cannot set up the server namespace $server_ns" >&2
    exit 1
  fi
  export KSV_E2E_SERVER_NETNS="$server_ns" KSV_E2E_SERVER_ADDR="$E2E_SERVER_ADDR" \
    KSV_E2E_CLIENT_ADDR="$E2E_CLIENT_ADDR"
fi
if [ "$fresh_home" = 1 ]; then
  export HOME=/tmp/home
  mkdir -m 0700 -p "$HOME"
fi

child=""
cleanup() {
  trap - EXIT INT TERM HUP
  if [ -n "$child" ]; then
    kill -TERM "$child" 2>/dev/null
    wait "$child" 2>/dev/null
  fi
  # The server namespace's processes are in this PID namespace too and end
  # with it; its name goes with the private /run.
  if [ -n "${server_ns:-}" ]; then
    for pid in $(ip netns pids "$server_ns" 2>/dev/null); do
      kill -KILL "$pid" 2>/dev/null
    done
    ip netns del "$server_ns" 2>/dev/null
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

cd "$cwd" || exit 1
# In the background so that a signal to this script is handled at once.
KSV_ALL_SKIPPED_EXIT=$SKIP "$@" &
child=$!
wait "$child"
rc=$?
child=""
exit $rc
