#!/usr/bin/env bash
# One program, two ways to run it, against the web server's own floor: wrk
# posts a 330-byte form to nginx on 127.0.0.1, which hands it to
# bench/echo_field.c run as CGI (through fcgiwrap, one process per request)
# and kept running as FastCGI (vyx_accept), and to the same answer from a
# vyx::serve() handler (bench/echo_field_cpp.cpp) as FastCGI, then fetches a
# static file of the same size as the answer. Prints requests/s and p50/p99
# latency of each. Goals: FastCGI at least 30x CGI and at least a third of
# static; the handler within 5% of the C loop.
#   bench/fastcgi.sh [build dir, default build/release]
# SECS (default 10) seconds per run, CONNS (default 16) connections,
# WORKERS (default 2) FastCGI processes, ROUNDS (default 3) rounds with the
# three alternating so that a change of load falls on all alike.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build/release}")
. scripts/nginx.sh
command -v wrk >/dev/null || scripts/deps.sh wrk
[ -x "$build/bench/echo_field" ] && [ -x "$build/bench/echo_field_cpp" ] || {
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVYX_BENCH=ON >/dev/null
  cmake --build "$build" -j"$(nproc)" --target echo_field echo_field_cpp
}
secs=${SECS:-10} conns=${CONNS:-16} rounds=${ROUNDS:-3}

back=$(mktemp -d)
at_exit "rm -rf '$back'"
www_conf() {
  cat <<CONF
    location = /fcgi {
      include $2/fastcgi.params;
      fastcgi_pass unix:$back/echo.sock;
    }
    location = /fcgi_cpp {
      include $2/fastcgi.params;
      fastcgi_pass unix:$back/echo_cpp.sock;
    }
CONF
}
for p in echo:echo_field echo_cpp:echo_field_cpp; do
  env -i PATH=/usr/bin:/bin VYX_LISTEN="unix:$back/${p%%:*}.sock" \
    VYX_WORKERS="${WORKERS:-2}" "$build/bench/${p#*:}" &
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
cmp -s "$www/static.html" <(curl -s --data-raw "$body" "$base_url/fcgi_cpp") ||
  { echo "the C loop and the handler answer differently" >&2; exit 1; }
echo "answer: $(wc -c < "$www/static.html") bytes; load before: $(cut -d' ' -f1-3 /proc/loadavg)"

# wrk's reports are kept in the build's bench results.
results=$build/bench/results/fastcgi
rm -rf "$results"; mkdir -p "$results"
run() { # name, then wrk's arguments
  local name=$1; shift
  wrk -t2 -c"$conns" -d"${secs}s" --latency "$@" > "$results/$name.$r.txt"
}
for r in $(seq 1 "$rounds"); do
  run cgi -s "$back/post.lua" "$base_url/cgi-bin/echo_field"
  run fastcgi -s "$back/post.lua" "$base_url/fcgi"
  run fastcgi_cpp -s "$back/post.lua" "$base_url/fcgi_cpp"
  run static "$base_url/static.html"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$results" "$rounds" <<'PY'
import re, statistics, sys
back, rounds = sys.argv[1], int(sys.argv[2])
def ms(t):
    v, u = re.fullmatch(r"([\d.]+)(us|ms|s|m)", t).groups()
    return float(v) * {"us": 1e-3, "ms": 1, "s": 1e3, "m": 6e4}[u]
res = {}
for name in ("cgi", "fastcgi", "fastcgi_cpp", "static"):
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
    print(f"{name:11} {res[name]:10.0f} req/s  p50 {statistics.median(p50):8.2f} ms"
          f"  p99 {statistics.median(p99):8.2f} ms  errors {errs}   (rounds: "
          + ", ".join(f"{x:.0f}" for x in rps) + ")")
print(f"FastCGI / CGI    {res['fastcgi'] / res['cgi']:6.1f}x (goal >= 30)")
print(f"FastCGI / static {res['fastcgi'] / res['static']:6.2f}  (goal >= 0.33)")
print(f"handler / C loop {res['fastcgi_cpp'] / res['fastcgi']:6.3f}  (goal >= 0.95)")
PY
