#!/usr/bin/env bash
# vsftpd speaking TLS from the first byte (the "ftps" scheme), with a user that may write. Called as:
#   ftp-vsftpd-implicit.sh start <dir> <port> | stop <dir>
set -euo pipefail
export OSTRANE_FTP_TLS=implicit
export OSTRANE_FTP_WRITABLE=${OSTRANE_FTP_WRITABLE:-yes}
exec "$(dirname "$0")/ftp.sh" "$1" vsftpd "${@:2}"
