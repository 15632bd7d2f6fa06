#!/usr/bin/env bash
# Installs what the tests need, then builds and runs every test: a release
# build with warnings as errors, the same tests under valgrind memcheck, then
# under AddressSanitizer and UndefinedBehaviorSanitizer, and last every fuzz
# target for a short bounded time (FUZZ_SECONDS, default 30 each).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Everything at once, so that no test waits on apt in the middle of a run.
scripts/deps.sh valgrind @fuzz pkgconf nginx fcgiwrap \
  chromium nodejs
command -v npm >/dev/null || scripts/deps.sh npm

step() { printf '\n==== %s\n' "$*"; }

step "release build"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVYX_WERROR=ON -DVYX_BENCH=ON -DVYX_TESTS=ON >/dev/null
cmake --build build/release -j"$jobs"
step "release tests"
ctest --test-dir build/release --output-on-failure --no-tests=error -j"$jobs"

step "release tests under valgrind"
scripts/valgrind.sh build/release

step "sanitizer build"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYX_WERROR=ON -DVYX_SANITIZE=ON -DVYX_TESTS=ON >/dev/null
cmake --build build/asan -j"$jobs"
step "sanitizer tests"
ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure --no-tests=error -j"$jobs"

step "fuzzing"
fuzz/run.sh "${FUZZ_SECONDS:-30}"
