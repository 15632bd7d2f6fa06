#!/usr/bin/env bash
# Times connected_users against the floor program (bench/page_floor.c) on the
# same syslog with hyperfine, and prints the ratio of their medians (goal:
# at most 1.05). Usage: bench/startup.sh [build dir, default build/release]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
command -v hyperfine >/dev/null || scripts/deps.sh hyperfine
[ -x "$build/bench/page_floor" ] || {
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVYX_BENCH=ON >/dev/null
  cmake --build "$build" -j"$(nproc)" --target connected_users page_floor
}
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
. scripts/lighttpd.sh
sample_syslog > "$work/syslog"
cp "$build/connected_users" "$build/bench/page_floor" "$work/"
cd "$work"
hyperfine -N --warmup 50 --runs ${RUNS:-1000} --export-json times.json \
  ./page_floor ./connected_users >&2
python3 - <<'PY'
import json, statistics
r = {x["command"]: statistics.median(x["times"]) for x in json.load(open("times.json"))["results"]}
floor, page = r["./page_floor"], r["./connected_users"]
print(f"median page_floor      {floor*1e3:.3f} ms")
print(f"median connected_users {page*1e3:.3f} ms")
print(f"ratio {page/floor:.3f} (goal <= 1.05)")
PY
