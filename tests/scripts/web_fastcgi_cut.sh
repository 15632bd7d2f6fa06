#!/usr/bin/env bash
# Answers that fail, seen by a visitor through nginx on 127.0.0.1 with curl
# (for which an answer cut short is an error): a C++ handler that throws
# after its head and 2 MiB of std::cout, and requests past
# VYX_REQUEST_TIMEOUT_MS=500, before their head (504 Gateway Timeout with
# a short page, at once) and after it (cut). A whole answer around them
# stays whole, and each worker serves on.
# test-lock: load
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
. "$VYX_SOURCE_DIR/scripts/nginx.sh"
www_deps curl

scratch_dir back

www_conf() {
  fcgi_location '~ ^/(throw|whole)$' "$back/x.sock"
  fcgi_location /fcgi "$back/e.sock"
}

backend "$back" x "$VYX_BINARY_DIR/tests/cgi_cut" VYX_WORKERS=1
backend "$back" e "$VYX_BINARY_DIR/tests/fcgi_echo" VYX_WORKERS=1 \
  VYX_REQUEST_TIMEOUT_MS=500
serve nginx "$VYX_BINARY_DIR/tests/cgi_cut"

# NAME PATH STATUS CURL_EXIT: the status nginx gave (any: a cut answer
# may lose its head too) and whether curl took the answer as whole (0) or
# not (cut: 18, cut short; 52, no answer; 56, the connection failed in the
# middle of a chunked answer).
while read -r name path want_status want_exit; do
  status=$(curl -sS -o "$back/$name.body" -w '%{http_code}' --max-time 10 \
    "$base_url$path" 2>"$back/$name.err") && code=0 || code=$?
  [ "$want_status" = any ] || expect_eq "$name: status" "$want_status" "$status"
  case $want_exit in
    cut) [ "$code" = 18 ] || [ "$code" = 52 ] || [ "$code" = 56 ] ||
           flunk "$name: curl took the answer as whole (exit $code)" ;;
    *) expect_eq "$name: curl's exit" "$want_exit" "$code" ;;
  esac
done <<'CASES'
whole /whole 200 0
thrown /throw any cut
whole_after /whole 200 0
over_limit_before_head /fcgi?_hang=3000 504 0
over_limit_after_head /fcgi?_sleep=3000 any cut
fast_after /fcgi?a=1 200 0
CASES
expect_has "the 504 page" "$back/over_limit_before_head.body" "<title>504 Gateway Timeout</title>"
expect_has "the thrown answer is told" "$back/x.log" "vyx::serve: the handler threw: failed after the head"
expect_has "nginx reports the cut answers" "$www/logs/error.log" "upstream sent unsupported FastCGI protocol version: 0"
# The error log is expected here: empty it for the harness's check.
: > "$www/logs/error.log"
finish "cut answers"
