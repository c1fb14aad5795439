#!/bin/sh
# OpenVPN up/down script of the Linux installation (run as root by OpenVPN,
# which the command service starts with "--up scripts/linux.sh --down
# scripts/linux.sh"), and the "flush DNS" action when run with no script type.
#
#   up:   hands the DNS servers and search domains pushed by the server
#         ("dhcp-option DNS ..." / "dhcp-option DOMAIN ...") to
#         systemd-resolved for the tunnel device, or to resolvconf;
#   down: takes them back;
#   none: flushes the resolver's cache.
#
# Every value comes from the VPN server, so each is checked before use and
# never reaches a shell.
set -uf
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

log() { printf 'linux.sh: %s\n' "$*"; }

valid_dev() { printf '%s' "$1" | grep -Eq '^[A-Za-z0-9_.-]{1,15}$'; }
valid_ip() { printf '%s' "$1" | grep -Eq '^([0-9]{1,3}\.){3}[0-9]{1,3}$|^[0-9A-Fa-f:]{2,39}$'; }
valid_domain() { printf '%s' "$1" | grep -Eq '^[A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9])?$'; }

have_resolved() {
  command -v resolvectl >/dev/null 2>&1 && [ -d /run/systemd/resolve ]
}

flush() {
  if have_resolved; then
    resolvectl flush-caches && log "flushed the systemd-resolved cache"
  elif command -v nscd >/dev/null 2>&1; then
    nscd -i hosts && log "flushed the nscd hosts cache"
  else
    log "no resolver cache to flush"
  fi
  return 0
}

script_type="${script_type:-}"
dev="${dev:-${1:-}}"

if [ -z "$script_type" ]; then
  flush
  exit 0
fi

if ! valid_dev "$dev"; then
  log "refusing an unexpected device name"
  exit 1
fi

dns=""
domains=""
i=1
while :; do
  eval "opt=\${foreign_option_$i:-}"
  [ -n "$opt" ] || break
  set -- $opt
  if [ "$#" -eq 3 ] && [ "$1" = "dhcp-option" ]; then
    case "$2" in
      DNS|DNS6)
        if valid_ip "$3"; then dns="$dns $3"; else log "ignoring a malformed DNS server"; fi ;;
      DOMAIN|DOMAIN-SEARCH)
        if valid_domain "$3"; then domains="$domains $3"; else log "ignoring a malformed domain"; fi ;;
    esac
  fi
  i=$((i + 1))
done

case "$script_type" in
  up)
    [ -n "$dns" ] || { log "no DNS servers pushed for $dev"; exit 0; }
    if have_resolved; then
      # shellcheck disable=SC2086
      resolvectl dns "$dev" $dns
      if [ -n "$domains" ]; then
        # shellcheck disable=SC2086
        resolvectl domain "$dev" $domains
      fi
      log "DNS for $dev set through systemd-resolved"
    elif command -v resolvconf >/dev/null 2>&1; then
      {
        for d in $dns; do printf 'nameserver %s\n' "$d"; done
        [ -z "$domains" ] || printf 'search%s\n' "$domains"
      } | resolvconf -a "$dev.openvpn"
      log "DNS for $dev set through resolvconf"
    else
      log "neither systemd-resolved nor resolvconf is available; DNS left unchanged"
    fi
    ;;
  down)
    if have_resolved; then
      resolvectl revert "$dev" 2>/dev/null || true
    elif command -v resolvconf >/dev/null 2>&1; then
      resolvconf -d "$dev.openvpn" 2>/dev/null || true
    fi
    log "DNS for $dev restored"
    ;;
esac
exit 0
