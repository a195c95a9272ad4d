#!/usr/bin/env bash
# Runs a private OpenSSH sshd (SFTP only) on a loopback port for the tests, the demo and the bench.
#
#   sshd.sh start <dir> <port>   configure <dir>, start sshd on 127.0.0.1:<port>, wait until it serves
#   sshd.sh stop  <dir>          stop the sshd started for <dir> and every connection it serves
#   sshd.sh signal <dir> <SIG>   send SIG to that sshd and its connections (STOP/CONT freeze and thaw it)
#
# The host key is <dir>/etc/ssh_host_ed25519_key, generated when missing (delete it to give the
# server a new key). The login is OSTRANE_SFTP_USER / OSTRANE_SFTP_PASSWORD (defaults below), a
# system user made once with useradd; internal-sftp only. OSTRANE_SFTP_AUTH chooses how it logs in:
#   password              (default) the "password" method only, checked by sshd itself
#   keyboard-interactive  only keyboard-interactive, through PAM (as hardened servers and NAS boxes ship)
#   keys                  only public keys (none is authorized): no password is accepted at all
# (sshd-keyboard-interactive.sh and sshd-keys.sh set it).
# OSTRANE_SFTP_CONFIG_EXTRA holds more sshd_config lines (they come first, so they win).
# Needs root (sshd and useradd). Every wait is bounded.
# shellcheck source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

name=sshd
usage_text="start <dir> <port> | stop <dir> | signal <dir> <SIG>"
user=${OSTRANE_SFTP_USER:-ostranesftp}
password=${OSTRANE_SFTP_PASSWORD:-Ostrane-Sftp-Test-1}
auth=${OSTRANE_SFTP_AUTH:-password}

# sshd puts each connection in a session of its own: the listener is stopped first, so no new
# connection starts, then the connections it served.
stop_server() { stop_pidfile "$dir/run/sshd.listener" hard; }

extra_verb() {
  [ "$1" = signal ] && [ $# -eq 2 ] && [[ "$2" =~ ^[A-Z0-9]+$ ]] || usage
  local pid
  [ -f "$dir/run/sshd.listener" ] || fail "no sshd runs for $dir"
  pid=$(cat "$dir/run/sshd.listener")
  [[ "$pid" =~ ^[0-9]+$ ]] || fail "bad listener pid: $pid"
  signal_tree "$pid" "$2"
}

write_config() {
  local ipv6_listen="" pubkey=no password_auth=yes kbdint_auth=no pam=no
  # Clients given an IPv6 literal (with a zone or not) meet the same server on ::1, where the
  # machine has the IPv6 loopback address.
  has_ipv6_loopback && ipv6_listen="ListenAddress ::1"
  # Another IPv6 address to listen on, such as a link-local one with its zone ("fe80::1%lo").
  if [ -n "${OSTRANE_SFTP_IPV6_ADDRESS:-}" ]; then
    ipv6_listen="$ipv6_listen
ListenAddress $OSTRANE_SFTP_IPV6_ADDRESS"
  fi
  case "$auth" in
    password) ;;
    keyboard-interactive) password_auth=no kbdint_auth=yes pam=yes ;;
    keys) pubkey=yes password_auth=no ;;
    *) fail "unknown OSTRANE_SFTP_AUTH: $auth" ;;
  esac
  cat >"$dir/etc/sshd_config" <<CONF
${OSTRANE_SFTP_CONFIG_EXTRA:-}
Port $port
ListenAddress 127.0.0.1
$ipv6_listen
HostKey $dir/etc/ssh_host_ed25519_key
PidFile $dir/run/sshd.pid
AuthorizedKeysFile none
PubkeyAuthentication $pubkey
PasswordAuthentication $password_auth
KbdInteractiveAuthentication $kbdint_auth
PermitEmptyPasswords no
UsePAM $pam
PermitRootLogin no
AllowUsers $user
UseDNS no
X11Forwarding no
AllowTcpForwarding no
AllowAgentForwarding no
PermitTunnel no
PermitTTY no
MaxStartups 100
MaxSessions 100
LoginGraceTime 30
Subsystem sftp internal-sftp
ForceCommand internal-sftp
LogLevel VERBOSE
CONF
}

# Listening is not serving yet on a slow machine: one key exchange.
key_exchange() { timeout 10 ssh-keyscan -T 5 -t ed25519 -p "$port" 127.0.0.1 2>/dev/null | grep -q ssh-ed25519; }

start_server() {
  need_root "sshd and useradd"
  [ -x /usr/sbin/sshd ] || fail "sshd is not installed (scripts/setup installs openssh-server)"
  mkdir -p "$dir"/{etc,run,log}
  # The login user reads what the tests put under <dir>: it must be able to pass through.
  chmod 0755 "$dir"
  chmod 0700 "$dir/etc"
  # sshd refuses to run without its privilege separation folder.
  mkdir -p /run/sshd
  chmod 0755 /run/sshd

  if [ ! -f "$dir/etc/ssh_host_ed25519_key" ]; then
    ssh-keygen -q -t ed25519 -N '' -C ostrane-test -f "$dir/etc/ssh_host_ed25519_key" >/dev/null
  fi
  chmod 0600 "$dir/etc/ssh_host_ed25519_key"

  ensure_system_user "$user" "$password"
  write_config
  /usr/sbin/sshd -t -f "$dir/etc/sshd_config" >>"$dir/log/sshd.out" 2>&1 \
    || { tail -n 20 "$dir/log/sshd.out" >&2; fail "sshd refused its configuration"; }

  launch "$dir/run/sshd.listener" /usr/sbin/sshd -D -f "$dir/etc/sshd_config" -E "$dir/log/sshd.log"
  await "did not listen on 127.0.0.1:$port" 0.1 listening "$port"
  await "on 127.0.0.1:$port did not answer a key exchange" 0.25 key_exchange
}

main "$@"
