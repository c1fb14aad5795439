#!/usr/bin/env bash
# Gives the command service's log folder and its log files the modes of an
# installation, whatever the umask: the folder 0750, the files (server.log
# and its backups, ksvopenvpn.log, post_install.log) 0640, owner root, group
# the client group. A link standing at any of these names is removed, never
# followed. Creates post_install.log when missing. Run as root.
#
#   scripts/prepare-service-logs.sh LOG_FOLDER CLIENT_GROUP
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 LOG_FOLDER CLIENT_GROUP" >&2
  exit 2
fi
dir="$1"
group="$2"

if [ -L "$dir" ]; then
  rm -f "$dir"
fi
mkdir -p "$dir"
chown root:"$group" "$dir"
chmod 0750 "$dir"

post_log="$dir/post_install.log"
if [ -L "$post_log" ]; then
  rm -f "$post_log"
fi
: >>"$post_log"
for f in "$dir"/server.log "$dir"/server.log.[0-9] "$dir"/ksvopenvpn.log "$post_log"; do
  if [ -L "$f" ]; then
    rm -f "$f"
  elif [ -f "$f" ]; then
    chown root:"$group" "$f"
    chmod 0640 "$f"
  fi
done
