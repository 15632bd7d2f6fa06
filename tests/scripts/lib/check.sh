# The checks of the script tests, sourced by them (this folder is outside
# the tests/scripts/*.sh glob, so it is no test itself). Each check records
# a failure with its reason and goes on, so that one run shows every fault;
# finish reports and sets the exit status.
#
#   flunk WHY                       records a failure
#   skipped WHY                     records a check that cannot run in this
#                                   build: finish then exits 77 (ctest's
#                                   "skipped") if nothing failed
#   expect_eq WHAT EXPECTED ACTUAL  two texts are equal
#   expect_has WHAT FILE TEXT       the fixed TEXT is in FILE
#   expect_lacks WHAT FILE TEXT     ... is not
#   expect_same WHAT WANT-FILE FILE the files are byte for byte the same
#   expect_quiet WHAT LOG...        every LOG is empty (WHAT, a program
#                                   whose standard error LOG holds, wrote
#                                   nothing there); a missing LOG counts as
#                                   empty
#   fetch FILE CURL-ARGS...         an HTTP answer's body to FILE; prints
#                                   "STATUS TYPE"
#   expect_answer WHAT "STATUS TYPE" WANT-FILE CURL-ARGS...
#                                   the answer's status, type and exact bytes
#   echoed URL N                    prints how many of N requests to
#                                   URL?i=1...N fcgi_echo answered (its last
#                                   line "form i=I")
#   expect_stops WHAT PID           PID ends within five seconds of a SIGTERM
#   expect_children WHAT PID N SECONDS
#                                   PID has N children (scripts/www.sh's
#                                   children) within SECONDS
#   load_figures WRK-OUTPUT         "REQUESTS ERRORS NON2XX MAX_MS" of a wrk
#                                   report: socket errors of every kind
#                                   summed, the slowest answer in whole
#                                   milliseconds
#   wrk_counted OUT N WRK-ARGS...   wrk with WRK-ARGS, each of its threads
#                                   stopping after N answers (its one
#                                   connection then has no request in
#                                   flight, so the total is exact); the
#                                   report goes to OUT. WRK-ARGS' -d bounds
#                                   it; it ends once every thread stopped
#                                   (threads given as -tN, default 2).
#                                   WRK_SCRIPT: a Lua file of wrk's other
#                                   functions (init, request), added to the
#                                   one that counts
#   expect_load WHAT WRK-OUTPUT [MAX_MS]
#                                   wrk got answers, none failed, none
#                                   outside 2xx and 3xx, and (given MAX_MS)
#                                   none slower than that
#   finish [NOTE]                   prints "NAME: all checks passed [(NOTE)]"
#                                   and exits 0; or shows the logs named in
#                                   check_logs and exits 1
#   check_logs                      files, or folders of them, worth reading
#                                   when a check failed (the web harness adds
#                                   each server's and backend's)
#
# What the checks compare against, read from the tree:
#   project_version                 the version project() gives
#   header_names                    the names vyx.h declares, sorted (the
#                                   preprocessed header: names in comments
#                                   do not count)

checks_failed=0
checks_skipped=()
check_logs=()

flunk() { echo "FAIL: $*"; checks_failed=1; }

skipped() { checks_skipped+=("$*"); }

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

expect_quiet() {
  local what=$1 log; shift
  for log in "$@"; do
    [ ! -s "$log" ] || { flunk "$what wrote to standard error:"; cat "$log"; }
  done
}

fetch() {
  local file=$1; shift
  curl -sS --max-time 30 -o "$file" -w '%{http_code} %{content_type}' "$@"
}

expect_answer() {
  local what=$1 meta=$2 want=$3; shift 3
  local got
  got=$(mktemp)
  expect_eq "$what: status and type" "$meta" "$(fetch "$got" "$@")"
  expect_same "$what: answer" "$want" "$got"
  rm -f "$got"
}

echoed() {
  local i ok=0
  for i in $(seq 1 "$2"); do
    [ "$(curl -s --max-time 10 "$1?i=$i" | tail -1)" = "form i=$i" ] && ok=$((ok + 1))
  done
  echo "$ok"
}

expect_stops() {
  kill "$2" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$2" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$2" 2>/dev/null; then flunk "$1 did not stop on SIGTERM"; fi
}

expect_children() {
  local what=$1 pid=$2 n=$3
  for _ in $(seq 1 "$(awk -v s="$4" 'BEGIN { print int(s * 20) }')"); do
    [ "$(children "$pid" | wc -w)" = "$n" ] && break
    sleep 0.05
  done
  expect_eq "$what" "$n" "$(children "$pid" | wc -w)"
}

load_figures() {
  awk '
    function ms(t) {
      if (t ~ /us$/) return t / 1000
      if (t ~ /ms$/) return t + 0
      if (t ~ /m$/) return t * 60000
      return t * 1000
    }
    /^ *Latency / { max = ms($4) }
    / requests in / { n = $1 }
    /Socket errors:/ { gsub(/,/, ""); errors = $4 + $6 + $8 + $10 }
    /Non-2xx or 3xx/ { bad = $NF }
    END { printf "%d %d %d %d\n", n, errors, bad, max + 0.999 }
  ' "$1"
}

# wrk itself runs to the end of -d whatever its threads do: each thread
# that stops says so in a file, and wrk is interrupted (it reports, as at
# the end of -d) once they all did.
wrk_counted() {
  local out=$1 n=$2 threads=2 arg pid
  shift 2
  for arg in "$@"; do
    case $arg in -t[0-9]*) threads=${arg#-t} ;; esac
  done
  : > "$out.stopped"
  { [ -z "${WRK_SCRIPT:-}" ] || cat "$WRK_SCRIPT"; cat <<LUA; } > "$out.lua"
local answered, stopped = 0, false
response = function(status, headers, body)
  answered = answered + 1
  if answered >= $n and not stopped then
    stopped = true
    local f = io.open([[$out.stopped]], "a")
    f:write("stopped\n")
    f:close()
    wrk.thread:stop()
  end
end
LUA
  wrk -s "$out.lua" "$@" > "$out" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null &&
      [ "$(wc -l < "$out.stopped")" -lt "$threads" ]; do
    sleep 0.05
  done
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" || true
}

expect_load() {
  local what=$1 max=${3:-} n errors bad ms
  read -r n errors bad ms < <(load_figures "$2")
  [ "$n" -gt 0 ] || { flunk "$what: no answer:"; cat "$2"; }
  [ "$errors" = 0 ] || flunk "$what: $errors failed requests: $(grep 'Socket errors' "$2")"
  [ "$bad" = 0 ] || flunk "$what: $bad answers outside 2xx and 3xx"
  [ -z "$max" ] || [ "$ms" -le "$max" ] ||
    flunk "$what: the slowest answer took $ms ms, over $max ms"
}

finish() {
  local name log f
  name=$(basename "$0" .sh)
  if [ "$checks_failed" != 0 ]; then
    for log in ${check_logs[@]+"${check_logs[@]}"}; do
      for f in "$log" "$log"/*; do
        [ -f "$f" ] && [ -s "$f" ] && { echo "--- $(basename "$f")"; tail -40 "$f"; }
      done
    done
    echo "$name: some checks failed"
    exit 1
  fi
  if [ ${#checks_skipped[@]} -gt 0 ]; then
    local IFS=';'
    echo "skipped: ${checks_skipped[*]}; the other checks passed"
    exit 77
  fi
  echo "$name: all checks passed${1:+ ($1)}"
  exit 0
}

project_version() {
  sed -nE 's/^project\(vyx VERSION ([0-9.]+).*/\1/p' "$VYX_SOURCE_DIR/CMakeLists.txt"
}

header_names() {
  "${CC:-cc}" -E -P -x c "$VYX_SOURCE_DIR/library/vyx.h" |
    grep -oE '\b(vyx[A-Za-z0-9_]*|transtab)\b' | sort -u
}
