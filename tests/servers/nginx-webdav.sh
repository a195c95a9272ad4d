#!/usr/bin/env bash
# Runs a private nginx with its WebDAV module and dav-ext (PROPFIND) on a loopback port for the
# WebDAV tests: the third WebDAV dialect beside Apache and lighttpd, with the same layout.
#
#   nginx-webdav.sh start <dir> <port>   configure <dir>, start nginx on 127.0.0.1:<port> (and [::1]:<port>
#                                        when the machine has IPv6 loopback), wait until it serves
#   nginx-webdav.sh stop  <dir>          stop the nginx started for <dir> and its workers
#
# <dir>/dav (a folder, or a link to one) is served at /dav/ with Basic authentication (realm
# "ostrane"; nginx has no Digest) for the user OSTRANE_DAV_USER / OSTRANE_DAV_PASSWORD (defaults
# below). <dir>/plain is served at /plain/ without WebDAV. When <dir>/dav does not exist it is made
# with a little sample content. A test may add directives for the server in <dir>/etc/conf.d/*.conf.
# Every wait is bounded. <dir>/log/access.log lists each request as "<method> <path> <status>".
# shellcheck source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

name=nginx
user=${OSTRANE_DAV_USER:-ostranedav}
password=${OSTRANE_DAV_PASSWORD:-Ostrane-Dav-Test-1}
realm=ostrane
modules=/usr/lib/nginx/modules

# The master leads its own process group; its workers share it.
stop_server() { stop_pidfile "$dir/run/nginx.group"; }

# A PROPFIND of the root answers, the login taken.
propfind() {
  [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 -u "$user:$password" \
         -X PROPFIND -H 'Depth: 0' "http://127.0.0.1:$port/dav/")" = 207 ]
}

start_server() {
  local run_user run_group dav ipv6_listen=""
  [ -x /usr/sbin/nginx ] || fail "nginx is not installed (scripts/setup installs nginx-light)"
  [ -f "$modules/ngx_http_dav_ext_module.so" ] || fail "the dav-ext module is missing (scripts/setup installs libnginx-mod-http-dav-ext)"
  mkdir -p "$dir"/{etc/conf.d,run,log,tmp,plain}
  dav=$(dav_folder)
  if [ "$(id -u)" = 0 ]; then
    run_user=www-data; run_group=www-data
    # The folder may be private to root (mkdtemp); the server user must reach its files.
    chmod o+x "$dir"
    chown -R "$run_user:$run_group" "$dav" "$dir/tmp"
  else
    run_user=$(id -un); run_group=$(id -gn)
  fi
  printf '%s:%s\n' "$user" "$(openssl passwd -apr1 "$password")" >"$dir/etc/htpasswd"
  chmod 0644 "$dir/etc/htpasswd"
  has_ipv6_loopback && ipv6_listen="listen [::1]:$port;"
  cat >"$dir/etc/nginx.conf" <<CONF
load_module $modules/ngx_http_dav_ext_module.so;
daemon off;
master_process on;
worker_processes 2;
user $run_user $run_group;
pid $dir/run/nginx.pid;
error_log $dir/log/error.log warn;
events { worker_connections 256; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  # Method, path and status of every request, for tests that count what reached the server.
  log_format requests '\$request_method \$uri \$status';
  access_log $dir/log/access.log requests;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  client_max_body_size 0;
  keepalive_requests 10000;
  keepalive_timeout 60s;
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    $ipv6_listen
    server_name 127.0.0.1;
    root $dir/www;
    location /plain/ {
      alias $dir/plain/;
    }
    location /dav/ {
      alias $dav/;
      dav_methods PUT DELETE MKCOL COPY MOVE;
      dav_ext_methods PROPFIND OPTIONS;
      dav_access user:rw group:rw all:r;
      create_full_put_path on;
      auth_basic "$realm";
      auth_basic_user_file $dir/etc/htpasswd;
    }
    include $dir/etc/conf.d/*.conf;
  }
}
CONF
  /usr/sbin/nginx -t -q -c "$dir/etc/nginx.conf" -e "$dir/log/error.log" >"$dir/log/start.log" 2>&1 \
    || { cat "$dir/log/start.log" "$dir/log/error.log" >&2; fail "the configuration does not load"; }
  launch "$dir/run/nginx.group" /usr/sbin/nginx -c "$dir/etc/nginx.conf" -e "$dir/log/error.log"
  await "is not serving WebDAV on port $port" 0.1 propfind
}

main "$@"
