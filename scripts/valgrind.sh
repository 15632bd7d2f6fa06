#!/usr/bin/env bash
# Runs every GoogleTest program of a build under valgrind memcheck: any
# memory error or leak fails. Usage: scripts/valgrind.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
command -v valgrind >/dev/null || scripts/deps.sh valgrind
fail=0
for t in "$build"/tests/*_test; do
  [ -x "$t" ] || continue
  log=$(mktemp)
  # Death tests re-execute the program for the dying child; that child ends
  # in abort() on purpose and is not traced.
  if GTEST_DEATH_TEST_STYLE=threadsafe valgrind -q --error-exitcode=99 \
      --leak-check=full --errors-for-leak-kinds=definite,indirect,possible \
      --show-leak-kinds=definite,indirect,possible "$t" --gtest_brief=1 >"$log" 2>&1; then
    echo "valgrind ok: $(basename "$t")"
  else
    echo "FAIL under valgrind: $(basename "$t")"; tail -40 "$log"; fail=1
  fi
  rm -f "$log"
done
exit $fail
