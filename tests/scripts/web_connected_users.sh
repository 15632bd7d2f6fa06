#!/usr/bin/env bash
# connected_users served by a real lighttpd on 127.0.0.1, fetched with curl.
set -euo pipefail
. "$VYX_SOURCE_DIR/scripts/lighttpd.sh"
serve lighttpd "$VYX_BINARY_DIR/connected_users"

url="$base_url/cgi-bin/connected_users"
page="$VYX_SOURCE_DIR/tests/cgi/connected_users.expected"
expect_answer "GET" "200 text/html" "$page" "$url?ignored=1"
# A POST body is left unread and changes nothing.
expect_answer "POST" "200 text/html" "$page" -d 'a=1&b=2' "$url"
# The data file is not served.
expect_eq "syslog refused" 403 "$(fetch /dev/null "$base_url/cgi-bin/syslog" | cut -d' ' -f1)"
finish
