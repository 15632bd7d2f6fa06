# What every script that runs our programs under a real web server shares:
# the document root, ports, waiting for a server, stopping it, and the
# checks of the web tests. Sourced by scripts/lighttpd.sh and scripts/nginx.sh
# (each adds its server's configuration, start and stop), which the web tests
# and scripts/serve.sh source in turn. Everything listens on 127.0.0.1 only.
#
# A web test opens with one line and ends with one:
#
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
#                             $www/logs/: the server's standard error, with
#                             the programs' under lighttpd, in stderr.log;
#                             under nginx the programs' standard error goes
#                             through fcgiwrap to error.log.
#   www_conf SERVER DIR PORT  not defined here: a test that needs more server
#                             configuration (a FastCGI backend, a size limit)
#                             defines this function before calling serve; its
#                             output is added to lighttpd's configuration (as
#                             `server.modules += (...)` and blocks) or inside
#                             nginx's server block, where
#                             `include DIR/fastcgi.params;` hands a FastCGI
#                             backend the same CGI variables fcgiwrap gets.
#   serve_stop                stops the server served last now (to read
#                             complete logs); the folder stays until exit.
#                             A test may serve more than once (both servers).
#   at_exit COMMAND           runs COMMAND (a shell text) on exit; the last
#                             added runs first. serve uses it; so may a test
#                             for its own back-ends and folders.
#
# Pieces (serve.sh and servers of their own use them)
#   www_layout DIR PROGRAM... DIR/cgi-bin/ holds the programs and, unless one
#                             is there, the sample syslog connected_users
#                             reads (tests/cgi/connected_users.syslog); DIR/
#                             index.html links the programs
#   free_port                 prints a port nobody answers on
#   port_taken PORT           true when something answers on PORT
#   await NAME PIDFILE LOG CHECK...
#                             runs CHECK until it succeeds (five seconds at
#                             most); fails, showing LOG (a file or a folder of
#                             them), when it never does or the process in
#                             PIDFILE ends
#   answers URL               true when an HTTP server answers URL (a CHECK)
#   stop_pidfile FILE         ends the process whose pid FILE holds
#   tool NAME                 the path of a server program (also in /usr/sbin)
#   www_deps PACKAGE...       installs missing Debian packages (scripts/deps.sh)
#
# Checks: each records a failure with its reason and goes on; finish reports.
#   fetch FILE CURL-ARGS...   the answer's body to FILE; prints "STATUS TYPE"
#   expect_answer WHAT "STATUS TYPE" WANT-FILE CURL-ARGS...
#                             the answer's status, type and exact bytes
#   expect_eq WHAT EXPECTED ACTUAL    two texts are equal
#   expect_has WHAT FILE TEXT         the fixed TEXT is in FILE
#   expect_lacks WHAT FILE TEXT       ... is not
#   expect_same WHAT WANT-FILE FILE   the files are byte for byte the same
#   flunk WHY                         records a failure
#   finish [NOTE]             prints "NAME: all checks passed [(NOTE)]" and
#                             exits 0, or shows the server logs and exits 1

vyx_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

www_deps() { "$vyx_root/scripts/deps.sh" "$@" >&2; }

tool() { command -v "$1" 2>/dev/null || echo "/usr/sbin/$1"; }

port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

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

www_exit=()
at_exit() {
  www_exit+=("$1")
  trap www_run_exit EXIT
}
www_run_exit() {
  local i
  for ((i = ${#www_exit[@]} - 1; i >= 0; i--)); do eval "${www_exit[$i]}" || true; done
}

# The configuration a test adds through www_conf, if it defines one.
www_extra_conf() {
  if declare -F www_conf >/dev/null; then www_conf "$@"; fi
}

served=
serve() {
  served=$1; shift
  www=$(mktemp -d)
  at_exit "${served}_stop '$www'; rm -rf '$www'"
  www_layout "$www" "$@"
  port=$(free_port)
  base_url="http://127.0.0.1:$port"
  export www port base_url
  "${served}_start" "$www" "$port"
}
serve_stop() { [ -z "$served" ] || "${served}_stop" "$www"; }

checks_failed=0
flunk() { echo "FAIL: $*"; checks_failed=1; }

fetch() {
  local file=$1; shift
  curl -sS --max-time 30 -o "$file" -w '%{http_code} %{content_type}' "$@"
}

expect_eq() {
  [ "$2" = "$3" ] || flunk "$1: expected '$2', got '$3'"
}

expect_has() {
  grep -qF -- "$3" "$2" || { flunk "$1: no '$3' in:"; cat "$2"; }
}

expect_lacks() {
  if grep -qF -- "$3" "$2"; then flunk "$1: '$3' found"; fi
}

expect_same() {
  local want=$2
  # A pipe (a <(printf ...) expectation) can be read once only.
  [ -f "$want" ] || { want=$(mktemp); cat "$2" > "$want"; }
  if ! cmp -s "$want" "$3"; then
    flunk "$1 differs (- expected, + got; \$ ends a line):"
    diff -u "$want" "$3" | tail -n +3 | head -c 3000 | cat -A || true
  fi
  [ "$want" = "$2" ] || rm -f "$want"
}

expect_answer() {
  local what=$1 meta=$2 want=$3; shift 3
  local got
  got=$(mktemp -p "${www:-/tmp}")
  expect_eq "$what: status and type" "$meta" "$(fetch "$got" "$@")"
  expect_same "$what: answer" "$want" "$got"
  rm -f "$got"
}

finish() {
  local name f
  name=$(basename "$0" .sh)
  if [ "$checks_failed" = 0 ]; then
    echo "$name: all checks passed${1:+ ($1)}"
    exit 0
  fi
  for f in "${www:-/nonexistent}"/logs/*; do
    [ -s "$f" ] && { echo "--- $(basename "$f")"; tail -40 "$f"; }
  done
  echo "$name: some checks failed"
  exit 1
}
