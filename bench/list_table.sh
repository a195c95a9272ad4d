#!/usr/bin/env bash
# Listing speed and memory of folders of many files, side by side with the stock clients:
# `ostrane-cli ls` against `smbclient ls`, OpenSSH `sftp ls -l` (batch mode), curl's FTP LIST and
# curl's PROPFIND with "Depth: 1", on Samba, OpenSSH, vsftpd and Apache; and the file providers'
# contentsOfDirectory (local, FTP on vsftpd, WebDAV on Apache, through bench/list_bench) against
# `ls -f` for the local one and the same stock clients for the others.
#
#   bench/list_table.sh BUILD_DIR [COUNT...]     (root; BUILD_DIR holds examples/ostrane-cli and,
#                                                  built with -DOSTRANE_BUILD_BENCH=ON, bench/list_bench)
#
# Folders of COUNT (default 10000 and 100000) empty files named like album tracks are made on
# tmpfs. Each figure is the best of OSTRANE_BENCH_ROUNDS (default 3) rounds, ours and the reference
# interleaved; each side's listing of an empty folder (start, login) is taken off both its time
# and its peak memory. Prints one line per row: seconds of ours and of the reference, the ratio
# (reference time over ours, above 1 = ours faster), then microseconds and bytes of peak resident
# memory per entry of each side.
# Peak memory per entry, folders of 100,000 such names (about 75 bytes each): a registry listing
# keeps each entry's URL, about 500 bytes; a provider's entry keeps its name, path and URL texts
# (64 bytes a value beside the text) and its sizes, dates, flags and type (16 bytes each), about
# 1.55 KB for FTP and local and 1.75 KB for WebDAV; the dictionary of allValues() is made only for
# a caller that asks for it.
# OSTRANE_BENCH_ROWS (e.g. "smb,webdav provider") measures only those rows.
# OSTRANE_BENCH_AGAINST=<another build dir> makes that build's ostrane-cli (and list_bench, when it
# has one) the reference of every row (bench/compare_commits.sh sets it with --lists).
set -euo pipefail
shopt -s inherit_errexit
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR [COUNT...]}" && pwd)
shift
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(10000 100000)
rounds=${OSTRANE_BENCH_ROUNDS:-3}
cli=$build/examples/ostrane-cli
lister=$build/bench/list_bench
[ -x "$cli" ] || { echo "list_table: no $cli" >&2; exit 1; }
against=
if [ -n "${OSTRANE_BENCH_AGAINST:-}" ]; then
  against=$(cd "$OSTRANE_BENCH_AGAINST" && pwd)
  [ -x "$against/examples/ostrane-cli" ] || { echo "list_table: no $against/examples/ostrane-cli" >&2; exit 1; }
fi
servers=$root/tests/servers

work=$(mktemp -d /dev/shm/ostrane-list-table-XXXXXX)
chmod 0755 "$work"
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
cleanup() {
  "$servers/samba.sh" stop "$work/samba" >/dev/null 2>&1 || true
  "$servers/ftp.sh" stop vsftpd "$work/ftp" >/dev/null 2>&1 || true
  "$servers/sshd.sh" stop "$work/sftp" >/dev/null 2>&1 || true
  "$servers/apache-dav-webdav.sh" stop "$work/apache" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

share=$work/samba/share
mkdir -p "$share/empty" "$work/ftp" "$work/apache" "$work/sftp"
# Names as a ripped album's: "Artist - Album (Disc N) - NNN - Title NNN.flac".
for count in "${counts[@]}"; do
  mkdir "$share/list$count"
  /usr/bin/python3 - "$share/list$count" "$count" <<'PY'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    name = "The Long Player - Collected Works (Disc %d) - %03d - Song Number %d.flac" % (i // 100 + 1, i % 100 + 1, i)
    os.close(os.open(os.path.join(folder, name), os.O_CREAT | os.O_WRONLY, 0o644))
PY
done
chmod -R a+rX "$work/samba"
ln -s "$share" "$work/ftp/root"
ln -s "$share" "$work/apache/dav"

export OSTRANE_SMB_USER=ostranebenchsmb OSTRANE_SMB_PASSWORD=Ostrane-Smb-Bench-1
export OSTRANE_FTP_USER=ostranebenchftp OSTRANE_FTP_PASSWORD=Ostrane-Ftp-Bench-1
export OSTRANE_SFTP_USER=ostranebenchsftp OSTRANE_SFTP_PASSWORD=Ostrane-Sftp-Bench-1
export OSTRANE_DAV_USER=ostranedav OSTRANE_DAV_PASSWORD=Ostrane-Dav-Bench-1
smb_port=$(free_port); "$servers/samba.sh" start "$work/samba" "$smb_port" >/dev/null
ftp_port=$(free_port); "$servers/ftp.sh" start vsftpd "$work/ftp" "$ftp_port" >/dev/null
sftp_port=$(free_port); "$servers/sshd.sh" start "$work/sftp" "$sftp_port" >/dev/null
apache_port=$(free_port); "$servers/apache-dav-webdav.sh" start "$work/apache" "$apache_port" >/dev/null

export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data OSTRANE_KEYCHAIN_STORE=sqlite
unset DBUS_SESSION_BUS_ADDRESS
add() { local password=$1; shift; printf '%s\n' "$password" | "$cli" add --password-stdin "$@"; }
smb_id=$(add "$OSTRANE_SMB_PASSWORD" --type smb --host 127.0.0.1 --port "$smb_port" --share share --user "$OSTRANE_SMB_USER" --title smb)
ftp_id=$(add "$OSTRANE_FTP_PASSWORD" --type ftp --host 127.0.0.1 --port "$ftp_port" --user "$OSTRANE_FTP_USER" --title ftp)
sftp_id=$(add "$OSTRANE_SFTP_PASSWORD" --type sftp --host 127.0.0.1 --port "$sftp_port" --base-dir "$share" --user "$OSTRANE_SFTP_USER" --title sftp)
webdav_id=$(add "$OSTRANE_DAV_PASSWORD" --type webdav --host 127.0.0.1 --port "$apache_port" --base-dir /dav/ --user "$OSTRANE_DAV_USER" --title apache)

printf '#!/bin/sh\nprintf "%%s\\n" %q\n' "$OSTRANE_SFTP_PASSWORD" >"$work/askpass"
chmod 0700 "$work/askpass"
printf 'user = "%s:%s"\n' "$OSTRANE_DAV_USER" "$OSTRANE_DAV_PASSWORD" >"$work/dav.curlrc"
printf 'user = "%s:%s"\n' "$OSTRANE_FTP_USER" "$OSTRANE_FTP_PASSWORD" >"$work/ftp.curlrc"

# The path of folder $2 as row kind $1 names it.
remote() {
  case $1 in
    smb | ftp) echo "/$2" ;; sftp) echo "$share/$2" ;; webdav) echo "/dav/$2/" ;;
  esac
}
id_of() { local v="${1}_id"; echo "${!v}"; }
# The stock client listing folder $2 for kind $1, its output thrown away.
stock() {
  local what=$1 folder=$2
  case $what in
    smb) PASSWD=$OSTRANE_SMB_PASSWORD smbclient //127.0.0.1/share -p "$smb_port" -U "$OSTRANE_SMB_USER" -c "ls $folder/*" ;;
    sftp) echo "ls -l $share/$folder" | SSH_ASKPASS=$work/askpass SSH_ASKPASS_REQUIRE=force DISPLAY=none setsid \
            sftp -o BatchMode=no -b - -q -P "$sftp_port" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
            -o PubkeyAuthentication=no "$OSTRANE_SFTP_USER@127.0.0.1" ;;
    ftp) curl -sf -K "$work/ftp.curlrc" "ftp://127.0.0.1:$ftp_port/$folder/" ;;
    webdav) curl -sf --digest -K "$work/dav.curlrc" -X PROPFIND -H 'Depth: 1' "http://127.0.0.1:$apache_port/dav/$folder/" ;;
    local) ls -f "$share/$folder" ;;
  esac >/dev/null 2>&1
}
# Our listing of folder $2 for kind $1 ("local provider"... through list_bench), by the build $3.
ours() {
  local what=$1 folder=$2 from=$3
  case $what in
    "local provider") "$from/bench/list_bench" local "$share/$folder" ;;
    "ftp provider") OSTRANE_BENCH_USER=$OSTRANE_FTP_USER OSTRANE_BENCH_PASSWORD=$OSTRANE_FTP_PASSWORD \
                      "$from/bench/list_bench" ftp "ftp://127.0.0.1:$ftp_port/" "$share/$folder" ;;
    "webdav provider") OSTRANE_BENCH_USER=$OSTRANE_DAV_USER OSTRANE_BENCH_PASSWORD=$OSTRANE_DAV_PASSWORD \
                      "$from/bench/list_bench" webdav "http://127.0.0.1:$apache_port/dav/" "/$folder/" ;;
    *) "$from/examples/ostrane-cli" ls "$(id_of "$what")" "$(remote "$what" "$folder")" ;;
  esac >/dev/null
}
now() { date +%s.%N; }
# "<seconds> <peak KiB>" of one command, which must succeed.
measure() {
  local t1 t2
  t1=$(now)
  /usr/bin/time -f %M -o "$work/rss" "$@" || { echo "list_table: failed: $*" >&2; return 1; }
  t2=$(now)
  awk -v a="$t1" -v b="$t2" -v m="$(tail -1 "$work/rss")" 'BEGIN { printf "%.6f %d", b - a, m }'
}
reference_of() {
  local what=$1 folder=$2
  if [ -n "$against" ]; then
    case $what in
      *provider) [ -x "$against/bench/list_bench" ] || return 1 ;;
    esac
    ours "$what" "$folder" "$against"
  else
    stock "${what% provider}" "$folder"
  fi
}
export -f ours stock remote id_of reference_of
export share work smb_port sftp_port ftp_port apache_port against smb_id ftp_id sftp_id webdav_id

rows=()
if [ -n "${OSTRANE_BENCH_ROWS:-}" ]; then
  IFS=, read -r -a rows <<<"$OSTRANE_BENCH_ROWS"
else
  rows=(smb sftp ftp webdav)
  [ -x "$lister" ] && rows+=("local provider" "ftp provider" "webdav provider")
fi
declare -A best
# keep <key> "<seconds> <KiB>": the best (least) time and least peak memory of the rounds.
keep() {
  local key=$1 s m
  read -r s m <<<"$2"
  best[$key.s]=$(awk -v a="$s" -v b="${best[$key.s]:-}" 'BEGIN { print (b == "" || a + 0 < b + 0) ? a : b }')
  best[$key.m]=$(awk -v a="$m" -v b="${best[$key.m]:-}" 'BEGIN { print (b == "" || a + 0 < b + 0) ? a : b }')
}
printf 'folders of %s empty files on tmpfs, %d rounds; load at start: %s\n' "${counts[*]}" "$rounds" "$(cut -d' ' -f1-3 /proc/loadavg)"
[ -n "$against" ] && echo "reference: $against"
for round in $(seq "$rounds"); do
  for what in "${rows[@]}"; do
    for folder in empty "${counts[@]/#/list}"; do
      key="$what/$folder"
      if [ $((round % 2)) = 1 ]; then
        o=$(measure bash -c 'ours "$1" "$2" "$3"' _ "$what" "$folder" "$build")
        r=$(measure bash -c 'reference_of "$1" "$2"' _ "$what" "$folder" || echo "")
      else
        r=$(measure bash -c 'reference_of "$1" "$2"' _ "$what" "$folder" || echo "")
        o=$(measure bash -c 'ours "$1" "$2" "$3"' _ "$what" "$folder" "$build")
      fi
      keep "ours/$key" "$o"
      [ -n "$r" ] && keep "ref/$key" "$r"
      printf 'round %d  %-16s %-11s ours %8.3f s %7d KiB  reference %8.3f s %7d KiB  load %s\n' "$round" "$what" "$folder" \
        ${o} ${r:-0 0} "$(cut -d' ' -f1 /proc/loadavg)"
    done
  done
done
echo
printf '%-16s %7s %9s %9s %7s %9s %9s %9s %9s\n' row files "ours s" "ref s" ratio "ours us/e" "ref us/e" "ours B/e" "ref B/e"
for what in "${rows[@]}"; do
  for count in "${counts[@]}"; do
    awk -v w="$what" -v n="$count" \
      -v os="${best[ours/$what/list$count.s]}" -v oe="${best[ours/$what/empty.s]}" \
      -v om="${best[ours/$what/list$count.m]}" -v oem="${best[ours/$what/empty.m]}" \
      -v rs="${best[ref/$what/list$count.s]:-}" -v re="${best[ref/$what/empty.s]:-}" \
      -v rm="${best[ref/$what/list$count.m]:-}" -v rem="${best[ref/$what/empty.m]:-}" \
      'function pos(x) { return x < 1e-6 ? 1e-6 : x }
       BEGIN {
         o = pos(os - oe); om_e = (om - oem) * 1024 / n
         if (rs == "") { printf "%-16s %7d %9.3f %9s %7s %9.2f %9s %9.0f %9s\n", w, n, o, "-", "-", 1e6 * o / n, "-", om_e, "-"; exit }
         r = pos(rs - re); rm_e = (rm - rem) * 1024 / n
         # A side whose listing took no longer than its empty one was lost in the noise: no ratio.
         ratio = (o > 1e-3 && r > 1e-3) ? sprintf("%7.2f", r / o) : sprintf("%7s", "-")
         printf "%-16s %7d %9.3f %9.3f %s %9.2f %9.2f %9.0f %9.0f\n", w, n, o, r, ratio, 1e6 * o / n, 1e6 * r / n, om_e, rm_e
       }'
  done
done
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
