#!/usr/bin/env bash
# A chunked PUT through nginx with fastcgi_request_buffering off, which
# passes the body on as it comes and sends no CONTENT_LENGTH: the FastCGI
# backend reads the body to its end, within its limit (64 KiB of JSON), and
# refuses one past it with 413 and the setting's name.
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
. "$VYX_SOURCE_DIR/scripts/nginx.sh"
www_deps curl

prog=$VYX_BINARY_DIR/tests/upload_limits
if [ ! -x "$prog" ]; then
  echo "web_chunked: skipped, $prog was not built"
  exit 77
fi

scratch_dir back
backend "$back" chunked "$prog"

www_conf() {
  [ "$1" = nginx ] || return 0
  fcgi_location /chunked "$back/chunked.sock" "client_max_body_size 1m" \
    "fastcgi_request_buffering off"
}

# put NAME BYTES: a chunked PUT of that many bytes of JSON from a pipe.
put() {
  { printf '"'; head -c $(($2 - 2)) /dev/zero | tr '\0' x; printf '"'; } |
    fetch "$back/$1" -T - -H 'Transfer-Encoding: chunked' \
      -H 'Content-Type: application/json' "$base_url/chunked"
}

serve nginx
expect_eq "a chunked PUT of 1000 bytes" "200 text/plain" "$(put small 1000)"
expect_has "a chunked PUT of 1000 bytes" "$back/small" "json 1000"
expect_eq "a chunked PUT of 64 KiB" "200 text/plain" "$(put fits 65536)"
expect_has "a chunked PUT of 64 KiB" "$back/fits" "json 65536"
expect_eq "a chunked PUT of 64 KiB and a byte" "413 text/plain" "$(put over 65537)"
expect_has "a chunked PUT of 64 KiB and a byte" "$back/over" \
  "sent without CONTENT_LENGTH, is over the limit of 65536 bytes set by vyx_def_maxdata"
# The request after a refused one is read whole again.
expect_eq "a chunked PUT after it" "200 text/plain" "$(put again 1000)"
expect_has "a chunked PUT after it" "$back/again" "json 1000"
[ ! -s "$back/chunked.log" ] || { flunk "the backend wrote to standard error:"; cat "$back/chunked.log"; }
finish
