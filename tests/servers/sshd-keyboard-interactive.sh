#!/usr/bin/env bash
# sshd.sh with OSTRANE_SFTP_AUTH=keyboard-interactive (see there). Called as sshd.sh is.
set -euo pipefail
export OSTRANE_SFTP_AUTH=keyboard-interactive
exec "$(dirname "$0")/sshd.sh" "$@"
