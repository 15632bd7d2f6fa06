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
back=$(mktemp -d)
at_exit "rm -rf '$back'"

www_conf() {
  cat <<CONF
    location = /act {
      include $2/fastcgi.params;
      fastcgi_pass unix:$back/act.sock;
    }
CONF
}

env -i PATH=/usr/bin:/bin \
  "$(command -v systemd-socket-activate || echo /usr/bin/systemd-socket-activate)" \
  -l "$back/act.sock" -E VYX_WORKERS=2 \
  ${ASAN_OPTIONS:+-E ASAN_OPTIONS=$ASAN_OPTIONS} \
  "$prog" 2>>"$back/act.log" &
echo $! > "$back/act.pid"
at_exit "stop_pidfile '$back/act.pid'"
await activation "$back/act.pid" "$back/act.log" test -S "$back/act.sock"

serve nginx "$prog"
ok=0
for i in $(seq 1 20); do
  [ "$(curl -s --max-time 10 "$base_url/act?i=$i" | tail -1)" = "form i=$i" ] && ok=$((ok + 1))
done
expect_eq "requests through the handed-over socket" 20 "$ok"
out=$(mktemp -p "$back")
for name in LISTEN_FDS LISTEN_PID; do
  fetch "$out" "$base_url/act?_env=$name" >/dev/null
  expect_has "$name gone" "$out" "env $name unset"
done
pid=$(cat "$back/act.pid")
expect_eq "a keeper and two workers" 2 "$(wc -w < "/proc/$pid/task/$pid/children")"
kill "$pid"
for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
kill -0 "$pid" 2>/dev/null && flunk "the activated pool did not stop on SIGTERM"
# The activator's own lines aside, nothing on standard error.
grep -v -e '^Listening on ' -e '^Communication attempt on' -e '^Execing ' \
  "$back/act.log" > "$back/act.rest" || true
[ -s "$back/act.rest" ] && { flunk "the backend wrote to standard error:"; cat "$back/act.rest"; }
finish
