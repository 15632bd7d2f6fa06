#!/usr/bin/env bash
# connected_users served by a real lighttpd on 127.0.0.1, fetched with curl.
set -euo pipefail
. "$VYX_SOURCE_DIR/scripts/lighttpd.sh"

www=$(mktemp -d)
trap 'lighttpd_stop "$www"; rm -rf "$www"' EXIT
www_layout "$www" "$VYX_BINARY_DIR/connected_users"
printf 'MAC a\nnothing\nMAC b MAC c\n' > "$www/cgi-bin/syslog"
port=$(free_port)
lighttpd_start "$www" "$port"

url="http://127.0.0.1:$port/cgi-bin/connected_users"
body=$(mktemp -p "$www")
meta=$(curl -sS -o "$body" -w '%{http_code} %{content_type}' "$url?ignored=1")
expected="<HTML>
<HEAD>
<TITLE>Nombre d'utilisateurs connectes</TITLE>
</HEAD>
<BODY>
<pre>
Le nombre d'utilisateurs connectes est 2 
</pre>
</BODY>
</HTML>"
fail=0
[ "$meta" = "200 text/html" ] || { echo "FAIL: status/type: $meta"; fail=1; }
# $(...) drops the final line feed; compare the bytes exactly instead.
if ! cmp -s "$body" <(printf '%s\n' "$expected"); then
  echo "FAIL: body differs:"; cat -A "$body"; fail=1
fi
# A POST body is left unread and changes nothing.
post=$(curl -sS -d 'a=1&b=2' "$url")
[ "$post" = "$expected" ] || { echo "FAIL: POST answer differs"; fail=1; }
# The data file is not served.
code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/cgi-bin/syslog")
[ "$code" = 403 ] || { echo "FAIL: syslog served with $code"; fail=1; }
[ $fail = 0 ] && echo "web_connected_users: all checks passed"
exit $fail
