#!/usr/bin/env bash
# The programs the README shows are the ones built and tested: its ```c and
# ```cpp blocks equal examples/hello.c and examples/hello.cpp (after their
# opening comment).
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
# block LANG: the first fenced block of that language in the README.
block() {
  awk -v open='```'"$1" '$0 == open { on = 1; next } on && $0 == "```" { exit } on' \
    "$VYX_SOURCE_DIR/README.md"
}
# body FILE: the file without its opening comment and the blank lines after.
body() {
  awk 'NR == 1 && /^(\/\/|\/\*)/ { c = 1 }
       c && /^\/\// { next }
       c && /^\/\*/ { if ($0 !~ /\*\//) inc = 1; next }
       inc { if ($0 ~ /\*\//) inc = 0; next }
       { c = 0; print }' "$1"
}
for pair in c:hello.c cpp:hello.cpp; do
  lang=${pair%%:*} file=$VYX_SOURCE_DIR/examples/${pair#*:}
  if ! diff -u <(body "$file") <(block "$lang") >/dev/null; then
    flunk "README's $lang block differs from examples/${pair#*:}:"
    diff -u <(body "$file") <(block "$lang") | head -40 || true
  fi
done
finish
