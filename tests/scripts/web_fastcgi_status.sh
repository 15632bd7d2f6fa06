#!/usr/bin/env bash
# The status page kept private by the blocks docs/deploy.md gives, taken
# from it as written: fcgi_echo with four workers and VYX_STATUS=/vyx-status
# behind nginx (the program at a prefix location, once without and once with
# fastcgi_split_path_info) and lighttpd (the program served at /). The
# blocks allow one address that is not the test's, so every path below must
# either meet the deny or reach the program: none may bring the figures.
# Then the figures count requests exactly: strictly sequential requests
# through nginx never overlap; and the OpenMetrics page passes a scraper's
# parser. Bounded in count and time.
# test-lock: load
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
. "$VYX_SOURCE_DIR/scripts/nginx.sh"
. "$VYX_SOURCE_DIR/scripts/lighttpd.sh"
www_deps curl wrk python3-prometheus-client

prog=$VYX_BINARY_DIR/tests/fcgi_echo
scratch_dir back

# The indented block of deploy.md whose first line is $1, indent taken off.
deploy_block() {
  awk -v first="$1" '
    /^    / && !inside && substr($0, 5) == first { inside = 1 }
    inside && !/^    / { exit }
    inside { print substr($0, 5) }
  ' "$VYX_SOURCE_DIR/docs/deploy.md"
}
nginx_block=$(deploy_block 'location = /vyx-status {')
lighttpd_block=$(deploy_block '$HTTP["url"] == "/vyx-status" {')
[ -n "$nginx_block" ] || flunk "no nginx status block in deploy.md"
[ -n "$lighttpd_block" ] || flunk "no lighttpd status block in deploy.md"
grep -q 'allow 127.0.0.1;' <<<"$nginx_block" || flunk "nginx block: no allow 127.0.0.1"
grep -q '"127.0.0.1"' <<<"$lighttpd_block" || flunk "lighttpd block: no 127.0.0.1"
# 192.0.2.1 (documentation only) stands for the monitoring host.
outsider=192.0.2.1

# Paths meant to slip past an exact match, and the path itself, which must
# meet the deny. Sent as they are (no normalising by curl).
hostile=(
  /vyx-status/x /vyx-status/ /vyx-status%2F /vyx-status/. /vyx-status/x?openmetrics
  /vyx-status// /vyx-status/.. /vyx-status/%2e /vyx-status/x/.. //vyx-status
  /./vyx-status /%76yx-status /vyx-status%20 '/vyx-status;x'
  /vyx-status%3Fopenmetrics /vyx-status.json /VYX-STATUS /vyx-status/x/y
)
expect_eq "hostile paths" 18 "${#hostile[@]}"

backend "$back" s "$prog" VYX_WORKERS=4 VYX_STATUS=/vyx-status

# check_paths WHAT: no path, hostile or the status path itself, brings the
# figures to a visitor the block does not allow.
check_paths() {
  local what=$1 p code out=$back/answer
  for p in "${hostile[@]}" /vyx-status /vyx-status?openmetrics; do
    code=$(curl -s --path-as-is --max-time 10 -o "$out" -w '%{http_code}' "$base_url$p" || true)
    if grep -qE 'max_active|vyx_accepted' "$out"; then
      flunk "$what: $p ($code) gave the figures: $(head -c 200 "$out")"
    fi
    case $p in
      /vyx-status|/vyx-status?openmetrics) expect_eq "$what: $p" 403 "$code" ;;
    esac
  done
}

split=
www_conf() {
  local server=$1 dir=$2
  if [ "$server" = nginx ]; then
    sed -e "s|allow 127.0.0.1;|allow $outsider;|" \
      -e "s|include /etc/nginx/vyx-fastcgi-params.conf;|include $dir/fastcgi.params;|" \
      -e "s|fastcgi_pass vyx_app;|fastcgi_pass unix:$back/s.sock;|" <<<"$nginx_block"
    fcgi_location / "$back/s.sock" ${split:+"$split"}
    # The figures for the test itself, from here only, as the library sees
    # the status path.
    fcgi_location /inside/vyx-status "$back/s.sock" "allow 127.0.0.1" \
      "deny all" 'fastcgi_split_path_info ^/inside(/vyx-status)()$'
  else
    sed -e "s|\"127.0.0.1\"|\"$outsider\"|" <<<"$lighttpd_block"
    cat <<CONF
server.modules += ("mod_fastcgi")
fastcgi.server = (
  "/" => (( "socket" => "$back/s.sock", "check-local" => "disable" ))
)
CONF
  fi
}

serve nginx "$prog"
check_paths "nginx, prefix location"
serve_stop

split='fastcgi_split_path_info ^(/[^/]*)(/.*)$'
serve nginx "$prog"
check_paths "nginx, split path info"
# A control: the program is reached at a split path, and the library
# answers the figures for the status path itself.
out=$back/control
curl -s --max-time 10 -o "$out" "$base_url/app/more?a=1"
expect_has "the program behind the split location" "$out" "form a=1"

# Sequential requests, one at a time through one kept client connection:
# nginx takes a new backend connection for each, which any of the four
# workers may accept.
wrk_counted "$back/wrk.out" 400 -t1 -c1 -d10s "$base_url/app?a=1"
expect_load "sequential requests" "$back/wrk.out"
curl -s --max-time 10 -o "$out" "$base_url/inside/vyx-status"
expect_has "figures after sequential requests" "$out" '"active": 1,'
expect_has "figures after sequential requests" "$out" '"max_active": 1,'
# Every family of the OpenMetrics page passes a real scraper's parser
# (Debian's, for the system's python3), with the figures of the JSON.
curl -s --max-time 10 -o "$back/om" "$base_url/inside/vyx-status?openmetrics"
/usr/bin/python3 - "$back/om" <<'PY' || flunk "the OpenMetrics page:"
import sys
from prometheus_client.openmetrics.parser import text_string_to_metric_families
text = open(sys.argv[1]).read()
try:
    families = {f.name: f for f in text_string_to_metric_families(text)}
except Exception as e:
    sys.exit(f"refused: {e}\n{text}")
want = {"vyx_start_time_seconds": ("gauge", "seconds"),
        "vyx_accepted": ("counter", ""), "vyx_active": ("gauge", ""),
        "vyx_idle": ("gauge", ""), "vyx_max_active": ("gauge", ""),
        "vyx_replaced": ("counter", ""), "vyx_timed_out": ("counter", "")}
got = {n: (f.type, f.unit) for n, f in families.items()}
if got != want:
    sys.exit(f"families {got}, expected {want}")
values = {n: f.samples[0].value for n, f in families.items()}
if values["vyx_active"] != 1 or values["vyx_max_active"] != 1:
    sys.exit(f"figures {values}")
PY
serve_stop

serve lighttpd "$prog"
check_paths "lighttpd, the program at /"
curl -s --max-time 10 -o "$out" "$base_url/app?a=1"
expect_has "the program behind lighttpd's /" "$out" "form a=1"

finish "${#hostile[@]} hostile paths; $(awk '/requests in/' "$back/wrk.out")"
