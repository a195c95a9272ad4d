#!/usr/bin/env bash
# samba.sh at the highest dialect of older NAS boxes, SMB 2.0.2. Called as: samba-smb2_02.sh start <dir> <port> | stop <dir>
set -euo pipefail
export OSTRANE_SMB_CONF_EXTRA="  server max protocol = SMB2_02
${OSTRANE_SMB_CONF_EXTRA:-}"
exec "$(dirname "$0")/samba.sh" "$@"
