#!/usr/bin/env bash
# Installs Kestrova VPN Client on this machine (run as root, or through sudo):
#
#   /usr/bin/kestrova-vpn-client            the desktop client
#   /usr/sbin/kestrova-vpn-service          the command service (root)
#   /usr/lib/kestrova-vpn/scripts/linux.sh  OpenVPN's up/down script
#   /usr/lib/kestrova-vpn/demo/             the demo (demo.sh start|stop: a local
#                                           OpenVPN server and a "Demo" profile)
#   /etc/kestrova-vpn/                      certificate sets and install.conf
#                                           (made once; kept on reinstall)
#   /etc/systemd/system/kestrova-vpn-service.service
#   /usr/share/applications/kestrova-vpn-client.desktop   the application-menu entry
#   /usr/share/icons/hicolor/*/apps/kestrova-vpn-client.* its icon in the usual sizes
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
desktop_entry=$prefix/share/applications/kestrova-vpn-client.desktop
icon_theme=$prefix/share/icons/hicolor

# The icon sizes rendered into packaging/icons/hicolor (ui/icon/render.sh).
icon_files() {
  (cd packaging/icons/hicolor && find . -type f -name 'kestrova-vpn-client.*' | sed 's|^\./||' | sort)
}

# Lets the desktop notice a new or removed menu entry and icon at once.
refresh_desktop_caches() {
  if command -v gtk-update-icon-cache >/dev/null 2>&1 && [ -f "$icon_theme/index.theme" ]; then
    gtk-update-icon-cache -q -f -t "$icon_theme" || true
  fi
  if command -v update-desktop-database >/dev/null 2>&1; then
    update-desktop-database -q "$(dirname "$desktop_entry")" || true
  fi
}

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
  rm -f "$desktop_entry"
  while read -r icon; do
    rm -f "$icon_theme/$icon"
  done < <(icon_files)
  refresh_desktop_caches
  [ "$have_systemd" = 1 ] && systemctl daemon-reload || true
  echo "Kestrova VPN Client removed (certificates kept in $confdir)."
  exit 0
fi

bash scripts/install-deps.sh
bash scripts/build.sh release

install -D -m 0755 build/release/app/kestrova-vpn-client "$prefix/bin/kestrova-vpn-client"
install -D -m 0755 build/release/service/kestrova-vpn-service "$prefix/sbin/kestrova-vpn-service"
install -D -m 0755 scripts/linux.sh "$libdir/scripts/linux.sh"
install -D -m 0755 scripts/demo.sh "$libdir/demo/demo.sh"
install -D -m 0755 scripts/demo-server.sh "$libdir/demo/demo-server.sh"
install -D -m 0755 build/release/app/kestrova-vpn-profile "$libdir/demo/kestrova-vpn-profile"
install -d -m 0755 "$confdir"
install -D -m 0644 packaging/kestrova-vpn-client.desktop "$desktop_entry"
while read -r icon; do
  install -D -m 0644 "packaging/icons/hicolor/$icon" "$icon_theme/$icon"
done < <(icon_files)
refresh_desktop_caches

if [ ! -f "$confdir/install.conf" ]; then
  KSV_INSTALL_DIR="$libdir" bash scripts/make-certs.sh "$confdir" "${KSV_ALIAS_HOST:-localhost}"
fi

# The client group: members may use the service and read its logs.
group="$(sed -n 's/^[[:space:]]*client_group[[:space:]]*=[[:space:]]*//p' "$confdir/install.conf" | tail -n 1)"
group="${group:-kestrova-vpn}"
if ! getent group "$group" >/dev/null; then
  groupadd --system "$group"
fi

# The service's log folder (0750) and its logs (0640), root and the client
# group only; this installer's own lines go to post_install.log.
logdir=/var/log/KestrovaVPNS
bash scripts/prepare-service-logs.sh "$logdir" "$group"
echo "$(date '+%Y-%m-%d %H:%M:%S') install.sh: installed $prefix/sbin/kestrova-vpn-service and $prefix/bin/kestrova-vpn-client" >>"$logdir/post_install.log"

if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  usermod -a -G "$group" "$SUDO_USER"
  echo "Added $SUDO_USER to the group $group (log in again for it to take effect)."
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
