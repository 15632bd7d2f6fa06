#!/usr/bin/env bash
# Basic sign-in reaches a program: as CGI under lighttpd, which passes the
# Authorization header as it is, and as a FastCGI backend under nginx, which
# passes every request header. A wrong or missing password is answered
# with the 401 challenge.
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
. "$VYX_SOURCE_DIR/scripts/nginx.sh"
. "$VYX_SOURCE_DIR/scripts/lighttpd.sh"
www_deps curl

prog=$VYX_BINARY_DIR/tests/signin
scratch_dir back
# A password made for this run: none is built in.
pass="p$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n'):x"
printf '%s\n' "$pass" > "$back/signin.secret"

www_conf() {
  if [ "$1" = nginx ]; then
    fcgi_location /signin "$back/signin.sock"
  fi
}

# signs_in WHERE URL: ada with the password gets the page; with a wrong
# one, another user or no header, the challenge.
signs_in() {
  local where=$1 url=$2
  curl -sS -D "$back/h1" -o "$back/b1" -u "ada:$pass" "$url"
  expect_has "signed in ($where)" "$back/b1" "signed in as ada"
  expect_has "200 ($where)" "$back/h1" " 200"
  curl -sS -D "$back/h2" -o "$back/b2" -u "ada:${pass}y" "$url"
  expect_has "wrong password refused ($where)" "$back/h2" " 401"
  expect_has "challenge ($where)" "$back/h2" 'WWW-Authenticate: Basic realm="vyx test", charset="UTF-8"'
  expect_lacks "wrong password not let in ($where)" "$back/b2" "signed in"
  curl -sS -D "$back/h3" -o /dev/null -u "eve:$pass" "$url"
  expect_has "another user refused ($where)" "$back/h3" " 401"
  curl -sS -D "$back/h4" -o /dev/null "$url"
  expect_has "no header refused ($where)" "$back/h4" " 401"
}

serve lighttpd "$prog"
cp "$back/signin.secret" "$www/cgi-bin/"
signs_in "lighttpd, CGI" "$base_url/cgi-bin/signin"
serve_stop

backend_cwd=$back backend "$back" signin "$prog"
serve nginx
signs_in "nginx, FastCGI" "$base_url/signin"

finish
