#!/usr/bin/env bash
# Runs a test program inside a fresh, private network namespace and removes
# the namespace afterwards, whatever happens.
#
#   tests/e2e/run-in-netns.sh PROGRAM [ARGS...]
#
# The namespace has only its own loopback interface (brought up here), so the
# program's listeners, OpenVPN's tun devices and every port it binds stay off
# the host's network. The program finds the namespace's name in KSV_E2E_NETNS.
# Exit status: the program's, or 77 (skipped) without root, without the ip
# tool's netns support or without /dev/net/tun.
set -u

SKIP=77

if [ $# -lt 1 ]; then
  echo "usage: $0 PROGRAM [ARGS...]" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "run-in-netns: skipped, network namespaces need root" >&2
  exit $SKIP
fi
if ! command -v ip >/dev/null 2>&1 || ! ip netns list >/dev/null 2>&1; then
  echo "run-in-netns: skipped, 'ip netns' is not available" >&2
  exit $SKIP
fi
if [ ! -c /dev/net/tun ]; then
  echo "run-in-netns: skipped, /dev/net/tun is missing" >&2
  exit $SKIP
fi

name="ksve2e-$$-${RANDOM}${RANDOM}"
if ! ip netns add "$name"; then
  echo "run-in-netns: skipped, cannot create a network namespace" >&2
  exit $SKIP
fi

child=""
cleanup() {
  trap - EXIT INT TERM HUP
  if [ -n "$child" ]; then
    kill -TERM "$child" 2>/dev/null
    wait "$child" 2>/dev/null
  fi
  # Whatever the program left running in the namespace (its OpenVPN
  # processes, the service) ends with it.
  for pid in $(ip netns pids "$name" 2>/dev/null); do
    kill -KILL "$pid" 2>/dev/null
  done
  ip netns del "$name" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

if ! ip netns exec "$name" ip link set lo up; then
  echo "run-in-netns: cannot bring up lo in $name" >&2
  exit 1
fi

# In the background so that a signal to this script is handled at once.
KSV_E2E_NETNS="$name" ip netns exec "$name" "$@" &
child=$!
wait "$child"
rc=$?
child=""
exit $rc
