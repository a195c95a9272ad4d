#!/usr/bin/env bash
# Runs a private smbd on a loopback port for the tests and the demo.
#
#   samba.sh start <dir> <port>   configure <dir>, start smbd on 127.0.0.1:<port> (and [::1]:<port> when
#                                 the machine has IPv6 loopback), wait until it serves
#   samba.sh stop  <dir>          stop the smbd started for <dir> and every process it forked
#
# The share "share" is <dir>/share; when that folder does not exist it is made with a little
# sample content. The login is OSTRANE_SMB_USER / OSTRANE_SMB_PASSWORD (defaults below); the
# system user is made once with useradd, its SMB password lives in <dir>'s own passdb.
# OSTRANE_SMB_CONF_EXTRA holds more [global] lines (one a line; they win over these), for the
# dialects a NAS ships: samba-smb2_02.sh and samba-encrypt.sh set it.
# Needs root (smbd and useradd). Every wait is bounded.
# shellcheck source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

name=smbd
user=${OSTRANE_SMB_USER:-ostranesmb}
password=${OSTRANE_SMB_PASSWORD:-Ostrane-Smb-Test-1}

# smbd was started as the leader of its own process group; its connection children share it.
stop_server() { stop_pidfile "$dir/run/smbd.group"; }

write_config() {
  local ipv6_loopback=
  # Clients given an IPv6 literal meet the same server on ::1; smbd serves 127.0.0.1 alone when it
  # cannot bind there.
  has_ipv6_loopback && ipv6_loopback=1
  cat >"$dir/etc/smb.conf" <<CONF
[global]
  server role = standalone server
  netbios name = OSTRANETEST
  workgroup = WORKGROUP
  interfaces = 127.0.0.1${ipv6_loopback:+ ::1}
  bind interfaces only = yes
  smb ports = $port
  disable netbios = yes
  server min protocol = SMB2_02
  map to guest = never
  passdb backend = tdbsam:$dir/private/passdb.tdb
  private dir = $dir/private
  lock directory = $dir/lock
  state directory = $dir/state
  cache directory = $dir/cache
  pid directory = $dir/run
  ncalrpc dir = $dir/ncalrpc
  log file = $dir/log/smbd.log
  max log size = 0
  log level = 1
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
  rpc start on demand helpers = no
  usershare path =
  kernel oplocks = no
  store dos attributes = no
  ea support = no
  map archive = no
  unix charset = UTF-8
${OSTRANE_SMB_CONF_EXTRA:-}

[share]
  path = $dir/share
  valid users = $user
  read only = no
  browseable = yes
  hide dot files = no
CONF
}

sample_content() {
  local share=$1
  mkdir -p "$share/Movies" "$share/Music/Album One" "$share/Empty"
  printf 'Sample share of the Ostrane test server.\n' >"$share/README.txt"
  printf 'not a real movie\n' >"$share/Movies/trailer.mkv"
  printf 'not a real song\n' >"$share/Music/Album One/01 Intro.flac"
  printf 'hidden\n' >"$share/.hidden"
}

# One real login and listing, as the server's clients see it (encrypted when the server wants it).
smbclient_login() {
  PASSWD="$password" timeout 10 smbclient "//127.0.0.1/share" -p "$port" -U "$user" \
    --option='client smb encrypt = desired' -c 'ls'
}

start_server() {
  need_root "smbd and useradd"
  command -v smbd >/dev/null || fail "smbd is not installed (scripts/setup installs samba)"
  mkdir -p "$dir"/{etc,private,lock,state,cache,run,ncalrpc,log}
  chmod 0700 "$dir/private"
  if [ ! -d "$dir/share" ]; then
    mkdir -p "$dir/share"
    sample_content "$dir/share"
  fi
  # The login user only reads: everything on the way to the share must be searchable.
  chmod 0755 "$dir" "$dir/share"
  check_searchable "$dir"

  ensure_system_user "$user"
  write_config
  local out
  out=$(printf '%s\n%s\n' "$password" "$password" | smbpasswd -c "$dir/etc/smb.conf" -s -a "$user" 2>&1) \
    || fail "smbpasswd could not add $user: $out"
  out=$(smbpasswd -c "$dir/etc/smb.conf" -e "$user" 2>&1) || fail "smbpasswd could not enable $user: $out"

  launch "$dir/run/smbd.group" smbd --foreground --no-process-group -s "$dir/etc/smb.conf"
  await "did not listen on 127.0.0.1:$port" 0.1 listening "$port"
  # Listening is not serving yet on a slow machine: one real login, bounded.
  if command -v smbclient >/dev/null; then
    await "on 127.0.0.1:$port refused the test login" 0.25 smbclient_login
  fi
  # smbd serves the interfaces it could bind and says nothing of the others.
  if has_ipv6_loopback; then expect_listeners "$port" 127.0.0.1 ::1; else expect_listeners "$port" 127.0.0.1; fi
}

main "$@"
