#!/usr/bin/env bash
# hello.c's program served by a real lighttpd on 127.0.0.1, as CGI and kept
# running as a FastCGI backend, then as the backend of nginx under
# docs/nginx-fastcgi.conf: every way answers the same bytes, and those bytes
# are the page expected, for a greeting, an escaped visitor's text, a post
# and a refused request, a JSON post among them: 415. (Its C++ twin answers
# in web_cxx.sh.)
# The backend answers the cases in a row, so a greeting after a named one
# also shows that no request sees the one before.
# test-lock: docs/nginx-fastcgi.conf
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
. "$VYX_SOURCE_DIR/scripts/lighttpd.sh"
. "$VYX_SOURCE_DIR/scripts/shipped.sh"

scratch_dir back
backend "$back" hello "$VYX_BINARY_DIR/hello"

www_conf() {
  cat <<CONF
server.modules += ("mod_fastcgi")
fastcgi.server = (
  "/hello_fcgi" => (( "socket" => "$back/hello.sock", "check-local" => "disable" ))
)
CONF
}
# The page greeting $1, as written.
page() {
  printf '<HTML>\n<HEAD>\n<TITLE>Hello</TITLE>\n</HEAD>\n<BODY>\n<p>Hello, %s!</p>\n</BODY>\n</HTML>\n' "$1"
}

# The error page of a body type refused.
refused() {
  printf '<!DOCTYPE html>\n<html>\n<head>\n<meta charset="utf-8">\n<title>415 Unsupported Media Type</title>\n</head>\n<body>\n<h1>415 Unsupported Media Type</h1>\n<p>Unknown content-type encoding</p>\n</body>\n</html>\n'
}

# what | the visitor's name as the page writes it | query
cases=(
  "a name|Ada|?who=Ada"
  "nobody|world|"
  "markup escaped|&lt;b&gt;Zo&#39;\xc3\xa9&lt;/b&gt; &amp; co|?who=%3Cb%3EZo%27%C3%A9%3C/b%3E+%26+co"
  "ill-formed UTF-8 mended|\xef\xbf\xbd!|?who=%C3!"
  "repeated: the first|Ada|?who=Ada&who=Grace"
)
# checks PATH...: every case, asked of each path in turn.
checks() {
  local c p what shown query
  for c in "${cases[@]}"; do
    IFS='|' read -r what shown query <<<"$c"
    for p in "$@"; do
      expect_answer "$p, $what" "200 text/html; charset=utf-8" <(page "$(printf "$shown")") \
        "$base_url$p$query"
    done
  done

  for p in "$@"; do
    expect_answer "$p, a post" "200 text/html; charset=utf-8" <(page "Grace") \
      -d who=Grace "$base_url$p"
    # A body of a type the program does not read: 415, the status the
    # refusal calls for, on the library's error page.
    expect_answer "$p, refused body" "415 text/html; charset=utf-8" <(refused) \
      -H 'Content-Type: text/plain' -d who=Grace "$base_url$p"
    expect_answer "$p, a JSON post" "415 text/html; charset=utf-8" <(refused) \
      -H 'Content-Type: application/json' -d '{"who":"Grace"}' "$base_url$p"
  done
}

serve lighttpd "$VYX_BINARY_DIR/hello"
checks /cgi-bin/hello /hello_fcgi
serve_stop
# hello.c's program behind the FastCGI configuration docs/ ships, as shipped.
if shipped nginx-fastcgi.conf "$VYX_BINARY_DIR/hello"; then
  checks /app
fi
finish
