#!/usr/bin/env bash
# A CGI program starts once per request: the programs must not pay for
# loading the C++ runtime. hello_cpp and upload_cpp are C++ programs, built with that
# runtime linked in, so it loads nothing more than the C ones either.
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
if [ "${VYX_SANITIZE:-OFF}" = "ON" ]; then
  echo "skipped: the sanitizer runtime is loaded on purpose; checked in the plain build"
  exit 77
fi
for prog in connected_users demo hello hello_cpp upload_cpp; do
  deps=$(ldd "$VYX_BINARY_DIR/$prog")
  echo "$prog:"; echo "$deps"
  if grep -E 'libstdc\+\+|libgcc_s' <<<"$deps"; then
    flunk "$prog loads the C++ runtime"
  fi
done
# Nor code run before main: the library's state is set when the program is
# loaded (constinit), so a CGI program touches no page of the parts it does
# not use, FastCGI's among them.
if initialisers=$(nm -A "$VYX_BINARY_DIR/libvyx.a" | grep _GLOBAL__sub_I); then
  flunk "the library runs code before main:"; echo "$initialisers"
fi
finish
