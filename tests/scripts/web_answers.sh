#!/usr/bin/env bash
# Conditional GET, content negotiation and a redirect after a POST under a
# real nginx on 127.0.0.1, fetched with curl: tests/cgi/notes.c as CGI
# (through fcgiwrap) and as a FastCGI backend. A client whose copy is still
# good gets 304 and not one byte of body; the others get the form and the
# language their Accept headers ask for.
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
. "$VYX_SOURCE_DIR/scripts/nginx.sh"

notes=$VYX_BINARY_DIR/tests/notes
scratch_dir back
backend "$back" notes "$notes"

www_conf() {
  fcgi_location /notes_fcgi "$back/notes.sock"
}

changed='Sun, 06 Nov 1994 08:49:37 GMT'
page() {
  printf '<!DOCTYPE html>\n<html>\n<head>\n<meta charset="utf-8">\n<title>Note</title>\n</head>\n<body>\n<p>%s</p>\n</BODY>\n</HTML>\n' "$1"
}

# head WHAT FILE NAME VALUE: the answer's head in FILE has the line.
head_has() {
  tr -d '\r' <"$2" | grep -qixF "$3: $4" || { flunk "$1: no '$3: $4' in:"; cat "$2"; }
}

checks() {
  local u=$1 h=$back/head b=$back/body
  expect_answer "$u, first load" "200 text/html; charset=utf-8" <(page Hello) -D "$h" "$u"
  head_has "$u, first load" "$h" ETag '"v1-html"'
  head_has "$u, first load" "$h" Last-Modified "$changed"
  head_has "$u, first load" "$h" Cache-Control no-cache
  head_has "$u, first load" "$h" Vary 'Accept, Accept-Language'

  # what | curl arguments: each a copy still good
  local fresh=(
    'same tag|-H|If-None-Match: "v1-html"'
    'weak tag in a list|-H|If-None-Match: "v0", W/"v1-html"'
    'any tag|-H|If-None-Match: *'
    'same date|-H|If-Modified-Since: '"$changed"
    'later date, asctime|-H|If-Modified-Since: Mon Nov  7 08:49:37 1994'
    'HEAD|-I|-H|If-None-Match: "v1-html"'
  )
  local c what args
  for c in "${fresh[@]}"; do
    IFS='|' read -r -a args <<<"$c"
    what=${args[0]}; args=("${args[@]:1}")
    # Status and the bytes of body that came.
    expect_eq "$u, $what: 304, no body" "304 0" \
      "$(curl -sS --max-time 30 -D "$h" -o /dev/null -w '%{http_code} %{size_download}' \
        "${args[@]}" "$u")"
    head_has "$u, $what" "$h" ETag '"v1-html"'
    head_has "$u, $what" "$h" Cache-Control no-cache
  done

  # Copies that are not good any more: the whole page.
  expect_answer "$u, other tag" "200 text/html; charset=utf-8" <(page Hello) \
    -H 'If-None-Match: "v0"' "$u"
  expect_answer "$u, older date" "200 text/html; charset=utf-8" <(page Hello) \
    -H 'If-Modified-Since: Sat, 05 Nov 1994 08:49:37 GMT' "$u"
  expect_answer "$u, tag wins over date" "200 text/html; charset=utf-8" <(page Hello) \
    -H 'If-None-Match: "v0"' -H "If-Modified-Since: $changed" "$u"
  expect_answer "$u, tag of the other form" "200 application/json" \
    <(echo '{"note":"Hello"}') -H 'Accept: application/json' -H 'If-None-Match: "v1-html"' "$u"

  # Negotiation.
  expect_answer "$u, JSON asked" "200 application/json" <(echo '{"note":"Hallo"}') \
    -H 'Accept: text/html;q=0.5, application/json' -H 'Accept-Language: de-CH, en;q=0.5' "$u"
  expect_answer "$u, German page" "200 text/html; charset=utf-8" <(page Hallo) -D "$h" \
    -H 'Accept-Language: fr, de-AT;q=0.8' "$u"
  head_has "$u, German page" "$h" Content-Language de
  expect_eq "$u, nothing acceptable" "406 text/html; charset=utf-8" \
    "$(fetch "$b" -H 'Accept: image/png' "$u")"
  expect_has "$u, nothing acceptable" "$b" '<title>406 Not Acceptable</title>'

  # A post is answered with 303, which the browser follows with a GET.
  expect_eq "$u, post" "303 text/html; charset=utf-8" "$(fetch "$b" -D "$h" -d x=1 "$u")"
  head_has "$u, post" "$h" Location '/cgi-bin/notes?saved=1'
  expect_has "$u, post" "$b" '<a href="/cgi-bin/notes?saved=1">'
}

serve nginx "$notes"
checks "$base_url/cgi-bin/notes"
checks "$base_url/notes_fcgi"
finish
