#!/usr/bin/env bash
# libvyx.so: versioned name, needs nothing but libc, and exports exactly the
# names of vyx.h that the library defines (its own helpers and shared
# internal globals stay private).
set -euo pipefail
lib=$VYX_BINARY_DIR/libvyx.so
header=$VYX_SOURCE_DIR/library/vyx.h
version=$(sed -nE 's/^project\(vyx VERSION ([0-9.]+).*/\1/p' \
  "$VYX_SOURCE_DIR/CMakeLists.txt")
major=${version%%.*}
fail=0 skipped=
bad() { echo "FAIL: $*"; fail=1; }

dyn=$(readelf -d "$lib")
grep -q "Library soname: \[libvyx.so.$major\]" <<<"$dyn" ||
  bad "SONAME is not libvyx.so.$major: $(grep SONAME <<<"$dyn")"
[ "$(readlink -f "$lib")" = "$(readlink -f "$VYX_BINARY_DIR/libvyx.so.$version")" ] ||
  bad "libvyx.so does not lead to libvyx.so.$version"

needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dyn")
echo "NEEDED: $(tr '\n' ' ' <<<"$needed")"
if [ "${VYX_SANITIZE:-OFF}" = "ON" ]; then
  skipped="NEEDED (the sanitizer runtime is needed on purpose; checked in the plain build)"
elif [ "$needed" != "libc.so.6" ]; then
  bad "libvyx.so needs more than libc"
fi

# Every exported name must be declared in vyx.h.
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort -u)
# (the preprocessed header: names in its comments do not count)
declared=$("${CC:-cc}" -E -P -xc "$header" |
  grep -oE '\b(vyx[A-Za-z0-9_]*|transtab)\b' | sort -u)
stray=$(comm -23 <(echo "$exported") <(echo "$declared"))
[ -z "$stray" ] || bad "exported but not in vyx.h: $(tr '\n' ' ' <<<"$stray")"
# And every name of vyx.h that the library defines is exported: a program
# that links libvyx.a must link libvyx.so as well.
defined=$(nm -g --defined-only "$VYX_BINARY_DIR/libvyx.a" 2>/dev/null |
  awk 'NF == 3 {print $3}' | sort -u)
missing=$(comm -12 <(echo "$defined") <(echo "$declared") |
  comm -23 - <(echo "$exported"))
[ -z "$missing" ] || bad "in vyx.h and libvyx.a but not exported: $(tr '\n' ' ' <<<"$missing")"
[ -n "$exported" ] || bad "libvyx.so exports nothing"

[ $fail = 0 ] || exit 1
# A check that could not run makes the whole test "skipped", not "passed".
if [ -n "$skipped" ]; then
  echo "skipped: $skipped; the other checks passed"; exit 77
fi
echo "shared_library: all checks passed"
