#!/usr/bin/env bash
# A CGI program starts once per request: the page must not pay for loading
# the C++ runtime.
set -euo pipefail
if [ "${VYX_SANITIZE:-OFF}" = "ON" ]; then
  echo "sanitizer runtime loaded on purpose; nothing to check"; exit 0
fi
deps=$(ldd "$VYX_BINARY_DIR/connected_users")
echo "$deps"
if grep -E 'libstdc\+\+|libgcc_s' <<<"$deps"; then
  echo "FAIL: connected_users loads the C++ runtime"; exit 1
fi
