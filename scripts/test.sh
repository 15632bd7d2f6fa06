#!/usr/bin/env bash
# Installs what the tests need, then builds and runs every test: a release
# build with warnings as errors, the same tests under valgrind memcheck, then
# under AddressSanitizer and UndefinedBehaviorSanitizer, and last every fuzz
# target for a short bounded time (FUZZ_SECONDS, default 30 each).
#
# The tests spend much of their time waiting on servers and clients, so the
# next build (the sanitizer one, then the fuzz targets) runs beside them at
# the lowest priority (nice 19): it takes only the processor time they leave,
# and a test that wants a core gets it back at once. The tests themselves
# and valgrind run at normal priority, one stage at a time, and the fuzz
# targets run last, alone, for their full time.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Everything at once, so that no test waits on apt in the middle of a run.
scripts/deps.sh valgrind @fuzz pkgconf nginx fcgiwrap \
  chromium nodejs
command -v npm >/dev/null || scripts/deps.sh npm

start=$SECONDS
step() { printf '\n==== %s (at %ds)\n' "$*" $((SECONDS - start)); }

# behind NAME COMMAND...: COMMAND at the lowest priority in the background,
# its output in build/NAME.log; joined NAME waits for it, and shows the log
# and stops when it failed.
# A stop on a failure ends what runs behind, compilers and all (setsid: a
# process group of its own).
declare -A behind_pid=()
trap 'for p in "${behind_pid[@]}"; do kill -- -"$p" 2>/dev/null || true; done' EXIT
behind() {
  local name=$1; shift
  mkdir -p build
  setsid nice -n 19 "$@" > "build/$name.log" 2>&1 &
  behind_pid[$name]=$!
}
joined() {
  step "waiting for the $1"
  local status=0
  wait "${behind_pid[$1]}" || status=$?
  unset "behind_pid[$1]"
  if [ "$status" != 0 ]; then
    tail -60 "build/$1.log"
    echo "the $1 failed (build/$1.log)"
    exit 1
  fi
}
# A command, not a function: nice runs programs only. Line tables are all
# the debug information a sanitizer's report needs (file and line of every
# frame); the full one made the build slower for nothing it prints.
build_asan=(bash -c 'cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  -DVYX_WERROR=ON -DVYX_SANITIZE=ON -DVYX_TESTS=ON >/dev/null &&
  cmake --build build/asan -j"$1"' build_asan "$jobs")

step "release build"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVYX_WERROR=ON -DVYX_BENCH=ON -DVYX_TESTS=ON >/dev/null
cmake --build build/release -j"$jobs"
behind "sanitizer build" "${build_asan[@]}"
step "release tests"
ctest --test-dir build/release --output-on-failure --no-tests=error -j"$jobs"

step "release tests under valgrind"
scripts/valgrind.sh build/release

joined "sanitizer build"
behind "fuzz build" fuzz/run.sh build
step "sanitizer tests"
ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure --no-tests=error -j"$jobs"

joined "fuzz build"
step "fuzzing"
fuzz/run.sh "${FUZZ_SECONDS:-30}"
step "all passed"
