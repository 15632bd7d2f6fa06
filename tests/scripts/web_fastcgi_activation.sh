#!/usr/bin/env bash
# fcgi_echo started by systemd-socket-activate, which holds the unix socket
# and hands it over as descriptor 3, behind nginx on 127.0.0.1: every
# request answered, the hand-over variables gone from the program's
# environment, and the pool stops on SIGTERM. Bounded in count and time.
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
. "$VYX_SOURCE_DIR/scripts/nginx.sh"
www_deps curl systemd

prog=$VYX_BINARY_DIR/tests/fcgi_echo
scratch_dir back

www_conf() { fcgi_location /act "$back/act.sock"; }

env -i PATH=/usr/bin:/bin \
  "$(command -v systemd-socket-activate || echo /usr/bin/systemd-socket-activate)" \
  -l "$back/act.sock" -E VYX_WORKERS=2 \
  ${ASAN_OPTIONS:+-E ASAN_OPTIONS=$ASAN_OPTIONS} \
  "$prog" 2>>"$back/act.log" &
echo $! > "$back/act.pid"
at_exit "stop_pidfile '$back/act.pid'"
await activation "$back/act.pid" "$back/act.log" test -S "$back/act.sock"

serve nginx "$prog"
expect_eq "requests through the handed-over socket" 20 "$(echoed "$base_url/act" 20)"
out=$(mktemp -p "$back")
for name in LISTEN_FDS LISTEN_PID; do
  fetch "$out" "$base_url/act?_env=$name" >/dev/null
  expect_has "$name gone" "$out" "env $name unset"
done
pid=$(cat "$back/act.pid")
expect_eq "a keeper and two workers" 2 "$(children "$pid" | wc -w)"
expect_stops "the activated pool" "$pid"
# The activator's own lines aside, nothing on standard error.
grep -v -e '^Listening on ' -e '^Communication attempt on' -e '^Execing ' \
  "$back/act.log" > "$back/act.rest" || true
expect_quiet "the backend" "$back/act.rest"
finish
