#!/usr/bin/env bash
# The slow log behind nginx: fcgi_slow with two workers, VYX_SLOW_MS=300
# and VYX_SLOW_LOG, on a unix socket. A request that spends 800 ms in
# slow_named_function is answered whole, and the log names it once: the
# URI as the visitor asked for it (as nginx passes it, still encoded), the
# pid of the worker that served it and the function in the call stack. A
# quick request writes nothing.
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
. "$VYX_SOURCE_DIR/scripts/nginx.sh"
www_deps curl

prog=$VYX_BINARY_DIR/tests/fcgi_slow
scratch_dir back

www_conf() { fcgi_location /slow "$back/s.sock"; }

backend "$back" s "$prog" VYX_WORKERS=2 VYX_SLOW_MS=300 \
  VYX_SLOW_LOG="$back/slow.log"
serve nginx "$prog"

expect_eq "a quick request" "slept 0" \
  "$(curl -s --max-time 10 "$base_url/slow?ms=0")"
expect_eq "nothing logged for it" "" "$(cat "$back/slow.log")"
expect_eq "a slow request, answered whole" "slept 800" \
  "$(curl -s --max-time 10 "$base_url/slow?ms=800&q=caf%C3%A9%0Aend")"
expect_eq "one line for it" 1 "$(grep -c '^vyx slow: ' "$back/slow.log")"
line=$(grep '^vyx slow: ' "$back/slow.log" || true)
re='^vyx slow: [0-9]+ ms GET /slow\?ms=800&q=caf%C3%A9%0Aend pid ([0-9]+)$'
if [[ $line =~ $re ]]; then
  grep -qw "${BASH_REMATCH[1]}" <<<"$(children "$(cat "$back/s.pid")")" ||
    flunk "pid ${BASH_REMATCH[1]} is no worker of the pool"
else
  flunk "the request's line: $line"
fi
expect_has "the function in the call stack" "$back/slow.log" \
  "(slow_named_function+"
expect_quiet "the backend" "$back/s.log"
finish "a slow request behind nginx"
