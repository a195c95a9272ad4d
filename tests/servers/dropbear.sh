#!/usr/bin/env bash
# Runs a private dropbear on a loopback port for the SFTP tests: the second SSH dialect beside
# OpenSSH, with OpenSSH's sftp-server as its SFTP subsystem (dropbear has none of its own).
#
#   dropbear.sh start <dir> <port>   configure <dir>, start dropbear on 127.0.0.1:<port> (and [::1]:<port>
#                                    when the machine has IPv6 loopback), wait until it serves
#   dropbear.sh stop  <dir>          stop the dropbear started for <dir> and every connection it serves
#   dropbear.sh signal <dir> <SIG>   send SIG to that dropbear and its connections
#
# The host key is <dir>/etc/dropbear_ed25519_host_key, generated when missing. The login is
# OSTRANE_DROPBEAR_USER / OSTRANE_DROPBEAR_PASSWORD (defaults below), checked against the system's
# password database: dropbear takes only users whose login shell is listed in /etc/shells, so this
# user has /bin/sh, and every session it opens runs sftp-server alone, whatever it asks for; only
# members of its own group log in, and nothing is forwarded.
# Needs root (dropbear and useradd). Every wait is bounded.
# shellcheck source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

name=dropbear
usage_text="start <dir> <port> | stop <dir> | signal <dir> <SIG>"
user=${OSTRANE_DROPBEAR_USER:-ostranedropbear}
password=${OSTRANE_DROPBEAR_PASSWORD:-Ostrane-Dropbear-Test-1}
sftp_server=/usr/lib/openssh/sftp-server

stop_server() { stop_pidfile "$dir/run/dropbear.listener" hard; }

extra_verb() {
  [ "$1" = signal ] && [ $# -eq 2 ] && [[ "$2" =~ ^[A-Z0-9]+$ ]] || usage
  local pid
  [ -f "$dir/run/dropbear.listener" ] || fail "no dropbear runs for $dir"
  pid=$(cat "$dir/run/dropbear.listener")
  [[ "$pid" =~ ^[0-9]+$ ]] || fail "bad listener pid: $pid"
  signal_tree "$pid" "$2"
}

key_exchange() { timeout 10 ssh-keyscan -T 5 -t ed25519 -p "$port" 127.0.0.1 2>/dev/null | grep -q ssh-ed25519; }

start_server() {
  need_root "dropbear and useradd"
  [ -x /usr/sbin/dropbear ] || fail "dropbear is not installed (scripts/setup installs dropbear-bin)"
  [ -x "$sftp_server" ] || fail "sftp-server is not installed (scripts/setup installs openssh-server)"
  mkdir -p "$dir"/{etc,run,log}
  # The login user reads what the tests put under <dir>: it must be able to pass through.
  chmod 0755 "$dir"
  chmod 0700 "$dir/etc"
  [ -f "$dir/etc/dropbear_ed25519_host_key" ] \
    || dropbearkey -t ed25519 -f "$dir/etc/dropbear_ed25519_host_key" >/dev/null 2>&1 \
    || fail "dropbearkey could not make a host key"

  ensure_system_user "$user" "$password" /bin/sh
  local listen=(-p "127.0.0.1:$port")
  has_ipv6_loopback && listen+=(-p "[::1]:$port")
  launch "$dir/run/dropbear.listener" /usr/sbin/dropbear -F -E -m -w -j -k -T 10 \
    -r "$dir/etc/dropbear_ed25519_host_key" -P "$dir/run/dropbear.pid" "${listen[@]}" \
    -G "$user" -c "$sftp_server"
  await "did not listen on 127.0.0.1:$port" 0.1 listening "$port"
  await "on 127.0.0.1:$port did not answer a key exchange" 0.25 key_exchange
}

main "$@"
