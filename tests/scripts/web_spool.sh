#!/usr/bin/env bash
# A 256 MiB upload with curl -F, under lighttpd as CGI and under nginx with
# the program as a FastCGI backend of its own: save_upload spools it, stores
# it with vyx_savefile, and the stored file has the SHA-256 of the one sent,
# while the program's peak resident memory stays within a few MiB of what a
# GET costs it. The backend's spool folder is empty afterwards.
# VYX_UPLOAD_MIB sets another size.
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
. "$VYX_SOURCE_DIR/scripts/lighttpd.sh"
. "$VYX_SOURCE_DIR/scripts/nginx.sh"
www_deps curl

prog=$VYX_BINARY_DIR/tests/save_upload
if [ ! -x "$prog" ]; then
  echo "web_spool: skipped, $prog was not built"
  exit 77
fi
mib=${VYX_UPLOAD_MIB:-256}
# Peak memory above a GET's that still counts as "a few MiB".
allowed_kb=4096

scratch_dir back
mkdir "$back/spool" "$back/saved"
head -c $((mib << 20)) /dev/urandom > "$back/big.bin"
want=$(sha256sum < "$back/big.bin" | cut -d' ' -f1)

# The backend stores the files in its working directory, $back/saved, and
# spools into $back/spool.
backend_cwd=$back/saved backend "$back" save "$prog" TMPDIR="$back/spool"

www_conf() {
  [ "$1" = nginx ] || return 0
  fcgi_location /save "$back/save.sock" "client_max_body_size $((mib + 1))m"
}

notes=()
# upload URL DIR: the upload's answer and the stored file (found in DIR).
upload() {
  local url=$1 dir=$2 got=$back/answer meta floor peak size where name
  meta=$(fetch "$got" "$url")
  expect_eq "$served: a GET" "200 text/plain" "$meta"
  floor=$(awk '$1 == "peak" { print $2 }' "$got")
  meta=$(fetch "$got" --max-time 300 -F "f=@$back/big.bin;type=application/octet-stream" "$url")
  expect_eq "$served: upload of $mib MiB" "200 text/plain" "$meta"
  read -r _ size where name < <(grep '^file ' "$got") || true
  peak=$(awk '$1 == "peak" { print $2 }' "$got")
  expect_eq "$served: size" $((mib << 20)) "${size:-none}"
  expect_eq "$served: held" spooled "${where:-none}"
  if [ -n "${name:-}" ] && [ -f "$dir/$name" ]; then
    expect_eq "$served: SHA-256 of the stored file" "$want" \
      "$(sha256sum < "$dir/$name" | cut -d' ' -f1)"
    rm -f "$dir/$name"
  else
    flunk "$served: no stored file; the answer was:"; cat "$got"
  fi
  notes+=("$served: peak ${peak:-?} kB, a GET ${floor:-?} kB")
  # The sanitizers' shadow memory is no cost of the upload.
  if [ "${VYX_SANITIZE:-OFF}" != ON ] && [ -n "$peak" ] && [ -n "$floor" ] &&
     [ $((peak - floor)) -gt $allowed_kb ]; then
    flunk "$served: the upload took $((peak - floor)) kB above a GET's $floor kB"
  fi
}

serve lighttpd "$prog"
upload "$base_url/cgi-bin/save_upload" "$www/cgi-bin"
serve_stop

serve nginx
upload "$base_url/save" "$back/saved"
left=$(ls -A "$back/spool")
expect_eq "nothing left in the spool folder" "" "$left"
expect_quiet "the backend" "$back/save.log"
note=$(printf '%s; ' "${notes[@]}")
finish "${note%; }"
