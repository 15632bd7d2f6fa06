#!/usr/bin/env bash
# The header is valid C99 and libvyx.a links into a C program with cc alone.
set -euo pipefail
if [ "${VYX_SANITIZE:-OFF}" = "ON" ]; then
  echo "skipped: the sanitized archive needs its runtime; checked in the plain build"
  exit 77
fi
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
cc -std=c99 -Wall -Wextra -Wpedantic -Wstrict-prototypes -Werror \
  -I"$VYX_SOURCE_DIR/library" -o "$out/c_face" \
  "$VYX_SOURCE_DIR/tests/c_face.c" "$VYX_BINARY_DIR/libvyx.a"
"$out/c_face" "$out/stdout"
