# nginx running our programs on 127.0.0.1, with fcgiwrap turning nginx's
# FastCGI requests into CGI runs. Sourced by the web tests; scripts/www.sh
# (sourced here) has the shared helpers and `serve nginx PROGRAM...`. The
# configuration is docs/nginx-cgi.conf's on a port and folder of its own.
#
#   nginx_start DIR PORT   starts fcgiwrap on DIR/fcgiwrap.sock and nginx in
#                          the background; pids in DIR/fcgiwrap.pid and
#                          DIR/nginx.pid, logs in DIR/logs/
#   nginx_stop DIR         stops both
#   nginx_workers          nginx's worker processes (1 when unset)
#   fcgi_location PATH BACKEND [keep] [DIRECTIVE...]
#                          for a test's www_conf: the `location = PATH` (a
#                          PATH ending in / is a prefix; one holding a space,
#                          "~ ^/(a|b)$", the match as given) that
#                          hands requests to a FastCGI BACKEND (a socket
#                          file when it starts with /, else an upstream's
#                          name) with the CGI variables of the shipped
#                          configurations; "keep" keeps the connection for
#                          more requests (fastcgi_keep_conn); each DIRECTIVE
#                          ("client_max_body_size 2m") goes in the block too
#
# Everything nginx writes (pid, logs, request-body temp files) stays in DIR,
# so no system configuration is read or changed.

. "$(dirname "${BASH_SOURCE[0]}")/www.sh"

# nginx_conf DIR PORT: one server on the loopback address; everything under
# /cgi-bin/ goes to fcgiwrap, which runs the program named by SCRIPT_FILENAME
# in that program's own directory (where connected_users finds ./syslog).
nginx_conf() {
  local dir=$1 port=$2
  # A master running as root hands requests to workers of another user
  # (nobody by default), who could not enter a private temporary DIR.
  [ "$(id -u)" -eq 0 ] && echo "user root;"
  cat <<CONF
daemon off;
worker_processes ${nginx_workers:-1};
pid $dir/logs/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 64; }
http {
  access_log $dir/logs/access.log;
  client_body_temp_path $dir/tmp/body;
  fastcgi_temp_path $dir/tmp/fastcgi;
  proxy_temp_path $dir/tmp/proxy;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  types { text/html html; }
  default_type text/plain;

  # CGI sets PATH_TRANSLATED only when there is a PATH_INFO.
  map \$fastcgi_path_info \$vyx_path_translated {
    "" "";
    default \$document_root\$fastcgi_path_info;
  }
$(www_extra_conf www_conf_http nginx "$dir" "$port")

  server {
    listen 127.0.0.1:$port;
    server_name localhost;
    root $dir;
    index index.html;

    # The data the programs read is theirs, not the visitors'.
    location ~ /syslog\$ { deny all; }

    location /cgi-bin/ {
      # /cgi-bin/NAME/more: the program is NAME, /more is its PATH_INFO.
      fastcgi_split_path_info ^(/cgi-bin/[^/]+)(/.*)\$;
      include $dir/fastcgi.params;
      fastcgi_pass unix:$dir/fcgiwrap.sock;
    }
$(www_extra_conf www_conf nginx "$dir" "$port")
  }
}
CONF
}

fcgi_location() {
  local match=$1 backend=$2 d; shift 2
  case $match in
    *' '* | */) ;;
    *) match="= $match" ;;
  esac
  case $backend in /*) backend=unix:$backend ;; esac
  echo "    location $match {"
  if [ "${1:-}" = keep ]; then
    shift
    echo "      fastcgi_keep_conn on;"
  fi
  for d in "$@"; do echo "      $d;"; done
  # Read from beside nginx.conf, where nginx_start puts it.
  echo "      include fastcgi.params;"
  echo "      fastcgi_pass $backend;"
  echo "    }"
}

# fcgiwrap_start RUN LOGS: one fcgiwrap process on RUN/fcgiwrap.sock, its
# pid in RUN/fcgiwrap.pid, its log in LOGS/. It hands its own environment
# to every program under the request's variables, so it starts from an
# empty one: nothing of the caller's leaks into requests.
fcgiwrap_start() {
  local dir=$1 logs=$2
  env -i PATH=/usr/bin:/bin \
    ${ASAN_OPTIONS:+ASAN_OPTIONS=$ASAN_OPTIONS} \
    ${UBSAN_OPTIONS:+UBSAN_OPTIONS=$UBSAN_OPTIONS} \
    "$(tool fcgiwrap)" -c 1 -s "unix:$dir/fcgiwrap.sock" \
    2>>"$logs/fcgiwrap.log" &
  echo $! > "$dir/fcgiwrap.pid"
  await fcgiwrap "$dir/fcgiwrap.pid" "$logs/fcgiwrap.log" test -S "$dir/fcgiwrap.sock"
}

nginx_start() {
  local dir=$1 port=$2
  www_deps nginx fcgiwrap
  mkdir -p "$dir/logs" "$dir/tmp"
  fcgiwrap_start "$dir" "$dir/logs" || return 1
  # The CGI variables of the shipped configurations, for every location
  # that passes requests to FastCGI.
  cp "$vyx_root/docs/nginx-fastcgi-params.conf" "$dir/fastcgi.params"
  nginx_conf "$dir" "$port" > "$dir/nginx.conf"
  # -e: the error log before the configuration is read (the built-in one
  # is under /var/log).
  "$(tool nginx)" -e "$dir/logs/error.log" -p "$dir" -c "$dir/nginx.conf" \
    2>>"$dir/logs/stderr.log" &
  echo $! > "$dir/nginx.pid"
  await nginx "$dir/nginx.pid" "$dir/logs" answers "http://127.0.0.1:$port/"
}

nginx_stop() {
  stop_pidfile "$1/nginx.pid"
  stop_pidfile "$1/fcgiwrap.pid"
}
