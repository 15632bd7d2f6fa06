#!/usr/bin/env bash
# One program, two body limits: JSON up to 64 KiB (vyx_def_maxdata) and
# uploads up to 300 MiB, spooled (vyx_def_maxupload), under lighttpd as CGI
# and under nginx with the program as a FastCGI backend of its own. A body
# of each kind at its limit is read; one past it is refused with 413 and a
# detail that names the setting to change.
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
. "$VYX_SOURCE_DIR/scripts/lighttpd.sh"
. "$VYX_SOURCE_DIR/scripts/nginx.sh"
www_deps curl

prog=$VYX_BINARY_DIR/tests/upload_limits
if [ ! -x "$prog" ]; then
  echo "web_upload_limits: skipped, $prog was not built"
  exit 77
fi
mib=300 # as the program has it
limit=$((mib << 20))

scratch_dir back
mkdir "$back/spool"
# The multipart framing around the file takes a few hundred bytes: a file
# 4 KiB short of the limit fits, one of the limit's size does not.
head -c $((limit - 4096)) /dev/urandom > "$back/fits.bin"
cp "$back/fits.bin" "$back/over.bin"
head -c 4096 /dev/urandom >> "$back/over.bin"
{ printf '"'; head -c 65534 /dev/zero | tr '\0' x; printf '"'; } > "$back/fits.json"
{ printf '"'; head -c 65535 /dev/zero | tr '\0' x; printf '"'; } > "$back/over.json"

backend "$back" limits "$prog" TMPDIR="$back/spool"

# nginx takes bodies past both limits, so that the program's are the ones
# that answer.
www_conf() {
  [ "$1" = nginx ] || return 0
  fcgi_location /limits "$back/limits.sock" "client_max_body_size $((mib + 16))m"
}

checks() {
  local url=$1 got=$back/got meta
  meta=$(fetch "$got" -H 'Content-Type: application/json' \
    --data-binary "@$back/fits.json" "$url")
  expect_eq "$served: JSON of 64 KiB" "200 text/plain" "$meta"
  expect_has "$served: JSON of 64 KiB" "$got" "json 65536"
  meta=$(fetch "$got" -H 'Content-Type: application/json' \
    --data-binary "@$back/over.json" "$url")
  expect_eq "$served: JSON of 64 KiB and a byte" "413 text/plain" "$meta"
  expect_has "$served: JSON of 64 KiB and a byte" "$got" \
    "refused 15: CONTENT_LENGTH \"65537\" is over the limit of 65536 bytes set by vyx_def_maxdata"
  meta=$(fetch "$got" --max-time 300 \
    -F "f=@$back/fits.bin;type=application/octet-stream" "$url")
  expect_eq "$served: upload within $mib MiB" "200 text/plain" "$meta"
  expect_has "$served: upload within $mib MiB" "$got" \
    "file $((limit - 4096)) spooled"
  meta=$(fetch "$got" --max-time 300 \
    -F "f=@$back/over.bin;type=application/octet-stream" "$url")
  expect_eq "$served: upload past $mib MiB" "413 text/plain" "$meta"
  expect_has "$served: upload past $mib MiB" "$got" \
    "bytes set by vyx_def_maxupload"
}

serve lighttpd "$prog"
checks "$base_url/cgi-bin/upload_limits"
serve_stop

serve nginx
checks "$base_url/limits"
left=$(ls -A "$back/spool")
expect_eq "nothing left in the spool folder" "" "$left"
[ ! -s "$back/limits.log" ] || { flunk "the backend wrote to standard error:"; cat "$back/limits.log"; }
finish
