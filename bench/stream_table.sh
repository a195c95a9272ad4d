#!/usr/bin/env bash
# Streaming and download throughput of every protocol in one run, side by side with the stock
# clients, as a user sees them: `ostrane-cli stream` (sequential reads of CHUNK bytes through
# NetworkFileHandle) against the stock client reading the whole file to /dev/null, and
# `ostrane-cli get` against the stock client's download, both into tmpfs.
#
#   bench/stream_table.sh BUILD_DIR [SIZE_MIB]     (root; BUILD_DIR holds examples/ostrane-cli)
#
# One file of SIZE_MIB (default 1024) MiB on tmpfs is served by Samba, vsftpd, OpenSSH, Apache,
# lighttpd and nginx at once, and by the stock servers of bench/stock_servers.sh: rclone's WebDAV,
# proftpd and pure-ftpd. Each figure is the best of OSTRANE_BENCH_ROUNDS (default 3) rounds, ours and
# the reference interleaved in each round so that both see the same load. Each side's fixed cost is
# taken off its time as the time of the same program fetching a one-byte file: for the stock
# clients and our downloads their start, login and first request; for our streams, whose time
# ostrane-cli gives from the first read (open and login excluded), the first read's request. Prints one line
# per row (ours, reference, ratio above 1 = ours faster) and the load average.
# OSTRANE_BENCH_ROWS (e.g. "sftp stream,apache get") measures only those rows.
# A row named with a round trip ("smb stream 20ms") reaches its server through bench/relay, which adds
# half the round trip to each direction (and carries FTP's passive data connections too); ours and
# the stock client then read a file of OSTRANE_BENCH_RELAY_MIB (default 256) MiB through the same
# relay. The stream rows at 20 and 50 ms of SMB, SFTP, FTP and Apache are part of the full table.
# The row "noranges" is Apache again, set to answer every range with the whole file ("MaxRanges
# none", a common hardening setting).
# OSTRANE_BENCH_AGAINST=<another build dir> makes that build's ostrane-cli the reference of every row
# in place of the stock client (bench/compare_commits.sh sets it): each row is then ours against the
# other build's, doing the same, and each stream row gives the largest resident memory of either
# process beside its rate (the file handle's read-ahead is most of it).
set -euo pipefail
shopt -s inherit_errexit
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR [SIZE_MIB]}" && pwd)
size_mib=${2:-1024}
rounds=${OSTRANE_BENCH_ROUNDS:-3}
relay_mib=${OSTRANE_BENCH_RELAY_MIB:-256}
chunk=${OSTRANE_BENCH_CHUNK:-1048576}
cli=$build/examples/ostrane-cli
[ -x "$cli" ] || { echo "stream_table: no $cli" >&2; exit 1; }
against_cli=
if [ -n "${OSTRANE_BENCH_AGAINST:-}" ]; then
  against_cli=$(cd "$OSTRANE_BENCH_AGAINST" && pwd)/examples/ostrane-cli
  [ -x "$against_cli" ] || { echo "stream_table: no $against_cli" >&2; exit 1; }
fi
servers=$root/tests/servers
# shellcheck source=stock_servers.sh
. "$root/bench/stock_servers.sh"

work=$(mktemp -d /dev/shm/ostrane-stream-table-XXXXXX)
chmod 0755 "$work"
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
cleanup() {
  "$servers/samba.sh" stop "$work/samba" >/dev/null 2>&1 || true
  "$servers/ftp.sh" stop vsftpd "$work/ftp" >/dev/null 2>&1 || true
  "$servers/sshd.sh" stop "$work/sftp" >/dev/null 2>&1 || true
  "$servers/apache-dav-webdav.sh" stop "$work/apache" >/dev/null 2>&1 || true
  "$servers/apache-dav-webdav.sh" stop "$work/noranges" >/dev/null 2>&1 || true
  "$servers/lighttpd-webdav.sh" stop "$work/lighttpd" >/dev/null 2>&1 || true
  "$servers/nginx-webdav.sh" stop "$work/nginx" >/dev/null 2>&1 || true
  stop_stock_servers
  for pid in "${relay_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
relay_pids=()
trap cleanup EXIT

share=$work/samba/share
mkdir -p "$share" "$work/ftp" "$work/apache" "$work/noranges/etc/conf.d" "$work/lighttpd" "$work/nginx" "$work/sftp" "$work/out"
echo "MaxRanges none" >"$work/noranges/etc/conf.d/ranges.conf"
head -c "$((size_mib << 20))" /dev/urandom >"$share/big.bin"
printf x >"$share/tiny.bin"
chmod -R a+rX "$work/samba"
ln -s "$share" "$work/ftp/root"
ln -s "$share" "$work/apache/dav"
ln -s "$share" "$work/noranges/dav"
ln -s "$share" "$work/lighttpd/dav"
ln -s "$share" "$work/nginx/dav"

# Users of their own: the test servers set the passwords of the system users they serve.
export OSTRANE_SMB_USER=ostranebenchsmb OSTRANE_SMB_PASSWORD=Ostrane-Smb-Bench-1
export OSTRANE_FTP_USER=ostranebenchftp OSTRANE_FTP_PASSWORD=Ostrane-Ftp-Bench-1
export OSTRANE_SFTP_USER=ostranebenchsftp OSTRANE_SFTP_PASSWORD=Ostrane-Sftp-Bench-1
export OSTRANE_DAV_USER=ostranedav OSTRANE_DAV_PASSWORD=Ostrane-Dav-Bench-1
smb_port=$(free_port); "$servers/samba.sh" start "$work/samba" "$smb_port" >/dev/null
ftp_port=$(free_port); "$servers/ftp.sh" start vsftpd "$work/ftp" "$ftp_port" >/dev/null
sftp_port=$(free_port); "$servers/sshd.sh" start "$work/sftp" "$sftp_port" >/dev/null
apache_port=$(free_port); "$servers/apache-dav-webdav.sh" start "$work/apache" "$apache_port" >/dev/null
noranges_port=$(free_port); "$servers/apache-dav-webdav.sh" start "$work/noranges" "$noranges_port" >/dev/null
lighttpd_port=$(free_port); "$servers/lighttpd-webdav.sh" start "$work/lighttpd" "$lighttpd_port" >/dev/null
nginx_port=$(free_port); "$servers/nginx-webdav.sh" start "$work/nginx" "$nginx_port" >/dev/null
rclone_port=$(free_port); start_rclone "$work/rclone" "$rclone_port" "$OSTRANE_DAV_USER" "$OSTRANE_DAV_PASSWORD"
# Both FTP servers log in the system user that vsftpd's start set up.
proftpd_port=$(free_port); start_proftpd "$work/proftpd" "$proftpd_port"
pureftpd_port=$(free_port)
start_pureftpd "$work/pureftpd" "$pureftpd_port" "$OSTRANE_FTP_USER" "$OSTRANE_FTP_PASSWORD" "$OSTRANE_FTP_USER"

export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data OSTRANE_KEYCHAIN_STORE=sqlite
unset DBUS_SESSION_BUS_ADDRESS
add() { local password=$1; shift; printf '%s\n' "$password" | "$cli" add --password-stdin "$@"; }
smb_id=$(add "$OSTRANE_SMB_PASSWORD" --type smb --host 127.0.0.1 --port "$smb_port" --share share --user "$OSTRANE_SMB_USER" --title smb)
ftp_id=$(add "$OSTRANE_FTP_PASSWORD" --type ftp --host 127.0.0.1 --port "$ftp_port" --user "$OSTRANE_FTP_USER" --title ftp)
sftp_id=$(add "$OSTRANE_SFTP_PASSWORD" --type sftp --host 127.0.0.1 --port "$sftp_port" --base-dir "$share" --user "$OSTRANE_SFTP_USER" --title sftp)
apache_id=$(add "$OSTRANE_DAV_PASSWORD" --type webdav --host 127.0.0.1 --port "$apache_port" --base-dir /dav/ --user "$OSTRANE_DAV_USER" --title apache)
noranges_id=$(add "$OSTRANE_DAV_PASSWORD" --type webdav --host 127.0.0.1 --port "$noranges_port" --base-dir /dav/ --user "$OSTRANE_DAV_USER" --title noranges)
lighttpd_id=$(add "$OSTRANE_DAV_PASSWORD" --type webdav --host 127.0.0.1 --port "$lighttpd_port" --base-dir /dav/ --user "$OSTRANE_DAV_USER" --title lighttpd)
nginx_id=$(add "$OSTRANE_DAV_PASSWORD" --type webdav --host 127.0.0.1 --port "$nginx_port" --base-dir /dav/ --user "$OSTRANE_DAV_USER" --title nginx)
rclone_id=$(add "$OSTRANE_DAV_PASSWORD" --type webdav --host 127.0.0.1 --port "$rclone_port" --base-dir /dav/ --user "$OSTRANE_DAV_USER" --title rclone)
proftpd_id=$(add "$OSTRANE_FTP_PASSWORD" --type ftp --host 127.0.0.1 --port "$proftpd_port" --user "$OSTRANE_FTP_USER" --title proftpd)
pureftpd_id=$(add "$OSTRANE_FTP_PASSWORD" --type ftp --host 127.0.0.1 --port "$pureftpd_port" --user "$OSTRANE_FTP_USER" --title pureftpd)

# The stock clients. Each takes a file name on the share and a target, and reads the password
# from a place no other user sees.
printf '#!/bin/sh\nprintf "%%s\\n" %q\n' "$OSTRANE_SFTP_PASSWORD" >"$work/askpass"
chmod 0700 "$work/askpass"
printf 'user = "%s:%s"\n' "$OSTRANE_DAV_USER" "$OSTRANE_DAV_PASSWORD" >"$work/dav.curlrc"
printf 'user = "%s:%s"\n' "$OSTRANE_FTP_USER" "$OSTRANE_FTP_PASSWORD" >"$work/ftp.curlrc"
# The port a row's clients reach its server on: the server's own, or that of the relay in front of it
# for a row with a round trip (the second argument, e.g. "20ms").
port_of() {
  if [ -n "${2:-}" ]; then echo "${relay_port["$1 $2"]}"; else local v="${1}_port"; echo "${!v}"; fi
}
stock() {
  local what=$1 name=$2 to=$3 port
  port=$(port_of "$what" "${4:-}")
  case $what in
    smb) PASSWD=$OSTRANE_SMB_PASSWORD smbclient //127.0.0.1/share -p "$port" -U "$OSTRANE_SMB_USER" -c "get $name $to" ;;
    ftp | proftpd | pureftpd) curl -sf -K "$work/ftp.curlrc" -o "$to" "ftp://127.0.0.1:$port/$name" ;;
    sftp) echo "get $share/$name $to" | SSH_ASKPASS=$work/askpass SSH_ASKPASS_REQUIRE=force DISPLAY=none setsid \
            sftp -q -P "$port" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o PubkeyAuthentication=no \
            "$OSTRANE_SFTP_USER@127.0.0.1" ;;
    apache | noranges | lighttpd) curl -sf --digest -K "$work/dav.curlrc" -o "$to" "http://127.0.0.1:$port/dav/$name" ;;
    nginx | rclone) curl -sf -K "$work/dav.curlrc" -o "$to" "http://127.0.0.1:$port/dav/$name" ;;
  esac >/dev/null 2>&1
}
now() { date +%s.%N; }
# MiB/s of the stock client fetching the row's file to $2, its fixed cost taken off, then the seconds
# the whole fetch took, login included. $3 is the row's round trip, if any.
stock_rate() {
  local what=$1 to=$2 rtt=${3:-} t0 t1 t2
  t0=$(now); stock "$what" tiny.bin "$to" "$rtt"; t1=$(now)
  stock "$what" "$(file_of "$rtt")" "$to" "$rtt"; t2=$(now)
  rm -f "$work/out/stock.bin"
  rate_and_whole "$t0" "$t1" "$t2" "$(mib_of "$rtt")"
}
# "<MiB/s> <seconds>": the rate of the fetch between $2 and $3 once the fetch of one byte between $1
# and $2 is taken off, and the whole time between $2 and $3. A server whose login takes long and
# varies (pure-ftpd's) makes the rate noisy; the whole time is what a user waits for. Where the
# one-byte fetch took as long as the whole one (a busy machine), the rate is the whole time's.
rate_and_whole() {
  awk -v m="${4:-$size_mib}" -v a="$1" -v b="$2" -v c="$3" \
    'BEGIN { d = (c - b) - (b - a); if (d <= 0) d = c - b; if (d < 1e-6) d = 1e-6; printf "%.1f %.3f", m / d, c - b }'
}
# A row's file, and its size in MiB: rows through a relay read a file of their own.
file_of() { if [ -n "${1:-}" ]; then echo relay.bin; else echo big.bin; fi; }
mib_of() { if [ -n "${1:-}" ]; then echo "$relay_mib"; else echo "$size_mib"; fi; }
# The path of the row's file (or of $3) as ostrane-cli names it for the record of $1.
remote() {
  local name=${3:-$(file_of "${2:-}")}
  case $1 in
    smb | ftp | proftpd | pureftpd) echo "/$name" ;; sftp) echo "$share/$name" ;; *) echo "/dav/$name" ;;
  esac
}
id_of() {
  if [ -n "${2:-}" ]; then echo "${relay_id["$1 $2"]}"; else local v="${1}_id"; echo "${!v}"; fi
}
# Our stream's MiB/s, and the seconds the whole command took. ostrane-cli gives the time from the
# first read to the last; the time it gives for the one-byte file (the first request, a round trip
# or more on a far link) is taken off, as the stock clients' fixed cost is.
# With a second argument, the ostrane-cli to run (ours by default); with a third, a file that gets
# the process's largest resident memory in KiB.
# A fourth argument is the row's round trip.
ours_stream() {
  local program=${2:-$cli} memory=${3:-/dev/null} rtt=${4:-} id t1 t2 fixed seconds
  id=$(id_of "$1" "$rtt")
  fixed=$("$program" stream "$id" "$(remote "$1" "$rtt" tiny.bin)" | sed -n 's/.*, \([0-9.]*\) s, [0-9.]* MiB\/s$/\1/p')
  t1=$(now)
  seconds=$(/usr/bin/time -f %M -o "$memory" "$program" stream "$id" "$(remote "$1" "$rtt")" --chunk "$chunk" |
    sed -n 's/.*, \([0-9.]*\) s, [0-9.]* MiB\/s$/\1/p')
  t2=$(now)
  awk -v m="$(mib_of "$rtt")" -v s="$seconds" -v f="$fixed" -v a="$t1" -v b="$t2" \
    'BEGIN { d = s - f; if (d <= 0) d = s; if (d < 1e-6) d = 1e-6; printf "%.1f %.3f", m / d, b - a }'
}
# A download logs in within the time ostrane-cli prints: as for the stock clients, the time of a
# one-byte file's download is taken off instead.
ours_get() {
  local program=${2:-$cli} rtt=${3:-} t0 t1 t2 id
  id=$(id_of "$1" "$rtt")
  t0=$(now); "$program" get "$id" "$(remote "$1" "$rtt" tiny.bin)" "$work/out/ours.bin" >/dev/null; t1=$(now)
  "$program" get "$id" "$(remote "$1" "$rtt")" "$work/out/ours.bin" >/dev/null; t2=$(now)
  rm "$work/out/ours.bin"
  rate_and_whole "$t0" "$t1" "$t2" "$(mib_of "$rtt")"
}
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (a + 0 > b + 0) ? a : b }'; }
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a + 0 < b + 0) ? a : b }'; }

declare -A best_ours relay_port relay_id best_ref whole_ours whole_ref rss_ours rss_ref low_ours low_ref
rows=()
# row <key> "<our MiB/s> <our seconds>" "<reference MiB/s> <reference seconds>"
row() {
  local key=$1 o_rate o_whole r_rate r_whole
  read -r o_rate o_whole <<<"$2"
  read -r r_rate r_whole <<<"$3"
  best_ours[$key]=$(max "${best_ours[$key]:-0}" "$o_rate")
  best_ref[$key]=$(max "${best_ref[$key]:-0}" "$r_rate")
  whole_ours[$key]=$(min "$o_whole" "${whole_ours[$key]:-}")
  whole_ref[$key]=$(min "$r_whole" "${whole_ref[$key]:-}")
}
# The lowest rate of each side, so that the table can say how far the rounds spread.
spread() {
  local key=$1 o_rate r_rate
  read -r o_rate _ <<<"$2"
  read -r r_rate _ <<<"$3"
  low_ours[$key]=$(min "$o_rate" "${low_ours[$key]:-}")
  low_ref[$key]=$(min "$r_rate" "${low_ref[$key]:-}")
}
if [ -n "${OSTRANE_BENCH_ROWS:-}" ]; then
  IFS=, read -r -a rows <<<"$OSTRANE_BENCH_ROWS"
else
  for what in smb apache noranges lighttpd nginx rclone ftp proftpd pureftpd sftp; do rows+=("$what stream"); done
  for what in smb sftp ftp proftpd pureftpd apache lighttpd nginx rclone; do rows+=("$what get"); done
  for rtt in 20ms 50ms; do
    for what in smb sftp ftp apache; do rows+=("$what stream $rtt"); done
  done
fi

# A relay, and a record of ostrane-cli's that reaches the server through it, for each kind and round
# trip that a row names; the relay is built from this tree, so that both builds of a comparison meet
# the same link.
relay=
for key in "${rows[@]}"; do
  read -r what how rtt <<<"$key"
  [ -n "$rtt" ] || continue
  [[ $rtt =~ ^[0-9]+(\.[0-9]+)?ms$ ]] || { echo "stream_table: round trip '$rtt' of row '$key' is not <N>ms" >&2; exit 1; }
  [ -z "${relay_port["$what $rtt"]:-}" ] || continue
  if [ -z "$relay" ]; then
    relay=$work/relay
    c++ -std=c++20 -O2 -pthread -I"$root/tests" "$root/bench/relay.cpp" "$root/tests/support/TcpRelay.cpp" -o "$relay"
    head -c "$((relay_mib << 20))" /dev/urandom >"$share/relay.bin"
  fi
  port=$(free_port)
  ftp=()
  case $what in ftp | proftpd | pureftpd) ftp=(--ftp) ;; esac
  "$relay" --listen "$port" --target "127.0.0.1:$(port_of "$what")" --delay-ms "$(awk -v r="${rtt%ms}" 'BEGIN { print r / 2 }')" \
    "${ftp[@]}" </dev/null >"$work/relay-$port.out" 2>&1 &
  relay_pids+=($!)
  await_port "$port" relay
  relay_port["$what $rtt"]=$port
  case $what in
    smb) relay_id["$what $rtt"]=$(add "$OSTRANE_SMB_PASSWORD" --type smb --host 127.0.0.1 --port "$port" --share share --user "$OSTRANE_SMB_USER" --title "smb $rtt") ;;
    ftp | proftpd | pureftpd) relay_id["$what $rtt"]=$(add "$OSTRANE_FTP_PASSWORD" --type ftp --host 127.0.0.1 --port "$port" --user "$OSTRANE_FTP_USER" --title "$what $rtt") ;;
    sftp) relay_id["$what $rtt"]=$(add "$OSTRANE_SFTP_PASSWORD" --type sftp --host 127.0.0.1 --port "$port" --base-dir "$share" --user "$OSTRANE_SFTP_USER" --title "sftp $rtt") ;;
    *) relay_id["$what $rtt"]=$(add "$OSTRANE_DAV_PASSWORD" --type webdav --host 127.0.0.1 --port "$port" --base-dir /dav/ --user "$OSTRANE_DAV_USER" --title "$what $rtt") ;;
  esac
done
printf 'file of %d MiB on tmpfs, %d rounds, reads of %d bytes; load at start: %s\n' "$size_mib" "$rounds" "$chunk" "$(cut -d' ' -f1-3 /proc/loadavg)"
[ -z "$relay" ] || printf 'rows with a round trip: file of %d MiB, through bench/relay\n' "$relay_mib"
for round in $(seq "$rounds"); do
  for key in "${rows[@]}"; do
    read -r what how rtt <<<"$key"
    # Alternate who goes first, so neither always meets the other's leftovers.
    if [ -n "$against_cli" ]; then
      if [ "$how" = stream ]; then
        ours_run() { ours_stream "$what" "$cli" "$work/ours.rss" "$rtt"; }
        ref_run() { ours_stream "$what" "$against_cli" "$work/ref.rss" "$rtt"; }
      else
        ours_run() { ours_get "$what" "$cli" "$rtt"; }
        ref_run() { ours_get "$what" "$against_cli" "$rtt"; }
      fi
    elif [ "$how" = stream ]; then
      ours_run() { ours_stream "$what" "$cli" /dev/null "$rtt"; }
      ref_run() { stock_rate "$what" /dev/null "$rtt"; }
    else
      ours_run() { ours_get "$what" "$cli" "$rtt"; }
      ref_run() { stock_rate "$what" "$work/out/stock.bin" "$rtt"; }
    fi
    rm -f "$work/ours.rss" "$work/ref.rss"
    if [ $((round % 2)) = 1 ]; then o=$(ours_run); r=$(ref_run); else r=$(ref_run); o=$(ours_run); fi
    memory=
    if [ -s "$work/ours.rss" ] && [ -s "$work/ref.rss" ]; then
      memory=$(printf '  memory %5d MiB against %5d MiB' "$(($(tail -1 "$work/ours.rss") >> 10))" "$(($(tail -1 "$work/ref.rss") >> 10))")
      rss_ours[$key]=$(max "${rss_ours[$key]:-0}" "$(($(tail -1 "$work/ours.rss") >> 10))")
      rss_ref[$key]=$(max "${rss_ref[$key]:-0}" "$(($(tail -1 "$work/ref.rss") >> 10))")
    fi
    printf 'round %d  %-18s ours %8.1f MiB/s %7.3f s  reference %8.1f MiB/s %7.3f s%s  load %s\n' "$round" "$key" \
      ${o} ${r} "$memory" "$(cut -d' ' -f1 /proc/loadavg)"
    row "$key" "$o" "$r"
    spread "$key" "$o" "$r"
  done
done
echo
# Rates with fixed costs taken off (MiB/s, ratio above 1 = ours faster), then the whole process with
# its login (seconds, ratio = reference time over ours, above 1 = ours faster). The noise is how far
# the rounds of each side spread: (best - worst) / best, the larger of the two sides. Against another
# build, the largest resident memory of each stream (MiB) closes the line.
if [ -n "$against_cli" ]; then
  echo "reference: $against_cli"
  printf '%-19s %10s %10s %7s %6s %9s %9s %7s %8s %8s\n' row new old new/old noise "new s" "old s" ratio "new MiB" "old MiB"
else
  printf '%-19s %10s %10s %7s %6s %9s %9s %7s\n' row ours ref ratio noise "ours s" "ref s" ratio
fi
for key in "${rows[@]}"; do
  awk -v k="$key" -v o="${best_ours[$key]}" -v r="${best_ref[$key]}" -v ow="${whole_ours[$key]}" -v rw="${whole_ref[$key]}" \
    -v lo="${low_ours[$key]}" -v lr="${low_ref[$key]}" -v mo="${rss_ours[$key]:-}" -v mr="${rss_ref[$key]:-}" -v against="$against_cli" \
    'BEGIN {
       no = o > 0 ? (o - lo) / o : 0; nr = r > 0 ? (r - lr) / r : 0
       printf "%-19s %10.1f %10.1f %7.2f %5.0f%% %9.3f %9.3f %7.2f", k, o, r, (r > 0 ? o / r : 0), 100 * (no > nr ? no : nr), ow, rw, (ow > 0 ? rw / ow : 0)
       if (against != "") printf " %8s %8s", (mo == "" ? "-" : mo), (mr == "" ? "-" : mr)
       printf "\n"
     }'
done
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
