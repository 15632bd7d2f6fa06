# lighttpd running our programs as CGI on 127.0.0.1. Sourced by
# scripts/serve.sh and the web tests; scripts/www.sh (sourced here) has the
# shared helpers and `serve lighttpd PROGRAM...`.
#
#   lighttpd_start DIR PORT [foreground]
#                   serves DIR (see www_layout) in the background, pid in
#                   DIR/lighttpd.pid, standard error in DIR/logs/stderr.log;
#                   "foreground" runs it in place of the shell instead
#   lighttpd_stop DIR

. "$(dirname "${BASH_SOURCE[0]}")/www.sh"

# lighttpd_conf DIR PORT: everything in cgi-bin/ runs as CGI.
lighttpd_conf() {
  local dir=$1 port=$2
  cat <<CONF
server.modules = ("mod_cgi", "mod_access")
server.document-root = "$dir"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$dir/logs/error.log"
server.max-worker = 0
index-file.names = ("index.html")
mimetype.assign = (".html" => "text/html", ".txt" => "text/plain")
\$HTTP["url"] =~ "^/cgi-bin/" {
  cgi.assign = ("" => "")
}
# The data the programs read is theirs, not the visitors'.
\$HTTP["url"] =~ "/syslog\$" {
  url.access-deny = ("")
}
CONF
  www_extra_conf www_conf lighttpd "$dir" "$port"
}

lighttpd_start() {
  local dir=$1 port=$2 mode=${3:-}
  www_deps lighttpd
  mkdir -p "$dir/logs"
  lighttpd_conf "$dir" "$port" > "$dir/lighttpd.conf"
  if [ "$mode" = foreground ]; then
    exec "$(tool lighttpd)" -D -f "$dir/lighttpd.conf"
  fi
  "$(tool lighttpd)" -D -f "$dir/lighttpd.conf" 2>>"$dir/logs/stderr.log" &
  echo $! > "$dir/lighttpd.pid"
  await lighttpd "$dir/lighttpd.pid" "$dir/logs" answers "http://127.0.0.1:$port/"
}

lighttpd_stop() { stop_pidfile "$1/lighttpd.pid"; }
