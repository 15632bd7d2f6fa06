#!/usr/bin/env bash
# One program, two ways to run it, against the web server's own floor: wrk
# posts a 330-byte form to nginx on 127.0.0.1, which hands it to
# bench/echo_field.c run as CGI (through fcgiwrap, one process per request)
# and kept running as FastCGI (vyx_accept), and to the same answer from a
# vyx::serve() handler (bench/echo_field_cpp.cpp) as FastCGI, then fetches a
# static file of the same size as the answer. Prints requests/s and p50/p99
# latency of each. Goals: FastCGI at least 30x CGI and at least a third of
# static; the handler within 5% of the C loop.
#
# The access log: the same C loop with VYX_ACCESS_LOG (a file in the
# scratch folder), run next to the loop without it in every round, the
# order of the two swapped from one round to the next; with each, the
# workers' CPU time per request (from /proc), which the machine's load
# moves far less than the rate. Goal: at least 0.97 of the rate without it.
# LOG_ONLY=1 runs these two ways alone, for more rounds in the same time.
#
# Recycling: the same C loop with VYX_MAX_REQUESTS=100 and =1 (a fresh
# worker after every 100 requests, after every request). Goals: 100 within
# 10% of no limit; 1 at least a third of the CGI rate.
#
# In the same rounds, the library against a FastCGI floor: wrk gets one
# fixed page from bench/fixed_page.c (the documented loop) and from
# bench/fcgi_floor.c (a responder with no library, the same bytes and the
# same number of processes), each with nginx's fastcgi_keep_conn off (a
# connection per request) and on (upstream keep-alive), and the page as a
# static file. The answers are compared byte for byte first. Goals: the
# library at least 0.95 of the floor's rate with a connection per request,
# and at least the floor's with kept connections.
#   bench/fastcgi.sh [build dir, default build/release]
# SECS (default 10) seconds per run, CONNS (default 16) connections,
# WORKERS (default 2) FastCGI processes, ROUNDS (default 3) rounds with
# every way alternating so that a change of load falls on all alike.
# FLOOR_ONLY=1 runs the floor comparison alone (more rounds in the time).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build/release}")
. scripts/nginx.sh
command -v wrk >/dev/null || scripts/deps.sh wrk
programs="echo_field echo_field_cpp fixed_page fcgi_floor"
for p in $programs; do
  [ -x "$build/bench/$p" ] && continue
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVYX_BENCH=ON >/dev/null
  # shellcheck disable=SC2086 # one target each
  cmake --build "$build" -j"$(nproc)" --target $programs
  break
done
secs=${SECS:-10} conns=${CONNS:-16} rounds=${ROUNDS:-3}

scratch_dir back
www_conf_http() {
  for b in fixed floor; do
    cat <<CONF
  upstream ${b}_kept {
    server unix:$back/$b.sock;
    keepalive $conns;
  }
CONF
  done
}
www_conf() {
  for b in fixed floor; do
    fcgi_location "/$b" "$back/$b.sock"
    fcgi_location "/${b}_kept" "${b}_kept" keep
  done
  fcgi_location /fcgi "$back/echo.sock"
  fcgi_location /fcgi_log "$back/log.sock"
  fcgi_location /fcgi_cpp "$back/echo_cpp.sock"
  fcgi_location /max100 "$back/max100.sock"
  fcgi_location /max1 "$back/max1.sock"
}
for p in echo:echo_field echo_cpp:echo_field_cpp fixed:fixed_page floor:fcgi_floor \
  max100:echo_field:100 max1:echo_field:1 log:echo_field; do
  max=${p#*:*:}; [ "$max" = "$p" ] && max=
  p=${p%:"$max"}
  log=; [ "${p%%:*}" = log ] && log=$back/access.log
  env -i PATH=/usr/bin:/bin VYX_LISTEN="unix:$back/${p%%:*}.sock" \
    VYX_WORKERS="${WORKERS:-2}" ${max:+VYX_MAX_REQUESTS=$max} \
    ${log:+VYX_ACCESS_LOG=$log} "$build/bench/${p#*:}" &
  echo $! > "$back/${p%%:*}.pid"
  at_exit "stop_pidfile '$back/${p%%:*}.pid'"
  await "${p#*:}" "$back/${p%%:*}.pid" /dev/null test -S "$back/${p%%:*}.sock"
done
serve nginx "$build/bench/echo_field"

# 330 bytes of form: the field and some others a real form would carry.
body="msg=$(printf 'Hello+%%26+welcome%%21+%.0s' $(seq 1 8))&name=Jane+Doe&email=jane%40example.org&topic=general&consent=on&ref=$(printf 'x%.0s' $(seq 1 80))"
body=${body:0:330}
cat > "$back/post.lua" <<LUA
wrk.method = "POST"
wrk.body = "$body"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
LUA
# The static file is the answer itself, headers aside.
curl -s --data-raw "$body" "$base_url/fcgi" > "$www/static.html"
cmp -s "$www/static.html" <(curl -s --data-raw "$body" "$base_url/cgi-bin/echo_field") ||
  { echo "CGI and FastCGI answers differ" >&2; exit 1; }
cmp -s "$www/static.html" <(curl -s --data-raw "$body" "$base_url/fcgi_log") ||
  { echo "the C loop answers differently with its access log" >&2; exit 1; }
cmp -s "$www/static.html" <(curl -s --data-raw "$body" "$base_url/fcgi_cpp") ||
  { echo "the C loop and the handler answer differently" >&2; exit 1; }
# The floor answers what the library answers, head and all (nginx's Date
# aside), both ways; the static page is its body.
for path in fixed fixed_kept floor floor_kept; do
  curl -s -i "$base_url/$path" | grep -v '^Date: ' > "$back/$path.answer"
done
for path in fixed_kept floor floor_kept; do
  cmp -s "$back/fixed.answer" "$back/$path.answer" ||
    { echo "/fixed and /$path answer differently:" >&2
      diff "$back/fixed.answer" "$back/$path.answer" >&2; exit 1; }
done
curl -s "$base_url/fixed" > "$www/page.html"
grep -q '^HTTP/1.1 200' "$back/fixed.answer" && [ -s "$www/page.html" ] ||
  { echo "/fixed gives no page" >&2; exit 1; }
echo "answer: $(wc -c < "$www/static.html") bytes; page: $(wc -c < "$www/page.html") bytes; load before: $(cut -d' ' -f1-3 /proc/loadavg)"

# wrk's reports are kept in the build's bench results.
results=$build/bench/results/fastcgi
rm -rf "$results"; mkdir -p "$results"
run() { # name, then wrk's arguments
  local name=$1; shift
  wrk -t2 -c"$conns" -d"${secs}s" --latency "$@" > "$results/$name.$r.txt"
}
# cpu_ticks NAME: the CPU time (user and system, in clock ticks) the
# workers of backend NAME have used so far.
cpu_ticks() {
  local keeper w t=0
  keeper=$(cat "$back/$1.pid")
  for w in $(cat "/proc/$keeper/task/$keeper/children"); do
    t=$((t + $(awk '{ print $14 + $15 }' "/proc/$w/stat")))
  done
  echo "$t"
}
for r in $(seq 1 "$rounds"); do
  if [ -z "${FLOOR_ONLY:-}" ]; then
    ways="fastcgi fastcgi_log"; [ $((r % 2)) = 0 ] && ways="fastcgi_log fastcgi"
    for way in $ways; do
      b=echo; [ "$way" = fastcgi_log ] && b=log
      ticks=$(cpu_ticks "$b")
      run "$way" -s "$back/post.lua" "$base_url/${way/fastcgi/fcgi}"
      echo $(($(cpu_ticks "$b") - ticks)) > "$results/$way.$r.cpu"
    done
    [ -z "${LOG_ONLY:-}" ] || continue
    run cgi -s "$back/post.lua" "$base_url/cgi-bin/echo_field"
    run fastcgi_cpp -s "$back/post.lua" "$base_url/fcgi_cpp"
    run max100 -s "$back/post.lua" "$base_url/max100"
    run max1 -s "$back/post.lua" "$base_url/max1"
    run static "$base_url/static.html"
  fi
  for way in floor fixed floor_kept fixed_kept; do run "$way" "$base_url/$way"; done
  run page "$base_url/page.html"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$results" "$rounds" "${FLOOR_ONLY:-}" "${LOG_ONLY:-}" <<'PY'
import os, re, statistics, sys
back, rounds, floor_only, log_only = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
def ms(t):
    v, u = re.fullmatch(r"([\d.]+)(us|ms|s|m)", t).groups()
    return float(v) * {"us": 1e-3, "ms": 1, "s": 1e3, "m": 6e4}[u]
res, rounds_of, failed = {}, {}, []
def row(name):
    rps, p50, p99, errs = [], [], [], 0
    for r in range(1, rounds + 1):
        t = open(f"{back}/{name}.{r}.txt").read()
        rps.append(float(re.search(r"Requests/sec:\s+([\d.]+)", t).group(1)))
        p50.append(ms(re.search(r"^\s+50%\s+(\S+)", t, re.M).group(1)))
        p99.append(ms(re.search(r"^\s+99%\s+(\S+)", t, re.M).group(1)))
        m = re.search(r"Non-2xx or 3xx responses: (\d+)", t)
        errs += int(m.group(1)) if m else 0
        m = re.search(r"Socket errors: (.*)", t)
        if m: errs += sum(int(x) for x in re.findall(r"\d+", m.group(1)))
    res[name] = statistics.median(rps)
    rounds_of[name] = rps
    if errs:
        failed.append(name)
    print(f"{name:11} {res[name]:10.0f} req/s  p50 {statistics.median(p50):8.2f} ms"
          f"  p99 {statistics.median(p99):8.2f} ms  errors {errs}   (rounds: "
          + ", ".join(f"{x:.0f}" for x in rps) + ")")
def cpu_us(name):
    """The workers' CPU microseconds per request, each round."""
    tick = 1e6 / os.sysconf("SC_CLK_TCK")
    out = []
    for r in range(1, rounds + 1):
        t = open(f"{back}/{name}.{r}.txt").read()
        n = int(re.search(r"(\d+) requests in", t).group(1))
        out.append(int(open(f"{back}/{name}.{r}.cpu").read()) * tick / n)
    return out
def log_rows():
    if log_only:
        row("fastcgi")
    row("fastcgi_log")
    each = statistics.median(x / y for x, y in zip(rounds_of["fastcgi_log"], rounds_of["fastcgi"]))
    print(f"access log / none {res['fastcgi_log'] / res['fastcgi']:6.3f} "
          f"({each:5.3f} the median of each round's)  (goal >= 0.97)")
    on, off = cpu_us("fastcgi_log"), cpu_us("fastcgi")
    each = statistics.median(x / y for x, y in zip(on, off))
    print(f"workers' CPU per request: {statistics.median(off):.1f} us without, "
          f"{statistics.median(on):.1f} us with the log; with / without "
          f"{each:5.3f} (median of each round's; rounds: "
          + ", ".join(f"{x / y:.3f}" for x, y in zip(on, off)) + ")")
if log_only:
    log_rows()
    sys.exit("failed requests: the figures are not comparable" if failed else 0)
if not floor_only:
    for name in ("cgi", "fastcgi", "fastcgi_cpp", "static"):
        row(name)
    print(f"FastCGI / CGI    {res['fastcgi'] / res['cgi']:6.1f}x (goal >= 30)")
    print(f"FastCGI / static {res['fastcgi'] / res['static']:6.2f}  (goal >= 0.33)")
    print(f"handler / C loop {res['fastcgi_cpp'] / res['fastcgi']:6.3f}  (goal >= 0.95)")
    print()
    log_rows()
    print()
    for name in ("max100", "max1"):
        row(name)
    print(f"MAX_REQUESTS=100 / no limit {res['max100'] / res['fastcgi']:6.3f}  (goal >= 0.9)")
    print(f"MAX_REQUESTS=1 / CGI        {res['max1'] / res['cgi']:6.3f}  (goal >= 0.33)")
    print()
for name in ("floor", "fixed", "floor_kept", "fixed_kept", "page"):
    row(name)
# Ratios of the medians, and in brackets the median of each round's ratio:
# the runs of a round are adjacent, so a change of load between rounds
# moves the latter less.
def ratio(a, b):
    each = statistics.median(x / y for x, y in zip(rounds_of[a], rounds_of[b]))
    return f"{res[a] / res[b]:5.3f} ({each:5.3f})"
for way, kept, goal in (("connection per request", "", 0.95),
                        ("kept connections", "_kept", 1)):
    print(f"{way:23} library / floor {ratio('fixed' + kept, 'floor' + kept)} (goal >= {goal});"
          f"  library / static {ratio('fixed' + kept, 'page')};"
          f"  floor / static {ratio('floor' + kept, 'page')}")
if failed:
    sys.exit("failed requests in " + ", ".join(failed) + ": their figures are not comparable")
PY
