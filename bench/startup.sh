#!/usr/bin/env bash
# Start-up costs, timed with hyperfine, as ratios of medians:
#  - connected_users against the floor program (bench/page_floor.c) on the
#    same syslog (goal: at most 1.05);
#  - hello.cpp's program (through vyx.hpp, C++ runtime linked in) against
#    hello.c's on the same request (goal: at most 1.05), and, for the record,
#    the same C++ program loading the C++ runtime as shared libraries;
#  - echo_field_cpp (bench/echo_field.c's answer from a vyx::serve()
#    handler) against echo_field (the C loop) on the same GET (goal: at
#    most 1.05), and echo_field_cpp_lean, the same without the buffers that
#    make std::cout follow a FastCGI request (VYX_NO_IOSTREAMS).
# Each comparison ends with the instructions of one run of each (callgrind).
# Usage: bench/startup.sh [build dir, default build/release]
# RUNS (default 1000) runs of each program, in ROUNDS (default 5) rounds.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
command -v hyperfine >/dev/null || scripts/deps.sh hyperfine
programs=(connected_users bench/page_floor hello hello_cpp bench/hello_cpp_dynamic
          bench/echo_field bench/echo_field_cpp bench/echo_field_cpp_lean)
for p in "${programs[@]}"; do
  [ -x "$build/$p" ] && continue
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVYX_BENCH=ON >/dev/null
  cmake --build "$build" -j"$(nproc)" --target "${programs[@]##*/}"
  break
done
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cp tests/cgi/connected_users.syslog "$work/syslog"
for p in "${programs[@]}"; do cp "$build/$p" "$work/"; done
cd "$work"

# compare NAME BASE OTHER...: several short rounds, the programs alternating,
# so that a change in the machine's load during the run falls on all alike;
# then each one's median and its ratio to BASE's.
compare() {
  local name=$1 rounds=${ROUNDS:-5} i; shift
  for i in $(seq 1 "$rounds"); do
    hyperfine -N --warmup 20 --runs $(( ${RUNS:-1000} / rounds )) \
      --export-json "$name$i.json" "${@/#/./}" >&2
  done
  python3 - "$name" "$@" <<'PY'
import glob, json, statistics, sys
name, base, others = sys.argv[1], sys.argv[2], sys.argv[3:]
times = {}
for f in glob.glob(name + "[0-9]*.json"):
    for x in json.load(open(f))["results"]:
        times.setdefault(x["command"][2:], []).extend(x["times"])
med = {p: statistics.median(t) for p, t in times.items()}
width = max(len(p) for p in med)
for p in [base] + others:
    print(f"median {p:<{width}} {med[p]*1e3:.3f} ms")
for p in others:
    print(f"ratio {p}/{base} {med[p]/med[base]:.3f}")
PY
}

# instructions NAME...: user-space instructions of one run of each, which
# the machine's load does not change (valgrind is in the test set-up).
instructions() {
  local p
  command -v valgrind >/dev/null || return 0
  for p in "$@"; do
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "./$p" 2>&1 >/dev/null |
      awk -v p="$p" '/Collected/ {print "instructions " p " " $NF}'
  done
}

compare page page_floor connected_users
echo "(goal: connected_users/page_floor <= 1.05)"
echo
REQUEST_METHOD=GET QUERY_STRING=who=Ada compare hello hello hello_cpp hello_cpp_dynamic
REQUEST_METHOD=GET QUERY_STRING=who=Ada instructions hello hello_cpp
echo "(goal: hello_cpp/hello <= 1.05; hello_cpp_dynamic loads libstdc++ and libgcc_s)"
echo
REQUEST_METHOD=GET QUERY_STRING='msg=Hello+%26+welcome%21' compare echo echo_field echo_field_cpp echo_field_cpp_lean
REQUEST_METHOD=GET QUERY_STRING='msg=Hello+%26+welcome%21' instructions echo_field echo_field_cpp echo_field_cpp_lean
echo "(goal: echo_field_cpp/echo_field <= 1.05; _lean leaves std::cout's buffers out)"
