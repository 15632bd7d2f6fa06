#!/usr/bin/env bash
# `cmake --install` into a temporary prefix (each file checked in its place,
# the manual page included), then an outside project
# (tests/consumer) built against it twice: with pkg-config and cc (static
# and shared) and with CMake's find_package (vyx::vyx and vyx::vyx_shared),
# each time with a C++ program through vyx.hpp too. Every program runs and
# must print the same header block.
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
if [ "${VYX_SANITIZE:-OFF}" = "ON" ]; then
  echo "sanitized libraries need their runtime; checked in the plain build"
  exit 77
fi
command -v pkg-config >/dev/null || "$VYX_SOURCE_DIR/scripts/deps.sh" pkgconf
cc=${CC:-cc}
cxx=${CXX:-c++}
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
consumer=$VYX_SOURCE_DIR/tests/consumer
cmake --install "$VYX_BINARY_DIR" --prefix "$prefix" >"$work/install.log"

# The version is written once, in project(); everything installed follows it.
version=$(project_version)
[ -n "$version" ] || { flunk "no version in CMakeLists.txt"; finish; }

pc=$(find "$prefix" -name vyx.pc)
[ -n "$pc" ] || { flunk "no vyx.pc installed"; cat "$work/install.log"; finish; }
export PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(pkg-config --variable=libdir vyx)
includedir=$(pkg-config --variable=includedir vyx)

# ---- what was installed
[ "$(pkg-config --modversion vyx)" = "$version" ] ||
  flunk "vyx.pc says $(pkg-config --modversion vyx), project says $version"
for h in vyx.h vyx.hpp; do
  cmp -s "$includedir/$h" "$VYX_SOURCE_DIR/library/$h" ||
    flunk "$h not installed as is in $includedir"
done
[ -z "$(find "$prefix" -name internal.h)" ] || flunk "internal.h installed"
[ -f "$libdir/libvyx.a" ] || flunk "no libvyx.a in $libdir"
major=${version%%.*}
[ "$(readlink "$libdir/libvyx.so")" = "libvyx.so.$major" ] ||
  flunk "libvyx.so -> $(readlink "$libdir/libvyx.so")"
[ "$(readlink "$libdir/libvyx.so.$major")" = "libvyx.so.$version" ] ||
  flunk "libvyx.so.$major -> $(readlink "$libdir/libvyx.so.$major")"
[ -f "$libdir/libvyx.so.$version" ] || flunk "no libvyx.so.$version"
# The manual page where man looks for section 3 under the prefix.
man3=$prefix/share/man/man3
cmp -s "$man3/vyx.3" "$VYX_SOURCE_DIR/docs/vyx.3" || flunk "vyx.3 not installed as is in $man3"
if command -v man >/dev/null; then
  [ "$(man -M "$prefix/share/man" -w 3 vyx 2>&1)" = "$man3/vyx.3" ] ||
    flunk "man -M $prefix/share/man does not find vyx(3)"
fi
cmake_dir=$(dirname "$(find "$prefix" -name vyxConfig.cmake)")
for f in vyxConfig.cmake vyxConfigVersion.cmake vyxTargets.cmake; do
  [ -f "$cmake_dir/$f" ] || flunk "no $f beside vyxConfig.cmake"
done

# ---- the programs
expected=$'Status: 200 OK\nContent-type: text/html\n\n'

# run_app NAME PROGRAM STATIC|SHARED|CXX: runs it, compares its output and
# checks what it loads: libvyx.so.1 only when linked shared, never the C++
# runtime unless it is a C++ program (linked with the static library).
run_app() {
  local name=$1 app=$2 kind=$3 needed out
  if [ ! -x "$app" ]; then flunk "$name: not built"; return; fi
  needed=$(readelf -d "$app" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  if [ "$kind" != cxx ] && grep -qE 'libstdc\+\+|libgcc_s' <<<"$needed"; then
    flunk "$name needs the C++ runtime: $needed"
  fi
  if [ "$kind" = shared ]; then
    grep -qx "libvyx.so.$major" <<<"$needed" || flunk "$name does not load libvyx.so.$major"
  else
    ! grep -q libvyx <<<"$needed" || flunk "$name loads libvyx: $needed"
  fi
  if ! out=$("$app"; printf x); then flunk "$name failed"; return; fi
  [ "${out%x}" = "$expected" ] || { flunk "$name printed:"; printf '%s' "${out%x}" | cat -A; }
}

# pkg-config and cc, as the README shows.
cflags=$(pkg-config --cflags vyx)
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Werror $cflags -o "$work/pc_shared" \
  "$consumer/main.c" $(pkg-config --libs vyx) -Wl,-rpath,"$libdir" ||
  flunk "cc with pkg-config --libs failed"
run_app pc_shared "$work/pc_shared" shared
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Werror $cflags -o "$work/pc_static" \
  "$consumer/main.c" "$libdir/libvyx.a" ||
  flunk "cc with libvyx.a failed"
run_app pc_static "$work/pc_static" static
# shellcheck disable=SC2086
"$cxx" -std=c++17 -Wall -Wextra -Werror -fno-exceptions -fno-rtti $cflags \
  -o "$work/pc_cxx" "$consumer/main.cpp" "$libdir/libvyx.a" ||
  flunk "c++ with vyx.hpp and libvyx.a failed"
run_app pc_cxx "$work/pc_cxx" cxx

# CMake's find_package. --no-as-needed: were the programs linked by the C++
# driver, libstdc++ must show in NEEDED instead of being dropped quietly by a
# toolchain that links --as-needed by default.
if cmake -S "$consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
     -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" \
     -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" \
     -DCMAKE_EXE_LINKER_FLAGS=-Wl,--no-as-needed \
     >"$work/cmake.log" 2>&1 &&
   cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1; then
  run_app cmake_static "$work/cmake/app_static" static
  run_app cmake_shared "$work/cmake/app_shared" shared
  run_app cmake_cxx "$work/cmake/app_cxx" cxx
else
  flunk "the find_package project did not build:"; cat "$work/cmake.log"
fi

finish
