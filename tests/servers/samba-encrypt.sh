#!/usr/bin/env bash
# samba.sh demanding encryption on every connection. Called as: samba-encrypt.sh start <dir> <port> | stop <dir>
set -euo pipefail
export OSTRANE_SMB_CONF_EXTRA="  server smb encrypt = required
${OSTRANE_SMB_CONF_EXTRA:-}"
exec "$(dirname "$0")/samba.sh" "$@"
