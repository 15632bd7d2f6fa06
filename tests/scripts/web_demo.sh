#!/usr/bin/env bash
# The demo served by a real lighttpd on 127.0.0.1, driven with curl: the
# form, a post with hostile values, the cookie round trip, a refused request.
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
. "$VYX_SOURCE_DIR/scripts/lighttpd.sh"
serve lighttpd "$VYX_BINARY_DIR/demo"

url="$base_url/cgi-bin/demo"
jar="$www/cookies.txt"

# The form, with the hidden field and the repeated checkbox.
curl -sS -D "$www/h1" -o "$www/b1" -c "$jar" "$url"
expect_has "GET status" "$www/h1" "HTTP/1.1 200"
expect_has "GET type" "$www/h1" "Content-type: text/html; charset=utf-8"
expect_has "form" "$www/b1" '<form method="POST">'
expect_has "hidden field" "$www/b1" '<input type=hidden name="form" value="demo">'
expect_has "escaped checkbox value" "$www/b1" 'value="salt &amp; pepper"'
expect_has "no cookies yet" "$www/b1" '<p>(none)</p>'
expect_lacks "GET sets no cookie" "$www/h1" "Set-Cookie"

# A post with markup in every field: all of it comes back escaped.
curl -sS -D "$www/h2" -o "$www/b2" -b "$jar" -c "$jar" \
  --data-urlencode 'name=<script>alert("x")</script>' \
  --data-urlencode 'topping=cheese' --data-urlencode 'topping=salt & pepper' \
  --data-urlencode '<b>=<i>"quoted"</i>' -d 'form=demo' "$url"
expect_has "POST status" "$www/h2" "HTTP/1.1 200"
expect_has "cookie set" "$www/h2" "Set-Cookie: demo_posts=1; Max-Age=86400; Path=/; HttpOnly; SameSite=Lax"
expect_has "greeting" "$www/b2" 'Hello, &lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;! Your toppings: cheese, salt &amp; pepper.'
expect_has "hostile name" "$www/b2" '<li><code>&lt;b&gt;</code> = <code>&lt;i&gt;&quot;quoted&quot;&lt;/i&gt;</code></li>'
expect_has "hidden came back" "$www/b2" '<li><code>form</code> = <code>demo</code></li>'
expect_lacks "raw script" "$www/b2" "<script>"
expect_lacks "raw markup" "$www/b2" "<i>"
expect_eq "both toppings listed" 2 "$(grep -c '<li><code>topping</code>' "$www/b2")"

# The cookie comes back on the next request, and the next post counts on.
curl -sS -o "$www/b3" -b "$jar" "$url"
expect_has "cookie back" "$www/b3" '<li><code>demo_posts</code> = <code>1</code></li>'
curl -sS -D "$www/h4" -o /dev/null -b "$jar" -d 'form=demo' "$url"
expect_has "second post" "$www/h4" "Set-Cookie: demo_posts=2;"

# Text in any script comes back as typed; bytes that are not UTF-8 as U+FFFD.
curl -sS -o "$www/b8" --data-urlencode 'name=Zoé 日本 <b>' -d 'form=demo' "$url"
expect_has "UTF-8 greeting" "$www/b8" 'Hello, Zoé 日本 &lt;b&gt;! Your toppings: none.'
curl -sS -o "$www/b9" -d 'name=Jos%E9' -d 'form=demo' "$url"
expect_has "Latin-1 byte mended" "$www/b9" $'Hello, Jos\xef\xbf\xbd!'


# A hostile cookie is shown escaped, and a nonsense count starts again.
curl -sS -D "$www/h5" -o "$www/b5" -H 'Cookie: demo_posts=-5; evil=<img src=x onerror=alert(1)>' \
  -d 'form=demo' "$url"
expect_has "evil cookie" "$www/b5" '<code>evil</code> = <code>&lt;img src=x onerror=alert(1)&gt;</code>'
expect_has "count reset" "$www/h5" "Set-Cookie: demo_posts=1;"
expect_lacks "raw img" "$www/b5" "<img"

# Requests the library refuses get a 400 with the reason.
curl -sS -D "$www/h6" -o "$www/b6" -H 'Content-Type: text/plain' -d 'a=1' "$url"
expect_has "wrong type" "$www/h6" "HTTP/1.1 400"
expect_has "wrong type reason" "$www/b6" "Bad request: Unknown content-type encoding"
curl -sS -D "$www/h7" -o "$www/b7" -X PUT -d 'a=1' "$url"
expect_has "wrong method" "$www/b7" "Bad request: Bad method specified"


# The form is checked whole: each mistake is shown next to its field.
curl -sS -o "$www/c1" -d 'name=Ada' -d 'age=200' -d 'email=no-at-sign' -d 'size=huge' \
  -d 'form=demo' "$url"
expect_has "mistakes said" "$www/c1" 'id="mistakes"'
expect_has "age why" "$www/c1" '<strong class="why" id="why-age">must be at most 150</strong>'
expect_has "email why" "$www/c1" '<strong class="why" id="why-email">must be an e-mail address</strong>'
expect_has "size why" "$www/c1" '<strong class="why" id="why-size">must be one of the choices offered</strong>'
expect_lacks "name passed" "$www/c1" 'id="why-name"'
curl -sS -o "$www/c2" -d 'name=Ada' -d 'age=36' -d 'email=ada%40example.org' -d 'size=small' \
  -d 'form=demo' "$url"
expect_lacks "a good form has no mistakes" "$www/c2" 'class="why"'

# A form another site posted is refused before it is read; one the page's
# own site posted is answered.
curl -sS -D "$www/h9" -o "$www/b9x" -H 'Sec-Fetch-Site: cross-site' -H 'Origin: https://evil.example' \
  -d 'name=Mallory' -d 'form=demo' "$url"
expect_has "cross-site refused" "$www/h9" "HTTP/1.1 403"
expect_lacks "cross-site not read" "$www/b9x" "Mallory"
curl -sS -D "$www/h10" -o /dev/null -H 'Origin: http://other.example:1' -d 'form=demo' "$url"
expect_has "foreign origin refused" "$www/h10" "HTTP/1.1 403"
curl -sS -D "$www/h11" -o "$www/b11" -H "Origin: $base_url" -d 'name=Ada' -d 'form=demo' "$url"
expect_has "own origin answered" "$www/h11" "HTTP/1.1 200"
curl -sS -D "$www/h12" -o /dev/null -H 'Sec-Fetch-Site: same-origin' -d 'form=demo' "$url"
expect_has "same-origin answered" "$www/h12" "HTTP/1.1 200"

finish
