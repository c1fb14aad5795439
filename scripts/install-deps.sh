#!/usr/bin/env bash
# Installs every Debian package needed to build, run and test Kestrova VPN Client.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  qtbase5-dev qtbase5-dev-tools libqt5svg5-dev
  qtkeychain-qt5-dev gnome-keyring libsecret-tools dbus-daemon
  libssl-dev openssl
  libcpp-httplib-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  openvpn iproute2 procps psmisc iputils-ping
  xvfb xauth libsm-dev libice-dev sudo ca-certificates
  trayer fonts-dejavu-core xdotool dbus-daemon
  chromium xdg-utils
  devscripts clang-format lintian systemd
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
