#!/usr/bin/env bash
# Builds the programs and serves them with lighttpd on
# http://127.0.0.1:${PORT:-8080}/ with a sample syslog. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVYX_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc)"
. scripts/lighttpd.sh
www=build/www
rm -rf "$www"
programs=(build/release/connected_users)
[ -x build/release/demo ] && programs+=(build/release/demo)
www_layout "$(pwd)/$www" "${programs[@]}"
port=${PORT:-8080}
echo "serving on http://127.0.0.1:$port/ (Ctrl-C stops)"
lighttpd_start "$(pwd)/$www" "$port" foreground
