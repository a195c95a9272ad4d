#!/usr/bin/env bash
# ftp-pyftpdlib-ipv6.sh demanding TLS, called as: ftp-pyftpdlib-ipv6-tls.sh start <dir> <port> | stop <dir>
set -euo pipefail
export OSTRANE_FTP_TLS=required
exec "$(dirname "$0")/ftp-pyftpdlib-ipv6.sh" "$@"
