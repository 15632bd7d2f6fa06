#!/usr/bin/env bash
# A handler's forked children under the request time limit: fcgi_echo with
# one worker and VYX_REQUEST_TIMEOUT_MS=500 behind nginx, on a TCP socket
# of 127.0.0.1. A request forks a child that sleeps (6 s in the worker's
# process group, 15 s in a session of its own) and sleeps as long itself:
# the visitor gets the time limit's answer soon after the limit, not when
# the child ends; the service is then stopped and started again on the
# same port while the escaped child lives, and binds.
# test-lock: load
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
. "$VYX_SOURCE_DIR/scripts/nginx.sh"
www_deps curl

prog=$VYX_BINARY_DIR/tests/fcgi_echo
scratch_dir back
fport=$(free_port)

www_conf() {
  fcgi_location /fcgi "127.0.0.1:$fport"
}

start() {
  backend "$back" c "$prog" VYX_LISTEN=tcp:127.0.0.1:$fport VYX_WORKERS=1 \
    VYX_REQUEST_TIMEOUT_MS=500
}
start
serve nginx "$prog"

while read -r name query; do
  read -r code took < <(curl -s -o /dev/null -w '%{http_code} %{time_total}\n' \
    --max-time 20 "$base_url/fcgi?$query" || true)
  [ "${code:-000}" != 200 ] || flunk "$name: a 200 after the time limit"
  awk -v t="${took:-99}" 'BEGIN { exit !(t < 4) }' ||
    flunk "$name: the answer came after ${took:-?} s, when the child ended"
done <<'CASES'
child _child=6000
session_child _child=15000&_setsid=1
CASES
expect_eq "both requests ended by the limit" 2 \
  "$(grep -c 'past VYX_REQUEST_TIMEOUT_MS=500' "$back/c.log")"

# The child in a session of its own still lives: a restart binds all the
# same.
stop_pidfile "$back/c.pid"
start
expect_eq "the restarted service answers" "state errno=0" \
  "$(curl -s --max-time 10 "$base_url/fcgi?a=1" | head -1 | cut -d" " -f1-2)"
expect_lacks "no socket in use on the restart" "$back/c.log" "in use"
finish "children of timed-out requests"
