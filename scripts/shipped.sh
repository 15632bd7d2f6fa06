# The server configurations docs/ ships, started exactly as shipped (the
# files are read where they are, never edited), on 127.0.0.1 and the port
# each file names. Sourced by the web tests; scripts/www.sh and
# scripts/nginx.sh (sourced here) have the shared helpers.
#
#   shipped CONF PROGRAM...
#       starts docs/CONF in a temporary folder laid out as the file says:
#       PREFIX/www/ (see www_layout) with the programs in its cgi-bin/,
#       PREFIX/run/ and PREFIX/logs/ (added to check_logs). CONF is
#         nginx-cgi.conf      with fcgiwrap on PREFIX/run/fcgiwrap.sock
#         nginx-fastcgi.conf  with PROGRAM, copied to PREFIX/bin/app, as
#                             its FastCGI backend on PREFIX/run/app.sock
#                             (see backend)
#         lighttpd.conf
#         apache.conf         (Debian's apache2; started as root, it runs
#                             the programs as www-data, so PREFIX is made
#                             readable to all)
#       Sets and exports prefix, www (PREFIX/www), port and base_url, and
#       serve_stop stops it. Another checkout's run of the same file waits
#       (five minutes at most) for this one. Returns 1 when the server did
#       not start (a check failed) or its port is someone else's (a check
#       skipped).

. "$(dirname "${BASH_SOURCE[0]}")/nginx.sh"

# shipped_port CONF: the port the file listens on.
shipped_port() {
  sed -nE 's/^ *(listen|Listen) 127\.0\.0\.1:([0-9]+);?$/\2/p
           s/^server\.port = ([0-9]+)$/\1/p' "$1"
}

shipped() {
  local conf=$vyx_root/docs/$1 lock; shift
  port=$(shipped_port "$conf")
  [ -n "$port" ] || { flunk "$conf names no port on 127.0.0.1"; return 1; }
  # Every checkout's run of the file takes the same port: one at a time.
  exec {lock}>"/tmp/vyx-shipped-$port.lock"
  if ! flock -w 300 "$lock"; then
    skipped "$(basename "$conf"): port $port held by another run for five minutes"
    return 1
  fi
  if port_taken "$port"; then
    skipped "$(basename "$conf"): port $port is taken"
    return 1
  fi
  scratch_dir prefix
  www=$prefix/www
  base_url="http://127.0.0.1:$port"
  export prefix www port base_url
  served=shipped
  at_exit "shipped_stop '$www'"
  mkdir -p "$prefix/run" "$prefix/logs" "$prefix/pids"
  check_logs+=("$prefix/logs")
  if ! "shipped_$(basename "$conf" .conf | tr - _)" "$conf" "$@"; then
    flunk "$(basename "$conf") did not start"
    return 1
  fi
}

# shipped_stop WWW: the server and its helpers, by the pids this file kept.
shipped_stop() {
  local f
  for f in "$(dirname "$1")"/pids/*.pid; do stop_pidfile "$f"; done
}

# shipped_run NAME PREFIX LOG COMMAND...: COMMAND started in PREFIX in the
# background, in a session of its own (Apache's prefork parent ends its
# whole process group when it stops, which would be the test's); pid in
# PREFIX/pids/NAME.pid; waits until the server answers.
shipped_run() {
  local name=$1 dir=$2 log=$3; shift 3
  (cd "$dir" && exec setsid "$@" 2>>"$log") &
  echo $! > "$dir/pids/$name.pid"
  await "$name" "$dir/pids/$name.pid" "$dir/logs" answers "$base_url/"
}

# nginx's master runs as root here, and its workers would otherwise be
# nobody, who cannot enter the private temporary folder.
shipped_nginx_options() {
  local global="daemon off;"
  [ "$(id -u)" -eq 0 ] && global="$global user root;"
  echo "$global"
}

shipped_nginx_cgi() {
  local conf=$1; shift
  www_deps nginx fcgiwrap
  www_layout "$www" "$@"
  fcgiwrap_start "$prefix/run" "$prefix/logs" || return 1
  mv "$prefix/run/fcgiwrap.pid" "$prefix/pids/"
  shipped_run nginx "$prefix" "$prefix/logs/stderr.log" "$(tool nginx)" \
    -p "$prefix/" -e logs/error.log -g "$(shipped_nginx_options)" -c "$conf"
}

# The program is no file of the document root: it stays in PREFIX/bin/.
shipped_nginx_fastcgi() {
  local conf=$1 program=$2
  www_deps nginx
  www_layout "$www"
  mkdir -p "$prefix/bin"
  cp "$program" "$prefix/bin/app"
  backend "$prefix/run" app "$prefix/bin/app" || return 1
  shipped_run nginx "$prefix" "$prefix/logs/stderr.log" "$(tool nginx)" \
    -p "$prefix/" -e logs/error.log -g "$(shipped_nginx_options)" -c "$conf"
}

shipped_lighttpd() {
  local conf=$1; shift
  www_deps lighttpd
  www_layout "$www" "$@"
  shipped_run lighttpd "$prefix" "$prefix/logs/stderr.log" \
    "$(tool lighttpd)" -D -f "$conf"
}

shipped_apache() {
  local conf=$1; shift
  www_deps apache2
  www_layout "$www" "$@"
  [ "$(id -u)" -ne 0 ] || chmod -R a+rX "$prefix"
  shipped_run apache "$prefix" "$prefix/logs/stderr.log" \
    "$(tool apache2)" -C "Define root $prefix" -f "$conf" -DFOREGROUND
}
