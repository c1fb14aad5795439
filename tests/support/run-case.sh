#!/usr/bin/env bash
# Runs one case of a test program the way CTest asks for it (the program's
# CROSSCOMPILING_EMULATOR, see ksv_test_files in tests/CMakeLists.txt):
#
#   tests/support/run-case.sh LIST PROGRAM [ARGS...]
#
# LIST names the program's suites whose cases run in namespaces of their
# own, one a line: "SUITE net" or "SUITE isolate [isolate.sh options]". A
# case of such a suite (its --gtest_filter) runs
#   - net, as root: in a network namespace of its own with its loopback up,
#     so that the fixed ports it uses (5006, 15395, 5005) are its own,
#     whatever listens on this machine and whatever another run does;
#   - isolate, as root: in scripts/isolate.sh's private mount, network and
#     PID namespaces (its own /tmp, /run, /var/log and /var/lib/ksvc; nothing
#     of an installation on this machine seen or touched);
#   - either, as another user: in a network namespace of its own inside a
#     user namespace, as this user (such a user cannot touch root's folders
#     anyway; a case that needs root skips and says so).
# Every other case runs the program as it is, and so does the listing of the
# cases.
# Every case but those in isolate's private /tmp gets a folder of its own
# for its temporary files (TMPDIR), removed when the case ends however it
# ends: a sanitizer that stops the program (halt_on_error) skips its own
# clean-up, and nothing of such a case is left in /tmp.
# Exit status: the program's, or 77 (skipped, with the reason on standard
# error) where the namespaces cannot be made.
set -u
if [ $# -lt 2 ]; then
  echo "usage: $0 LIST PROGRAM [ARGS...]" >&2
  exit 2
fi
list="$1"
shift

filter=""
for arg in "$@"; do
  case "$arg" in
    --gtest_list_tests) exec "$@" ;;
    --gtest_filter=*) filter="${arg#--gtest_filter=}" ;;
  esac
done
# Runs "$@" with TMPDIR a folder of its own (others may pass through it, to
# files a test makes theirs, but not list it), then removes the folder.
in_own_tmp() {
  local case_tmp rc
  if ! case_tmp="$(mktemp -d "${TMPDIR:-/tmp}/ksvcase.XXXXXX")"; then
    echo "run-case: no folder of its own for the case's temporary files" >&2
    exit 1
  fi
  chmod 0711 "$case_tmp"
  TMPDIR="$case_tmp" "$@"
  rc=$?
  chmod -R u+rwX "$case_tmp" 2>/dev/null
  rm -rf --one-file-system "$case_tmp"
  return "$rc"
}

# "Suite.Case", or "Instance/Suite.Case/0" for a parameterised case.
suite="${filter%%.*}"
suite="${suite##*/}"
mode=""
options=""
if [ -n "$suite" ] && [ -r "$list" ]; then
  while read -r name how rest; do
    if [ "$name" = "$suite" ]; then
      mode="$how"
      options="$rest"
      break
    fi
  done <"$list"
fi
if [ -z "$mode" ]; then
  in_own_tmp "$@"
  exit
fi

ip_tool=""
for p in /usr/sbin/ip /sbin/ip /usr/bin/ip /bin/ip; do
  if [ -x "$p" ]; then
    ip_tool="$p"
    break
  fi
done
if [ -z "$ip_tool" ] || ! command -v unshare >/dev/null 2>&1; then
  echo "run-case: skipped, a network namespace of its own needs 'unshare' and 'ip'" >&2
  exit 77
fi

if [ "$EUID" -eq 0 ]; then
  if [ "$mode" = isolate ]; then
    # shellcheck disable=SC2086 # the options are words
    exec bash "$(dirname "$0")/../../scripts/isolate.sh" $options "$@"
  fi
  in_own_tmp unshare --net -- /bin/sh -c '"$0" link set lo up && exec "$@"' "$ip_tool" "$@"
  exit
fi

# Not root: a user namespace whose root brings the new network namespace's
# loopback up, and inside it a second one where the program is this user
# again (no capabilities, the same identifiers on every file).
if ! unshare --user --map-root-user --net true 2>/dev/null; then
  echo "run-case: skipped, this system gives users no namespaces of their own" \
    "(run as root, or allow unprivileged user namespaces)" >&2
  exit 77
fi
in_own_tmp unshare --user --map-root-user --net -- /bin/sh -c '
  ip_tool="$1"; uid="$2"; gid="$3"; shift 3
  "$ip_tool" link set lo up || exit 1
  exec unshare --user --map-user="$uid" --map-group="$gid" -- "$@"
' run-case "$ip_tool" "$(id -u)" "$(id -g)" "$@"
exit
