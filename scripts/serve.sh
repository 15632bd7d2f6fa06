#!/usr/bin/env bash
# Builds the programs and serves them with lighttpd on
# http://127.0.0.1:${PORT:-8080}/ with a sample syslog, until Ctrl-C.
#   scripts/serve.sh [path/to/prog.c | prog.cpp | path/to/program ...]
# serves connected_users, demo, hello and its C++ twin hello_cpp, the
# C++ upload form upload_cpp, the JSON endpoint json (try: curl -X PUT -H 'Content-Type: application/json'
# --data '{"a":1}' http://127.0.0.1:8080/cgi-bin/json?id=7), the sign-in
# example signin (its users file and session folder in build/signin/, made
# afresh with one user, "demo", whose random password is printed once), and your own
# programs besides: a .c or .cpp file is compiled against
# build/release/libvyx.a, a program is copied. They all run from
# build/www/cgi-bin/, which each run makes afresh.
set -euo pipefail
# The programs named are found from where the command was typed.
args=()
for p in "$@"; do args+=("$(realpath -- "$p")"); done
set -- ${args[@]+"${args[@]}"}
cd "$(dirname "$0")/.."
. scripts/lighttpd.sh
port=${PORT:-8080}
# Before anything is rebuilt or removed: a server there may be this script's.
if port_taken "$port"; then
  echo "port $port is taken (already serving?); choose another with PORT=..." >&2
  exit 1
fi
scripts/deps.sh
# A fresh build skips the tests; one the test command made keeps them.
[ -f build/release/CMakeCache.txt ] && tests=() || tests=(-DVYX_TESTS=OFF)
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release ${tests[@]+"${tests[@]}"} >/dev/null
cmake --build build/release -j"$(nproc)"
programs=(build/release/connected_users build/release/demo
          build/release/hello build/release/hello_cpp build/release/upload_cpp
          build/release/json)
[ -x build/release/signin ] && programs+=(build/release/signin)
mkdir -p build/release/served
for p in "$@"; do
  case $p in
    *.c) out=build/release/served/$(basename "$p" .c)
         cc -O2 -Ilibrary -o "$out" "$p" build/release/libvyx.a
         programs+=("$out") ;;
    *.cpp) out=build/release/served/$(basename "$p" .cpp)
         c++ -std=c++17 -O2 -Ilibrary -o "$out" "$p" build/release/libvyx.a \
           -static-libstdc++ -static-libgcc
         programs+=("$out") ;;
    *) programs+=("$p") ;;
  esac
done
www=$(pwd)/build/www
rm -rf "$www"
www_layout "$www" "${programs[@]}"
# signin's users and sessions live outside the document root, where no URL
# reaches them; lighttpd hands their paths to every program it runs.
signin_data=$(pwd)/build/signin
if [ -x build/release/signin ]; then
  rm -rf "$signin_data"
  mkdir -p -m 0700 "$signin_data" "$signin_data/sessions"
  signin_pass=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  printf '%s\n' "$signin_pass" |
    SIGNIN_USERS=$signin_data/users build/release/signin --add-user demo
  www_conf() {
    cat <<CONF
server.modules += ("mod_setenv")
setenv.add-environment = ("SIGNIN_USERS" => "$signin_data/users",
                          "SIGNIN_SESSIONS" => "$signin_data/sessions")
CONF
  }
  echo "signin: user demo, password $signin_pass (this run only; add users with"
  echo "  SIGNIN_USERS=$signin_data/users build/release/signin --add-user NAME)"
fi
echo "programs in $www/cgi-bin/, served until Ctrl-C at:"
for p in "${programs[@]}"; do echo "  http://127.0.0.1:$port/cgi-bin/$(basename "$p")"; done
lighttpd_start "$www" "$port" foreground
