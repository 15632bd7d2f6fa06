#!/usr/bin/env bash
# Times connected_users against the floor program (bench/page_floor.c) on the
# same syslog with hyperfine, and prints the ratio of their medians (goal:
# at most 1.05). Usage: bench/startup.sh [build dir, default build/release]
# RUNS (default 1000) runs of each program, in ROUNDS (default 5) rounds.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
command -v hyperfine >/dev/null || scripts/deps.sh hyperfine
[ -x "$build/bench/page_floor" ] || {
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVYX_BENCH=ON >/dev/null
  cmake --build "$build" -j"$(nproc)" --target connected_users page_floor
}
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cp tests/cgi/connected_users.syslog "$work/syslog"
cp "$build/connected_users" "$build/bench/page_floor" "$work/"
cd "$work"
# Several short rounds, the two programs alternating, so that a change in the
# machine's load during the run falls on both alike.
rounds=${ROUNDS:-5}
for i in $(seq 1 "$rounds"); do
  hyperfine -N --warmup 20 --runs $(( ${RUNS:-1000} / rounds )) \
    --export-json "times$i.json" ./page_floor ./connected_users >&2
done
python3 - <<'PY'
import glob, json, statistics
times = {}
for f in glob.glob("times*.json"):
    for x in json.load(open(f))["results"]:
        times.setdefault(x["command"], []).extend(x["times"])
floor = statistics.median(times["./page_floor"])
page = statistics.median(times["./connected_users"])
print(f"median page_floor      {floor*1e3:.3f} ms")
print(f"median connected_users {page*1e3:.3f} ms")
print(f"ratio {page/floor:.3f} (goal <= 1.05)")
PY
