#!/usr/bin/env bash
# Backends on two hosts over TCP behind one nginx upstream on 127.0.0.1, each
# host a network namespace of this test's own with fcgi_echo (two workers)
# on its address: both answer; one host's backend is stopped under wrk and
# every request is still answered, by the other. Then kept connections
# (fastcgi_keep_conn, upstream keep-alive) from more nginx workers than the
# backend has: under load and after it, no request waits past a second.
# Bounded in time and count; the namespaces go on exit.
# test-lock: load
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
. "$VYX_SOURCE_DIR/scripts/nginx.sh"
www_deps curl wrk iproute2

prog=$VYX_BINARY_DIR/tests/fcgi_echo
scratch_dir back

if ! netns_host a 2>"$back/netns.err" || ! netns_host b 2>>"$back/netns.err"; then
  skipped "several hosts: $(cat "$back/netns.err")"
  finish
fi

# Each host's backend as a service there would run it, naming its host in
# ECHO_HOST so that an answer tells which host gave it.
for h in a b; do
  backend_in=${netns_run[$h]} backend "$back" "$h" "$prog" \
    "VYX_LISTEN=tcp:${netns_addr[$h]}:9000" VYX_WORKERS=2 ECHO_HOST=$h
done

www_conf_http() {
  cat <<CONF
  upstream hosts {
    server ${netns_addr[a]}:9000;
    server ${netns_addr[b]}:9000;
    keepalive 4;
  }
  upstream one {
    server ${netns_addr[b]}:9000;
    keepalive 4;
  }
CONF
}
www_conf() {
  local upstream
  for upstream in hosts one; do
    fcgi_location "/$upstream" "$upstream" keep \
      "fastcgi_next_upstream error timeout" "fastcgi_connect_timeout 2s"
  done
}
# More nginx workers than one host has: each keeps up to 4 idle connections
# to the upstream, 16 in all against 2 backend workers.
nginx_workers=4 serve nginx "$prog"

# answered_by PATH N: the hosts that answered N requests, in order of answer.
answered_by() {
  local i
  for i in $(seq 1 "$2"); do
    curl -s --max-time 5 "$base_url$1?_env=ECHO_HOST&i=$i" | sed -n 's/^env ECHO_HOST=//p'
  done
}
expect_eq "both hosts answer" "a b" "$(answered_by /hosts 20 | sort -u | xargs)"

# ---- kept connections from 4 nginx workers to 2 backend workers: an idle
# kept connection never holds a worker from a request that waits.
wrk -t2 -c8 -d5s --timeout 5s "$base_url/one?a=1" > "$back/kept.wrk" 2>&1 || true
expect_load "kept connections under load" "$back/kept.wrk" 1000
read -r kept_n _ _ kept_ms < <(load_figures "$back/kept.wrk")
slowest=0 ok=0
for i in $(seq 1 20); do
  t=$(curl -s --max-time 5 -o "$back/one.out" -w '%{time_total}' "$base_url/one?n=$i") || true
  ms=$(awk -v t="${t:-5}" 'BEGIN { printf "%d", t * 1000 + 0.999 }')
  [ "$ms" -le "$slowest" ] || slowest=$ms
  [ "$(tail -1 "$back/one.out")" = "form n=$i" ] && ok=$((ok + 1))
  sleep 0.05
done
expect_eq "new requests after the load" 20 "$ok"
[ "$slowest" -le 1000 ] || flunk "a new request after the load waited $slowest ms"

# ---- host a's backend stopped (SIGTERM) in the middle of the load.
wrk -t2 -c4 -d8s --timeout 5s "$base_url/hosts?a=1" > "$back/hosts.wrk" 2>&1 & load=$!
sleep 3
expect_stops "host a's backend" "$(cat "$back/a.pid")"
wait "$load" || true
expect_load "host a stopped under load" "$back/hosts.wrk"
read -r hosts_n _ _ hosts_ms < <(load_figures "$back/hosts.wrk")
expect_eq "after the stop, host b alone" "b" "$(answered_by /hosts 10 | sort | uniq -c | awk '$1 == 10 { print $2 }')"

expect_quiet "a backend" "$back"/[ab].log
finish "kept: $kept_n requests, slowest ${kept_ms} ms, new ones after at most ${slowest} ms; host stopped: $hosts_n requests, slowest ${hosts_ms} ms"
