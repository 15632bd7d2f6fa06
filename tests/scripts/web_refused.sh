#!/usr/bin/env bash
# Refused requests with a body (a type, a method, a size the programs do not
# take) under nginx + fcgiwrap on 127.0.0.1 get the refusal's status, never
# 502. fcgiwrap writes the body into the program after starting it and
# answers 502 itself when that write finds the program gone, so a program
# must take a small refused body in before it ends. The body sent after a
# pause, to a location that passes it on unbuffered, makes that race certain
# rather than a matter of load; the buffered location is asked in a row.
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
. "$VYX_SOURCE_DIR/scripts/nginx.sh"
www_deps curl

# /late/cgi-bin/NAME: the program, its body passed on as it arrives.
www_conf() {
  cat <<CONF
    location /late/ {
      fastcgi_request_buffering off;
      fastcgi_split_path_info ^/late(/cgi-bin/[^/]+)(.*)\$;
      include $2/fastcgi.params;
      fastcgi_pass unix:$2/fcgiwrap.sock;
    }
CONF
}

# late METHOD PATH TYPE BODY: the status of a request whose body follows its
# head after a pause.
late() {
  local status=
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf '%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n' \
    "$1" "$2" "$3" "${#4}" >&3
  sleep 0.1
  printf '%s' "$4" >&3
  read -r -t 30 _ status _ <&3 || true
  exec 3<&-
  echo "${status:-none}"
}

# statuses COUNT COMMAND...: each status COMMAND printed, with how often.
statuses() {
  local n=$1 i; shift
  for ((i = 0; i < n; i++)); do "$@"; done | sort | uniq -c |
    awk '{ printf "%s%s x%s", s, $2, $1; s = ", " }'
}

serve nginx "$VYX_BINARY_DIR/hello_cpp" "$VYX_BINARY_DIR/hello"
# what | method | type | body | status
cases=(
  "a text body|POST|text/plain|who=Grace|415"
  "a JSON body|POST|application/json|{\"who\":\"Grace\"}|415"
  "a method with a body|DELETE|application/x-www-form-urlencoded|who=Grace|405"
  "a form, taken|POST|application/x-www-form-urlencoded|who=Grace|200"
)
for p in hello_cpp hello; do
  for c in "${cases[@]}"; do
    IFS='|' read -r what method type body status <<<"$c"
    expect_eq "$p, $what, its body late" "$status x5" \
      "$(statuses 5 late "$method" "/late/cgi-bin/$p" "$type" "$body")"
  done
  expect_eq "$p, a text body, in a row" "415 x50" \
    "$(statuses 50 curl -sS --max-time 30 -o /dev/null -w '%{http_code}\n' \
      -H 'Content-Type: text/plain' -d who=Grace "$base_url/cgi-bin/$p")"
done
finish
