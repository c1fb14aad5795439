#!/usr/bin/env bash
# Installs Kestrova VPN Client on this machine (run as root, or through sudo):
#
#   /usr/bin/kestrova-vpn-client            the desktop client
#   /usr/sbin/kestrova-vpn-service          the command service (root)
#   /usr/lib/kestrova-vpn/scripts/linux.sh  OpenVPN's up/down script
#   /etc/kestrova-vpn/                      certificate sets and install.conf
#                                           (made once; kept on reinstall)
#   /etc/systemd/system/kestrova-vpn-service.service
#
# The users allowed to run the client are the members of the group
# "kestrova-vpn"; the user who ran sudo is added to it.
#   scripts/install.sh [--uninstall]
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=KSV_ALIAS_HOST "$0" "$@"
fi

prefix=/usr
libdir=/usr/lib/kestrova-vpn
confdir=/etc/kestrova-vpn
unit=/etc/systemd/system/kestrova-vpn-service.service
have_systemd=0
if [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; then
  have_systemd=1
fi

if [ "${1:-}" = "--uninstall" ]; then
  if [ "$have_systemd" = 1 ]; then
    systemctl disable --now kestrova-vpn-service 2>/dev/null || true
  fi
  rm -f "$unit" "$prefix/bin/kestrova-vpn-client" "$prefix/sbin/kestrova-vpn-service"
  rm -rf "$libdir"
  [ "$have_systemd" = 1 ] && systemctl daemon-reload || true
  echo "Kestrova VPN Client removed (certificates kept in $confdir)."
  exit 0
fi

bash scripts/install-deps.sh
bash scripts/build.sh release

install -D -m 0755 build/release/app/kestrova-vpn-client "$prefix/bin/kestrova-vpn-client"
install -D -m 0755 build/release/service/kestrova-vpn-service "$prefix/sbin/kestrova-vpn-service"
install -D -m 0755 scripts/linux.sh "$libdir/scripts/linux.sh"
install -d -m 0755 "$confdir"

if [ ! -f "$confdir/install.conf" ]; then
  KSV_INSTALL_DIR="$libdir" bash scripts/make-certs.sh "$confdir" "${KSV_ALIAS_HOST:-localhost}"
fi

if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  usermod -a -G kestrova-vpn "$SUDO_USER"
  echo "Added $SUDO_USER to the group kestrova-vpn (log in again for it to take effect)."
fi

install -D -m 0644 packaging/kestrova-vpn-service.service "$unit"
if [ "$have_systemd" = 1 ]; then
  systemctl daemon-reload
  systemctl enable --now kestrova-vpn-service
  systemctl restart kestrova-vpn-service
  echo "The command service is running (systemctl status kestrova-vpn-service)."
else
  echo "No systemd here: start the service with"
  echo "  cd $libdir && KESTROVA_INSTALL_CONF=$confdir/install.conf $prefix/sbin/kestrova-vpn-service &"
fi
echo "Start the client with: kestrova-vpn-client"
