#!/usr/bin/env bash
# The JSON endpoint (examples/json.c) called as an API is: curl sends JSON
# with POST, PUT, PATCH and DELETE, other types, broken JSON and a body over
# the limit, under lighttpd as CGI and under nginx with the program as a
# FastCGI backend of its own, where a request after a body must not see it.
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
. "$VYX_SOURCE_DIR/scripts/lighttpd.sh"
. "$VYX_SOURCE_DIR/scripts/nginx.sh"
www_deps curl

prog=$VYX_BINARY_DIR/json
if [ ! -x "$prog" ]; then
  echo "web_bodies: skipped, $prog was not built (cJSON missing: scripts/deps.sh)"
  exit 77
fi

scratch_dir back
backend "$back" json "$prog"

# nginx hands the backend bodies up to 2 MiB, so that the program's own
# limit (1 MiB) is the one that answers.
www_conf() {
  [ "$1" = nginx ] || return 0
  fcgi_location /json "$back/json.sock" "client_max_body_size 2m"
}

over=$back/over.json
{ printf '"'; head -c 1048576 /dev/zero | tr '\0' x; printf '"'; } > "$over"

json='application/json'
checks() {
  local url=$1 got=$back/got
  expect_answer "$served: JSON POST" "200 $json" <(printf '%s\n' \
    '{"method":"POST","form":{"id":"7","tag":"a b"},"bytes":47,"json":{"name":"Zoé \u003cb\u003e","n":[1,2.5,true,null]}}') \
    -H "Content-Type: $json" --data-raw '{"name": "Zoé <b>", "n": [1, 2.5, true, null]}' \
    "$url?id=7&tag=a+b&id=8"
  expect_answer "$served: PUT" "200 $json" <(printf '%s\n' \
    '{"method":"PUT","form":{},"bytes":14,"json":{"done":false}}') \
    -X PUT -H "Content-Type: $json; charset=utf-8" --data-raw '{"done":false}' "$url"
  expect_answer "$served: PATCH" "200 $json" <(printf '%s\n' \
    '{"method":"PATCH","form":{"id":"3"},"bytes":2,"json":[]}') \
    -X PATCH -H "Content-Type: $json" --data-raw '[]' "$url?id=3"
  expect_answer "$served: DELETE with a body" "200 $json" <(printf '%s\n' \
    '{"method":"DELETE","form":{"id":"3"},"bytes":4,"json":null}') \
    -X DELETE -H "Content-Type: $json" --data-raw 'null' "$url?id=3"
  expect_answer "$served: GET" "200 $json" <(printf '%s\n' \
    '{"method":"GET","form":{"q":"1"},"bytes":0}') "$url?q=1"
  # A file sent with curl -T: a PUT without a type.
  printf '{"a":1}' > "$back/put.json"
  expect_answer "$served: PUT of a file without a type" "415 $json" \
    <(printf '%s\n' '{"error":"send application/json"}') -T "$back/put.json" "$url"
  expect_answer "$served: broken JSON" "400 $json" \
    <(printf '%s\n' '{"error":"the body is no JSON"}') \
    -H "Content-Type: $json" --data-raw '{"a":1}x' "$url"
  expect_answer "$served: over the limit" "413 $json" \
    <(printf '%s\n' '{"error":"Form data byte limit exceeded"}') \
    -X PUT -H "Content-Type: $json" --data-binary @"$over" "$url"
  expect_answer "$served: an upload is no API body" "400 $json" \
    <(printf '%s\n' '{"error":"Unknown content-type encoding"}') \
    -F "f=@$back/put.json" "$url"
}

serve lighttpd "$prog"
checks "$base_url/cgi-bin/json"
serve_stop

serve nginx
checks "$base_url/json"
# The same process answers request after request: a body of one request is
# gone for the next.
fetch /dev/null -X PUT -H "Content-Type: $json" --data-raw '{"secret":1}' \
  "$base_url/json" >/dev/null
expect_answer "nginx: the request after a body" "200 $json" \
  <(printf '%s\n' '{"method":"GET","form":{},"bytes":0}') "$base_url/json"
expect_quiet "the backend" "$back/json.log"
finish
