#!/usr/bin/env bash
# Runs a private lighttpd with mod_webdav on a loopback port for the WebDAV tests, the benches and
# the demo: the second WebDAV dialect beside Apache (apache-dav-webdav.sh), with the same layout.
#
#   lighttpd-webdav.sh start <dir> <port>   configure <dir>, start lighttpd on 127.0.0.1:<port>, wait until it serves
#   lighttpd-webdav.sh stop  <dir>          stop the lighttpd started for <dir>
#
# <dir>/dav (a folder, or a link to one) is served at /dav/ with authentication (realm "ostrane")
# for the user OSTRANE_DAV_USER / OSTRANE_DAV_PASSWORD (defaults below): Digest, or Basic when
# OSTRANE_DAV_AUTH=basic. <dir>/plain is served at /plain/ without WebDAV. When <dir>/dav does not
# exist it is made with a little sample content. A test may add settings in <dir>/etc/conf.d/*.conf.
# Every wait is bounded. <dir>/log/access.log lists each request as "<method> <path> <status>".
# shellcheck source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

name=lighttpd
user=${OSTRANE_DAV_USER:-ostranedav}
password=${OSTRANE_DAV_PASSWORD:-Ostrane-Dav-Test-1}
auth=${OSTRANE_DAV_AUTH:-digest}
realm=ostrane

stop_server() { stop_pidfile "$dir/run/lighttpd.group"; }

start_server() {
  local run_user run_group dav method
  case $auth in
    digest|basic) method=$auth ;;
    *) fail "OSTRANE_DAV_AUTH must be digest or basic, not $auth" ;;
  esac
  mkdir -p "$dir/etc/conf.d" "$dir/run" "$dir/log" "$dir/lock" "$dir/plain" "$dir/www"
  dav=$(dav_folder)
  if [ "$(id -u)" = 0 ]; then
    run_user=www-data; run_group=www-data
    # The folder may be private to root (mkdtemp); the server user must reach its files.
    chmod o+x "$dir"
    chown -R "$run_user:$run_group" "$dav" "$dir/lock" "$dir/log"
  else
    run_user=$(id -un); run_group=$(id -gn)
  fi
  # The htdigest file serves both methods: lighttpd checks a Basic password against its digest.
  write_digest "$dir/etc/digest" "$user" "$realm" "$password"
  cat >"$dir/etc/lighttpd.conf" <<CONF
server.document-root = "$dir/www"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$dir/log/error.log"
server.username = "$run_user"
server.groupname = "$run_group"
server.modules += ( "mod_alias", "mod_auth", "mod_authn_file", "mod_webdav", "mod_accesslog" )
server.max-keep-alive-requests = 10000
server.max-keep-alive-idle = 60
server.max-read-idle = 60
server.max-write-idle = 60
# Every request looks at the file as it is now: a file replaced (renamed into place) is served at
# once, not after the stat cache's second of the old one.
server.stat-cache-engine = "disable"
# Method, path and status of every request, for tests that count what reached the server.
accesslog.filename = "$dir/log/access.log"
accesslog.format = "%m %U %>s"
include_shell "/usr/share/lighttpd/create-mime.conf.pl"
alias.url = ( "/dav/" => "$dav/", "/plain/" => "$dir/plain/" )
\$HTTP["url"] =~ "^/dav(/|\$)" {
  webdav.activate = "enable"
  webdav.is-readonly = "disable"
  webdav.sqlite-db-name = "$dir/lock/webdav.db"
  auth.backend = "htdigest"
  auth.backend.htdigest.userfile = "$dir/etc/digest"
  auth.require = ( "" => ( "method" => "$method", "realm" => "$realm", "require" => "valid-user" ) )
}
include "$dir/etc/conf.d/*.conf"
CONF
  lighttpd -tt -f "$dir/etc/lighttpd.conf" >"$dir/log/start.log" 2>&1 || { cat "$dir/log/start.log" >&2; fail "the configuration does not load"; }
  launch "$dir/run/lighttpd.group" lighttpd -D -f "$dir/etc/lighttpd.conf"
  await "is not serving on port $port" 0.1 listening "$port"
}

main "$@"
