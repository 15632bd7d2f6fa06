#!/usr/bin/env bash
# Builds the Release tree with the benchmarks and runs every one of them:
# each build/release/bench/*_bench program (Google Benchmark), then
# bench/startup.sh, bench/spool.sh and bench/fastcgi.sh. Arguments go to every Google Benchmark program, e.g.
#   bench/run_all.sh --benchmark_filter=Lookup --benchmark_repetitions=5
# Each program's figures are also kept as JSON in build/release/bench/results/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build=build/release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVYX_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)"

results=$build/bench/results
mkdir -p "$results"
ran=0
explained=0
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  printf '\n==== %s\n' "$name"
  "$b" --benchmark_out="$results/$name.json" --benchmark_out_format=json "$@"
  ran=$((ran + 1))
  # Debian's harness library is built without NDEBUG and warns about it at
  # the top of every program; the code measured is ours, built Release.
  if [ $explained = 0 ] &&
     grep -qs '"library_build_type": "debug"' "$results/$name.json"; then
    echo "(\"Library was built as DEBUG\": that is Debian's build of the benchmark" \
      "harness; vyx and the loops measured are built Release. See bench/README.md.)"
    explained=1
  fi
done
[ $ran -gt 0 ] || printf '\n(no Google Benchmark programs in %s/bench yet)\n' "$build"

printf '\n==== startup.sh\n'
bench/startup.sh "$build"

printf '\n==== spool.sh\n'
bench/spool.sh "$build"

printf '\n==== fastcgi.sh\n'
bench/fastcgi.sh "$build"
