#!/usr/bin/env bash
# Runs a test program inside private namespaces and removes them afterwards,
# whatever happens.
#
#   tests/e2e/run-in-netns.sh PROGRAM [ARGS...]
#
# Mounts: the script first re-runs itself in a mount namespace of its own
# (private propagation), where fresh tmpfs folders lie over /tmp, /run,
# /var/lib/ksvc (the service's secure folder) and /var/log/KestrovaVPNS, and
# /etc/resolv.conf is a private copy of the host's file. Whatever the program
# writes there (the service's profile files, OpenVPN's logs, the up/down
# script's DNS settings) is gone when it ends, and the host's resolver is
# never touched. Mount points this script had to create are removed again.
#
# Network: the program runs in a fresh network namespace (its name in
# KSV_E2E_NETNS) with only its loopback brought up, so its listeners,
# OpenVPN's tun devices and every port it binds stay off the host's network.
# A second namespace (KSV_E2E_SERVER_NETNS) stands for the VPN server's host:
# a veth pair joins the two, the program's side E2E_CLIENT_ADDR, the server's
# side E2E_SERVER_ADDR (both /24).
#
# KSV_E2E_RESOLV_CONF is set to /etc/resolv.conf when that path is a private
# regular file the program may change; unset otherwise.
# KSV_ALL_SKIPPED_EXIT=77 asks the test program to answer 77 when every case
# it ran was skipped.
# Exit status: the program's, or 77 (skipped) without root, without the ip
# tool's netns support, without unshare or without /dev/net/tun.
set -u

SKIP=77
E2E_SERVER_ADDR=10.99.0.1
E2E_CLIENT_ADDR=10.99.0.2
# Mount points of the private mount namespace that may be missing on a host.
OWN_FOLDERS=(/var/lib/ksvc /var/log/KestrovaVPNS)

if [ $# -lt 1 ]; then
  echo "usage: $0 PROGRAM [ARGS...]" >&2
  exit 2
fi

# ---- outer part: a private mount namespace --------------------------------------------
# KSV_E2E_MOUNT_NS names the outer part's process; the inner part checks that
# its mount namespace really differs from that one before it mounts anything.
if [ -z "${KSV_E2E_MOUNT_NS:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "run-in-netns: skipped, network and mount namespaces need root" >&2
    exit $SKIP
  fi
  if ! command -v unshare >/dev/null 2>&1; then
    echo "run-in-netns: skipped, 'unshare' is not available" >&2
    exit $SKIP
  fi
  created=()
  for d in "${OWN_FOLDERS[@]}"; do
    if [ ! -d "$d" ]; then
      mkdir "$d" 2>/dev/null && created+=("$d")
    fi
  done
  inner=""
  outer_cleanup() {
    trap - EXIT INT TERM HUP
    if [ -n "$inner" ]; then
      kill -TERM "$inner" 2>/dev/null
      wait "$inner" 2>/dev/null
    fi
    for d in "${created[@]}"; do
      rmdir "$d" 2>/dev/null
    done
  }
  trap outer_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  KSV_E2E_MOUNT_NS=$$ unshare --mount --propagation private bash "$0" "$@" &
  inner=$!
  wait "$inner"
  rc=$?
  inner=""
  exit $rc
fi

# ---- inner part: inside the private mount namespace -------------------------------------
if [ "$(readlink /proc/self/ns/mnt)" = "$(readlink "/proc/$KSV_E2E_MOUNT_NS/ns/mnt" 2>/dev/null)" ] ||
   [ "$(readlink /proc/self/ns/mnt)" = "$(readlink /proc/1/ns/mnt 2>/dev/null)" ]; then
  echo "run-in-netns: not inside a mount namespace of its own; nothing mounted" >&2
  exit 1
fi
if ! command -v ip >/dev/null 2>&1 || ! ip netns list >/dev/null 2>&1; then
  echo "run-in-netns: skipped, 'ip netns' is not available" >&2
  exit $SKIP
fi
if [ ! -c /dev/net/tun ]; then
  echo "run-in-netns: skipped, /dev/net/tun is missing" >&2
  exit $SKIP
fi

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

for d in /tmp /run "${OWN_FOLDERS[@]}"; do
  mode=0755
  case $d in /tmp) mode=1777 ;; /var/lib/ksvc) mode=0700 ;; esac
  if ! mount -t tmpfs -o "mode=$mode" tmpfs "$d"; then
    echo "run-in-netns: skipped, cannot mount a private $d" >&2
    exit $SKIP
  fi
done
mkdir -p /run/netns /run/ksv-e2e
unset KSV_E2E_RESOLV_CONF
if [ "$resolv_kind" = file ]; then
  printf '%s' "$resolv_copy" >/run/ksv-e2e/resolv.conf
  if mount --bind /run/ksv-e2e/resolv.conf /etc/resolv.conf; then
    export KSV_E2E_RESOLV_CONF=/etc/resolv.conf
  fi
fi

name="ksve2e-$$-${RANDOM}${RANDOM}"
server_ns="${name}-srv"
if ! ip netns add "$name" || ! ip netns add "$server_ns"; then
  echo "run-in-netns: skipped, cannot create a network namespace" >&2
  ip netns del "$name" 2>/dev/null
  exit $SKIP
fi

child=""
cleanup() {
  trap - EXIT INT TERM HUP
  if [ -n "$child" ]; then
    kill -TERM "$child" 2>/dev/null
    wait "$child" 2>/dev/null
  fi
  # Whatever the program left running in the namespaces (its OpenVPN
  # processes, the service) ends with them.
  for ns in "$name" "$server_ns"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      kill -KILL "$pid" 2>/dev/null
    done
    ip netns del "$ns" 2>/dev/null || true
  done
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

veth_c="ksve2e$$c"
veth_s="ksve2e$$s"
if ! ip netns exec "$name" ip link set lo up ||
   ! ip netns exec "$server_ns" ip link set lo up ||
   ! ip netns exec "$name" ip link add "${veth_c:0:15}" type veth peer name "${veth_s:0:15}" \
       netns "$server_ns" ||
   ! ip netns exec "$name" ip addr add "$E2E_CLIENT_ADDR/24" dev "${veth_c:0:15}" ||
   ! ip netns exec "$server_ns" ip addr add "$E2E_SERVER_ADDR/24" dev "${veth_s:0:15}" ||
   ! ip netns exec "$name" ip link set "${veth_c:0:15}" up ||
   ! ip netns exec "$server_ns" ip link set "${veth_s:0:15}" up; then
  echo "run-in-netns: cannot set up the namespaces $name and $server_ns" >&2
  exit 1
fi

# In the background so that a signal to this script is handled at once.
KSV_E2E_NETNS="$name" KSV_E2E_SERVER_NETNS="$server_ns" \
  KSV_E2E_SERVER_ADDR="$E2E_SERVER_ADDR" KSV_E2E_CLIENT_ADDR="$E2E_CLIENT_ADDR" \
  KSV_ALL_SKIPPED_EXIT=$SKIP ip netns exec "$name" "$@" &
child=$!
wait "$child"
rc=$?
child=""
exit $rc
