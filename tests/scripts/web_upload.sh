#!/usr/bin/env bash
# Requests as browsers and HTTP clients send them, under lighttpd and under
# nginx + fcgiwrap, driven with curl: file uploads (a binary file of a few
# hundred KiB handed back byte for byte), HEAD, a charset parameter, an empty
# POST. echo_request opts in to both settings when installed as echo_upload;
# under its own name it still refuses all of these.
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
. "$VYX_SOURCE_DIR/scripts/lighttpd.sh"
. "$VYX_SOURCE_DIR/scripts/nginx.sh"

scratch_dir files
head -c 300000 /dev/urandom > "$files/photo.bin"
# The bytes that end a part's data and open the next delimiter, inside data.
printf 'a\r\n--\r\n--x\n\r\n' > "$files/near.txt"
: > "$files/empty"

checks() {
  local server=$1 url="$base_url/cgi-bin/echo_upload"
  cp "$www/cgi-bin/echo_request" "$www/cgi-bin/echo_upload"
  local got="$www/got"

  expect_answer "$server: upload listing" "200 text/plain" <(printf '%s\n' \
    'form text=J%c3%bcrg%20M' \
    'file photo=photo.bin|application/octet-stream|300000' \
    'file photo=near.txt|text/plain|13' \
    'file empty=|application/octet-stream|0') \
    -F 'text=Jürg M' -F "photo=@$files/photo.bin;type=application/octet-stream" \
    -F "photo=@$files/near.txt;type=text/plain" \
    -F "empty=@$files/empty;filename=;type=application/octet-stream" "$url"
  expect_eq "$server: file handed back" "200 application/octet-stream" \
    "$(fetch "$got" -F "photo=@$files/photo.bin" "$url?raw")"
  expect_same "$server: file handed back byte for byte" "$files/photo.bin" "$got"
  expect_answer "$server: a path is no file name" "200 text/plain" \
    <(printf 'file f=passwd|text/plain|13\n') \
    -F "f=@$files/near.txt;filename=../../etc/passwd;type=text/plain" "$url"

  expect_eq "$server: HEAD" "200 text/plain" "$(fetch "$got" -I "$url?a=1")"
  expect_answer "$server: charset parameter" "200 text/plain" \
    <(printf 'form a=1\nform b=%%c3%%a9\n') \
    -H 'Content-Type: application/x-www-form-urlencoded; charset=UTF-8' \
    --data-raw 'a=1&b=%C3%A9' "$url"
  expect_answer "$server: empty POST" "200 text/plain" /dev/null -d '' "$url"

  # The same requests to the program under its own name: refused as ever.
  url="$base_url/cgi-bin/echo_request"
  expect_answer "$server: upload by default" "400 text/plain" \
    <(printf 'Unknown content-type encoding\n') -F "photo=@$files/near.txt" "$url"
  expect_eq "$server: HEAD by default" "400 text/plain" "$(fetch "$got" -I "$url")"
  expect_answer "$server: empty POST by default" "400 text/plain" \
    <(printf 'Bad content-length\n') -d '' "$url"
}

serve lighttpd "$VYX_BINARY_DIR/tests/echo_request"
checks lighttpd
serve_stop
serve nginx "$VYX_BINARY_DIR/tests/echo_request"
checks nginx
finish
