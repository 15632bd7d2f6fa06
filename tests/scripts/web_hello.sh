#!/usr/bin/env bash
# hello.cpp's program (through vyx.hpp) served by a real lighttpd on
# 127.0.0.1 beside hello.c's: the twins answer the same bytes, and those
# bytes are the page expected, for a greeting, an escaped visitor's text, a
# post and a refused request.
set -euo pipefail
. "$VYX_SOURCE_DIR/scripts/lighttpd.sh"
serve lighttpd "$VYX_BINARY_DIR/hello" "$VYX_BINARY_DIR/hello_cpp"

# The page greeting $1, as written.
page() {
  printf '<HTML>\n<HEAD>\n<TITLE>Hello</TITLE>\n</HEAD>\n<BODY>\n<p>Hello, %s!</p>\n</BODY>\n</HTML>\n' "$1"
}

# what | the visitor's name as the page writes it | curl arguments
cases=(
  "nobody|world|"
  "a name|Ada|?who=Ada"
  "markup escaped|&#60;b&#62;Ada&#60;/b&#62; &#38; co|?who=%3Cb%3EAda%3C/b%3E+%26+co"
  "repeated: the first|Ada|?who=Ada&who=Grace"
)
for c in "${cases[@]}"; do
  IFS='|' read -r what shown query <<<"$c"
  for p in hello hello_cpp; do
    expect_answer "$p, $what" "200 text/html" <(page "$shown") "$base_url/cgi-bin/$p$query"
  done
done

for p in hello hello_cpp; do
  expect_answer "$p, a post" "200 text/html" <(page "Grace") \
    -d who=Grace "$base_url/cgi-bin/$p"
  expect_answer "$p, refused body" "400 text/html" <(printf 'Unknown content-type encoding\n') \
    -H 'Content-Type: text/plain' -d who=Grace "$base_url/cgi-bin/$p"
done
finish
