#!/usr/bin/env bash
# The client links only what it runs: none of the command service's root-only
# parts (the task table and its dispatch, the secure folder, the record of
# OpenVPN processes, the command server) may be in a program of the client.
#
#   tests/support/client-links.sh PROGRAM...
#
# Lists each program's symbols with nm -C and fails, naming what it found,
# when one of them belongs to those parts (docs/ARCHITECTURE.md, "What each
# program links").
set -euo pipefail

pattern='Tasks::|VPNCfgMgr|stop_recorded_openvpn|decode_and_execute'
pattern+='|record_openvpn_|install_openvpn_watch|install_task_dispatch|CommandServer'

status=0
for program in "$@"; do
  symbols=$(nm -C "$program")
  # A program without its symbols (stripped) would pass whatever it links.
  if ! grep -q 'ksv::' <<<"$symbols"; then
    echo "client-links: $program has no symbols of ours to look at" >&2
    status=1
    continue
  fi
  found=$(grep -E "$pattern" <<<"$symbols" || true)
  if [ -n "$found" ]; then
    echo "client-links: $program links parts of the command service:" >&2
    head -n 20 <<<"$found" >&2
    status=1
  else
    echo "client-links: $program links none of the command service's own parts"
  fi
done
exit "$status"
