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
#    make std::cout follow a FastCGI request (VYX_NO_IOSTREAMS);
#  - echo_field (the library's intake) against naive_form (bench/naive_form.c:
#    the same form read by hand, no library) on the same POST of 8 fields
#    (goal: at most 1.03). Hyperfine gives its commands /dev/null as standard
#    input, so this pair is timed by compare_post below, which starts each
#    program with posix_spawn, the body on standard input.
# Each comparison ends with the instructions of one run of each (callgrind).
# Usage: bench/startup.sh [build dir, default build/release]
# RUNS (default 1000) runs of each program, in ROUNDS (default 5) rounds.
# ONLY=form runs the POST pair alone.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
command -v hyperfine >/dev/null || scripts/deps.sh hyperfine
programs=(connected_users bench/page_floor hello hello_cpp bench/hello_cpp_dynamic
          bench/echo_field bench/echo_field_cpp bench/echo_field_cpp_lean
          bench/naive_form)
for p in "${programs[@]}"; do
  [ -x "$build/$p" ] && continue
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVYX_BENCH=ON >/dev/null
  cmake --build "$build" -j"$(nproc)" --target "${programs[@]##*/}"
  break
done
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cp tests/cgi/connected_users.syslog "$work/syslog"
# The POST: 8 fields as a contact form sends them, escapes and + included.
form='msg=Hello+%26+welcome%21&name=Jane+Doe&email=jane%40example.org&topic=general&consent=on&lang=en&page=3&ref=https%3A%2F%2Fexample.org%2Fcontact'
printf %s "$form" > "$work/form"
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

# compare_post NAME BASE OTHER...: as compare, each program reading the
# file "form" on standard input; the programs alternate at every run, the
# order turning each round. Each run is timed from posix_spawn to wait4
# (wall, median), and the child's user + system time is taken from wait4
# (CPU, mean: the kernel may count it in whole clock ticks, which a median
# would round away). A run whose program fails stops the comparison.
compare_post() {
  python3 - "${ROUNDS:-5}" "${RUNS:-1000}" "$@" <<'PY'
import os, statistics, sys, time
rounds, runs, name, progs = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4:]
def run(p):
    t0 = time.perf_counter_ns()
    pid = os.posix_spawn("./" + p, [p], os.environ, file_actions=[
        (os.POSIX_SPAWN_OPEN, 0, "form", os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0)])
    _, status, ru = os.wait4(pid, 0)
    t1 = time.perf_counter_ns()
    if status != 0:
        sys.exit(f"{p} failed (status {status})")
    return (t1 - t0) / 1e9, ru.ru_utime + ru.ru_stime
wall = {p: [] for p in progs}
cpu = {p: [] for p in progs}
for p in progs:
    for _ in range(20):
        run(p)
for r in range(rounds):
    order = progs[r % len(progs):] + progs[:r % len(progs)]
    for _ in range(runs // rounds):
        for p in order:
            w, c = run(p)
            wall[p].append(w)
            cpu[p].append(c)
base = progs[0]
width = max(len(p) for p in progs)
for p in progs:
    print(f"median {p:<{width}} {statistics.median(wall[p])*1e3:.3f} ms "
          f"(CPU {statistics.mean(cpu[p])*1e3:.3f} ms mean)")
for p in progs[1:]:
    print(f"ratio {p}/{base} {statistics.median(wall[p])/statistics.median(wall[base]):.3f}"
          f" (CPU {statistics.mean(cpu[p])/statistics.mean(cpu[base]):.3f})")
PY
}

# instructions NAME...: user-space instructions of one run of each, which
# the machine's load does not change (valgrind is in the test set-up).
instructions() {
  local p
  command -v valgrind >/dev/null || return 0
  for p in "$@"; do
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "./$p" 2>&1 >/dev/null <"${INPUT:-/dev/null}" |
      awk -v p="$p" '/Collected/ {print "instructions " p " " $NF}'
  done
}

# post COMMAND...: COMMAND with the CGI variables of the POST.
post() (
  export CONTENT_LENGTH=${#form} CONTENT_TYPE=application/x-www-form-urlencoded \
    REQUEST_METHOD=POST
  "$@"
)
same_answer() { cmp -s <(./naive_form <form) <(./echo_field <form); }
post same_answer ||
  { echo "naive_form and echo_field answer the form differently" >&2; exit 1; }
if [ "${ONLY:-}" = form ]; then
  post compare_post form naive_form echo_field
  INPUT=form post instructions naive_form echo_field
  echo "(goal: echo_field/naive_form <= 1.03)"
  exit 0
fi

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
echo
post compare_post form naive_form echo_field
INPUT=form post instructions naive_form echo_field
echo "(goal: echo_field/naive_form <= 1.03)"
