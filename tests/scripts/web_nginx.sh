#!/usr/bin/env bash
# Our programs served by a real nginx through fcgiwrap on 127.0.0.1, fetched
# with curl: what the programs are handed (variables, body, working
# directory) and what comes back.
set -euo pipefail
. "$VYX_SOURCE_DIR/scripts/nginx.sh"

programs=("$VYX_BINARY_DIR/connected_users")
# Built by other parts of the tree when present.
for p in "$VYX_BINARY_DIR/demo" "$VYX_BINARY_DIR/examples/demo" \
         "$VYX_BINARY_DIR/tests/echo_request"; do
  [ -x "$p" ] && programs+=("$p")
done
serve nginx "${programs[@]}"
base=$base_url
version=$("$(tool nginx)" -v 2>&1 | sed 's|.*nginx/||')

# A probe that shows what a CGI program gets: its working directory, the 26
# variables vyx captures, in the order of vyxEnv, and its standard input.
cat > "$www/cgi-bin/probe" <<'SH'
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
chmod +x "$www/cgi-bin/probe"

# ---- connected_users, byte for byte
url="$base/cgi-bin/connected_users"
page="$VYX_SOURCE_DIR/tests/cgi/connected_users.expected"
expect_answer "connected_users page" "200 text/html" "$page" "$url?ignored=1"
# A POST body is left unread and changes nothing.
expect_answer "connected_users page after POST" "200 text/html" "$page" -d 'a=1&b=2' "$url"
expect_eq "syslog refused" 403 "$(fetch /dev/null "$base/cgi-bin/syslog" | cut -d' ' -f1)"

# ---- what a program is handed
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
probe "$base/cgi-bin/probe/x/y?q=a+b%21&n=1" > "$www/probe.get"
probe_expect GET "(unset)" "(unset)" "q=a+b%21&n=1" "" > "$www/probe.get.expected"
expect_same "GET as the program sees it" "$www/probe.get.expected" "$www/probe.get"

probe --data-binary 'name=J%C3%BCrg+W&x=%26%3D' "$base/cgi-bin/probe/x/y?q=1" > "$www/probe.post"
probe_expect POST application/x-www-form-urlencoded 25 "q=1" \
  'name=J%C3%BCrg+W&x=%26%3D' > "$www/probe.post.expected"
expect_same "POST as the program sees it" "$www/probe.post.expected" "$www/probe.post"
# nginx reads a chunked body whole first: the program still gets its length.
probe -H 'Transfer-Encoding: chunked' --data-binary 'name=J%C3%BCrg+W&x=%26%3D' \
  "$base/cgi-bin/probe/x/y?q=1" > "$www/probe.chunked"
expect_same "chunked POST as the program sees it" "$www/probe.post.expected" "$www/probe.chunked"

# ---- the demo and echo_request: the demo shows its form, echo_request hands
# back the decoded form values of a GET and of a POST, exactly.
if [ -x "$www/cgi-bin/demo" ]; then
  expect_eq "demo status/type" "200 text/html; charset=utf-8" \
    "$(fetch "$www/demo.out" "$base/cgi-bin/demo")"
  expect_has "demo form" "$www/demo.out" '<input type=hidden name="form" value="demo">'
fi
if [ -x "$www/cgi-bin/echo_request" ]; then
  code=$(curl -sS -o "$www/echo.get" -w '%{http_code}' \
    "$base/cgi-bin/echo_request?alpha=x+y%21&beta=2&alpha=%3D")
  expect_eq "echo_request GET status" 200 "$code"
  printf 'form alpha=x%%20y!\nform beta=2\nform alpha=%%3d\n' > "$www/echo.get.expected"
  expect_same "echo_request GET" "$www/echo.get.expected" "$www/echo.get"
  code=$(curl -sS -o "$www/echo.post" -w '%{http_code}' -d 'alpha=p+q%21&beta=3' \
    -b 'c=1; d=%41' "$base/cgi-bin/echo_request")
  expect_eq "echo_request POST status" 200 "$code"
  printf 'form alpha=p%%20q!\nform beta=3\ncookie c=1\ncookie d=A\n' > "$www/echo.post.expected"
  expect_same "echo_request POST" "$www/echo.post.expected" "$www/echo.post"
fi

finish "${#programs[@]} programs"
