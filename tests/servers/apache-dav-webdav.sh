#!/usr/bin/env bash
# Runs a private Apache with mod_dav on a loopback port for the WebDAV tests and the demo.
#
#   apache-dav-webdav.sh start <dir> <port>   configure <dir>, start Apache on 127.0.0.1:<port> (and [::1]:<port>
#                                             when the machine has IPv6 loopback), wait until it serves
#   apache-dav-webdav.sh stop  <dir>          stop the Apache started for <dir>
#
# <dir>/dav (a folder, or a link to one) is served at /dav/ with Digest authentication (realm "ostrane") for the user
# OSTRANE_DAV_USER / OSTRANE_DAV_PASSWORD (defaults below), and Depth infinity allowed; <dir>/plain
# is served at /plain/ without WebDAV. When <dir>/dav does not exist it is made with a little
# sample content. A test may add directives in <dir>/etc/conf.d/*.conf ("MaxRanges none" answers
# every range with the whole file, as hardened servers do). A file dated ahead of the server's clock
# (touch -d tomorrow) gets a weak entity tag and each answer's own time as its date, as does any
# file in its first second. Every wait is bounded.
# <dir>/log/access.log lists each request as "<method> <path> <status>".
# shellcheck source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

name=apache2
user=${OSTRANE_DAV_USER:-ostranedav}
password=${OSTRANE_DAV_PASSWORD:-Ostrane-Dav-Test-1}
realm=ostrane
modules=/usr/lib/apache2/modules

# apache2 leads its own process group; its children share it.
stop_server() { stop_pidfile "$dir/run/apache.group"; }

start_server() {
  local run_user run_group dav
  mkdir -p "$dir/etc" "$dir/run" "$dir/log" "$dir/lock" "$dir/plain"
  dav=$(dav_folder)
  if [ "$(id -u)" = 0 ]; then
    run_user=www-data; run_group=www-data
    # The folder may be private to root (mkdtemp); the server user must reach its files.
    chmod o+x "$dir"
    chown -R "$run_user:$run_group" "$dav" "$dir/lock" "$dir/run" "$dir/log"
  else
    run_user=$(id -un); run_group=$(id -gn)
  fi
  write_digest "$dir/etc/digest" "$user" "$realm" "$password"
  # Clients given an IPv6 literal (with a zone or not) meet the same server on ::1, where the
  # machine has the IPv6 loopback address.
  local ipv6_listen=""
  has_ipv6_loopback && ipv6_listen="Listen [::1]:$port"
  cat >"$dir/etc/httpd.conf" <<CONF
ServerRoot "$dir"
ServerName 127.0.0.1
Listen 127.0.0.1:$port
$ipv6_listen
PidFile "$dir/run/httpd.pid"
ErrorLog "$dir/log/error.log"
LogLevel warn
# Method, path and status of every request, for tests that count what reached the server.
LogFormat "%m %U %>s" requests
CustomLog "$dir/log/access.log" requests
User $run_user
Group $run_group
LoadModule mpm_event_module $modules/mod_mpm_event.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule authz_user_module $modules/mod_authz_user.so
LoadModule authn_core_module $modules/mod_authn_core.so
LoadModule authn_file_module $modules/mod_authn_file.so
LoadModule auth_digest_module $modules/mod_auth_digest.so
LoadModule mime_module $modules/mod_mime.so
LoadModule alias_module $modules/mod_alias.so
LoadModule dav_module $modules/mod_dav.so
LoadModule dav_fs_module $modules/mod_dav_fs.so
TypesConfig /etc/mime.types
DavLockDB "$dir/lock/DavLock"
Timeout 60
KeepAlive On
MaxKeepAliveRequests 0
StartServers 1
ServerLimit 2
ThreadsPerChild 25
MaxRequestWorkers 50
LimitXMLRequestBody 0
Alias /plain "$dir/plain"
<Directory "$dir/plain">
  Options None
  AllowOverride None
  Require all granted
</Directory>
Alias /dav "$dav"
<Directory "$dav">
  Dav On
  DavDepthInfinity On
  Options None
  AllowOverride None
  AuthType Digest
  AuthName "$realm"
  AuthDigestProvider file
  AuthUserFile "$dir/etc/digest"
  Require valid-user
</Directory>
IncludeOptional "$dir/etc/conf.d/*.conf"
CONF
  apache2 -t -f "$dir/etc/httpd.conf" >"$dir/log/start.log" 2>&1 || { cat "$dir/log/start.log" >&2; fail "bad configuration"; }
  launch "$dir/run/apache.group" apache2 -f "$dir/etc/httpd.conf" -DFOREGROUND
  await "is not serving on port $port" 0.1 listening "$port"
}

main "$@"
