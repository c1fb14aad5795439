#!/usr/bin/env bash
# Makes the three certificate sets of an installation, each with its own
# self-signed CA, and the installation settings file that names them.
#
#   scripts/make-certs.sh DIR [LOOPBACK_ALIAS_HOST]
#
# DIR receives:
#   legacy-ca.crt  legacy.crt  legacy.key     client's legacy HTTPS listener
#                                             (RSA, PKCS#1 key; valid for IP
#                                             127.0.0.1 and DNS:<alias host>)
#   service-ca.crt service.crt service.key    command service listener
#                                             (RSA, PKCS#8 key; IP:127.0.0.1)
#   client-ca.crt  client.crt  client.key     client authentication towards
#                                             the service (RSA, PKCS#1 key,
#                                             extendedKeyUsage clientAuth)
#   install.conf                              key=value settings naming the
#                                             nine files and the alias host
#
# Modes: service.key is readable by root only. client.key and legacy.key are
# readable by root and the group "kestrova-vpn" (the users allowed to run the
# client); when run as root the group is created if missing. Run as another
# user, every key stays owner-only.
#
# Environment: KSV_CERT_DAYS (leaf validity, default 825), KSV_CA_DAYS (3650),
# KSV_RSA_BITS (2048), KSV_INSTALL_DIR (install_dir written into install.conf,
# default /usr/lib/kestrova-vpn), KSV_CLIENT_GROUP (default kestrova-vpn),
# KSV_KEEP_CA_KEYS=1 (also keep the three CA keys as *-ca.key, owner-only;
# tests that issue extra certificates need them, an installation must not).
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 DIR [LOOPBACK_ALIAS_HOST]" >&2
  exit 2
fi

dir="$1"
alias_host="${2:-localhost}"
leaf_days="${KSV_CERT_DAYS:-825}"
ca_days="${KSV_CA_DAYS:-3650}"
bits="${KSV_RSA_BITS:-2048}"
install_dir="${KSV_INSTALL_DIR:-/usr/lib/kestrova-vpn}"
group="${KSV_CLIENT_GROUP:-kestrova-vpn}"

case "$alias_host" in
  *[!A-Za-z0-9.-]*|"") echo "make-certs: invalid host name: $alias_host" >&2; exit 2 ;;
esac

command -v openssl >/dev/null || { echo "make-certs: openssl not found" >&2; exit 1; }

umask 077
mkdir -p "$dir"
chmod 755 "$dir"
dir="$(cd "$dir" && pwd -P)"

work="$(mktemp -d "${TMPDIR:-/tmp}/ksvcerts.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# make_ca NAME CN: self-signed CA certificate NAME-ca.crt (its key stays in $work).
make_ca() {
  local name="$1" cn="$2"
  openssl genpkey -algorithm RSA -pkeyopt "rsa_keygen_bits:$bits" -out "$work/$name-ca.key" 2>/dev/null
  openssl req -new -x509 -sha256 -days "$ca_days" -key "$work/$name-ca.key" \
    -subj "/O=Kestrova VPN Client/CN=$cn" \
    -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" \
    -out "$dir/$name-ca.crt"
}

# make_leaf NAME CN KEYFORMAT EXTFILE: NAME.key (pkcs1|pkcs8) and NAME.crt
# issued by NAME's CA with the extensions in EXTFILE.
make_leaf() {
  local name="$1" cn="$2" format="$3" ext="$4"
  if [ "$format" = pkcs1 ]; then
    openssl genrsa -traditional -out "$work/$name.key" "$bits" 2>/dev/null
  else
    openssl genpkey -algorithm RSA -pkeyopt "rsa_keygen_bits:$bits" -out "$work/$name.key" 2>/dev/null
  fi
  openssl req -new -sha256 -key "$work/$name.key" -subj "/O=Kestrova VPN Client/CN=$cn" \
    -out "$work/$name.csr"
  openssl x509 -req -sha256 -days "$leaf_days" -in "$work/$name.csr" \
    -CA "$dir/$name-ca.crt" -CAkey "$work/$name-ca.key" -set_serial "0x$(openssl rand -hex 16)" \
    -extfile "$ext" -out "$dir/$name.crt" 2>/dev/null
  install -m 600 "$work/$name.key" "$dir/$name.key"
}

cat >"$work/legacy.ext" <<EOF
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:$alias_host
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EOF
cat >"$work/service.ext" <<EOF
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EOF
cat >"$work/client.ext" <<EOF
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=clientAuth
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EOF

make_ca legacy "Kestrova legacy listener CA"
make_ca service "Kestrova command service CA"
make_ca client "Kestrova client authentication CA"
make_leaf legacy "$alias_host" pkcs1 "$work/legacy.ext"
make_leaf service "127.0.0.1" pkcs8 "$work/service.ext"
make_leaf client "Kestrova VPN Client" pkcs1 "$work/client.ext"

if [ "${KSV_KEEP_CA_KEYS:-0}" = 1 ]; then
  for n in legacy service client; do install -m 600 "$work/$n-ca.key" "$dir/$n-ca.key"; done
fi
chmod 644 "$dir"/*.crt
chmod 600 "$dir"/*.key
if [ "$(id -u)" -eq 0 ]; then
  if ! getent group "$group" >/dev/null; then
    groupadd --system "$group"
  fi
  chown root:root "$dir"/*.crt "$dir"/*.key
  chown root:"$group" "$dir/client.key" "$dir/legacy.key"
  chmod 640 "$dir/client.key" "$dir/legacy.key"
fi

cat >"$dir/install.conf" <<EOF
# Kestrova VPN Client installation settings (key=value; relative paths are
# taken from this file's folder).
install_dir=$install_dir
loopback_alias_host=$alias_host
client_group=$group
legacy_cert=$dir/legacy.crt
legacy_key=$dir/legacy.key
legacy_ca=$dir/legacy-ca.crt
service_cert=$dir/service.crt
service_key=$dir/service.key
service_ca=$dir/service-ca.crt
client_auth_cert=$dir/client.crt
client_auth_key=$dir/client.key
client_auth_ca=$dir/client-ca.crt
EOF
chmod 644 "$dir/install.conf"
echo "make-certs: certificate sets and install.conf written to $dir"
