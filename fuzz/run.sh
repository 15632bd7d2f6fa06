#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time,
# two at a time. Fails on any crash, leak, sanitizer report or timeout.
#   fuzz/run.sh [seconds per target, default 30] [target...]
#   fuzz/run.sh build [target...]   builds them, runs nothing
# New inputs go to build/fuzz/corpus/<target> (kept between runs); the seeds
# in fuzz/corpus/<target> are read, never written.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-30}; shift || true
[ "$secs" != build ] || build_only=1
scripts/deps.sh @fuzz

build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVYX_FUZZ=ON -DVYX_TESTS=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do t=$(basename "$f" .cpp); targets+=("${t%_fuzz}"); done
fi
# The targets alone: the C programs of the tree link as C, without the
# sanitizers' C++ runtime that the instrumented library needs.
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/%/_fuzz}"
[ -z "${build_only:-}" ] || exit 0

run_one() {
  local t=$1 dict=() work="$build/corpus/$1"
  mkdir -p "$work"
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  # Inputs stay small: the properties are about structure, not size, and
  # small inputs keep the executions per second high.
  "$build/fuzz/${t}_fuzz" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
    -max_len=4096 -print_final_stats=1 "${dict[@]}" -artifact_prefix="$build/$t-" \
    "$work" "fuzz/corpus/$t" > "$build/$t.log" 2>&1
}

fail=0
pids=()
names=()
# Waits for the oldest run still going and reports it if it failed.
reap_oldest() {
  wait "${pids[0]}" || { echo "FAIL: ${names[0]}"; tail -30 "$build/${names[0]}.log"; fail=1; }
  pids=("${pids[@]:1}"); names=("${names[@]:1}")
}
for t in "${targets[@]}"; do
  run_one "$t" & pids+=($!); names+=("$t")
  [ ${#pids[@]} -lt 2 ] || reap_oldest
done
while [ ${#pids[@]} -gt 0 ]; do reap_oldest; done

printf '%-14s %12s %8s %8s\n' target executions cov ft
for t in "${targets[@]}"; do
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/$t.log" | grep -o '[0-9]*$' || echo ?)
  last=$(grep -E '^#[0-9]+' "$build/$t.log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' <<<"$last" | grep -o '[0-9]*' || echo ?)
  ft=$(grep -o 'ft: [0-9]*' <<<"$last" | grep -o '[0-9]*' || echo ?)
  printf '%-14s %12s %8s %8s\n' "$t" "$runs" "$cov" "$ft"
done
[ $fail = 0 ] && echo "fuzz: every target ran ${secs}s without a finding"
exit $fail
