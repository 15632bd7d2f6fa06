#!/usr/bin/env bash
# The nginx sites docs/deploy.md shows each pass `nginx -t` pasted alone,
# and all of them together, as Debian's nginx.conf includes sites-enabled/*
# inside its http block. (The complete configurations of docs/ are started
# by the web tests.)
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
"$VYX_SOURCE_DIR/scripts/deps.sh" nginx >&2
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
mkdir -p "$work/logs"

# The indented blocks of deploy.md that hold an nginx server block, one file
# each, the indent taken off.
awk -v dir="$work" '
  function close_block() {
    if (("\n" text) ~ /\n *server \{/) { n++; f = dir "/site" n ".conf"; printf "%s", text > f; close(f) }
    text = ""
  }
  /^    / { text = text substr($0, 5) "\n"; next }
  /^$/ && text != "" { text = text "\n"; next }
  { close_block() }
  END { close_block() }
' "$VYX_SOURCE_DIR/docs/deploy.md"
sites=("$work"/site*.conf)
[ -e "${sites[0]}" ] || { flunk "no nginx site found in docs/deploy.md"; finish; }

# nginx_t WHAT SITE...: nginx -t on Debian's frame around the sites.
nginx_t() {
  local what=$1; shift
  {
    echo "pid $work/nginx.pid; error_log $work/logs/error.log;"
    echo "events {} http {"
    printf '  include %s;\n' "$@"
    echo "}"
  } > "$work/nginx.conf"
  "$(command -v nginx || echo /usr/sbin/nginx)" -t -q -p "$work/" -e logs/error.log \
    -c "$work/nginx.conf" > "$work/t.log" 2>&1 ||
    { flunk "$what fails nginx -t:"; cat "$work/t.log"; }
}
for site in "${sites[@]}"; do
  nginx_t "the site $(head -c 60 "$site" | tr '\n' ' ')..." "$site"
done
nginx_t "all ${#sites[@]} sites together" "${sites[@]}"
finish "${#sites[@]} sites"
