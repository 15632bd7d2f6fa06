#!/usr/bin/env bash
# The JSON writer beside cJSON and Go's encoding/json, in one run: the
# documents of bench/json_bench.cpp (10,000 objects, a 1 MiB ASCII string, a
# 1 MiB Japanese string), and json.Marshal of the same data made by the same
# formulas (bench/go/jsonout). ROUNDS rounds (default 3) alternate the two
# programs; the table gives the medians in MB/s of JSON out by CPU time
# (Go's from the process's rusage, its collector included) and by wall
# time.
#   bench/json.sh [build dir, default build/release]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh golang-go python3
build=${1:-build/release}
rounds=${ROUNDS:-3}
out=build/json-bench
mkdir -p "$out"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVYX_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target json_bench >/dev/null

for r in $(seq "$rounds"); do
  "$build/bench/json_bench" --benchmark_out="$out/cxx-$r.json" \
    --benchmark_out_format=json >/dev/null 2>&1
  (cd bench/go/jsonout && GOCACHE="$PWD/../../../$out/gocache" \
     go test -bench . -count 1) > "$out/go-$r.txt"
done

python3 - "$out" "$rounds" <<'PY'
import json, re, statistics, sys
out, rounds = sys.argv[1], int(sys.argv[2])
docs = ["10000 objects", "1 MiB ASCII string", "1 MiB Japanese string"]
go_names = ["Items", "Ascii", "Japanese"]

# The harness's rates are per CPU second; times the share of the wall
# time that was CPU time, per wall second.
def cxx(name, wall):
    vals = []
    for r in range(1, rounds + 1):
        for b in json.load(open(f"{out}/cxx-{r}.json"))["benchmarks"]:
            if b["name"] == name:
                share = b["cpu_time"] / b["real_time"] if wall else 1
                vals.append(b["bytes_per_second"] / 1e6 * share)
    return statistics.median(vals)

def go(name, wall):
    vals = []
    for r in range(1, rounds + 1):
        for line in open(f"{out}/go-{r}.txt"):
            m = re.match(rf"Benchmark{name}-\d+\s+\d+\s+[\d.]+ ns/op\s+([\d.]+) MB/s"
                         r"\s+([\d.]+) cpuMB/s", line)
            if m:
                vals.append(float(m.group(1 if wall else 2)))
    return statistics.median(vals)

print(f"MB/s of JSON out, medians of {rounds} rounds: CPU time (wall time)")
print("| document | vyx_json_* | cJSON print | cJSON build + print | Go json.Marshal |")
print("|---|---|---|---|---|")
for i, d in enumerate(docs):
    cells = [f"{cxx(f'{n}/{i}', False):.0f} ({cxx(f'{n}/{i}', True):.0f})"
             for n in ["BM_Vyx", "BM_CJsonPrint", "BM_CJsonBuildPrint"]]
    g = go_names[i]
    print(f"| {d} | " + " | ".join(cells) + f" | {go(g, False):.0f} ({go(g, True):.0f}) |")
PY
