# Sourced by the server scripts that log in through the system's password database.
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

# A login-less account with home "/" (servers enter the home before their own root) and this password.
ensure_system_user() {
  local user=$1 password=$2
  id -u "$user" >/dev/null 2>&1 || useradd --no-create-home --home-dir / --shell /usr/sbin/nologin "$user"
  [ "$(getent passwd "$user" | cut -d: -f6)" = / ] || usermod -d / "$user" >/dev/null 2>&1 || true
  system_password_is "$user" "$password" || printf '%s:%s\n' "$user" "$password" | chpasswd -c SHA512
}
