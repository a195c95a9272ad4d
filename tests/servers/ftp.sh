#!/usr/bin/env bash
# Runs a private FTP server on a loopback port for the tests and the demo.
#
#   ftp.sh start pyftpdlib|vsftpd <dir> <port>   serve <dir>/root on 127.0.0.1:<port>, wait until it serves
#   ftp.sh stop  pyftpdlib|vsftpd <dir>          stop the server started for <dir>
#
# The login is OSTRANE_FTP_USER / OSTRANE_FTP_PASSWORD (defaults below). pyftpdlib needs no system
# user; for vsftpd the user is made once with useradd (no shell, no home) and checked through a
# PAM service of its own. OSTRANE_FTP_TLS=optional|required gives either server AUTH TLS with a
# self-signed certificate for 127.0.0.1, kept as <dir>/tls/cert.pem (the client's trust file);
# implicit gives it TLS from the first byte instead (the "ftps" scheme). vsftpd demands that a data
# connection resume the control connection's TLS session unless OSTRANE_FTP_SSL_REUSE=no.
# OSTRANE_FTP_WRITABLE=yes lets the vsftpd user write, and hands <dir>/root over to it.
# OSTRANE_FTP_REFUSE="REST ..." makes pyftpdlib answer those commands as unknown.
# When <dir>/root does not exist it is made with a little sample content. Every wait is bounded.
# For vsftpd a test may add settings in <dir>/etc/vsftpd.local.conf; they win over these.
# shellcheck source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

usage_text="start pyftpdlib|vsftpd <dir> <port> | stop pyftpdlib|vsftpd <dir>"
user=${OSTRANE_FTP_USER:-ostraneftp}
password=${OSTRANE_FTP_PASSWORD:-Ostrane-Ftp-Test-1}
tls=${OSTRANE_FTP_TLS:-off}
ssl_reuse=${OSTRANE_FTP_SSL_REUSE:-yes}
writable=${OSTRANE_FTP_WRITABLE:-no}
refuse=${OSTRANE_FTP_REFUSE:-}
python=/usr/bin/python3

# The server leads its own process group; each vsftpd session leads a group of its own, and goes
# with it.
stop_server() { stop_pidfile "$dir/run/$name.pid"; }

sample_content() {
  local root=$1
  mkdir -p "$root/Movies" "$root/Music/Album One" "$root/Empty"
  printf 'Sample root of the Ostrane FTP test server.\n' >"$root/README.txt"
  printf 'not a real movie\n' >"$root/Movies/trailer.mkv"
  printf 'not a real song\n' >"$root/Music/Album One/01 Intro.flac"
  printf 'hidden\n' >"$root/.hidden"
}

ensure_user() {
  ensure_system_user "$user" "$password"
  # Only the password is checked: the account has no login shell, which Debian's vsftpd PAM stack refuses.
  # Written whole and renamed into place: a server starting beside this one never reads half of it.
  if [ ! -f /etc/pam.d/ostrane-ftp-test ]; then
    printf 'auth required pam_unix.so\naccount required pam_unix.so\nsession required pam_permit.so\n' \
      >"/etc/pam.d/.ostrane-ftp-test.$$"
    mv -f "/etc/pam.d/.ostrane-ftp-test.$$" /etc/pam.d/ostrane-ftp-test
  fi
}

write_vsftpd_config() {
  local write=NO chroot=NO
  # A user who writes sees <dir>/root as "/", so absolute paths stay inside it.
  if [ "$writable" = yes ]; then write=YES chroot=YES; fi
  cat >"$dir/etc/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=$write
local_root=$dir/root
chroot_local_user=$chroot
allow_writeable_chroot=YES
pam_service_name=ostrane-ftp-test
userlist_enable=NO
secure_chroot_dir=$dir/empty
pasv_enable=YES
pasv_address=127.0.0.1
port_enable=YES
connect_from_port_20=NO
force_dot_files=YES
use_localtime=NO
seccomp_sandbox=NO
isolate_network=NO
xferlog_enable=NO
vsftpd_log_file=$dir/log/vsftpd.log
dual_log_enable=NO
ftpd_banner=Ostrane test server ready.
max_clients=64
idle_session_timeout=120
data_connection_timeout=120
CONF
  [ "$writable" = yes ] && echo "local_umask=022" >>"$dir/etc/vsftpd.conf"
  case "$tls" in
    off) ;;
    optional|required|implicit)
      local forced=NO implicit=NO reuse=YES
      [ "$tls" = optional ] || forced=YES
      [ "$tls" = implicit ] && implicit=YES
      [ "$ssl_reuse" = no ] && reuse=NO
      # The stock cipher list (3DES) is one OpenSSL refuses now. Everything else is as installed:
      # the server asks for a client certificate (ssl_request_cert) and goes on without one.
      cat >>"$dir/etc/vsftpd.conf" <<CONF
ssl_enable=YES
implicit_ssl=$implicit
force_local_logins_ssl=$forced
force_local_data_ssl=$forced
require_ssl_reuse=$reuse
ssl_ciphers=HIGH
rsa_cert_file=$dir/tls/cert.pem
rsa_private_key_file=$dir/tls/key.pem
CONF
      ;;
  esac
  if [ -f "$dir/etc/vsftpd.local.conf" ]; then cat "$dir/etc/vsftpd.local.conf" >>"$dir/etc/vsftpd.conf"; fi
}

# Listening is not serving yet: one real login and listing.
ftp_login() {
  local scheme=ftp extra=()
  if [ "$tls" != off ]; then extra=(--ssl-reqd --cacert "$dir/tls/cert.pem"); fi
  if [ "$tls" = implicit ]; then scheme=ftps; fi
  curl -s --max-time 10 "${extra[@]}" --user "$user:$password" "$scheme://127.0.0.1:$port/"
}

start_server() {
  mkdir -p "$dir"/{etc,run,log,empty}
  if [ ! -d "$dir/root" ]; then
    mkdir -p "$dir/root"
    sample_content "$dir/root"
  fi
  case "$name" in
    pyftpdlib)
      "$python" -c 'import pyftpdlib' 2>/dev/null || fail "pyftpdlib is not installed for $python (scripts/setup)"
      local args=("$dir/root" "$port" "$user" "$password" --log "$dir/log/pyftpdlib.log")
      case "$tls" in
        off) ;;
        optional|required|implicit) make_certificate "$dir/tls" 127.0.0.1; args+=(--tls "$tls" --cert "$dir/tls/server.pem") ;;
        *) fail "OSTRANE_FTP_TLS must be off, optional, required or implicit" ;;
      esac
      for command in $refuse; do args+=(--refuse "$command"); done
      launch "$dir/run/pyftpdlib.pid" "$python" "$servers/ftp_pyftpdlib.py" "${args[@]}"
      ;;
    vsftpd)
      need_root "vsftpd and useradd"
      command -v vsftpd >/dev/null || [ -x /usr/sbin/vsftpd ] || fail "vsftpd is not installed (scripts/setup)"
      ensure_user
      case "$tls" in
        off) ;;
        optional|required|implicit) make_certificate "$dir/tls" 127.0.0.1 ;;
        *) fail "OSTRANE_FTP_TLS must be off, optional, required or implicit" ;;
      esac
      [ "$writable" = yes ] && chown -R "$user" "$dir/root"
      # The user reads what it serves: every folder on the way must be searchable.
      local d=$dir/root
      while [ "$d" != / ]; do chmod o+x "$d" 2>/dev/null || true; d=$(dirname "$d"); done
      chmod -R o+rX "$dir/root"
      chmod 0755 "$dir/empty"
      write_vsftpd_config
      launch "$dir/run/vsftpd.pid" /usr/sbin/vsftpd "$dir/etc/vsftpd.conf"
      ;;
    *) usage ;;
  esac
  await "did not listen on 127.0.0.1:$port" 0.1 listening "$port"
  await "on 127.0.0.1:$port refused the test login" 0.25 ftp_login
}

# The server kind comes before the folder.
[ $# -ge 3 ] || usage
case "$2" in pyftpdlib|vsftpd) name=$2 ;; *) usage ;; esac
main "$1" "${@:3}"
