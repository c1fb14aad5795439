#!/usr/bin/env bash
# A throw-away OpenVPN server for trying the client: its own network
# namespace, joined to this machine by a veth pair, its own CA and
# certificates. Needs root.
#
#   demo-server.sh start DIR     make DIR (must not exist or be empty), the
#                                certificates in it and the namespace, and
#                                start the server (returns once it is up)
#   demo-server.sh profile DIR   print the client profile for the server
#   demo-server.sh stop DIR      stop the server, remove the namespace, the
#                                veth pair, DIR/server and DIR when it is then
#                                empty; safe to run again
#   demo-server.sh status DIR    exit 0 when the server is running
#
# Addresses: this machine 10.99.0.2 on the veth "ksvdemo0", the server
# 10.99.0.1 (UDP 1194) on "ksvdemo1" inside the namespace "ksvdemo", the
# tunnel pool 10.99.8.0/24. Nothing else on the machine is changed: no
# route other than the veth's own subnet, no DNS, no loopback port. The
# start refuses when the namespace, the veth or the subnets are already in
# use.
#
# Environment: KSV_DEMO_NETNS (namespace and veth name prefix, default
# ksvdemo), KSV_DEMO_NET (first three octets of the veth subnet, default
# 10.99.0), KSV_DEMO_POOL (tunnel pool, default 10.99.8.0), KSV_DEMO_PUSH_DNS
# (a DNS server and the domain "demo.kestrova.test" pushed to the client:
# for the package's try, which checks that they are applied and taken back;
# the demo itself pushes no DNS).
set -euo pipefail

ns="${KSV_DEMO_NETNS:-ksvdemo}"
net="${KSV_DEMO_NET:-10.99.0}"
pool="${KSV_DEMO_POOL:-10.99.8.0}"
host_if="${ns}0"
ns_if="${ns}1"
server_ip="$net.1"
host_ip="$net.2"
port=1194
openvpn=/usr/sbin/openvpn

usage() {
  echo "usage: $0 start|profile|stop|status DIR" >&2
  exit 2
}
[ $# -eq 2 ] || usage
cmd="$1"
dir="$2"
case "$ns" in *[!A-Za-z0-9_-]*|"") echo "demo-server: invalid namespace name: $ns" >&2; exit 2 ;; esac
[ "${#ns}" -le 12 ] || { echo "demo-server: namespace name too long: $ns" >&2; exit 2; }

ns_exists() {
  ip netns list 2>/dev/null | awk -v n="$ns" '$1 == n { found = 1 } END { exit !found }'
}

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "demo-server: must run as root" >&2
    exit 1
  fi
}

server_pid() {
  local pid
  [ -f "$dir/server/openvpn.pid" ] || return 1
  pid="$(cat "$dir/server/openvpn.pid" 2>/dev/null)"
  case "$pid" in ''|*[!0-9]*) return 1 ;; esac
  # Only our server: an OpenVPN process started with our configuration.
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$openvpn" ] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$dir/server/server.conf" || return 1
  echo "$pid"
}

stop() {
  need_root
  local pid
  if pid="$(server_pid)"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  # The namespace goes only when this demo made it (its marker file is in DIR).
  if [ -f "$dir/server/netns" ] && [ "$(cat "$dir/server/netns")" = "$ns" ] &&
     ns_exists; then
    for p in $(ip netns pids "$ns" 2>/dev/null); do
      kill -KILL "$p" 2>/dev/null || true
    done
    ip netns del "$ns" 2>/dev/null || true
  fi
  # Deleting the namespace removes both ends of the veth; this one is left only
  # when the namespace was never made.
  if [ -f "$dir/server/veth" ] && ip link show "$host_if" >/dev/null 2>&1; then
    ip link del "$host_if" 2>/dev/null || true
  fi
  # Only what start made: DIR/server, then DIR itself when nothing else is in it.
  if [ -d "$dir/server" ] && [ ! -L "$dir/server" ]; then
    rm -rf -- "$dir/server"
  fi
  if [ -d "$dir" ] && [ ! -L "$dir" ]; then
    rmdir -- "$dir" 2>/dev/null || true
  fi
}

make_pki() {
  local d="$dir/server"
  # ECDSA P-256: quick to make and to use.
  local key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${key[@]}" -keyout "$d/ca.key" -out "$d/ca.crt" -days 30 \
    -subj "/CN=Kestrova Demo CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  local name usage serial
  for name in server client; do
    if [ "$name" = server ]; then usage=serverAuth; serial=2; else usage=clientAuth; serial=3; fi
    printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyAgreement\nextendedKeyUsage=%s\n' \
      "$usage" >"$d/$name.ext"
    openssl req "${key[@]}" -keyout "$d/$name.key" -out "$d/$name.csr" \
      -subj "/CN=kestrova-demo-$name" 2>/dev/null
    openssl x509 -req -in "$d/$name.csr" -CA "$d/ca.crt" -CAkey "$d/ca.key" -set_serial "$serial" \
      -days 30 -out "$d/$name.crt" -extfile "$d/$name.ext" 2>/dev/null
  done
  "$openvpn" --genkey tls-auth "$d/ta.key" >/dev/null
  rm -f "$d"/*.csr "$d"/*.ext "$d/ca.key"
}

start() {
  need_root
  local v
  for v in openssl ip; do
    command -v "$v" >/dev/null || { echo "demo-server: $v not found" >&2; exit 1; }
  done
  [ -x "$openvpn" ] || { echo "demo-server: $openvpn not found" >&2; exit 1; }
  [ -c /dev/net/tun ] || { echo "demo-server: /dev/net/tun is missing" >&2; exit 1; }
  if [ -e "$dir" ] && [ -n "$(ls -A "$dir" 2>/dev/null)" ]; then
    echo "demo-server: $dir is not empty (a demo may still run: $0 stop $dir)" >&2
    exit 1
  fi
  if ns_exists; then
    echo "demo-server: the network namespace $ns exists already" >&2
    exit 1
  fi
  if ip link show "$host_if" >/dev/null 2>&1; then
    echo "demo-server: the interface $host_if exists already" >&2
    exit 1
  fi
  # The machine must not use these subnets already.
  local prefix="${net%.*}."
  if ip -4 addr show | grep -qF " inet $prefix" ||
     [ -n "$(ip -4 route show to match "$server_ip" | grep -v '^default')" ] ||
     [ -n "$(ip -4 route show to match "$pool" | grep -v '^default')" ]; then
    echo "demo-server: $net.0/24 or $pool/24 is already in use on this machine" >&2
    exit 1
  fi

  umask 077
  mkdir -p "$dir/server"
  dir="$(cd "$dir" && pwd -P)"
  trap 'status=$?; if [ $status -ne 0 ]; then stop; fi' EXIT
  make_pki

  echo "$ns" >"$dir/server/netns"
  ip netns add "$ns"
  echo "$host_if" >"$dir/server/veth"
  ip link add "$host_if" type veth peer name "$ns_if" netns "$ns"
  ip addr add "$host_ip/24" dev "$host_if"
  ip link set "$host_if" up
  ip netns exec "$ns" ip link set lo up
  ip netns exec "$ns" ip addr add "$server_ip/24" dev "$ns_if"
  ip netns exec "$ns" ip link set "$ns_if" up

  local d="$dir/server"
  cat >"$d/server.conf" <<EOF
mode server
tls-server
dev ${ns}tun
dev-type tun
proto udp4
local $server_ip
port $port
server $pool 255.255.255.0
topology subnet
ca $d/ca.crt
cert $d/server.crt
key $d/server.key
dh none
tls-auth $d/ta.key 0
auth SHA256
data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305
keepalive 10 60
explicit-exit-notify 1
verb 3
EOF
  if [ -n "${KSV_DEMO_PUSH_DNS:-}" ]; then
    case "$KSV_DEMO_PUSH_DNS" in
      *[!0-9.]*) echo "demo-server: KSV_DEMO_PUSH_DNS is no IPv4 address" >&2; exit 1 ;;
    esac
    printf 'push "dhcp-option DNS %s"\npush "dhcp-option DOMAIN demo.kestrova.test"\n' \
      "$KSV_DEMO_PUSH_DNS" >>"$d/server.conf"
  fi
  touch "$d/openvpn.log"
  ip netns exec "$ns" "$openvpn" --config "$d/server.conf" --log "$d/openvpn.log" \
    --writepid "$d/openvpn.pid" --daemon kestrova-demo-server
  for _ in $(seq 1 300); do
    if grep -q "Initialization Sequence Completed" "$d/openvpn.log"; then
      trap - EXIT
      echo "demo-server: OpenVPN server on $server_ip:$port/udp (namespace $ns)"
      return 0
    fi
    if [ -f "$d/openvpn.pid" ] && ! server_pid >/dev/null; then
      break
    fi
    sleep 0.1
  done
  echo "demo-server: the OpenVPN server did not start:" >&2
  cat "$d/openvpn.log" >&2
  exit 1
}

profile() {
  local d="$dir/server"
  [ -r "$d/ca.crt" ] || { echo "demo-server: no demo server in $dir" >&2; exit 1; }
  cat <<EOF
# Kestrova VPN Client demo: a local OpenVPN server in the namespace $ns
client
dev tun
proto udp
remote $server_ip $port
nobind
remote-cert-tls server
auth SHA256
key-direction 1
verb 3
<ca>
$(cat "$d/ca.crt")
</ca>
<cert>
$(cat "$d/client.crt")
</cert>
<key>
$(cat "$d/client.key")
</key>
<tls-auth>
$(grep -v '^#' "$d/ta.key")
</tls-auth>
EOF
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  profile) profile ;;
  status) server_pid >/dev/null ;;
  *) usage ;;
esac
