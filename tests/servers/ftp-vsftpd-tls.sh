#!/usr/bin/env bash
# vsftpd demanding explicit TLS (AUTH TLS, protected data connections that resume the control
# connection's TLS session), with a user that may write. Called as:
#   ftp-vsftpd-tls.sh start <dir> <port> | stop <dir>
set -euo pipefail
export OSTRANE_FTP_TLS=${OSTRANE_FTP_TLS:-required}
export OSTRANE_FTP_WRITABLE=${OSTRANE_FTP_WRITABLE:-yes}
exec "$(dirname "$0")/ftp.sh" "$1" vsftpd "${@:2}"
