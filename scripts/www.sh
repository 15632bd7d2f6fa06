# What every script that runs our programs under a real web server shares:
# the document root, ports, FastCGI backends, waiting for a server and
# stopping it. Sourced by scripts/lighttpd.sh and scripts/nginx.sh (each adds
# its server's configuration, start and stop), which the web tests and
# scripts/serve.sh source in turn; scripts/shipped.sh starts the server
# configurations docs/ ships instead. Everything listens on 127.0.0.1 only.
#
# A web test opens with two lines (the checks live with the tests, in
# tests/scripts/lib/check.sh) and ends with one:
#
#   . "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
#   . "$VYX_SOURCE_DIR/scripts/lighttpd.sh"      # or nginx.sh
#   serve lighttpd "$VYX_BINARY_DIR/demo"         # or: serve nginx PROGRAM...
#   expect_answer "form" "200 text/html" want.html "$base_url/cgi-bin/demo"
#   finish
#
# Serving
#   serve SERVER PROGRAM...   SERVER is lighttpd or nginx (nginx runs the
#                             programs through fcgiwrap). Makes a temporary
#                             document root, copies the programs into its
#                             cgi-bin/, starts the server on a free port and
#                             stops it and removes the folder on exit. Sets
#                             and exports www (the document root), port and
#                             base_url (http://127.0.0.1:$port). Logs are in
#                             $www/logs/ (added to check_logs): the server's
#                             standard error, with the programs' under
#                             lighttpd, in stderr.log; under nginx the
#                             programs' standard error goes through fcgiwrap
#                             to error.log.
#   www_conf SERVER DIR PORT  not defined here: a test that needs more server
#                             configuration (a FastCGI backend, a size limit)
#                             defines this function before calling serve; its
#                             output is added to lighttpd's configuration (as
#                             `server.modules += (...)` and blocks) or inside
#                             nginx's server block, where fcgi_location
#                             (scripts/nginx.sh) writes the block that hands
#                             a FastCGI backend the CGI variables fcgiwrap
#                             gets.
#   www_conf_http SERVER DIR PORT
#                             the same for nginx's http block, before the
#                             server (an upstream, a map)
#   serve_stop                stops the server served last now (to read
#                             complete logs); the folder stays until exit.
#                             A test may serve more than once (both servers).
#   backend DIR NAME PROGRAM [VAR=VALUE...]
#                             PROGRAM kept running as a FastCGI backend on
#                             DIR/NAME.sock, which the library opens itself
#                             (VYX_LISTEN), from an empty environment as a
#                             service manager would start it, with the VARs;
#                             pid in DIR/NAME.pid, standard error in
#                             DIR/NAME.log (added to check_logs); stopped on
#                             exit. A VYX_LISTEN=tcp:HOST:PORT among the VARs
#                             replaces the socket file (started once HOST:PORT
#                             takes connections); backend_in, a command that
#                             runs another (ip netns exec NS), starts it there.
#   at_exit COMMAND           runs COMMAND (a shell text) on exit; the last
#                             added runs first. serve uses it; so may a test
#                             for its own back-ends and folders.
#   scratch_dir VAR           sets VAR to a new empty temporary folder,
#                             removed on exit (after what at_exit adds later
#                             has run)
#
# Pieces (serve.sh and servers of their own use them)
#   www_layout DIR PROGRAM... DIR/cgi-bin/ holds the programs and, unless one
#                             is there, the sample syslog connected_users
#                             reads (tests/cgi/connected_users.syslog); DIR/
#                             index.html links the programs
#   free_port                 prints a port nobody answers on
#   port_taken PORT           true when something answers on PORT
#   tcp_answers HOST PORT     true when HOST:PORT takes a connection
#   netns_host NAME           a network namespace of the test's own, standing
#                             for another machine: reached from here over a
#                             veth pair in a private /30 of its own, lo up.
#                             Sets netns_addr[NAME] (its address) and
#                             netns_run[NAME] (the command that runs a
#                             program there); the namespace and its link go
#                             on exit. Fails, saying why on stderr, where no
#                             namespace can be made (no `ip`, no
#                             CAP_NET_ADMIN).
#   await NAME PIDFILE LOG CHECK...
#                             runs CHECK until it succeeds (five seconds at
#                             most); fails, showing LOG (a file or a folder of
#                             them), when it never does or the process in
#                             PIDFILE ends
#   answers URL               true when an HTTP server answers URL (a CHECK)
#   stop_pidfile FILE         ends the process whose pid FILE holds
#   children PID              the pids of PID's children (a keeper's
#                             workers), as the kernel lists them
#   tool NAME                 the path of a server program (also in /usr/sbin)
#   www_deps PACKAGE...       installs missing Debian packages (scripts/deps.sh)

vyx_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

www_deps() { "$vyx_root/scripts/deps.sh" "$@" >&2; }

tool() { command -v "$1" 2>/dev/null || echo "/usr/sbin/$1"; }

tcp_answers() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }
port_taken() { tcp_answers 127.0.0.1 "$1"; }

declare -gA netns_addr=() netns_run=()
netns_host() {
  local name=$1 ns link net=
  # Names of at most 15 bytes (an interface's limit), unique to this run.
  ns=vyx$$$name link=vyx$$$name
  command -v ip >/dev/null || { echo "no ip command (iproute2)" >&2; return 1; }
  # 10.213.X.0/30, X a number no address here uses yet.
  local x
  for _ in $(seq 1 20); do
    x=$((RANDOM % 256))
    ip -o -4 addr show | grep -q " 10\.213\.$x\." && continue
    net=10.213.$x
    break
  done
  [ -n "$net" ] || { echo "no free 10.213.x.0/30" >&2; return 1; }
  ip netns add "$ns" 2>/dev/null || {
    echo "cannot make a network namespace (needs CAP_NET_ADMIN)" >&2
    return 1
  }
  at_exit "ip link del '$link' 2>/dev/null; ip netns del '$ns'"
  ip link add "$link" type veth peer name "${link}p" &&
    ip link set "${link}p" netns "$ns" &&
    ip addr add "$net.1/30" dev "$link" && ip link set "$link" up &&
    ip -n "$ns" addr add "$net.2/30" dev "${link}p" &&
    ip -n "$ns" link set "${link}p" up && ip -n "$ns" link set lo up || {
    echo "cannot link the namespace $ns" >&2
    return 1
  }
  netns_addr[$name]=$net.2
  netns_run[$name]="ip netns exec $ns"
}

free_port() {
  # The server binds the port right after, so a clash is unlikely and shows
  # as a start failure, not as a wrong answer. Ports are taken below the
  # kernel's range for outgoing connections: a client's port there answers
  # no probe, yet a server cannot bind it.
  local p low
  read -r low _ < /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || low=32768
  [ "$low" -gt 11024 ] || low=32768
  for _ in $(seq 1 200); do
    p=$((10000 + RANDOM % (low - 10000)))
    port_taken "$p" || { echo "$p"; return 0; }
  done
  return 1
}

www_layout() {
  local dir=$1; shift
  mkdir -p "$dir/cgi-bin" "$dir/logs"
  local p links=""
  for p in "$@"; do
    cp "$p" "$dir/cgi-bin/"
    links="$links<li><a href=\"/cgi-bin/$(basename "$p")\">$(basename "$p")</a></li>"
  done
  [ -f "$dir/cgi-bin/syslog" ] ||
    cp "$vyx_root/tests/cgi/connected_users.syslog" "$dir/cgi-bin/syslog"
  printf '<!DOCTYPE html>\n<html><head><title>vyx</title></head><body><h1>vyx CGI programs</h1><ul>%s</ul></body></html>\n' \
    "$links" > "$dir/index.html"
}

answers() { curl -s -o /dev/null "$1"; }

await() {
  local name=$1 pidfile=$2 log=$3; shift 3
  for _ in $(seq 1 100); do
    "$@" && return 0
    kill -0 "$(cat "$pidfile")" 2>/dev/null || break
    sleep 0.05
  done
  echo "$name did not start; its log:" >&2
  if [ -d "$log" ]; then cat "$log"/* >&2 2>/dev/null || true
  else cat "$log" >&2 2>/dev/null || true; fi
  return 1
}

stop_pidfile() {
  local file=$1 pid
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$file"
}

children() { cat "/proc/$1/task/$1/children"; }

www_exit=()
at_exit() {
  www_exit+=("$1")
  trap www_run_exit EXIT
}
www_run_exit() {
  local i
  for ((i = ${#www_exit[@]} - 1; i >= 0; i--)); do eval "${www_exit[$i]}" || true; done
}
scratch_dir() {
  local dir
  dir=$(mktemp -d) || return 1
  printf -v "$1" '%s' "$dir"
  at_exit "rm -rf '$dir'"
}

# www_extra_conf HOOK SERVER DIR PORT: the configuration a test adds through
# HOOK (www_conf, www_conf_http), if it defines one.
www_extra_conf() {
  local hook=$1; shift
  if declare -F "$hook" >/dev/null; then "$hook" "$@"; fi
}

served=
serve() {
  served=$1; shift
  scratch_dir www
  at_exit "${served}_stop '$www'"
  www_layout "$www" "$@"
  check_logs+=("$www/logs")
  port=$(free_port)
  base_url="http://127.0.0.1:$port"
  export www port base_url
  "${served}_start" "$www" "$port"
}
serve_stop() { [ -z "$served" ] || "${served}_stop" "$www"; }

backend() {
  local dir=$1 name=$2 program=$3; shift 3
  local listen="unix:$dir/$name.sock" v ready
  for v in "$@"; do
    case $v in VYX_LISTEN=*) listen=${v#VYX_LISTEN=} ;; esac
  done
  case $listen in
    tcp:*) v=${listen#tcp:}; ready=(tcp_answers "${v%:*}" "${v##*:}") ;;
    *) ready=(test -S "${listen#unix:}") ;;
  esac
  # backend_cwd: the folder the program runs in, for one that writes files.
  # ip netns exec replaces itself with the program, so the pid is its own.
  (cd "${backend_cwd:-.}" && exec ${backend_in:-} env -i PATH=/usr/bin:/bin \
    VYX_LISTEN="$listen" "$@" \
    ${ASAN_OPTIONS:+ASAN_OPTIONS=$ASAN_OPTIONS} \
    ${UBSAN_OPTIONS:+UBSAN_OPTIONS=$UBSAN_OPTIONS} \
    "$program") 2>>"$dir/$name.log" &
  echo $! > "$dir/$name.pid"
  at_exit "stop_pidfile '$dir/$name.pid'"
  check_logs+=("$dir/$name.log")
  await "$name" "$dir/$name.pid" "$dir/$name.log" "${ready[@]}"
}
