#!/usr/bin/env bash
# The demo served by a real lighttpd on 127.0.0.1, driven with curl: the
# form, a post with hostile values, the cookie round trip, a refused request.
set -euo pipefail
. "$VYX_SOURCE_DIR/scripts/lighttpd.sh"

www=$(mktemp -d)
trap 'lighttpd_stop "$www"; rm -rf "$www"' EXIT
www_layout "$www" "$VYX_BINARY_DIR/demo"
port=$(free_port)
lighttpd_start "$www" "$port"

url="http://127.0.0.1:$port/cgi-bin/demo"
jar="$www/cookies.txt"
fail=0
check() { # check WHAT FILE NEEDLE: the fixed text NEEDLE is in FILE
  grep -qF -- "$3" "$2" || { echo "FAIL: $1: no '$3' in:"; cat "$2"; fail=1; }
}
absent() { # absent WHAT FILE NEEDLE
  if grep -qF -- "$3" "$2"; then echo "FAIL: $1: '$3' found"; fail=1; fi
}

# The form, with the hidden field and the repeated checkbox.
curl -sS -D "$www/h1" -o "$www/b1" -c "$jar" "$url"
check "GET status" "$www/h1" "HTTP/1.1 200"
check "GET type" "$www/h1" "Content-type: text/html; charset=ISO-8859-1"
check "form" "$www/b1" '<form method="POST">'
check "hidden field" "$www/b1" '<input type=hidden name="form" value="demo">'
check "escaped checkbox value" "$www/b1" 'value="salt &#38; pepper"'
check "no cookies yet" "$www/b1" '<p>(none)</p>'
absent "GET sets no cookie" "$www/h1" "Set-Cookie"

# A post with markup in every field: all of it comes back escaped.
curl -sS -D "$www/h2" -o "$www/b2" -b "$jar" -c "$jar" \
  --data-urlencode 'name=<script>alert("x")</script>' \
  --data-urlencode 'topping=cheese' --data-urlencode 'topping=salt & pepper' \
  --data-urlencode '<b>=<i>"quoted"</i>' -d 'form=demo' "$url"
check "POST status" "$www/h2" "HTTP/1.1 200"
check "cookie set" "$www/h2" "Set-Cookie: demo_posts=1; expires="
check "cookie path" "$www/h2" "GMT; path=/;"
check "greeting" "$www/b2" 'Hello, &#60;script&#62;alert(&#34;x&#34;)&#60;/script&#62;! Your toppings: cheese, salt &#38; pepper.'
check "hostile name" "$www/b2" '<li><code>&#60;b&#62;</code> = <code>&#60;i&#62;&#34;quoted&#34;&#60;/i&#62;</code></li>'
check "hidden came back" "$www/b2" '<li><code>form</code> = <code>demo</code></li>'
absent "raw script" "$www/b2" "<script>"
absent "raw markup" "$www/b2" "<i>"
[ "$(grep -c '<li><code>topping</code>' "$www/b2")" = 2 ] ||
  { echo "FAIL: both toppings listed"; fail=1; }

# The cookie comes back on the next request, and the next post counts on.
curl -sS -o "$www/b3" -b "$jar" "$url"
check "cookie back" "$www/b3" '<li><code>demo_posts</code> = <code>1</code></li>'
curl -sS -D "$www/h4" -o /dev/null -b "$jar" -d 'form=demo' "$url"
check "second post" "$www/h4" "Set-Cookie: demo_posts=2;"

# A hostile cookie is shown escaped, and a nonsense count starts again.
curl -sS -D "$www/h5" -o "$www/b5" -H 'Cookie: demo_posts=-5; evil=<img src=x onerror=alert(1)>' \
  -d 'form=demo' "$url"
check "evil cookie" "$www/b5" '<code>evil</code> = <code>&#60;img src=x onerror=alert(1)&#62;</code>'
check "count reset" "$www/h5" "Set-Cookie: demo_posts=1;"
absent "raw img" "$www/b5" "<img"

# Requests the library refuses get a 400 with the reason.
curl -sS -D "$www/h6" -o "$www/b6" -H 'Content-Type: text/plain' -d 'a=1' "$url"
check "wrong type" "$www/h6" "HTTP/1.1 400"
check "wrong type reason" "$www/b6" "Bad request: Unknown content-type encoding"
curl -sS -D "$www/h7" -o "$www/b7" -X PUT -d 'a=1' "$url"
check "wrong method" "$www/b7" "Bad request: Bad method specified"

[ $fail = 0 ] && echo "web_demo: all checks passed"
exit $fail
