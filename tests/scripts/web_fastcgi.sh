#!/usr/bin/env bash
# fcgi_echo kept running as a FastCGI backend behind nginx and lighttpd on
# 127.0.0.1, compared byte for byte with the same program run as CGI for
# every request; then what a long-lived process must survive: a cookie of
# one visitor and the next, a client gone mid-body, a worker killed under
# load, one of two backends stopped. Bounded in count and time.
# test-lock: load
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
. "$VYX_SOURCE_DIR/scripts/nginx.sh"
. "$VYX_SOURCE_DIR/scripts/lighttpd.sh"
www_deps curl

prog=$VYX_BINARY_DIR/tests/fcgi_echo
scratch_dir back

demo=$VYX_BINARY_DIR/demo


www_conf() {
  if [ "$1" = nginx ]; then
    fcgi_location /fcgi "$back/one.sock"
    fcgi_location /demo "$back/demo.sock"
    # The body goes to the backend as it arrives, so that a client that
    # stops sending is seen by the program.
    fcgi_location /stream "$back/one.sock" "fastcgi_request_buffering off"
    fcgi_location /pool "$back/workers.sock"
    fcgi_location /spawned "$back/spawned.sock"
    fcgi_location /pair pair
    # nginx passes bodies of up to 2 MiB, so that the program's own limit
    # is the one that refuses.
    fcgi_location /big "$back/one.sock" "client_max_body_size 2m"
    # One process behind kept connections: between requests it must still
    # take new connections.
    fcgi_location /kept kept keep
  else
    cat <<CONF
server.modules += ("mod_fastcgi")
fastcgi.server = (
  "/fcgi" => (( "socket" => "$back/one.sock", "check-local" => "disable" )),
  "/big" => (( "socket" => "$back/one.sock", "check-local" => "disable" )),
  "/demo" => (( "socket" => "$back/demo.sock", "check-local" => "disable" ))
)
CONF
  fi
}

# nginx's upstream blocks live outside the server block.
www_conf_http() {
  echo "  upstream pair { server unix:$back/a.sock; server unix:$back/b.sock; }"
  echo "  upstream kept { server unix:$back/one.sock; keepalive 4; }"
}

backend "$back" one "$prog"
backend "$back" demo "$demo"
mib=$(mktemp -p "$back")
{ printf 'a='; head -c $((1048576 - 2)) /dev/zero | tr '\0' x; } > "$mib"
over=$(mktemp -p "$back")
{ cat "$mib"; printf 'x'; } > "$over"

# same WHAT QUERY CURL-ARGS...: the answer of /fcgi (status, type, bytes)
# is the answer of /cgi-bin/fcgi_echo to the same request; with cgi and
# fcgi set, of those two paths instead.
same() {
  local what=$1 query=$2; shift 2
  local want got meta_want meta_got
  want=$(mktemp -p "$back"); got=$(mktemp -p "$back")
  meta_want=$(fetch "$want" "$@" "$base_url${cgi:-/cgi-bin/fcgi_echo}$query")
  meta_got=$(fetch "$got" "$@" "$base_url${fcgi:-/fcgi}$query")
  expect_eq "$what ($served): status and type" "$meta_want" "$meta_got"
  expect_same "$what ($served): answer as CGI" "$want" "$got"
  rm -f "$want" "$got"
}

answers_as_cgi() {
  same "get" "?a=1&b=x+y%21&a=2&c&%3D="
  same "get without query" ""
  same "post" "?ignored=1" --data-raw 'name=J%C3%BCrg+M&msg=a%3Db%26c'
  same "cookies" "?x=1" -b 'id=42;  theme=dark+blue; id=7'
  same "post of 1 MiB" "" --data-binary @"$mib"
  same "post over the limit" "" --data-binary @"$over"
  same "charset parameter" "" --data-raw 'a=1' \
    -H 'Content-Type: application/x-www-form-urlencoded; charset=UTF-8'
  same "other method" "" -X PUT --data-raw 'a=1'
  # The cookie of one visitor is gone for the next, in the same process.
  local out
  out=$(mktemp -p "$back")
  fetch /dev/null -b 'secret=1' "$base_url/fcgi?_keep=1" >/dev/null
  fetch "$out" "$base_url/fcgi?n=2" >/dev/null
  expect_lacks "next visitor ($served)" "$out" secret
  expect_has "next visitor ($served)" "$out" "form n=2"
  # The demo, its pages only: its cookie's expiry date is the clock's.
  cgi=/cgi-bin/demo fcgi=/demo same "demo form" ""
  cgi=/cgi-bin/demo fcgi=/demo same "demo post" "" -b 'demo_posts=4' \
    --data-urlencode 'name=<b>Ada</b>' -d 'topping=olives&topping=salt+%26+pepper&form=demo'
  cgi=/cgi-bin/demo fcgi=/demo same "demo refused" "" -X PUT -d 'a=1'
  # A visitor's Proxy: header never reaches the program as HTTP_PROXY.
  fetch "$out" -H 'Proxy: http://visitor.example:8' "$base_url/fcgi?_env=HTTP_PROXY" >/dev/null
  expect_has "Proxy: header ($served)" "$out" "env HTTP_PROXY unset"
  # A body one byte over the limit gets the program's refusal, every time,
  # although the program answers before the server has sent the body.
  local i refused=0
  for i in 1 2 3 4 5; do
    [ "$(curl -s --max-time 10 -o "$out" -w '%{http_code}' --data-binary @"$over" "$base_url/big")" = 400 ] &&
      grep -q "^state errno=0" "$out" && refused=$((refused + 1))
  done
  expect_eq "over the limit refused ($served)" 5 "$refused"
}

serve lighttpd "$prog" "$demo"
answers_as_cgi
serve_stop

serve nginx "$prog" "$demo"
answers_as_cgi

# ---- a client that stops mid-body: the program's read fails, the process
# serves the next request.
curl -sS -o /dev/null --max-time 1 --limit-rate 20k --data-binary @"$mib" \
  "$base_url/stream" 2>/dev/null || true
out=$(mktemp -p "$back")
expect_eq "after an aborted body" "200 text/plain" "$(fetch "$out" "$base_url/fcgi?after=1")"
expect_has "after an aborted body" "$out" "form after=1"
kill -0 "$(cat "$back/one.pid")" || flunk "the backend died with the client"

# ---- kept connections to a single process: after requests on kept
# connections, a request on a new connection is answered at once.
for i in 1 2 3; do
  [ "$(curl -s --max-time 10 "$base_url/kept?k=$i" | tail -1)" = "form k=$i" ] || flunk "kept request $i"
done
[ "$(curl -s --max-time 1 "$base_url/fcgi?new=1" | tail -1)" = "form new=1" ] ||
  flunk "a new connection waited behind a kept one"
[ "$(curl -s --max-time 1 "$base_url/kept?k=4" | tail -1)" = "form k=4" ] ||
  flunk "the kept connection after a new one"

# ---- workers: one killed under load, the others answer, a new one starts.
backend "$back" workers "$prog" VYX_WORKERS=3
pid=$(cat "$back/workers.pid")
expect_children "workers started" "$pid" 3 2.5
before=$(children "$pid")
load() {
  local i ok=0
  for i in $(seq 1 100); do
    [ "$(curl -s --max-time 10 "$base_url/pool?i=$i")" = "$(printf 'state errno=0 maxdata=1048576\nform i=%s' "$i")" ] && ok=$((ok + 1))
  done
  echo "$ok"
}
load > "$back/load1" & l1=$!
load > "$back/load2" & l2=$!
sleep 0.3
kill -9 "$(awk '{print $1}' <<<"$before")"
wait "$l1" "$l2"
ok=$(($(cat "$back/load1") + $(cat "$back/load2")))
# The request the killed worker was serving may fail; no other.
[ "$ok" -ge 198 ] || flunk "worker killed under load: $ok of 200 answered"
killed_note="$ok of 200 answered while a worker was killed"
expect_children "a new worker" "$pid" 3 2.5
after=$(children "$pid")
grep -qw "$(awk '{print $1}' <<<"$before")" <<<"$after" && flunk "the killed worker is still listed"
# SIGTERM: the keeper and its workers end.
expect_stops "the keeper" "$pid"
for w in $after; do kill -0 "$w" 2>/dev/null && flunk "worker $w did not stop"; done

# ---- started by spawn-fcgi -F 2: the socket on standard input, two
# processes; each request is answered.
www_deps spawn-fcgi
env -i PATH=/usr/bin:/bin spawn-fcgi -s "$back/spawned.sock" -F 2 \
  -P "$back/spawned.pids" -- "$prog" >/dev/null
at_exit "kill \$(cat '$back/spawned.pids') 2>/dev/null"
expect_eq "spawn-fcgi -F 2" 10 "$(echoed "$base_url/spawned" 10)"

# ---- two backends in one upstream, one stopped: every request answered.
backend "$back" a "$prog"
backend "$back" b "$prog"
stop_pidfile "$back/a.pid"
expect_eq "one of two backends stopped" 20 "$(echoed "$base_url/pair" 20)"

expect_quiet "a backend" "$back"/*.log
finish "$killed_note"
