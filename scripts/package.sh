#!/usr/bin/env bash
# Builds the Debian package of Kestrova VPN Client and checks it:
#   scripts/package.sh [BUILD_CONFIGURATION]      (default: release)
# The package lands in build/<configuration>/kestrova-vpn-client_<version>_amd64.deb
# (scripts/test.sh makes it from its default build).
# Checks: both programs pass Debian's hardening-check (PIE, stack protector,
# fortify, read-only relocations, immediate binding), the package holds
# every file of an installation with its maintainer scripts and manual
# pages, and lintian reports no error and no warning.
set -euo pipefail
cd "$(dirname "$0")/.."

config="${1:-release}"
bash scripts/install-deps.sh >/dev/null
KSV_BUILD_TARGETS="kestrova-vpn-client kestrova-vpn-service kestrova-vpn-profile ksv_package_docs" bash scripts/build.sh "$config"
build="build/$config"
rm -f "$build"/kestrova-vpn-client_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb="$(ls "$build"/kestrova-vpn-client_*.deb)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"

fail=0
for f in usr/bin/kestrova-vpn-client usr/sbin/kestrova-vpn-service \
         usr/lib/kestrova-vpn/scripts/linux.sh usr/lib/kestrova-vpn/setup/make-certs.sh \
         usr/lib/kestrova-vpn/setup/prepare-service-logs.sh \
         usr/lib/kestrova-vpn/demo/demo.sh usr/lib/kestrova-vpn/demo/demo-server.sh \
         usr/lib/kestrova-vpn/demo/kestrova-vpn-profile \
         usr/lib/systemd/system/kestrova-vpn-service.service \
         usr/share/applications/kestrova-vpn-client.desktop \
         usr/share/icons/hicolor/scalable/apps/kestrova-vpn-client.svg \
         usr/share/man/man1/kestrova-vpn-client.1.gz usr/share/man/man8/kestrova-vpn-service.8.gz \
         usr/share/man/man1/kestrova-vpn-profile.1.gz \
         usr/share/doc/kestrova-vpn-client/copyright usr/share/doc/kestrova-vpn-client/changelog.gz; do
  if [ ! -e "$work/root/$f" ]; then
    echo "package.sh: $f is missing from the package" >&2
    fail=1
  fi
done
for s in postinst prerm postrm; do
  [ -x "$work/control/$s" ] || { echo "package.sh: no $s in the package" >&2; fail=1; }
done
for p in usr/bin/kestrova-vpn-client usr/sbin/kestrova-vpn-service \
         usr/lib/kestrova-vpn/demo/kestrova-vpn-profile; do
  # Control-flow protection is left out: Debian 12's start files carry no
  # such marks, so no program linked there passes that check.
  if ! hardening-check --nocfprotection "$work/root/$p"; then
    fail=1
  fi
done
# Debian's own package checks: no error and no warning (the informational
# tags left are the spec's log texts lintian takes for misspellings, the
# sections of a non-stripped comment, the demo tool's manual page outside
# PATH and the unit without an init.d script).
if ! lintian --fail-on error,warning "$deb"; then
  echo "package.sh: lintian found errors or warnings in $deb" >&2
  fail=1
fi
[ "$fail" = 0 ] || exit 1
echo "package.sh: $deb"
dpkg-deb -f "$deb" Package Version Depends
