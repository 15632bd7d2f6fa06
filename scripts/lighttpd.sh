# Shell functions to run our CGI programs under a real lighttpd on
# 127.0.0.1. Sourced by scripts/serve.sh and the web tests.
#
#   www_layout DIR PROGRAM...   DIR/cgi-bin holds the programs and a syslog
#   lighttpd_start DIR PORT     starts lighttpd in the background; pid in
#                               DIR/lighttpd.pid
#   lighttpd_stop DIR           stops it by its pid
#   free_port                   prints a free TCP port on 127.0.0.1

ensure_lighttpd() {
  command -v lighttpd >/dev/null 2>&1 && return 0
  [ -x /usr/sbin/lighttpd ] && return 0
  echo "installing lighttpd" >&2
  apt-get update -qq >&2 && DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq lighttpd >&2
}

lighttpd_bin() {
  command -v lighttpd 2>/dev/null || echo /usr/sbin/lighttpd
}

free_port() {
  # A port nobody answers on; the server binds it right after, so a clash is
  # unlikely and shows as a start failure, not as a wrong answer.
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 30000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"; return 0
    fi
  done
  return 1
}

# The sample syslog served with connected_users: three associated stations.
sample_syslog() {
  cat <<'LOG'
Dec 16 08:00:01 ap hostapd: wlan0: STA 00:11:22:33:44:55 IEEE 802.11: associated (MAC 00:11:22:33:44:55)
Dec 16 08:00:02 ap kernel: eth0: link up
Dec 16 08:01:10 ap hostapd: wlan0: STA 66:77:88:99:aa:bb IEEE 802.11: associated (MAC 66:77:88:99:aa:bb)
Dec 16 08:02:30 ap dnsmasq: DHCPACK 192.168.1.20
Dec 16 08:03:45 ap hostapd: wlan0: STA 0a:1b:2c:3d:4e:5f IEEE 802.11: associated (MAC 0a:1b:2c:3d:4e:5f)
LOG
}

# www_layout DIR PROGRAM...: a document root with an index page and the
# programs under cgi-bin/, beside the syslog that connected_users reads.
www_layout() {
  local dir=$1; shift
  mkdir -p "$dir/cgi-bin" "$dir/logs"
  local p links=""
  for p in "$@"; do
    cp "$p" "$dir/cgi-bin/"
    links="$links<li><a href=\"/cgi-bin/$(basename "$p")\">$(basename "$p")</a></li>"
  done
  [ -f "$dir/cgi-bin/syslog" ] || sample_syslog > "$dir/cgi-bin/syslog"
  printf '<!DOCTYPE html>\n<html><head><title>vyx</title></head><body><h1>vyx CGI programs</h1><ul>%s</ul></body></html>\n' \
    "$links" > "$dir/index.html"
}

# lighttpd_conf DIR PORT: a minimal server that runs everything in cgi-bin/
# as CGI, listening on the loopback address only.
lighttpd_conf() {
  local dir=$1 port=$2
  cat <<CONF
server.modules = ("mod_cgi", "mod_access")
server.document-root = "$dir"
server.bind = "127.0.0.1"
server.port = $port
server.pid-file = "$dir/lighttpd.pid"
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
}

# lighttpd_start DIR PORT [foreground]
lighttpd_start() {
  local dir=$1 port=$2 mode=${3:-}
  ensure_lighttpd
  lighttpd_conf "$dir" "$port" > "$dir/lighttpd.conf"
  if [ "$mode" = foreground ]; then
    exec "$(lighttpd_bin)" -D -f "$dir/lighttpd.conf"
  fi
  "$(lighttpd_bin)" -D -f "$dir/lighttpd.conf" &
  echo $! > "$dir/lighttpd.pid"
  await_http lighttpd "$port" "$dir/lighttpd.pid" "$dir/logs/error.log"
}

# await_http NAME PORT PIDFILE LOG: waits until the server answers on PORT;
# fails with its log when it dies or does not answer within five seconds.
await_http() {
  local name=$1 port=$2 pidfile=$3 log=$4 i
  for i in $(seq 1 100); do
    if curl -s -o /dev/null "http://127.0.0.1:$port/"; then return 0; fi
    kill -0 "$(cat "$pidfile")" 2>/dev/null || break
    sleep 0.05
  done
  echo "$name did not start; its log:" >&2
  cat "$log" >&2 2>/dev/null || true
  return 1
}

# stop_pidfile FILE: ends the process whose pid FILE holds, waiting for it.
stop_pidfile() {
  local file=$1 pid
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$file"
}

lighttpd_stop() {
  stop_pidfile "$1/lighttpd.pid"
}
