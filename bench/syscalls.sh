#!/usr/bin/env bash
# System calls per request: bench/fixed_page.c (the documented loop) and
# bench/fcgi_floor.c (no library) behind nginx on 127.0.0.1, each with a
# connection per request and with kept connections (fastcgi_keep_conn and
# upstream keep-alive). strace -c -f is attached to the one worker of each
# while wrk sends requests on 2 connections; its counts are divided by the
# requests nginx logged for that location. Goals: at most 7 with a
# connection per request, 6 with kept ones. Then, untraced, the worker's
# own CPU time (user and system, from /proc) per request, ROUNDS (default
# 3) rounds alternating: on a loaded machine this tells the two programs
# apart where requests per second cannot.
#   bench/syscalls.sh [build dir, default build/release]
# SECS (default 3) seconds of load per way.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build/release}")
. scripts/nginx.sh
command -v wrk >/dev/null || scripts/deps.sh wrk
command -v strace >/dev/null || scripts/deps.sh strace
for p in fixed_page fcgi_floor; do
  [ -x "$build/bench/$p" ] && continue
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVYX_BENCH=ON >/dev/null
  cmake --build "$build" -j"$(nproc)" --target fixed_page fcgi_floor
  break
done
secs=${SECS:-3} rounds=${ROUNDS:-3}

scratch_dir back
www_conf_http() {
  for b in fixed floor; do
    printf '  upstream %s_kept {\n    server unix:%s;\n    keepalive 4;\n  }\n' \
      "$b" "$back/$b.sock"
  done
  # Each request's location in a log of its own, to count them.
  echo "  log_format just_uri '\$uri';"
}
www_conf() {
  for b in fixed floor; do
    fcgi_location "/$b" "$back/$b.sock" "access_log $back/requests.log just_uri"
    fcgi_location "/${b}_kept" "${b}_kept" keep "access_log $back/requests.log just_uri"
  done
}
for p in fixed:fixed_page floor:fcgi_floor; do
  env -i PATH=/usr/bin:/bin VYX_LISTEN="unix:$back/${p%%:*}.sock" \
    VYX_WORKERS=1 "$build/bench/${p#*:}" &
  echo $! > "$back/${p%%:*}.pid"
  at_exit "stop_pidfile '$back/${p%%:*}.pid'"
  await "${p#*:}" "$back/${p%%:*}.pid" /dev/null test -S "$back/${p%%:*}.sock"
done
serve nginx "$build/bench/fixed_page"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

for way in fixed floor fixed_kept floor_kept; do
  worker=$(children "$(cat "$back/${way%_kept}.pid")"); worker=${worker%% *}
  : > "$back/requests.log"
  strace -q -c -f -p "$worker" -o "$back/$way.strace" &
  tracer=$!
  sleep 0.5 # attached
  wrk -t1 -c2 -d"${secs}s" "$base_url/$way" > "$back/$way.wrk"
  sleep 0.2
  kill -INT "$tracer"
  wait "$tracer" || true
  requests=$(grep -c "^/$way\$" "$back/requests.log")
  python3 - "$way" "$requests" "$back/$way.strace" <<'PY'
import sys
way, requests, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
calls = {}
for line in open(path):
    f = line.split()
    # % time, seconds, usecs/call, calls, [errors,] syscall
    if len(f) >= 5 and f[0][0].isdigit() and f[-1] != "total":
        calls[f[-1]] = int(f[3])
total = sum(calls.values())
each = ", ".join(f"{name} {n / requests:.2f}" for name, n in
                 sorted(calls.items(), key=lambda kv: -kv[1]))
print(f"{way:11} {total / requests:5.2f} per request ({requests} requests): {each}")
PY
done

# utime and stime of a process, in clock ticks.
cpu_ticks() { awk '{ print $14, $15 }' "/proc/$1/stat"; }
for r in $(seq 1 "$rounds"); do
  for way in fixed floor fixed_kept floor_kept; do
    worker=$(children "$(cat "$back/${way%_kept}.pid")"); worker=${worker%% *}
    : > "$back/requests.log"
    read -r user0 sys0 < <(cpu_ticks "$worker")
    wrk -t1 -c2 -d"${secs}s" "$base_url/$way" > /dev/null
    read -r user1 sys1 < <(cpu_ticks "$worker")
    requests=$(grep -c "^/$way\$" "$back/requests.log")
    echo "$way $r $((user1 - user0)) $((sys1 - sys0)) $requests"
  done
done > "$back/cpu"
python3 - "$back/cpu" <<'PY'
import statistics, sys
import os
tick = 1e6 / os.sysconf("SC_CLK_TCK")
us, user = {}, {}
for line in open(sys.argv[1]):
    way, r, u, k, requests = line.split()
    us.setdefault(way, []).append((int(u) + int(k)) * tick / int(requests))
    user.setdefault(way, []).append(int(u) * tick / int(requests))
for way, each in us.items():
    print(f"{way:11} CPU {statistics.median(each):6.1f} us per request, user "
          f"{statistics.median(user[way]):5.1f} (rounds: "
          + ", ".join(f"{x:.1f}" for x in each) + ")")
for kept in ("", "_kept"):
    print(f"library / floor{kept or ' (a connection per request)'}: CPU per request "
          f"{statistics.median(us['fixed' + kept]) / statistics.median(us['floor' + kept]):.3f}")
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
