#!/usr/bin/env bash
# Runs every GoogleTest program of a build under valgrind memcheck: any
# memory error or leak fails. Usage: scripts/valgrind.sh [build dir]
# The programs run side by side, VALGRIND_JOBS at a time (default: one per
# core), each cut into as many GoogleTest shards, the largest programs first,
# so that no long program holds up the end alone.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/release}" && pwd)
command -v valgrind >/dev/null || scripts/deps.sh valgrind
fail=0
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT

shards=${VALGRIND_JOBS:-$(nproc)}

# memcheck_test PROGRAM SHARD: its verdict, and on failure the end of its
# log, printed in one piece (the others run meanwhile); exits 1 on failure.
memcheck_test() {
  local t=$1 shard=$2 name log report status=0
  name="$(basename "$t") $((shard + 1))/$shards"
  log=$(mktemp -p "$work") report=$(mktemp -p "$work")
  # Death tests re-execute the program for the dying child; that child ends
  # in abort() on purpose and is not traced.
  if GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$shard \
      GTEST_DEATH_TEST_STYLE=threadsafe valgrind -q --error-exitcode=99 \
      --leak-check=full --errors-for-leak-kinds=definite,indirect,possible \
      --show-leak-kinds=definite,indirect,possible "$t" --gtest_brief=1 >"$log" 2>&1; then
    echo "valgrind ok: $name" > "$report"
  else
    { echo "FAIL under valgrind: $name"; tail -40 "$log"; } > "$report"
    status=1
  fi
  flock "$work/print.lock" cat "$report"
  rm -f "$log" "$report"
  return $status
}
export -f memcheck_test
export work shards
# The programs that take longest under valgrind (whole-range and random
# runs over the scanners and the lists: a minute and a half each on two
# cores) first, then the others, the largest files first: a long one
# started last would run alone at the end.
long=(list_random_test scan_test fastcgi_test)
{
  printf "$build/tests/%s\n" "${long[@]}"
  # shellcheck disable=SC2012 # names of our own build, one a line
  ls -S "$build"/tests/*_test | grep -vxF -f <(printf "$build/tests/%s\n" "${long[@]}")
} | while read -r t; do
  [ -x "$t" ] || continue
  for ((i = 0; i < shards; i++)); do printf '%s\0%s\0' "$t" "$i"; done
done | xargs -0 -r -P "$shards" -n 2 bash -c 'memcheck_test "$1" "$2"' _ || fail=1

# The CGI programs themselves, on one request each.
cgi() { # name, then what the program reads: method, query, body, cookie
  local prog=$1 method=$2 query=$3 body=$4 cookie=$5 log
  log=$(mktemp)
  if (cd "$work" && printf '%s' "$body" | env -i REQUEST_METHOD="$method" \
        QUERY_STRING="$query" CONTENT_TYPE=application/x-www-form-urlencoded \
        CONTENT_LENGTH="${#body}" HTTP_COOKIE="$cookie" \
        valgrind -q --error-exitcode=99 --leak-check=full \
        --errors-for-leak-kinds=definite,indirect,possible "$prog" >/dev/null 2>"$log"); then
    echo "valgrind ok: $(basename "$prog") $method"
  else
    echo "FAIL under valgrind: $(basename "$prog") $method"; cat "$log"; fail=1
  fi
  rm -f "$log"
}
cp tests/cgi/connected_users.syslog "$work/syslog"
cgi "$build/connected_users" GET "" "" ""
for p in "$build/tests/echo_request" "$build/demo" "$build/hello" "$build/hello_cpp"; do
  [ -x "$p" ] || continue
  cgi "$p" GET "a=1&b=x+y%21&a=2" "" "id=42; t=%41"
  cgi "$p" POST "" "a=1&b=%3Cscript%3E&a=2&form=demo" "demo_posts=3"
done

# An upload spooled to temporary files: every descriptor of a spooled file
# is closed with the form, so no more are open at exit than after a GET
# (the ones this script was given are counted in both).
open_fds() { # the descriptors valgrind finds open at exit, after a request
  local body=$1 log
  log=$(mktemp)
  printf '%s' "$body" | env -i REQUEST_METHOD="$2" ECHO_SPOOL=4 TMPDIR="$work" \
    CONTENT_TYPE="multipart/form-data; boundary=b" CONTENT_LENGTH="${#body}" \
    valgrind -q --error-exitcode=99 --leak-check=full --track-fds=yes \
    --errors-for-leak-kinds=definite,indirect,possible "$build/tests/fcgi_echo" \
    >"$log.out" 2>"$log" || { cat "$log" >&2; echo error; }
  grep -q "${3:-.}" "$log.out" || { cat "$log.out" >&2; echo error; }
  grep -c 'Open file descriptor' "$log" || true
  rm -f "$log" "$log.out"
}
upload=$(printf -- '--b\r\nContent-Disposition: form-data; name=f; filename=x\r\n\r\n%s\r\n--b--' \
  "$(head -c 300000 /dev/zero | tr '\0' x)")
after_get=$(open_fds "" GET)
after_upload=$(open_fds "$upload" POST 'file f=x|300000|spooled|')
if [ "$after_get" = "$after_upload" ]; then
  echo "valgrind ok: fcgi_echo, a spooled upload, no descriptor left"
else
  echo "FAIL under valgrind: fcgi_echo, a spooled upload: $after_upload open, $after_get after a GET"
  fail=1
fi
exit $fail
