#!/usr/bin/env bash
# A visitor's text with CR and LF handed to every header writer, under a real
# lighttpd on 127.0.0.1: the answer never carries an added header line, and
# the body is the program's, unchanged.
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
. "$VYX_SOURCE_DIR/scripts/lighttpd.sh"
serve lighttpd "$VYX_BINARY_DIR/tests/header_writers"
url="$base_url/cgi-bin/header_writers"

writers=(content status location pragma cookie_name cookie_value
         cookie_expires cookie_path cookie_domain set_name set_value set_path
         set_domain)
# %0D, %0A, CR LF, and CR LF CR LF, which would end the header block. They go
# in a posted body: lighttpd refuses control bytes in the query string.
payloads=(%0D %0A %0D%0A %0D%0A%0D%0A)
injected=X-Injected:%201
for w in "${writers[@]}"; do
  for p in "${payloads[@]}"; do
    for v in "$p$injected" "a$p$injected" "a$p" "$p"; do
      what="$w v=$v"
      head=$(mktemp -p "$www")
      status=$(curl -sS --max-time 30 -D "$head" -o "$www/body" \
        -w '%{http_code}' --data-raw "w=$w&v=$v" "$url")
      expect_eq "$what: status" 200 "$status"
      expect_same "$what: body" <(printf 'intact\n') "$www/body"
      if grep -qi '^X-Injected' "$head"; then
        flunk "$what: a header line was added:"; cat "$head"
      fi
      rm -f "$head"
    done
  done
done
finish "${#writers[@]} writers x ${#payloads[@]} payloads x 4 places"
