#!/usr/bin/env bash
# The pyftpdlib server of ftp_pyftpdlib.py with a user that may also write (make folders, store,
# rename, delete), for the FTP provider's file operations. No TLS.
#
#   ftp-pyftpdlib-writable.sh start <dir> <port>   serve <dir>/root on 127.0.0.1:<port>
#   ftp-pyftpdlib-writable.sh stop <dir>
# shellcheck source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

name=pyftpdlib
user=${OSTRANE_FTP_USER:-ostraneftp}
password=${OSTRANE_FTP_PASSWORD:-Ostrane-Ftp-Test-1}
python=/usr/bin/python3

stop_server() { stop_pidfile "$dir/run/pyftpdlib-writable.pid"; }

start_server() {
  mkdir -p "$dir/root" "$dir/run" "$dir/log"
  # The stock server with every write permission given to its one user.
  launch "$dir/run/pyftpdlib-writable.pid" "$python" -c '
import runpy, sys
from pyftpdlib.authorizers import DummyAuthorizer
add_user = DummyAuthorizer.add_user
DummyAuthorizer.add_user = lambda self, name, password, home, perm="elr", **kw: add_user(self, name, password, home, perm="elradfmwMT", **kw)
sys.argv = [sys.argv[1]] + sys.argv[2:]
runpy.run_path(sys.argv[0], run_name="__main__")
' "$servers/ftp_pyftpdlib.py" "$dir/root" "$port" "$user" "$password" --log "$dir/log/pyftpdlib.log"
  await "did not listen on 127.0.0.1:$port" 0.1 listening "$port"
}

main "$@"
