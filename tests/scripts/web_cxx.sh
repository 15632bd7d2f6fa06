#!/usr/bin/env bash
# The C++ examples in the handler style (hello.cpp, upload.cpp) run as CGI
# under lighttpd and under nginx + fcgiwrap, and kept running as FastCGI
# backends behind nginx, on 127.0.0.1: every request gets the same status,
# type, cookie and bytes all three ways, and those are the answers expected
# (a standards-mode page, escaped text, refusals with the status that fits
# them). The backends answer the requests in a row, so each answer also
# shows that nothing of the request before it stayed.
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
. "$VYX_SOURCE_DIR/scripts/lighttpd.sh"
. "$VYX_SOURCE_DIR/scripts/nginx.sh"
www_deps curl

programs=(hello_cpp upload_cpp)
scratch_dir back
for p in "${programs[@]}"; do
  backend "$back" "$p" "$VYX_BINARY_DIR/$p"
done

files=$back/files
mkdir -p "$files"
head -c 3000 /dev/urandom > "$files/a.bin"
printf 'line one\nline two\n' > "$files/b.txt"
: > "$files/empty"
head -c $((5 << 20)) /dev/zero > "$files/big.bin" # over upload's 4 MiB

www_conf() {
  [ "$1" = nginx ] || return 0
  local p
  echo "    client_max_body_size 16m;"
  for p in "${programs[@]}"; do fcgi_location "/fcgi/$p" "$back/$p.sock"; done
}

# ask DIR WHAT CURL-ARGS...: status and type, the cookie set and the body.
ask() {
  local dir=$1 what=$2; shift 2
  curl -sS --max-time 30 -D "$dir/$what.head" -o "$dir/$what.body" \
    -w '%{http_code} %{content_type}' "$@" > "$dir/$what.meta" 2>"$dir/$what.err" ||
    flunk "$dir: $what: $(cat "$dir/$what.err")"
  { grep -i '^set-cookie:' "$dir/$what.head" || true; } | tr -d '\r' > "$dir/$what.cookie"
}

# requests DIR PREFIX: every case, the programs at PREFIX/NAME.
requests() {
  local dir=$1 hello=$2/hello_cpp upload=$2/upload_cpp
  mkdir -p "$dir"
  ask "$dir" hello-name "$hello?who=Ada"
  ask "$dir" hello-nobody "$hello"
  ask "$dir" hello-markup "$hello?who=%3Cb%3EZo%27%C3%A9%3C/b%3E+%26+co%C3"
  ask "$dir" hello-post -d who=Grace "$hello"
  ask "$dir" hello-type -H 'Content-Type: text/plain' -d who=Grace "$hello"
  ask "$dir" hello-method -X DELETE "$hello"
  ask "$dir" upload-form "$upload"
  ask "$dir" upload-files -b uploads=4 --form-string 'note=<b>Zoé</b>' \
    -F "files=@$files/a.bin;type=application/octet-stream" \
    -F "files=@$files/b.txt;filename=../x/b.txt;type=text/plain" "$upload"
  ask "$dir" upload-nothing -b uploads=9x -F note= \
    -F "files=@$files/empty;filename=" "$upload"
  ask "$dir" upload-head -I "$upload"
  : > "$dir/upload-head.body" # curl wrote the head there, Date and all
}

serve lighttpd "$VYX_BINARY_DIR/hello_cpp" "$VYX_BINARY_DIR/upload_cpp"
requests "$back/lighttpd" "$base_url/cgi-bin"
# A body over the limit, refused unread, under lighttpd only: fcgiwrap
# answers 502 when a program leaves its body unread, and behind nginx the
# FastCGI answer waits for the stall limit (VYX_TIMEOUT_MS) before nginx
# passes it on.
ask "$back" upload-too-large -F "files=@$files/big.bin" "$base_url/cgi-bin/upload_cpp"
serve_stop
serve nginx "$VYX_BINARY_DIR/hello_cpp" "$VYX_BINARY_DIR/upload_cpp"
requests "$back/nginx" "$base_url/cgi-bin"
requests "$back/fastcgi" "$base_url/fcgi"

# Every way the same answer.
for f in "$back"/lighttpd/*.meta; do
  what=$(basename "$f" .meta)
  for way in nginx fastcgi; do
    expect_eq "$what: $way status and type" "$(cat "$f")" "$(cat "$back/$way/$what.meta")"
    expect_same "$what: $way cookie" "$back/lighttpd/$what.cookie" "$back/$way/$what.cookie"
    expect_same "$what: $way body" "$back/lighttpd/$what.body" "$back/$way/$what.body"
  done
done

# And the answer expected.
l=$back/lighttpd
page() {
  printf '<!DOCTYPE html>\n<html>\n<head>\n<meta charset="utf-8">\n<title>Hello</title>\n</head>\n<body>\n<p>Hello, %s!</p>\n</BODY>\n</HTML>\n' "$1"
}
html='200 text/html; charset=utf-8'
refused='text/plain; charset=utf-8'
expect_eq "hello, a name" "$html" "$(cat "$l/hello-name.meta")"
expect_same "hello, a name" <(page Ada) "$l/hello-name.body"
expect_same "hello, nobody" <(page world) "$l/hello-nobody.body"
expect_same "hello, markup escaped, UTF-8 mended" \
  <(page "$(printf '&lt;b&gt;Zo&#39;\xc3\xa9&lt;/b&gt; &amp; co\xef\xbf\xbd')") "$l/hello-markup.body"
expect_same "hello, a post" <(page Grace) "$l/hello-post.body"
expect_eq "hello, a body type refused" "415 $refused" "$(cat "$l/hello-type.meta")"
expect_same "hello, a body type refused" <(echo 'Unknown content-type encoding') "$l/hello-type.body"
expect_eq "hello, a method refused" "405 $refused" "$(cat "$l/hello-method.meta")"
expect_same "hello, a method refused" <(echo 'Bad method specified') "$l/hello-method.body"

expect_eq "upload, the form" "$html" "$(cat "$l/upload-form.meta")"
expect_has "upload, the form" "$l/upload-form.body" 'enctype="multipart/form-data"'
expect_eq "upload, files" "$html" "$(cat "$l/upload-files.meta")"
expect_same "upload, the cookie counts" \
  <(echo 'Set-Cookie: uploads=5; Max-Age=86400; Path=/; HttpOnly; SameSite=Lax') "$l/upload-files.cookie"
expect_has "upload, the note escaped" "$l/upload-files.body" '<p>Note: &lt;b&gt;Zoé&lt;/b&gt;</p>'
expect_has "upload, a file" "$l/upload-files.body" '<li>a.bin (application/octet-stream, 3000 bytes)</li>'
expect_has "upload, a file name without its path" "$l/upload-files.body" '<li>b.txt (text/plain, 18 bytes)</li>'
expect_has "upload, the total" "$l/upload-files.body" '<p>3018 bytes in all; upload 5 from this browser.</p>'
expect_has "upload, no file" "$l/upload-nothing.body" '<p>0 bytes in all; upload 1 from this browser.</p>'
expect_eq "upload, too large" "413 $refused" "$(cat "$back/upload-too-large.meta")"
expect_same "upload, too large" <(echo 'Form data byte limit exceeded') "$back/upload-too-large.body"
expect_eq "upload, HEAD" "$html" "$(cat "$l/upload-head.meta")"
finish
