#!/usr/bin/env bash
# connected_users served by a real lighttpd and by nginx through fcgiwrap on
# 127.0.0.1, then under each CGI configuration docs/ ships, exactly as
# shipped (nginx with fcgiwrap, lighttpd, Apache), fetched with curl: the
# page, byte for byte, and its data file refused.
# test-lock: docs/nginx-cgi.conf docs/lighttpd.conf docs/apache.conf
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
. "$VYX_SOURCE_DIR/scripts/lighttpd.sh"
. "$VYX_SOURCE_DIR/scripts/shipped.sh"

checks() {
  local server=$1 url="$base_url/cgi-bin/connected_users"
  local page="$VYX_SOURCE_DIR/tests/cgi/connected_users.expected"
  expect_answer "$server: GET" "200 text/html" "$page" "$url?ignored=1"
  # A POST body is left unread and changes nothing.
  expect_answer "$server: POST" "200 text/html" "$page" -d 'a=1&b=2' "$url"
  # The data file is not served.
  expect_eq "$server: syslog refused" 403 \
    "$(fetch /dev/null "$base_url/cgi-bin/syslog" | cut -d' ' -f1)"
}

serve lighttpd "$VYX_BINARY_DIR/connected_users"
checks lighttpd
serve_stop
serve nginx "$VYX_BINARY_DIR/connected_users"
checks nginx
serve_stop
for conf in nginx-cgi.conf lighttpd.conf apache.conf; do
  if shipped "$conf" "$VYX_BINARY_DIR/connected_users"; then
    checks "docs/$conf"
    serve_stop
  fi
done
finish
