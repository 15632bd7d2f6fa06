#!/usr/bin/env bash
# The request time limit and the status page under load: fcgi_echo with
# three workers, VYX_REQUEST_TIMEOUT_MS=500 and VYX_STATUS=/status behind
# nginx on 127.0.0.1 (the status kept to the machine itself). Two requests
# sleep far past the limit, one before writing anything and one after its
# head, while wrk sends a counted load of fast ones: the slow ones end soon
# after the limit (504 Gateway Timeout; a cut answer), each said once on
# the backend's standard error, the fast ones all succeed, and the status
# figures, as
# JSON and as OpenMetrics, agree with every request the test sent. Bounded
# in count and time.
# test-lock: load
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
. "$VYX_SOURCE_DIR/scripts/nginx.sh"
www_deps curl wrk python3

prog=$VYX_BINARY_DIR/tests/fcgi_echo
scratch_dir back
workers=3 limit=500 per_thread=1500

www_conf() {
  fcgi_location /fcgi "$back/l.sock"
  fcgi_location /status "$back/l.sock" "allow 127.0.0.1" "deny all"
}

before=$(date +%s)
backend "$back" l "$prog" VYX_WORKERS=$workers VYX_REQUEST_TIMEOUT_MS=$limit \
  VYX_STATUS=/status
serve nginx "$prog"
pid=$(cat "$back/l.pid")

# The slow ones, apart from wrk so that its figures hold only fast ones.
slow=("_hang=5000&n=1" "_sleep=5000&n=2")
slow_pids=()
for i in "${!slow[@]}"; do
  { curl -s -o "$back/slow$i.body" -w '%{http_code} %{time_total} %{exitcode}\n' \
      --max-time 10 "$base_url/fcgi?${slow[$i]}" > "$back/slow$i.out" || true; } &
  slow_pids+=($!)
done
sleep 0.2
# Each thread stops after its count, so wrk's total is exactly what
# reached the backend.
wrk_counted "$back/wrk.out" "$per_thread" -t2 -c2 -d8s "$base_url/fcgi?a=1"
wait "${slow_pids[@]}"
grep -E 'requests in|Non-2xx|Socket errors' "$back/wrk.out" || true
fast=$(awk '/requests in/ {print $1}' "$back/wrk.out")
expect_eq "fast requests answered" $((2 * per_thread)) "${fast:-0}"
grep -q 'Non-2xx' "$back/wrk.out" && flunk "non-2xx answers: $(grep Non-2xx "$back/wrk.out")"
grep -q 'Socket errors' "$back/wrk.out" && flunk "failed requests: $(grep 'Socket errors' "$back/wrk.out")"

# Past the limit before writing, the visitor gets 504. After the head, the
# answer is cut: nginx reports an upstream error and never finishes the
# answer, which curl takes as a failure (no answer at all, as nginx had
# yet to pass the head on; or an answer cut short). Either way, soon after
# the limit rather than after the sleep.
for i in "${!slow[@]}"; do
  read -r code secs curl_exit < "$back/slow$i.out"
  if [ "$i" = 0 ]; then
    expect_eq "status of ?${slow[$i]}" 504 "$code"
  else
    [ "${curl_exit:-0}" != 0 ] ||
      flunk "?${slow[$i]}: curl took the cut answer as whole ($code)"
  fi
  python3 -c "import sys; sys.exit(not $limit / 1000 <= $secs <= $limit / 1000 + 2)" ||
    flunk "?${slow[$i]} ended after $secs s, expected soon after ${limit} ms"
done

# One line each, naming the method, the URI and how long it ran.
grep -v 'past VYX_REQUEST_TIMEOUT_MS' "$back/l.log" > "$back/rest.log" || true
expect_quiet "the backend, besides those lines," "$back/rest.log"
for s in "${slow[@]}"; do
  line=$(grep -F "VYX_REQUEST_TIMEOUT_MS=$limit: GET /fcgi?$s" "$back/l.log" || true)
  expect_eq "lines for ?$s" 1 "$(grep -c . <<<"$line")"
  ms=$(sed -n 's/.*request ended after \([0-9]*\) ms.*/\1/p' <<<"$line")
  [ "${ms:-0}" -gt "$limit" ] && [ "${ms:-0}" -lt $((limit + 2000)) ] ||
    flunk "?$s: ran ${ms:-?} ms by its line: $line"
done

# The replacements started (the keeper waits a little before each).
expect_children "workers after the time-outs" "$pid" "$workers" 5

# Every request the test sent, the status request itself included; the
# OpenMetrics request after it counts one more and changes nothing else.
sent=$((fast + ${#slow[@]} + 1))
curl -s --max-time 10 "$base_url/status" > "$back/status.json"
curl -s --max-time 10 "$base_url/status?openmetrics" > "$back/status.om"
expect_eq "OpenMetrics ends with # EOF" "# EOF" "$(tail -n 1 "$back/status.om")"
python3 - "$back/status.json" "$back/status.om" "$sent" "${#slow[@]}" \
  "$workers" "$before" <<'PY' || flunk "status figures, JSON and OpenMetrics:"
import json, re, sys, time
f = json.load(open(sys.argv[1]))
sent, slow, workers, before = map(int, sys.argv[3:])
bad = [f"{k} {f[k]}, expected {want}" for k, want, ok in (
    ("accepted", sent, f["accepted"] == sent),
    ("timed_out", slow, f["timed_out"] == slow),
    ("replaced", f"at least {slow}", f["replaced"] >= slow),
    ("active", "1 (this request)", f["active"] == 1),
    ("idle", workers - 1, f["idle"] == workers - 1),
    ("max_active", f"{slow} to {workers}", slow <= f["max_active"] <= workers),
    ("start_time", f"{before} to now", before <= f["start_time"] <= time.time()),
) if not ok]
om = {}
for line in open(sys.argv[2]):
    m = re.fullmatch(r"vyx_(\w+?)(?:_total|_seconds)? (\d+)\n", line)
    if m:
        om[m[1]] = int(m[2])
f["accepted"] += 1
if om != f:
    bad.append(f"OpenMetrics {om}, expected {f}")
print("\n".join(bad))
sys.exit(bool(bad))
PY

finish "$fast fast requests; slow ones: $(cut -d' ' -f2 "$back"/slow*.out | tr '\n' ' ')s; $(cat "$back/status.json")"
