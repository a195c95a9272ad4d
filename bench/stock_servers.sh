# Sourced by stream_table.sh: stock servers as users' boxes ship them, beyond those the tests run.
# proftpd and pure-ftpd conflict with vsftpd as installed packages, so they run from their Debian
# packages unpacked into a cache folder; rclone is Debian's own. Each start_* serves $share's files
# on 127.0.0.1:<port> to the given user and password; stop_stock_servers ends them all.

stock_cache=${XDG_CACHE_HOME:-$HOME/.cache}/ostrane-bench/debs
stock_pids=()

# Unpacks the named packages (once) into $stock_cache/root.
unpack_packages() {
  local missing=() p
  mkdir -p "$stock_cache"
  for p in "$@"; do
    [ -f "$stock_cache/$p.unpacked" ] || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  (cd "$stock_cache" && chmod 0777 . && apt-get download -q "${missing[@]}" >/dev/null 2>&1) \
    || { echo "stock_servers: apt-get download ${missing[*]} failed" >&2; return 1; }
  for p in "${missing[@]}"; do
    dpkg-deb -x "$stock_cache/${p}"_*.deb "$stock_cache/root"
    touch "$stock_cache/$p.unpacked"
  done
}

# Waits (bounded) until something listens on 127.0.0.1:<port>.
await_port() {
  local port=$1 what=$2
  for _ in $(seq 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "stock_servers: $what did not listen on port $port" >&2
  return 1
}

# pure-ftpd with a virtual user mapped to the system user <uid user>, its root the share. Its login
# takes about 2 s (the password is checked against a hash made to be slow): a client that logs in
# twice for one stream pays it twice, and the table's figures on it need files of 512 MiB or more.
start_pureftpd() {
  local dir=$1 port=$2 user=$3 password=$4 uid_user=$5
  unpack_packages pure-ftpd pure-ftpd-common || return 1
  local bin=$stock_cache/root/usr
  mkdir -p "$dir"
  rm -f "$dir/passwd" "$dir/passwd.pdb"
  printf '%s\n%s\n' "$password" "$password" | "$bin/bin/pure-pw" useradd "$user" -u "$uid_user" -d "$share" \
    -f "$dir/passwd" -m -F "$dir/passwd.pdb" >/dev/null
  setsid "$bin/sbin/pure-ftpd" -S "127.0.0.1,$port" -l "puredb:$dir/passwd.pdb" -u 1 -E \
    </dev/null >"$dir/out" 2>&1 &
  stock_pids+=($!)
  await_port "$port" pure-ftpd
}

# proftpd with its system login, chrooted to the share.
start_proftpd() {
  local dir=$1 port=$2
  unpack_packages proftpd-core libmemcached11 libmemcachedutil2 libhashkit2 libhiredis0.14 || return 1
  mkdir -p "$dir"
  cat >"$dir/proftpd.conf" <<CONF
ServerType standalone
Port $port
DefaultAddress 127.0.0.1
SocketBindTight on
UseIPv6 off
User nobody
Group nogroup
PidFile $dir/proftpd.pid
ScoreboardFile $dir/proftpd.scoreboard
DelayTable none
WtmpLog off
RequireValidShell off
UseReverseDNS off
AuthOrder mod_auth_unix.c
DefaultRoot $share
SystemLog $dir/proftpd.log
TransferLog none
CONF
  LD_LIBRARY_PATH=$stock_cache/root/usr/lib/x86_64-linux-gnu setsid "$stock_cache/root/usr/sbin/proftpd" -n \
    -c "$dir/proftpd.conf" </dev/null >"$dir/out" 2>&1 &
  stock_pids+=($!)
  await_port "$port" proftpd
}

# rclone's WebDAV server (Basic login), the share under /dav/.
start_rclone() {
  local dir=$1 port=$2 user=$3 password=$4
  if ! command -v rclone >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends rclone >/dev/null \
      || { echo "stock_servers: cannot install rclone" >&2; return 1; }
  fi
  mkdir -p "$dir"
  setsid rclone serve webdav "$share" --addr "127.0.0.1:$port" --baseurl /dav --user "$user" --pass "$password" \
    --config /dev/null </dev/null >"$dir/out" 2>&1 &
  stock_pids+=($!)
  await_port "$port" rclone
}

stop_stock_servers() {
  local pid
  for pid in "${stock_pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  for pid in "${stock_pids[@]}"; do
    for _ in $(seq 50); do kill -0 -- "-$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null || true
  done
  stock_pids=()
}
