# shellcheck shell=bash disable=SC2034,SC2154
# (Variables here are set for the script that sources this file, or by it.)
# Sourced by the server scripts here: their command line, limits, accounts, certificates, and how a
# server is started, waited for and stopped. A script sets `name` (the server, for messages), defines
# start_server and stop_server (both see the absolute $dir; start_server sees $port too) and ends
# with `main "$@"`, which gives it the command line every caller uses:
#
#   script start <dir> <port>   configure <dir>, start the server on 127.0.0.1:<port>, wait until it serves
#   script stop  <dir>          stop the server started for <dir> and every process it made
#
# A dialect is a setting such a script honours, or a thin script that sets one and runs it.
set -euo pipefail

servers=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
script_name=$(basename "$0")

# How long a server may take to come up and serve before its start counts as hung. A machine busy
# with other builds is slow, never this slow; the same limit as the tests' own hang limit
# (tests/support/Wait.hpp).
start_limit=${OSTRANE_SERVER_START_LIMIT:-120}

# The moment, in bash's SECONDS, after which a start that began now has hung.
start_deadline() { echo $((SECONDS + start_limit)); }

fail() { echo "$script_name: $*" >&2; exit 1; }
usage() { echo "usage: $0 ${usage_text:-start <dir> <port> | stop <dir>}" >&2; exit 2; }

check_port() {
  [[ "$1" =~ ^[0-9]+$ ]] && [ "$1" -ge 1 ] && [ "$1" -le 65535 ] || fail "bad port: $1"
}

need_root() { [ "$(id -u)" -eq 0 ] || fail "$* need root"; }

# Whether the machine has the IPv6 loopback address, so a server can listen on [::1] too.
has_ipv6_loopback() { [ -e /proc/net/if_inet6 ] && grep -q '^0\{31\}1 ' /proc/net/if_inet6; }

# Whether something accepts TCP connections on 127.0.0.1:<port>.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Whether process <pid> listens on <address> (127.0.0.1 or ::1, or its family's wildcard) at <port>,
# as the kernel's tables say: no connection is made, and another process's socket on that address
# (one that kept the server from binding it) does not count.
listens_on() {
  local pid=$1 address=$2 port table own any inode fd
  port=$(printf '%04X' "$3")
  case "$address" in
    127.0.0.1) table=/proc/net/tcp; own=0100007F; any=00000000 ;;
    ::1) table=/proc/net/tcp6; own=00000000000000000000000001000000; any=00000000000000000000000000000000 ;;
    *) fail "listens_on takes 127.0.0.1 or ::1, not $address" ;;
  esac
  [ -r "$table" ] || return 1
  # Fields: slot, local address:port, remote, state (0A: listening), ..., the socket's inode (10th).
  while read -r inode; do
    for fd in "/proc/$pid/fd/"*; do
      [ "$(readlink "$fd" 2>/dev/null)" = "socket:[$inode]" ] && return 0
    done
  done < <(awk -v own="$own:$port" -v any="$any:$port" '($2 == own || $2 == any) && $4 == "0A" { print $10 }' "$table")
  return 1
}

# Ends a start that cannot serve as promised: shows the logs, stops the server, fails with "<name> <what>".
abandon_start() {
  show_logs
  stop_server "$dir" >/dev/null 2>&1 || true
  rm -f "$server_pidfile"
  fail "$name $*"
}

# Fails the start unless the launched server itself listens at <port> on every <address> given.
# Called once it serves, when it has bound all it will: a listener missing then (another socket held
# the port on that address) never comes, and a client given that address would be refused.
expect_listeners() {
  local port=$1 address; shift
  for address in "$@"; do
    listens_on "$server_pid" "$address" "$port" || abandon_start "does not listen on $address port $port"
  done
}

# --- Accounts ---------------------------------------------------------------------------------
# Several test runs (and their servers) share one machine's accounts: rewriting the password
# database while another server checks a login can fail that login, so nothing is written unless
# it differs from what is wanted.

# The SHA-512 hash in the shadow file matches the password.
system_password_is() {
  local user=$1 password=$2 hash salt
  hash=$(getent shadow "$user" | cut -d: -f2)
  [[ "$hash" == '$6$'* ]] || return 1
  salt=$(printf '%s' "$hash" | cut -d'$' -f3)
  [ "$(printf '%s\n' "$password" | openssl passwd -6 -salt "$salt" -stdin)" = "$hash" ]
}

# A system account with home "/" (servers enter the home before their own root), the given login
# shell (none by default) and, when given, this password.
# Servers started side by side take turns: two useradd or chpasswd at once fail on the database's lock.
ensure_system_user() {
  local user=$1 password=${2:-} shell=${3:-/usr/sbin/nologin} lock
  exec {lock}>>/run/ostrane-test-accounts.lock
  flock -w "$start_limit" "$lock" || fail "the account database stayed locked"
  id -u "$user" >/dev/null 2>&1 || useradd --no-create-home --home-dir / --shell "$shell" "$user"
  [ "$(getent passwd "$user" | cut -d: -f6)" = / ] || usermod -d / "$user" >/dev/null 2>&1 || true
  [ "$(getent passwd "$user" | cut -d: -f7)" = "$shell" ] || usermod -s "$shell" "$user" >/dev/null 2>&1 || true
  [ -z "$password" ] || system_password_is "$user" "$password" || printf '%s:%s\n' "$user" "$password" | chpasswd -c SHA512
  exec {lock}>&-
}

# Everything on the way to <path> must be searchable by other users for a server that runs as one.
check_searchable() {
  local up=$1
  while up=$(dirname "$up") && [ "$up" != / ]; do
    [ $(( 0$(stat -c %a "$up") & 1 )) -eq 1 ] || fail "$up is not searchable by other users; $name cannot serve below it"
  done
}

# A self-signed certificate for an IP address, kept as <tls dir>/cert.pem (the client's trust
# file), key.pem, and server.pem (key and certificate in one). An existing one is kept.
make_certificate() {
  local tls=$1 ip=$2
  [ -s "$tls/cert.pem" ] && return 0
  mkdir -p "$tls"
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=$ip" \
    -addext "subjectAltName=IP:$ip" -addext "basicConstraints=critical,CA:TRUE" \
    -keyout "$tls/key.pem" -out "$tls/cert.pem" >/dev/null 2>&1 || fail "openssl could not make a certificate"
  cat "$tls/key.pem" "$tls/cert.pem" >"$tls/server.pem"
  chmod 0600 "$tls/key.pem" "$tls/server.pem"
}

# An htdigest line: user:realm:MD5(user:realm:password).
write_digest() {
  local file=$1 user=$2 realm=$3 password=$4
  printf '%s:%s:%s\n' "$user" "$realm" "$(printf '%s:%s:%s' "$user" "$realm" "$password" | md5sum | cut -d' ' -f1)" >"$file"
}

# The folder a WebDAV server serves: <dir>/dav, made with a little sample content when it does not
# exist, or a link to the folder to serve. Prints the folder's real path.
dav_folder() {
  if [ ! -d "$dir/dav" ]; then
    mkdir -p "$dir/dav/Movies"
    printf 'WebDAV sample\n' >"$dir/dav/readme.txt"
    head -c 65536 /dev/urandom >"$dir/dav/Movies/sample.mkv"
  fi
  readlink -f "$dir/dav"
}

# --- Processes --------------------------------------------------------------------------------
# Read from /proc in one pass, so the scripts need no procps and stay quick on a busy machine.
# A process that ends between the glob and the read makes cat fail: under pipefail that would end
# the script in silence.
process_table() { { cat /proc/[0-9]*/stat 2>/dev/null || true; }; }

# The processes that are <root>, descend from it, or belong to one of the process groups given:
# each "pid group" on a line, zombies left out (a killed process whose parent has not reaped it
# yet is gone all the same).
processes_of() {
  local root=$1; shift
  process_table | awk -v root="$root" -v groups=" $* " '
    {
      # The command name may hold blanks and parentheses: the fields after it are state, ppid, pgrp.
      line = $0; pid = $1; sub(/.*\) /, "", line); split(line, field, " ")
      state[pid] = field[1]; parent[pid] = field[2]; group[pid] = field[3]
    }
    END {
      n = 1; list[1] = root; seen[root] = 1
      for (i = 1; i <= n; i++) for (p in parent) if (parent[p] == list[i] && !seen[p]) { list[++n] = p; seen[p] = 1 }
      for (p in group) if (index(groups, " " group[p] " ") && !seen[p]) { list[++n] = p; seen[p] = 1 }
      for (i = 1; i <= n; i++) if ((list[i] in state) && state[list[i]] != "Z") print list[i], group[list[i]]
    }'
}

# Whether <pid> is a process that has not ended (a zombie has).
running() {
  local line
  line=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  line=${line##*) }
  [ "${line%% *}" != Z ]
}

# Whether the process <pid> is ours: its command line names something under <dir>. A pid file
# left behind may name a number that is someone else's by now.
ours() {
  local pid=$1 dir=$2
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  { tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null | grep -qF -- "$dir/"
}

# Sends <signal> to a server and everything it made; `stop` gives a stopped process the signal too.
signal_tree() {
  local root=$1 signal=$2 pids
  pids=$(processes_of "$root" | cut -d' ' -f1)
  [ -z "$pids" ] || kill -"$signal" $pids 2>/dev/null || true
}

# Stops the server whose pid <pidfile> holds (when it is ours), and every process it made: those
# that descend from it and those in the process groups of any of them (a connection process may lead
# a session of its own, and outlive its parent). `gentle` sends TERM and waits before KILL; `hard`
# freezes everything first (so no new connection starts) and kills it.
stop_pidfile() {
  local pidfile=$1 manner=${2:-gentle} pid groups left
  [ -f "$pidfile" ] || return 0
  pid=$(cat "$pidfile" 2>/dev/null || true)
  rm -f "$pidfile"
  [[ "$pid" =~ ^[0-9]+$ ]] || return 0
  # A leader that is gone leaves its group behind: a group's number is never another process's
  # while the group lasts, so what is left of it is ours.
  if running "$pid"; then ours "$pid" "$dir" || return 0; fi
  groups="$pid $(processes_of "$pid" | cut -d' ' -f2 | sort -u | tr '\n' ' ')"
  members() { processes_of "$pid" $groups | cut -d' ' -f1; }
  if [ "$manner" = hard ]; then
    left=$(members); [ -z "$left" ] || kill -STOP $left 2>/dev/null || true
  else
    left=$(members); [ -z "$left" ] || kill -TERM $left 2>/dev/null || true
    for _ in $(seq 50); do
      left=$(members); [ -z "$left" ] && return 0
      sleep 0.1
    done
  fi
  for _ in $(seq 50); do
    left=$(members); [ -z "$left" ] && return 0
    kill -KILL $left 2>/dev/null || true
    sleep 0.1
  done
  fail "$name processes $left did not stop"
}

# Starts a command as the leader of a session and process group of its own, out of reach of a
# signal to the caller's group, with its pid in <pidfile> and its output in $dir/log/$name.out;
# the start's deadline runs from here.
launch() {
  server_pidfile=$1; shift
  # A background job of a non-interactive shell leads no process group, so setsid needs no fork
  # and $! is the server's own pid.
  setsid "$@" </dev/null >>"$dir/log/$name.out" 2>&1 &
  server_pid=$!
  echo "$server_pid" >"$server_pidfile"
  deadline=$(start_deadline)
}

show_logs() { tail -n 20 "$dir/log/"* >&2 2>/dev/null || true; }

# Runs <probe...> until it succeeds, every <pause> seconds, while the launched server lives and
# the start's deadline has not passed. Otherwise shows the logs, stops the server and fails with
# "<name> <what>".
await() {
  local what=$1 pause=$2; shift 2
  while (( SECONDS < deadline )); do
    if ! kill -0 "$server_pid" 2>/dev/null; then
      show_logs
      stop_server "$dir" >/dev/null 2>&1 || true
      rm -f "$server_pidfile"
      fail "$name exited during start"
    fi
    if "$@" </dev/null >/dev/null 2>&1; then return 0; fi
    sleep "$pause"
  done
  show_logs
  stop_server "$dir" || true
  fail "$name $what within ${start_limit} s"
}

# The command line: start <dir> <port> | stop <dir>, and any verb the script adds through
# extra_verb (called with the verb and the absolute dir and rest, returning 2 for an unknown verb).
main() {
  [ $# -ge 2 ] || usage
  case "$1" in
    start)
      [ $# -eq 3 ] || usage
      check_port "$3"
      mkdir -p "$2"
      dir=$(cd "$2" && pwd)
      port=$3
      stop_server "$dir"
      start_server
      ;;
    stop)
      [ $# -eq 2 ] || usage
      [ -d "$2" ] || exit 0
      dir=$(cd "$2" && pwd)
      stop_server "$dir"
      ;;
    *)
      declare -F extra_verb >/dev/null || usage
      local verb=$1
      [ -d "$2" ] || fail "no folder $2"
      dir=$(cd "$2" && pwd)
      shift 2
      extra_verb "$verb" "$@"
      ;;
  esac
}
