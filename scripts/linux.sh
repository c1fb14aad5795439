#!/bin/sh
# OpenVPN up/down script of the Linux installation (run as root by OpenVPN,
# which the command service starts with "--up scripts/linux.sh --down
# scripts/linux.sh"), and the "flush DNS" action when run with no script type.
#
#   up:   applies the DNS servers and search domains pushed by the server
#         ("dhcp-option DNS ..." / "dhcp-option DOMAIN ...") through
#         systemd-resolved (for the tunnel device), resolvconf, or else by
#         writing /etc/resolv.conf itself after keeping a copy of it;
#   down: takes them back (the kept copy of /etc/resolv.conf is written back
#         as it was, unless someone else has replaced the file meanwhile);
#   none: flushes the resolver's cache;
#   none, with the argument "restore": runs the "down" steps for the device
#         of a tunnel whose DNS is still applied (an OpenVPN that was killed
#         or crashed never runs its down script; the command service runs
#         this when such an OpenVPN has ended).
#
# While a tunnel's DNS is applied, $PENDING holds its device name; "down"
# removes it.
#
# Every value comes from the VPN server, so each is checked before use and
# never reaches a shell. OpenVPN gives scripts no PATH: programs are named by
# absolute path, and the value checks are shell patterns (no child process
# on the up and down path of /etc/resolv.conf).
set -uf

RESOLV_CONF=/etc/resolv.conf
# Root's own folder of the two notes below (the service's systemd unit makes
# it, as its RuntimeDirectory; made here where it is missing).
NOTES=/run/kestrova-vpn-dns
# The copy of /etc/resolv.conf taken on "up"; empty when none is kept. Its
# first line says whether the file existed.
SAVED=$NOTES/resolv.conf.saved
MARK="# Kestrova VPN Client: DNS of the tunnel"
# The note that a tunnel's DNS is applied (the command service knows this path).
PENDING=$NOTES/pending

log() { printf 'linux.sh: %s\n' "$*"; }

# The first executable of the given absolute paths, in $found.
find_program() {
  found=""
  for p in "$@"; do
    if [ -x "$p" ]; then
      found=$p
      return 0
    fi
  done
  return 1
}

valid_dev() {
  case $1 in '' | *[!A-Za-z0-9_.-]*) return 1 ;; esac
  [ "${#1}" -le 15 ]
}

valid_ipv4() {
  case $1 in '' | *[!0-9.]* | .* | *. | *..*) return 1 ;; esac
  [ "${#1}" -le 15 ] || return 1
  old_ifs=$IFS
  IFS=.
  # shellcheck disable=SC2086
  set -- $1
  IFS=$old_ifs
  [ "$#" -eq 4 ] || return 1
  for octet in "$@"; do
    case $octet in 0?* | ????*) return 1 ;; esac
    [ "$octet" -le 255 ] || return 1
  done
  return 0
}

valid_ipv6() {
  case $1 in '' | *[!0-9A-Fa-f:]* | *:::*) return 1 ;; *:*) ;; *) return 1 ;; esac
  [ "${#1}" -ge 2 ] && [ "${#1}" -le 39 ]
}

valid_ip() { valid_ipv4 "$1" || valid_ipv6 "$1"; }

valid_domain() {
  case $1 in '' | *[!A-Za-z0-9.-]* | [.-]* | *[.-] | *..*) return 1 ;; esac
  [ "${#1}" -le 253 ]
}

# Copies a file's bytes line by line without a child process (a last line
# without its line break stays without one).
copy_lines() {
  while IFS= read -r line; do
    printf '%s\n' "$line"
  done
  if [ -n "$line" ]; then printf '%s' "$line"; fi
}

resolvectl_program() { find_program /usr/bin/resolvectl /bin/resolvectl; }
have_resolved() { [ -d /run/systemd/resolve ] && resolvectl_program; }
have_resolvconf() {
  [ -d /run/resolvconf ] && find_program /usr/sbin/resolvconf /sbin/resolvconf
}

flush() {
  if have_resolved; then
    "$found" flush-caches && log "flushed the systemd-resolved cache"
  elif find_program /usr/sbin/nscd /sbin/nscd; then
    "$found" -i hosts && log "flushed the nscd hosts cache"
  else
    log "no resolver cache to flush"
  fi
  return 0
}

first_line() {
  first=""
  if [ -f "$1" ]; then
    IFS= read -r first <"$1" || true
  fi
}

# up through /etc/resolv.conf: keep the file (once: after an up without its
# down the file is already ours), then write the tunnel's servers and domains.
resolv_conf_up() {
  # A link to a file that does not exist (a resolver that is not running):
  # writing through it would create a file elsewhere, and "down" would
  # remove the link. Left alone.
  if [ -L "$RESOLV_CONF" ] && [ ! -e "$RESOLV_CONF" ]; then
    return 1
  fi
  first_line "$RESOLV_CONF"
  case $first in
    "$MARK"*) ;;
    *)
      if [ -e "$RESOLV_CONF" ]; then
        { printf 'present\n'; copy_lines <"$RESOLV_CONF"; } >"$SAVED" || return 1
      else
        printf 'absent\n' >"$SAVED" || return 1
      fi
      ;;
  esac
  options=""
  if [ -f "$SAVED" ]; then
    {
      IFS= read -r state || true
      while IFS= read -r line; do
        case $line in "options "* | "options	"*) options="$options$line
" ;; esac
      done
    } <"$SAVED"
  fi
  {
    printf '%s %s (the previous file comes back when it closes)\n' "$MARK" "$dev"
    [ -z "$domains" ] || printf 'search%s\n' "$domains"
    for d in $dns; do printf 'nameserver %s\n' "$d"; done
    printf '%s' "$options"
  } >"$RESOLV_CONF"
}

resolv_conf_down() {
  [ -s "$SAVED" ] || return 0
  first_line "$RESOLV_CONF"
  case $first in
    "$MARK"*)
      {
        IFS= read -r state || true
        if [ "$state" = present ]; then
          copy_lines >"$RESOLV_CONF"
        else
          /bin/rm -f "$RESOLV_CONF"
        fi
      } <"$SAVED"
      log "$RESOLV_CONF restored"
      ;;
    *) log "$RESOLV_CONF was replaced while the tunnel was up; left as it is" ;;
  esac
  : >"$SAVED"
}

# The notes' folder: root's, not a link (a link there is never followed).
notes_ready() {
  if [ -L "$NOTES" ]; then
    log "refusing $NOTES: it is a link"
    return 1
  fi
  [ -d "$NOTES" ] || /bin/mkdir -m 0700 "$NOTES"
}

mark_pending() {
  printf '%s\n' "$dev" >"$PENDING" || log "could not note that the DNS of $dev is applied"
}

script_type="${script_type:-}"

if [ -z "$script_type" ] && [ "${1:-}" = restore ]; then
  # The note is root's own file in /run; a link there is not followed.
  if [ -L "$NOTES" ] || [ -L "$PENDING" ] || [ ! -f "$PENDING" ]; then
    exit 0
  fi
  dev=""
  IFS= read -r dev <"$PENDING" || true
  if ! valid_dev "$dev"; then
    log "refusing an unexpected device name in $PENDING"
    /bin/rm -f "$PENDING"
    exit 1
  fi
  log "restoring the DNS of $dev: its OpenVPN ended without running its down script"
  script_type=down
fi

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
  # shellcheck disable=SC2086
  set -- $opt
  if [ "$#" -eq 3 ] && [ "$1" = "dhcp-option" ]; then
    case "$2" in
      DNS | DNS6)
        if valid_ip "$3"; then dns="$dns $3"; else log "ignoring a malformed DNS server"; fi ;;
      DOMAIN | DOMAIN-SEARCH)
        if valid_domain "$3"; then domains="$domains $3"; else log "ignoring a malformed domain"; fi ;;
    esac
  fi
  i=$((i + 1))
done

case "$script_type" in
  up)
    [ -n "$dns" ] || { log "no DNS servers pushed for $dev"; exit 0; }
    notes_ready || { log "DNS left unchanged"; exit 0; }
    if have_resolved; then
      # shellcheck disable=SC2086
      "$found" dns "$dev" $dns
      if [ -n "$domains" ]; then
        # shellcheck disable=SC2086
        "$found" domain "$dev" $domains
      fi
      mark_pending
      log "DNS for $dev set through systemd-resolved"
    elif have_resolvconf; then
      {
        for d in $dns; do printf 'nameserver %s\n' "$d"; done
        [ -z "$domains" ] || printf 'search%s\n' "$domains"
      } | "$found" -a "$dev.openvpn"
      mark_pending
      log "DNS for $dev set through resolvconf"
    elif resolv_conf_up; then
      mark_pending
      log "DNS for $dev set in $RESOLV_CONF:$dns"
    else
      log "could not write $RESOLV_CONF; DNS left unchanged"
    fi
    ;;
  down)
    if have_resolved; then
      "$found" revert "$dev" 2>/dev/null || true
    elif have_resolvconf; then
      "$found" -d "$dev.openvpn" 2>/dev/null || true
    else
      resolv_conf_down
    fi
    /bin/rm -f "$PENDING"
    log "DNS for $dev restored"
    ;;
esac
exit 0
