#!/usr/bin/env bash
# pyftpdlib on the IPv6 loopback address, plain FTP, for clients given an IPv6 literal:
#
#   ftp-pyftpdlib-ipv6.sh start <dir> <port>   serve <dir>/root on [::1]:<port>, wait until it serves
#   ftp-pyftpdlib-ipv6.sh stop <dir>           stop the server started for <dir>
#
# The login is that of ftp.sh (OSTRANE_FTP_USER / OSTRANE_FTP_PASSWORD). OSTRANE_FTP_IPV6_ADDRESS
# serves another IPv6 address instead of ::1 (a link-local one with its zone: "fe80::1%lo").
# OSTRANE_FTP_TLS=required demands TLS on both connections, with a self-signed certificate for the
# address without its zone, kept as <dir>/tls/cert.pem (the client's trust file).
# Every wait is bounded.
set -euo pipefail
# shellcheck source=limits.sh
. "$(dirname "${BASH_SOURCE[0]}")/limits.sh"

user=${OSTRANE_FTP_USER:-ostraneftp}
password=${OSTRANE_FTP_PASSWORD:-Ostrane-Ftp-Test-1}
python=/usr/bin/python3
address=${OSTRANE_FTP_IPV6_ADDRESS:-::1}
tls=${OSTRANE_FTP_TLS:-off}
here=$(cd "$(dirname "$0")" && pwd)

usage() { echo "usage: $0 start <dir> <port> | stop <dir>" >&2; exit 2; }
fail() { echo "ftp-pyftpdlib-ipv6.sh: $*" >&2; exit 1; }

stop_server() {
  local dir=$1 pid
  local pidfile="$dir/run/pyftpdlib-ipv6.pid"
  [ -f "$pidfile" ] || return 0
  pid=$(cat "$pidfile")
  rm -f "$pidfile"
  [[ "$pid" =~ ^[0-9]+$ ]] || return 0
  # Only the server started for this folder: a stale pid may belong to another process by now.
  { tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null | grep -qF "$dir/" || return 0
  kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 -- "-$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL -- "-$pid" 2>/dev/null || true
  for _ in $(seq 20); do
    kill -0 -- "-$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  fail "pyftpdlib process group $pid did not stop"
}

# A certificate names the address alone: the zone only picks the interface it is reached through.
make_certificate() {
  local dir=$1 ip=${address%%\%*}
  [ -s "$dir/tls/cert.pem" ] && return 0
  mkdir -p "$dir/tls"
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=$ip" \
    -addext "subjectAltName=IP:$ip" -addext "basicConstraints=critical,CA:TRUE" \
    -keyout "$dir/tls/key.pem" -out "$dir/tls/cert.pem" >/dev/null 2>&1 || fail "openssl could not make a certificate"
  cat "$dir/tls/key.pem" "$dir/tls/cert.pem" >"$dir/tls/server.pem"
  chmod 0600 "$dir/tls/key.pem" "$dir/tls/server.pem"
}

start_server() {
  local dir=$1 port=$2
  [[ "$port" =~ ^[0-9]+$ ]] && [ "$port" -ge 1 ] && [ "$port" -le 65535 ] || fail "bad port: $port"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  stop_server "$dir"
  mkdir -p "$dir"/{run,log,root}
  "$python" -c 'import pyftpdlib' 2>/dev/null || fail "pyftpdlib is not installed for $python (scripts/setup)"
  local args=() check=()
  case "$tls" in
    off) ;;
    required)
      make_certificate "$dir"
      args=(--tls required --cert "$dir/tls/server.pem")
      check=(--ssl-reqd --cacert "$dir/tls/cert.pem") ;;
    *) fail "OSTRANE_FTP_TLS must be off or required here: $tls" ;;
  esac
  setsid "$python" "$here/ftp_pyftpdlib.py" "$dir/root" "$port" "$user" "$password" --address "$address" \
    "${args[@]}" --log "$dir/log/pyftpdlib.log" </dev/null >>"$dir/log/pyftpdlib.out" 2>&1 &
  local pid=$!
  echo $pid >"$dir/run/pyftpdlib-ipv6.pid"
  local deadline
  deadline=$(start_deadline)
  # Serving, not only listening: one real login and listing.
  while (( SECONDS < deadline )); do
    if ! kill -0 "$pid" 2>/dev/null; then
      tail -n 20 "$dir/log/pyftpdlib.out" >&2 2>/dev/null || true
      rm -f "$dir/run/pyftpdlib-ipv6.pid"
      fail "pyftpdlib exited during start"
    fi
    if curl -s --max-time 10 "${check[@]}" --user "$user:$password" "ftp://[${address//%/%25}]:$port/" >/dev/null; then return 0; fi
    sleep 0.25
  done
  stop_server "$dir"
  fail "pyftpdlib on [$address]:$port did not serve within ${start_limit} s"
}

[ $# -ge 2 ] || usage
case "$1" in
  start) [ $# -eq 3 ] || usage; start_server "$2" "$3" ;;
  stop) [ $# -eq 2 ] || usage; [ -d "$2" ] && stop_server "$(cd "$2" && pwd)" ;;
  *) usage ;;
esac
