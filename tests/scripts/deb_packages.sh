#!/usr/bin/env bash
# The Debian packages (cmake/package.cmake), made from this build by the
# README's command and installed into the machine with apt-get: libvyx1 holds the shared
# library under its SONAME and depends on libc, libvyx-dev depends on exactly
# that libvyx1, and between them they install the expected files and no
# other. The consumer project (tests/consumer) builds against the installed
# files alone, with pkg-config and cc and with CMake's find_package, and its
# programs run. Then both are purged, and the machine is as it was, also when
# a check fails. Needs root and dpkg; skipped where either is missing, or
# where vyx is already installed under /usr (that install is never touched).
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
if [ "${VYX_SANITIZE:-OFF}" = "ON" ]; then
  echo "skipped: sanitized libraries need their runtime; checked in the plain build"
  exit 77
fi
if [ "$(id -u)" -ne 0 ] || ! command -v dpkg >/dev/null || ! command -v apt-get >/dev/null; then
  echo "skipped: installing packages needs root, dpkg and apt-get"
  exit 77
fi
"$VYX_SOURCE_DIR/scripts/deps.sh" pkgconf dpkg-dev
version=$(project_version)
major=${version%%.*}
runtime=libvyx$major
packages=("$runtime" libvyx-dev)
for p in "${packages[@]}"; do
  if dpkg -s "$p" >/dev/null 2>&1; then
    echo "skipped: $p is installed already; left alone"
    exit 77
  fi
done
for f in /usr/include/vyx.h /usr/include/vyx.hpp; do
  if [ -e "$f" ]; then echo "skipped: $f exists; left alone"; exit 77; fi
done

work=$(mktemp -d)
installed=0
cleanup() {
  if [ "$installed" = 1 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq \
      -o DPkg::Lock::Timeout=300 "${packages[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# ---- made
# The README's command.
rm -f "$VYX_BINARY_DIR"/packages/*.deb
cmake --build "$VYX_BINARY_DIR" --target package >"$work/cpack.log" 2>&1 ||
  { flunk "making the packages failed:"; cat "$work/cpack.log"; finish; }
arch=$(dpkg --print-architecture)
deb_runtime=$VYX_BINARY_DIR/packages/${runtime}_${version}_$arch.deb
deb_dev=$VYX_BINARY_DIR/packages/libvyx-dev_${version}_$arch.deb
for d in "$deb_runtime" "$deb_dev"; do
  [ -f "$d" ] || { flunk "no $(basename "$d") made:"; ls "$VYX_BINARY_DIR/packages"; finish; }
done
depends_runtime=$(dpkg-deb -f "$deb_runtime" Depends)
grep -qE '^libc6 \(>= [0-9.]+\)$' <<<"$depends_runtime" ||
  flunk "$runtime depends on '$depends_runtime', not on libc6 alone"
expect_eq "libvyx-dev's dependency" "$runtime (= $version)" "$(dpkg-deb -f "$deb_dev" Depends)"
expect_eq "$runtime's section" libs "$(dpkg-deb -f "$deb_runtime" Section)"
expect_eq "libvyx-dev's section" libdevel "$(dpkg-deb -f "$deb_dev" Section)"

# ---- installed
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  -o DPkg::Lock::Timeout=300 "$deb_runtime" "$deb_dev" >"$work/apt.log" 2>&1 ||
  { flunk "apt-get install failed:"; cat "$work/apt.log"; finish; }
# vyx.pc names its folders from its own place (/usr/lib/pkgconfig/../..).
libdir=$(pkg-config --variable=libdir vyx) ||
  { flunk "pkg-config does not find the installed vyx.pc"; finish; }
libdir=$(realpath -m "$libdir")
case $libdir in
  /usr/lib | /usr/lib/*-linux-*) ;;
  *) flunk "the libraries went to $libdir, outside /usr/lib" ;;
esac
expect_eq "pkg-config's version" "$version" "$(pkg-config --modversion vyx)"
expect_eq "SONAME" "libvyx.so.$major" \
  "$(readelf -d "$libdir/libvyx.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
# The cache read whole first: grep -q stops at the first match, and the
# rest of ldconfig's output would then fail it (SIGPIPE, under pipefail).
grep -qF "libvyx.so.$major " <<<"$(ldconfig -p)" || flunk "the loader's cache lacks libvyx.so.$major"
if command -v man >/dev/null; then
  expect_eq "man finds vyx(3)" /usr/share/man/man3/vyx.3 "$(man -w 3 vyx 2>&1)"
fi

# Every file (directories aside) each package owns, against the list of what
# belongs there. The CMake targets file of the build type is named for it.
owned() {
  dpkg -L "$1" | while read -r f; do [ -d "$f" ] && [ ! -L "$f" ] || echo "$f"; done |
    sed 's/vyxTargets-[a-z]*\.cmake$/vyxTargets-BUILDTYPE.cmake/' | sort
}
expect_same "$runtime's files" <(printf '%s\n' "$libdir/libvyx.so.$major" \
  "$libdir/libvyx.so.$version" | sort) <(owned "$runtime")
expect_same "libvyx-dev's files" <(printf '%s\n' /usr/include/vyx.h \
  /usr/include/vyx.hpp "$libdir/libvyx.a" "$libdir/libvyx.so" \
  "$libdir/pkgconfig/vyx.pc" "$libdir/cmake/vyx/vyxConfig.cmake" \
  "$libdir/cmake/vyx/vyxConfigVersion.cmake" "$libdir/cmake/vyx/vyxTargets.cmake" \
  "$libdir/cmake/vyx/vyxTargets-BUILDTYPE.cmake" /usr/share/man/man3/vyx.3 |
  sort) <(owned libvyx-dev)

# ---- used: the installed files alone, as any program on the machine would
expected=$'Status: 200 OK\nContent-type: text/html\n\n'
consumer=$VYX_SOURCE_DIR/tests/consumer
run_app() { # NAME PROGRAM SHARED(yes|no)
  local out loads
  [ -x "$2" ] || { flunk "$1: not built"; return; }
  loads=$(ldd "$2" | grep -F libvyx || true)
  if [ "$3" = yes ]; then
    # /lib may be a link to /usr/lib: the file found is what counts.
    [ "$(realpath -m "$(awk '{print $3}' <<<"$loads")")" = "$libdir/libvyx.so.$version" ] ||
      flunk "$1 does not load the installed libvyx.so.$major: $loads"
  elif [ -n "$loads" ]; then
    flunk "$1 loads $loads"
  fi
  out=$("$2"; printf x) || { flunk "$1 failed"; return; }
  [ "${out%x}" = "$expected" ] || { flunk "$1 printed:"; printf '%s' "${out%x}" | cat -A; }
}
cc=${CC:-cc}
cxx=${CXX:-c++}
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Werror -o "$work/pc_shared" "$consumer/main.c" \
  $(pkg-config --cflags --libs vyx) || flunk "cc with pkg-config failed"
run_app pc_shared "$work/pc_shared" yes
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Werror $(pkg-config --cflags vyx) -o "$work/pc_static" \
  "$consumer/main.c" "$libdir/libvyx.a" || flunk "cc with libvyx.a failed"
run_app pc_static "$work/pc_static" no
# shellcheck disable=SC2046
"$cxx" -std=c++17 -Wall -Wextra -Werror $(pkg-config --cflags vyx) -o "$work/pc_cxx" \
  "$consumer/main.cpp" "$libdir/libvyx.a" || flunk "c++ with vyx.hpp failed"
run_app pc_cxx "$work/pc_cxx" no
if cmake -S "$consumer" -B "$work/cmake" -DCMAKE_BUILD_TYPE=Release \
     >"$work/cmake.log" 2>&1 && cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1; then
  grep -q "vyx_DIR:PATH=$libdir/cmake/vyx" "$work/cmake/CMakeCache.txt" ||
    flunk "find_package took vyx from $(grep vyx_DIR "$work/cmake/CMakeCache.txt")"
  run_app cmake_static "$work/cmake/app_static" no
  run_app cmake_shared "$work/cmake/app_shared" yes
  run_app cmake_cxx "$work/cmake/app_cxx" no
else
  flunk "the find_package project did not build:"; cat "$work/cmake.log"
fi

# ---- removed
installed=0
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=300 \
  "${packages[@]}" >"$work/purge.log" 2>&1 || { flunk "purge failed:"; cat "$work/purge.log"; }
for p in "${packages[@]}"; do
  if dpkg -s "$p" >/dev/null 2>&1; then flunk "$p is still installed"; fi
done
for f in /usr/include/vyx.h "$libdir/libvyx.so.$major" "$libdir/pkgconfig/vyx.pc"; do
  [ ! -e "$f" ] || flunk "$f is left after the purge"
done
! grep -qF libvyx.so <<<"$(ldconfig -p)" || flunk "the loader's cache still has libvyx"
finish
