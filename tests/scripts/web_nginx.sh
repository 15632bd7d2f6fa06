#!/usr/bin/env bash
# Programs served by a real nginx through fcgiwrap on 127.0.0.1, with the
# test's configuration and with docs/nginx-cgi.conf as shipped, fetched with
# curl: what a program is handed (variables, body, working directory) and
# the demo's form. (The request cases both servers share are in
# web_request, web_connected_users and web_upload.)
# test-lock: docs/nginx-cgi.conf
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
. "$VYX_SOURCE_DIR/scripts/shipped.sh"

programs=()
# Built by other parts of the tree when present.
for p in "$VYX_BINARY_DIR/demo" "$VYX_BINARY_DIR/examples/demo"; do
  [ -x "$p" ] && programs+=("$p")
done
version=$("$(tool nginx)" -v 2>&1 | sed 's|.*nginx/||')

# A probe that shows what a CGI program gets: its working directory, the 26
# variables vyx captures, in the order of vyxEnv, and its standard input.
scratch_dir probe_dir
cat > "$probe_dir/probe" <<'SH'
#!/bin/sh
printf 'Content-type: text/plain\n\n'
echo "cwd=$(pwd)"
for v in AUTH_TYPE CONTENT_LENGTH CONTENT_TYPE DOCUMENT_ROOT \
  GATEWAY_INTERFACE HTTP_ACCEPT HTTP_COOKIE HTTP_PRAGMA HTTP_USER_AGENT \
  PATH_INFO PATH_TRANSLATED QUERY_STRING REMOTE_ADDR REMOTE_HOST \
  REMOTE_IDENT REMOTE_PORT REMOTE_USER REQUEST_METHOD REQUEST_URI \
  SCRIPT_FILENAME SCRIPT_NAME SERVER_ADMIN SERVER_NAME SERVER_PORT \
  SERVER_PROTOCOL SERVER_SOFTWARE; do
  eval "printf '%s=%s\n' $v \"\${$v-(unset)}\""
done
printf 'body=%s\n' "$(cat)"
SH
chmod +x "$probe_dir/probe"

# probe_expect METHOD TYPE LENGTH QUERY BODY: the probe's answer to a request
# for /cgi-bin/probe/x/y?QUERY with the headers sent below.
probe_expect() {
  cat <<EXP
cwd=$www/cgi-bin
AUTH_TYPE=(unset)
CONTENT_LENGTH=$3
CONTENT_TYPE=$2
DOCUMENT_ROOT=$www
GATEWAY_INTERFACE=CGI/1.1
HTTP_ACCEPT=text/html
HTTP_COOKIE=sid=a%20b; lang=fr
HTTP_PRAGMA=no-cache
HTTP_USER_AGENT=vyx-test
PATH_INFO=/x/y
PATH_TRANSLATED=$www/x/y
QUERY_STRING=$4
REMOTE_ADDR=127.0.0.1
REMOTE_HOST=(unset)
REMOTE_IDENT=(unset)
REMOTE_PORT=<port>
REMOTE_USER=(unset)
REQUEST_METHOD=$1
REQUEST_URI=/cgi-bin/probe/x/y?$4
SCRIPT_FILENAME=$www/cgi-bin/probe
SCRIPT_NAME=/cgi-bin/probe
SERVER_ADMIN=(unset)
SERVER_NAME=localhost
SERVER_PORT=$port
SERVER_PROTOCOL=HTTP/1.1
SERVER_SOFTWARE=nginx/$version
body=$5
EXP
}
probe() {
  curl -sS -H 'Accept: text/html' -H 'Cookie: sid=a%20b; lang=fr' \
    -H 'Pragma: no-cache' -A vyx-test "$@" |
    sed -E 's/^REMOTE_PORT=[0-9]+$/REMOTE_PORT=<port>/'
}

checks() {
  local server=$1
  # ---- what a program is handed
  probe "$base_url/cgi-bin/probe/x/y?q=a+b%21&n=1" > "$www/probe.get"
  probe_expect GET "(unset)" "(unset)" "q=a+b%21&n=1" "" > "$www/probe.get.expected"
  expect_same "$server: GET as the program sees it" "$www/probe.get.expected" "$www/probe.get"

  probe --data-binary 'name=J%C3%BCrg+W&x=%26%3D' "$base_url/cgi-bin/probe/x/y?q=1" > "$www/probe.post"
  probe_expect POST application/x-www-form-urlencoded 25 "q=1" \
    'name=J%C3%BCrg+W&x=%26%3D' > "$www/probe.post.expected"
  expect_same "$server: POST as the program sees it" "$www/probe.post.expected" "$www/probe.post"
  # nginx reads a chunked body whole first: the program still gets its length.
  probe -H 'Transfer-Encoding: chunked' --data-binary 'name=J%C3%BCrg+W&x=%26%3D' \
    "$base_url/cgi-bin/probe/x/y?q=1" > "$www/probe.chunked"
  expect_same "$server: chunked POST as the program sees it" "$www/probe.post.expected" "$www/probe.chunked"

  # ---- the demo shows its form.
  if [ -x "$www/cgi-bin/demo" ]; then
    expect_eq "$server: demo status/type" "200 text/html; charset=utf-8" \
      "$(fetch "$www/demo.out" "$base_url/cgi-bin/demo")"
    expect_has "$server: demo form" "$www/demo.out" '<input type=hidden name="form" value="demo">'
  fi
}

serve nginx "$probe_dir/probe" ${programs[@]+"${programs[@]}"}
checks nginx
serve_stop
if shipped nginx-cgi.conf "$probe_dir/probe" ${programs[@]+"${programs[@]}"}; then
  checks docs/nginx-cgi.conf
fi
finish
