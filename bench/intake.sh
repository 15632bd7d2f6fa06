#!/usr/bin/env bash
# Form intake beside Go and memcpy, in one run: the 1 MiB form of
# parse_bench (copy + parse + index + a lookup per name) and its hostile
# bodies of '%' and '&', lookups of 1000 names present and absent
# (list_bench), Go's url.ParseQuery over the same bytes and a Go map over the
# same names (bench/go), then instructions per byte and per lookup from
# callgrind. ROUNDS rounds (default 5) alternate vyx and Go; medians of the
# wall times are printed, since Go's harness reports wall time only, and
# vyx's CPU times beside them.
#   bench/intake.sh            # this tree
#   bench/intake.sh REV        # this tree and git revision REV, built apart
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh golang-go valgrind python3
rounds=${ROUNDS:-5}
out=build/intake
mkdir -p "$out"

build_tree() { # source dir, build dir, further cmake options
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DVYX_BENCH=ON "${@:3}" >/dev/null
  cmake --build "$2" -j2 --target parse_bench list_bench intake_count >/dev/null
}

trees=(now)
build_tree . build/release
dirs=(build/release)
if [ $# -ge 1 ]; then
  rm -rf "$out/base-src"
  mkdir -p "$out/base-src"
  git archive "$1" | tar -x -C "$out/base-src"
  # An older tree may lack the counting program: take this tree's.
  cp -n bench/intake_count.c "$out/base-src/bench/" 2>/dev/null || true
  grep -q intake_count "$out/base-src/bench/CMakeLists.txt" ||
    printf 'vyx_c_program(intake_count intake_count.c)\n' >> "$out/base-src/bench/CMakeLists.txt"
  build_tree "$out/base-src" "$out/base-build" -DVYX_TESTS=OFF
  trees+=("$1")
  dirs+=("$out/base-build")
fi

form=$out/form.bin
VYX_WRITE_FORM=$form build/release/bench/parse_bench \
  --benchmark_filter=NONE >/dev/null 2>&1 || true
[ -s "$form" ] || { echo "intake.sh: the form was not written" >&2; exit 1; }

for r in $(seq "$rounds"); do
  for i in "${!trees[@]}"; do
    d=${dirs[$i]}
    "$d/bench/parse_bench" --benchmark_filter='Memcpy|Intake/[012]$' \
      --benchmark_out="$out/parse-$i-$r.json" --benchmark_out_format=json >/dev/null 2>&1
    "$d/bench/list_bench" --benchmark_filter=Lookup \
      --benchmark_out="$out/list-$i-$r.json" --benchmark_out_format=json >/dev/null 2>&1
  done
  (cd bench/go && GOCACHE="$PWD/../../$out/gocache" VYX_FORM="$PWD/../../$form" \
     go test -bench . -count 1) > "$out/go-$r.txt"
done

for i in "${!trees[@]}"; do
  d=${dirs[$i]}
  valgrind --tool=callgrind --callgrind-out-file="$out/cg-parse-$i" \
    "$d/bench/intake_count" "$form" 10 >/dev/null 2>&1
  valgrind --tool=callgrind --callgrind-out-file="$out/cg-look-$i" \
    "$d/bench/intake_count" "$form" 100 lookup >/dev/null 2>&1
  valgrind --tool=callgrind --callgrind-out-file="$out/cg-base-$i" \
    "$d/bench/intake_count" "$form" 0 lookup >/dev/null 2>&1
done

python3 - "$out" "$rounds" "${trees[@]}" <<'PY'
import json, re, statistics, subprocess, sys
out, rounds, trees = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
size = 1 << 20

def bench(kind, i, name, field):
    vals = []
    for r in range(1, rounds + 1):
        for b in json.load(open(f"{out}/{kind}-{i}-{r}.json"))["benchmarks"]:
            if b["name"] == name:
                vals.append(b[field] * {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]])
    return statistics.median(vals)

def go(name):
    vals = []
    for r in range(1, rounds + 1):
        for line in open(f"{out}/go-{r}.txt"):
            m = re.match(rf"Benchmark{name}-\d+\s+\d+\s+([\d.]+) ns/op", line)
            if m:
                vals.append(float(m.group(1)))
    return statistics.median(vals)

def total_ir(f):
    text = subprocess.run(["callgrind_annotate", f], capture_output=True,
                          text=True).stdout
    return int(re.search(r"([\d,]+) \(100.0%\)\s+PROGRAM TOTALS", text)
               .group(1).replace(",", ""))

print(f"medians of {rounds} rounds; wall time, vyx CPU time in brackets")
print("| tree | memcpy GB/s | form GB/s | '%' body GB/s | '&' body GB/s "
      "| lookup present ns | lookup absent ns | intake Ir/byte | lookup Ir |")
print("|---|---|---|---|---|---|---|---|---|")
gbs = lambda ns: size / ns
for i, t in enumerate(trees):
    cells = []
    for n in ["BM_Memcpy", "BM_Intake/0", "BM_Intake/1", "BM_Intake/2"]:
        cells.append(f"{gbs(bench('parse', i, n, 'real_time')):.2f} "
                     f"({gbs(bench('parse', i, n, 'cpu_time')):.2f})")
    for n in ["BM_LookupPresent", "BM_LookupAbsent"]:
        cells.append(f"{bench('list', i, n, 'real_time') / 1000:.1f} "
                     f"({bench('list', i, n, 'cpu_time') / 1000:.1f})")
    base = total_ir(f"{out}/cg-base-{i}")
    look = (total_ir(f"{out}/cg-look-{i}") - base) / (100 * 2000)
    # One parse is in the base run: the counts are of the extra rounds.
    parse = (total_ir(f"{out}/cg-parse-{i}") - base) / 9
    cells.append(f"{parse / size:.2f}")
    cells.append(f"{look:.0f}")
    print(f"| {t} | " + " | ".join(cells) + " |")
pq = go("ParseQuery")
print(f"| Go | | {gbs(pq):.3f} | | | {go('LookupPresent'):.1f} "
      f"| {go('LookupAbsent'):.1f} | | |")
form = bench("parse", 0, "BM_Intake/0", "real_time")
print(f"vyx form intake / Go ParseQuery (wall): {pq / form:.1f}x")
PY
