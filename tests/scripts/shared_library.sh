#!/usr/bin/env bash
# libvyx.so: versioned name, needs nothing but libc, and exports exactly the
# names of vyx.h that the library defines (its own helpers and shared
# internal globals stay private).
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
lib=$VYX_BINARY_DIR/libvyx.so
version=$(project_version)
major=${version%%.*}

dyn=$(readelf -d "$lib")
grep -q "Library soname: \[libvyx.so.$major\]" <<<"$dyn" ||
  flunk "SONAME is not libvyx.so.$major: $(grep SONAME <<<"$dyn")"
[ "$(readlink -f "$lib")" = "$(readlink -f "$VYX_BINARY_DIR/libvyx.so.$version")" ] ||
  flunk "libvyx.so does not lead to libvyx.so.$version"

needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dyn")
echo "NEEDED: $(tr '\n' ' ' <<<"$needed")"
if [ "${VYX_SANITIZE:-OFF}" = "ON" ]; then
  skipped "NEEDED (the sanitizer runtime is needed on purpose; checked in the plain build)"
elif [ "$needed" != "libc.so.6" ]; then
  flunk "libvyx.so needs more than libc"
fi

# Every exported name must be declared in vyx.h.
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort -u)
declared=$(header_names)
stray=$(comm -23 <(echo "$exported") <(echo "$declared"))
[ -z "$stray" ] || flunk "exported but not in vyx.h: $(tr '\n' ' ' <<<"$stray")"
# And every name of vyx.h that the library defines is exported: a program
# that links libvyx.a must link libvyx.so as well.
defined=$(nm -g --defined-only "$VYX_BINARY_DIR/libvyx.a" 2>/dev/null |
  awk 'NF == 3 {print $3}' | sort -u)
missing=$(comm -12 <(echo "$defined") <(echo "$declared") |
  comm -23 - <(echo "$exported"))
[ -z "$missing" ] || flunk "in vyx.h and libvyx.a but not exported: $(tr '\n' ' ' <<<"$missing")"
[ -n "$exported" ] || flunk "libvyx.so exports nothing"

# A check that could not run makes the whole test "skipped", not "passed".
finish
