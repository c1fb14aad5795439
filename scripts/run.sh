#!/usr/bin/env bash
# Installs what is missing, builds, starts the command service (as root,
# through sudo when needed) with development certificates, and runs the
# desktop client with the same installation settings. The service started
# here is stopped when the client ends.
#
#   scripts/run.sh [--demo] [CLIENT ARGS...]
#
# --demo also starts a throw-away OpenVPN server in its own network namespace
# (scripts/demo-server.sh) and adds the profile "Demo" for it to the user's
# list, so that Connect shows a real tunnel at once. On exit (Ctrl-C too) the
# server, its namespace, its files and the "Demo" profile are removed.
#
# KSV_DEV_DIR: the development installation (default build/dev-install):
#   certs/  certificate sets and install.conf (made once by make-certs.sh)
#   log/    the service's log folder (service_log_dir of install.conf)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd -P)"

demo=0
client_args=()
for arg in "$@"; do
  if [ "$arg" = --demo ]; then
    demo=1
  else
    client_args+=("$arg")
  fi
done

bash scripts/install-deps.sh
bash scripts/build.sh default

dev="${KSV_DEV_DIR:-$root/build/dev-install}"
conf="$dev/certs/install.conf"
# The client group of a development run is the user's own group: the
# service's logs are then 0640 root:<that group> in a 0750 folder, readable
# by this user and not by other local users.
group="$(id -gn)"
mkdir -p "$dev/log"
chmod 0750 "$dev/log"
if [ ! -f "$conf" ]; then
  # The repository serves as installation folder: the service finds scripts/ there.
  KSV_INSTALL_DIR="$root" KSV_CLIENT_GROUP="$group" bash scripts/make-certs.sh "$dev/certs"
fi
if ! grep -q '^client_group=' "$conf"; then
  echo "client_group=$group" >>"$conf"
fi
# The service's log folder, where OpenVPN writes its log: the service and the
# client both take it from install.conf, so the client follows that very log.
if [ "$(sed -n 's/^service_log_dir=//p' "$conf" | tail -n 1)" != "$dev/log" ]; then
  sed -i '/^service_log_dir=/d' "$conf"
  echo "service_log_dir=$dev/log" >>"$conf"
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  SUDO=(sudo)
fi

service_pid=""
# The demo's server folder and profile file lie in the development installation.
export KSV_DEMO_DIR="$dev/demo-server" KSV_DEMO_PROFILE="$dev/Demo.ovpn"
export KSV_PROFILE_TOOL="$root/build/default/app/kestrova-vpn-profile"
cleanup() {
  trap - EXIT INT TERM HUP
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    # sudo passes SIGTERM on to the service, which stops cleanly.
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  if [ "$demo" = 1 ]; then
    bash "$root/scripts/demo.sh" stop || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

if [ "$demo" = 1 ]; then
  # Removes first what a run that was killed outright left behind.
  bash "$root/scripts/demo.sh" start
fi

"${SUDO[@]}" "$root/build/default/service/kestrova-vpn-service" \
  --install-conf "$conf" &
service_pid=$!

# Wait (at most 10 s) until the service accepts connections.
for _ in $(seq 1 100); do
  if ! kill -0 "$service_pid" 2>/dev/null; then
    echo "run: the command service did not start (see $dev/log/server.log)" >&2
    exit 1
  fi
  if (exec 3<>/dev/tcp/127.0.0.1/5006) 2>/dev/null; then
    break
  fi
  sleep 0.1
done

# Not exec: the clean-up above runs when the client ends.
KESTROVA_INSTALL_CONF="$conf" build/default/app/kestrova-vpn-client ${client_args[@]+"${client_args[@]}"}
