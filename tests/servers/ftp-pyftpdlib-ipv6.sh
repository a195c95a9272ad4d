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
# shellcheck source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

name=pyftpdlib
user=${OSTRANE_FTP_USER:-ostraneftp}
password=${OSTRANE_FTP_PASSWORD:-Ostrane-Ftp-Test-1}
python=/usr/bin/python3
address=${OSTRANE_FTP_IPV6_ADDRESS:-::1}
tls=${OSTRANE_FTP_TLS:-off}
check=()

stop_server() { stop_pidfile "$dir/run/pyftpdlib-ipv6.pid"; }

# Serving, not only listening: one real login and listing.
ftp_login() { curl -s --max-time 10 "${check[@]}" --user "$user:$password" "ftp://[${address//%/%25}]:$port/"; }

start_server() {
  mkdir -p "$dir"/{run,log,root}
  "$python" -c 'import pyftpdlib' 2>/dev/null || fail "pyftpdlib is not installed for $python (scripts/setup)"
  local args=()
  case "$tls" in
    off) ;;
    required)
      # A certificate names the address alone: the zone only picks the interface it is reached through.
      make_certificate "$dir/tls" "${address%%\%*}"
      args=(--tls required --cert "$dir/tls/server.pem")
      check=(--ssl-reqd --cacert "$dir/tls/cert.pem") ;;
    *) fail "OSTRANE_FTP_TLS must be off or required here: $tls" ;;
  esac
  launch "$dir/run/pyftpdlib-ipv6.pid" "$python" "$servers/ftp_pyftpdlib.py" "$dir/root" "$port" "$user" "$password" \
    --address "$address" "${args[@]}" --log "$dir/log/pyftpdlib.log"
  await "on [$address]:$port did not serve" 0.25 ftp_login
}

main "$@"
