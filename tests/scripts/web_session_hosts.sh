#!/usr/bin/env bash
# A visitor's session follows them across hosts: two hosts, each a network
# namespace of this test's own with the session counter as a FastCGI backend
# on its address, share one session folder behind one nginx upstream that
# takes turns between them. One visitor's count goes up by one at every
# request whichever host answers; a second visitor's is their own; visits
# sent at once from four clients with one cookie, spread over both hosts,
# are all counted (the session's lock holds across the hosts). Bounded in
# count; the namespaces go on exit. Namespaces are made while no other test
# makes any.
# test-lock: load
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
. "$VYX_SOURCE_DIR/scripts/nginx.sh"
www_deps curl iproute2

prog=$VYX_BINARY_DIR/tests/session_counter
scratch_dir back

if ! netns_host sa 2>"$back/netns.err" || ! netns_host sb 2>>"$back/netns.err"; then
  skipped "several hosts: $(cat "$back/netns.err")"
  finish
fi

# The folder both hosts mount, as a network file system would give it them.
mkdir -m 0700 "$back/sessions"
for h in sa sb; do
  backend_in=${netns_run[$h]} backend "$back" "$h" "$prog" \
    "VYX_LISTEN=tcp:${netns_addr[$h]}:9000" VYX_WORKERS=2 \
    "COUNTER_SESSIONS=$back/sessions" "COUNTER_HOST=$h"
done

www_conf_http() {
  cat <<CONF
  upstream hosts {
    server ${netns_addr[sa]}:9000;
    server ${netns_addr[sb]}:9000;
  }
CONF
}
www_conf() { fcgi_location /counter hosts; }
serve nginx "$prog"

# visit WHO JAR [QUERY]: one request of the visitor WHO, whose cookies JAR keeps;
# prints the answer's line.
visit() {
  curl -sS --max-time 35 -b "$2" -c "$2" "$base_url/counter${3:+?$3}"
}

# ---- one visitor, twenty requests: every count once, in order, from both.
: > "$back/ada.out"
for _ in $(seq 1 20); do visit ada "$back/ada.jar" >> "$back/ada.out"; done
expect_eq "ada's counts" "$(seq 1 20 | xargs)" \
  "$(sed -n 's/^n=\([0-9]*\) .*/\1/p' "$back/ada.out" | xargs)"
expect_eq "both hosts answered ada" "sa sb" \
  "$(sed -n 's/.* host=//p' "$back/ada.out" | sort -u | xargs)"
# Each host saw the other's changes: a host's answers follow the other's.
expect_eq "the hosts took turns" 19 \
  "$(sed -n 's/.* host=//p' "$back/ada.out" | uniq | wc -l | awk '{ print $1 - 1 }')"

# ---- a second visitor starts at one: no session is shared by two.
expect_eq "bob's first visit" "n=1 mark=-" \
  "$(visit bob "$back/bob.jar" | sed 's/ host=.*//')"
expect_eq "bob's mark is his own" "n=2 mark=bob" \
  "$(visit bob "$back/bob.jar" mark=bob | sed 's/ host=.*//')"
expect_eq "ada has no mark" "n=21 mark=-" \
  "$(visit ada "$back/ada.jar" | sed 's/ host=.*//')"

# ---- four clients at once with ada's cookie, ten visits each: none lost.
clients=()
for c in 1 2 3 4; do
  cp "$back/ada.jar" "$back/ada$c.jar"
  (for _ in $(seq 1 10); do visit "ada$c" "$back/ada$c.jar"; done > "$back/ada$c.out") &
  clients+=($!)
done
# The clients only: the backends and servers run on.
wait "${clients[@]}"
expect_eq "visits at once, all counted" "n=62" \
  "$(visit ada "$back/ada.jar" | sed 's/ host=.*//;s/ mark=.*//')"
expect_eq "every visit at once answered" 40 "$(cat "$back"/ada[1-4].out | grep -c '^n=')"

expect_quiet "a backend" "$back"/sa.log "$back"/sb.log
finish
