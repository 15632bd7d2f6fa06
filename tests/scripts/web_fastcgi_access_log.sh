#!/usr/bin/env bash
# The access log under load: hello.c's program and fcgi_echo, four workers
# each, behind nginx on 127.0.0.1, both appending to one VYX_ACCESS_LOG.
# A bounded wrk run mixes 200s, a 404 the program writes by hand
# (fcgi_echo's _status), a POST refused with 415 and a URI meant to break a
# line. Every line parses as JSON, there are as many as wrk counted, and
# each line's URI and status are those nginx logged for the same request.
# Then the logrotate stanza of docs/deploy.md runs as written, in the middle
# of a second run: no line is lost or cut, the lines after the rotation go
# to the new file, and no worker ends for it.
# test-lock: load
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
. "$VYX_SOURCE_DIR/scripts/nginx.sh"
www_deps curl wrk logrotate

scratch_dir back
log=$back/access.log
backend "$back" hello "$VYX_BINARY_DIR/hello" VYX_WORKERS=4 VYX_ACCESS_LOG="$log"
backend "$back" echo "$VYX_BINARY_DIR/tests/fcgi_echo" VYX_WORKERS=4 VYX_ACCESS_LOG="$log"
keepers="$(cat "$back/hello.pid") $(cat "$back/echo.pid")"
www_conf() {
  fcgi_location /app "$back/hello.sock"
  fcgi_location /echo "$back/echo.sock"
}
serve nginx "$VYX_BINARY_DIR/hello"

# The four kinds of request in turn, for wrk_counted.
cat > "$back/mix.lua" <<'LUA'
local reqs, i = {}, 0
init = function(args)
  reqs[1] = wrk.format("GET", "/app?who=Ada")
  reqs[2] = wrk.format("GET", "/echo?_status=404+Not+Found")
  reqs[3] = wrk.format("POST", "/app", {["Content-Type"] = "text/plain"}, "who=Grace")
  reqs[4] = wrk.format("GET", "/echo?a=%22%7D%0A%7B%22status%22:200%7D%5C%22")
  i = math.random(0, 3)
end
request = function()
  i = i % 4 + 1
  return reqs[i]
end
LUA
export WRK_SCRIPT=$back/mix.lua

# requests WRK_OUTPUT: how many requests wrk says it made, in $sent,
# after checking that none failed on the socket.
requests() {
  local errors
  sent=$(awk '/ requests in / { print $1 }' "$1")
  errors=$(awk '/Socket errors:/ { gsub(/,/, ""); print $4 + $6 + $8 + $10 }' "$1")
  [ -n "$sent" ] && [ "$sent" -gt 0 ] || { flunk "wrk made no request:"; cat "$1"; sent=0; }
  [ "${errors:-0}" = 0 ] || flunk "wrk: failed requests: $(grep 'Socket errors' "$1")"
}

# parse LOG...: each line read by python's JSON parser, one "STATUS URI"
# row per line (the URI as JSON), or a line starting with BAD.
parse() {
  /usr/bin/python3 -c '
import json, sys
for path in sys.argv[1:]:
    for raw in open(path, "rb").read().splitlines():
        try:
            v = json.loads(raw.decode("utf-8"))
            assert isinstance(v["status"], int) and isinstance(v["bytes"], int)
            assert len(raw) < 4096 and v["method"] in ("GET", "POST")
            print(v["status"], json.dumps(v["uri"]))
        except Exception as e:
            print("BAD", repr(e), raw[:200])
' "$@"
}

# nginx's own view of the same requests: "STATUS URI" per request to the
# backends, the URI as JSON (nginx escapes bytes outside ASCII as \xNN).
nginx_rows() {
  /usr/bin/python3 -c '
import json, re, sys
for line in open(sys.argv[1], "rb").read().splitlines():
    m = re.search(rb"\"(GET|POST) (/(?:app|echo)\S*) HTTP/1\.1\" (\d+)", line)
    if m:
        uri = re.sub(rb"\\x([0-9A-F]{2})", lambda h: bytes([int(h.group(1), 16)]), m.group(2))
        print(int(m.group(3)), json.dumps(uri.decode("utf-8", "replace")))
' "$www/logs/access.log"
}

# wrk sends only URIs of well-formed characters: the raw ones meant to end
# a line or forge one (quotes, a backslash, braces, bytes that are no UTF-8,
# a line separator) go first, through curl.
hostile=('/echo?raw="}{"status":200}\"' $'/echo?raw=\xff\xc3\x28\xe2\x80\xa8' '/echo?raw=\u000a')
for u in "${hostile[@]}"; do
  code=$(curl -sg --path-as-is --max-time 10 -o /dev/null -w '%{http_code}' "$base_url$u")
  expect_eq "raw URI $u" 200 "$code"
done
wrk_counted "$back/wrk1.out" 150 -t4 -c4 -d60s "$base_url/"
requests "$back/wrk1.out"
sent=$((sent + ${#hostile[@]}))
sent1=$sent
# The last lines go out after the last answers: wait for them.
for _ in $(seq 1 50); do
  [ "$(wc -l < "$log")" -ge "$sent" ] && break
  sleep 0.1
done
parse "$log" > "$back/ours"
expect_lacks "every line is JSON" "$back/ours" "^BAD"
expect_eq "lines logged, requests sent" "$sent" "$(wc -l < "$back/ours")"
nginx_rows > "$back/theirs"
expect_same "each request's URI and status, as nginx logged them" \
  <(sort "$back/theirs") <(sort "$back/ours")
for s in 200 404 415; do
  grep -q "^$s " "$back/ours" || flunk "no request logged with status $s"
done
grep -q '^200 "/echo?a=' "$back/ours" || flunk "no line for the escaped URI"
expect_eq "lines for the raw URIs" ${#hostile[@]} "$(grep -c '^200 "/echo?raw=' "$back/ours")"

# The logrotate stanza as deploy.md gives it, for this log and these
# keepers, run by logrotate itself in the middle of a second run.
awk '
  /^    / && !inside && substr($0, 5) ~ /^\/var\/log\/vyx\/app\.access\.log \{$/ { inside = 1 }
  inside && !/^    / { exit }
  inside { print substr($0, 5) }
' "$VYX_SOURCE_DIR/docs/deploy.md" > "$back/stanza"
grep -q 'kill -USR1' "$back/stanza" || flunk "no logrotate stanza with kill -USR1 in deploy.md"
sed -e "s|^/var/log/vyx/app.access.log {|$log {|" \
  -e "s|kill -USR1 .*|kill -USR1 $keepers|" "$back/stanza" > "$back/logrotate.conf"
workers_before="$(children "$(cat "$back/hello.pid")") $(children "$(cat "$back/echo.pid")")"
before=$(wc -l < "$log")
: > "$www/logs/access.log"
wrk_counted "$back/wrk2.out" 1000 -t4 -c4 -d60s "$base_url/" &
wrk_pid=$!
for _ in $(seq 1 200); do
  [ "$(wc -l < "$log")" -ge $((before + 300)) ] && break
  sleep 0.05
done
logrotate -f -s "$back/logrotate.state" "$back/logrotate.conf" > "$back/logrotate.out" 2>&1 ||
  flunk "logrotate: $(cat "$back/logrotate.out")"
wait "$wrk_pid" || true
requests "$back/wrk2.out"
sent2=$sent
[ -f "$log.1" ] || { flunk "logrotate left no $log.1"; finish; }
for _ in $(seq 1 50); do
  [ $(($(wc -l < "$log.1") + $(wc -l < "$log"))) -ge $((before + sent2)) ] && break
  sleep 0.1
done
parse "$log.1" "$log" > "$back/ours2"
expect_lacks "every line after the rotation is JSON" "$back/ours2" "^BAD"
expect_eq "lines in both files, requests sent in both runs" \
  $((before + sent2)) "$(wc -l < "$back/ours2")"
[ "$(wc -l < "$log")" -gt 0 ] || flunk "no line went to the new file"
# A request after the run: its line goes to the new file, whichever worker
# takes it.
n=$(wc -l < "$log")
for i in 1 2 3 4 5 6 7 8; do curl -s -o /dev/null --max-time 10 "$base_url/app?who=after$i"; done
sleep 0.3
expect_eq "lines after the run, all in the new file" $((n + 8)) "$(wc -l < "$log")"
workers_after="$(children "$(cat "$back/hello.pid")") $(children "$(cat "$back/echo.pid")")"
expect_eq "the workers, before and after the rotation" "$workers_before" "$workers_after"

finish "$sent1 and $sent2 requests; $(wc -l < "$log.1") lines before the rotation"
