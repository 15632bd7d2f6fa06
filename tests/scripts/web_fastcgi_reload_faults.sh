#!/usr/bin/env bash
# Reloads that go wrong, under load: a pool of four fcgi_build workers
# behind nginx on 127.0.0.1, driven by wrk (bounded in time) while the
# keeper is reloaded onto files that die before their first vyx_accept()
# (a program cut to three quarters of what the loader maps, a script that
# exits 1, one killed by a signal at its start), then while it gets storms
# of SIGHUPs (fifty in two seconds, and pairs 0-5 ms apart) as a new build
# is installed. No request fails or answers other than 2xx, the keeper is
# the same process throughout, each failed reload is told in one line, and
# after the storms the new build answers.
# test-lock: load
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
. "$VYX_SOURCE_DIR/scripts/nginx.sh"
www_deps curl wrk

scratch_dir back
app=$back/app
# put FILE: installs FILE in the program's place, atomically.
put() { cp "$1" "$app.new" && chmod 755 "$app.new" && mv -f "$app.new" "$app"; }
build1=$VYX_BINARY_DIR/tests/fcgi_build
build2=$VYX_BINARY_DIR/tests/fcgi_build2
put "$build1"

www_conf() {
  fcgi_location /fresh "$back/r.sock"
}

backend "$back" r "$app" VYX_WORKERS=4
serve nginx "$app"
pid=$(cat "$back/r.pid")

# The broken files. The cut falls in what the loader maps: past that lie
# only sections a run never reads (the sanitizer build's debugging
# information is most of its file), and a file cut there runs well.
loaded=0
while read -r type offset _ _ filesz _; do
  if [ "$type" = LOAD ] && [ $((offset + filesz)) -gt "$loaded" ]; then
    loaded=$((offset + filesz))
  fi
done < <(readelf -lW "$build1")
[ "$loaded" -gt 0 ] || flunk "no loaded segment in $build1"
head -c $((loaded * 3 / 4)) "$build1" > "$back/cut"
printf '#!/bin/sh\nexit 1\n' > "$back/fails"
printf '#!/bin/sh\nkill -SEGV $$\n' > "$back/crashes"

# load SECONDS NAME: wrk against /fresh in the background.
load() {
  wrk -t2 -c8 -d"$1"s "$base_url/fresh" > "$back/wrk-$2.out" 2>&1 &
  wrk_pid=$!
  sleep 0.3
}
# settle NAME: wrk done, every request a 2xx, the keeper alive.
settle() {
  wait "$wrk_pid" || flunk "$1: wrk failed"
  grep -E 'requests in|Non-2xx|Socket errors' "$back/wrk-$1.out" || true
  read -r n _ < <(load_figures "$back/wrk-$1.out")
  [ "${n:-0}" -ge 200 ] || flunk "$1: only ${n:-0} requests"
  expect_load "$1" "$back/wrk-$1.out"
  kill -0 "$pid" 2>/dev/null || flunk "$1: the keeper is gone"
}

load 6 broken
# A file that runs would pass for build 1 (the cut one is build 1 when the
# cut misses what it loads): the workers themselves must be the first ones.
workers=$(children "$pid" | tr ' ' '\n' | sort -n | xargs)
for f in cut fails crashes; do
  put "$back/$f"
  kill -HUP "$pid"
  sleep 1.2
  expect_eq "$f: serving from build 1" "build 1 done" \
    "$(curl -s --max-time 10 "$base_url/fresh" | tail -1)"
  expect_eq "$f: the same workers" "$workers" \
    "$(children "$pid" | tr ' ' '\n' | sort -n | xargs)"
done
settle broken
expect_has "the cut file is told" "$back/r.log" "vyx: reload: $app ended before its first vyx_accept(), killed by signal"
expect_has "the failing script is told" "$back/r.log" "vyx: reload: $app ended before its first vyx_accept(), exit status 1; the workers go on"
expect_has "the crashing script is told" "$back/r.log" "killed by signal 11 (Segmentation fault); the workers go on"
expect_eq "one line per failed reload" 3 "$(grep -c '^vyx: reload:' "$back/r.log")"
expect_eq "four workers after the failed reloads" 4 "$(wc -w < "/proc/$pid/task/$pid/children")"

put "$build1"
load 6 storm
# Fifty SIGHUPs in two seconds, the new build installed halfway.
for i in $(seq 1 50); do
  kill -HUP "$pid"
  [ "$i" = 25 ] && put "$build2"
  sleep 0.04
done
# Pairs 0-5 ms apart.
for gap in 0 0.001 0.003 0.005 0 0.002; do
  kill -HUP "$pid"; sleep "$gap"; kill -HUP "$pid"
  sleep 0.3
done
settle storm
ok=0
for _ in $(seq 1 40); do
  [ "$(curl -s --max-time 10 "$base_url/fresh" | head -1)" = "build 2 begun hups=0" ] && ok=$((ok + 1))
  [ "$ok" = 8 ] && break
  sleep 0.1
done
expect_eq "answers from build 2 after the storms" 8 "$ok"
expect_eq "nothing more on standard error" 3 "$(wc -l < "$back/r.log")"
finish "reloads under load"
