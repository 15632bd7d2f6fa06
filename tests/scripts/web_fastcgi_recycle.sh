#!/usr/bin/env bash
# Workers recycled under load: fcgi_echo with VYX_MAX_REQUESTS=100 and two
# workers behind nginx on 127.0.0.1, driven by wrk for some 10,000 requests
# (bounded in time): no failed or non-2xx request, and the workers were
# replaced along the way.
# test-lock: load
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
. "$VYX_SOURCE_DIR/scripts/nginx.sh"
www_deps curl wrk

prog=$VYX_BINARY_DIR/tests/fcgi_echo
scratch_dir back

www_conf() { fcgi_location /fcgi "$back/r.sock"; }

backend "$back" r "$prog" VYX_WORKERS=2 VYX_MAX_REQUESTS=100
serve nginx "$prog"

pid=$(cat "$back/r.pid")
first=$(children "$pid")
# Stops after 10,000 answers, or after 20 seconds at most.
wrk_counted "$back/wrk.out" 10000 -t1 -c4 -d20s "$base_url/fcgi?a=1"
cat "$back/wrk.out" | grep -E 'requests in|Non-2xx|Socket errors' || true
read -r done_n _ < <(load_figures "$back/wrk.out")
[ "$done_n" -ge 1000 ] || flunk "only $done_n requests in 20 seconds"
expect_load "recycled under load" "$back/wrk.out"
now=$(children "$pid")
for w in $first; do grep -qw "$w" <<<"$now" && flunk "worker $w was never recycled"; done
expect_eq "two workers after the run" 2 "$(wc -w <<<"$now")"
expect_quiet "the backend" "$back/r.log"
finish "$done_n requests"
