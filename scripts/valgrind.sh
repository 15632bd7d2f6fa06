#!/usr/bin/env bash
# Runs every GoogleTest program of a build under valgrind memcheck: any
# memory error or leak fails. Usage: scripts/valgrind.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/release}" && pwd)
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
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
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
