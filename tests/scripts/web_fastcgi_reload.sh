#!/usr/bin/env bash
# Reload under load: a pool of four fcgi_build workers behind nginx on
# 127.0.0.1, driven by wrk for ten seconds while the keeper gets ten
# SIGHUPs and, halfway, the program's file is replaced by another build.
# No request fails or answers short or other than 2xx, the answers come
# from the new build afterwards, and the keeper is the same process
# throughout. Run without and with fastcgi_keep_conn (nginx's upstream
# keep-alive). Then reloads that cannot happen (a file that is not
# executable, one that does not start) leave the pool serving.
# test-lock: load
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
. "$VYX_SOURCE_DIR/scripts/nginx.sh"
www_deps curl wrk

scratch_dir back
app=$back/app
# install BUILD: puts that build in the program's place as an upgrade is
# installed, atomically.
install_build() {
  local from=$VYX_BINARY_DIR/tests/fcgi_build${1#1}
  cp "$from" "$app.new" && chmod 755 "$app.new" && mv -f "$app.new" "$app"
}
install_build 1

www_conf_http() {
  echo "  upstream kept { server unix:$back/r.sock; keepalive 8; }"
}
www_conf() {
  fcgi_location /fresh "$back/r.sock"
  fcgi_location /kept kept keep
}

backend "$back" r "$app" VYX_WORKERS=4
serve nginx "$app"
pid=$(cat "$back/r.pid")

# Counts answers that are not whole answers of one build, and tells them.
cat > "$back/check.lua" <<'LUA'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init() bad = 0 end
function response(status, headers, body)
  local b = body:match("^build (%d) begun hups=0\n")
  if not b or body ~= "build " .. b .. " begun hups=0\nbuild " .. b .. " done\n" then
    bad = bad + 1
  end
end
function done()
  local n = 0
  for _, t in ipairs(threads) do n = n + t:get("bad") end
  io.write("bad answers: " .. n .. "\n")
end
LUA

# hammer PATH BUILD: wrk for ten seconds, ten SIGHUPs, BUILD installed
# after the fifth; then the answers come from BUILD.
hammer() {
  local path=$1 build=$2 out=$back/wrk-${1#/}.out
  wrk -t2 -c8 -d10s -s "$back/check.lua" "$base_url$path" > "$out" 2>&1 &
  local wrk_pid=$!
  sleep 0.5
  for i in $(seq 1 10); do
    kill -HUP "$pid"
    [ "$i" = 5 ] && install_build "$build"
    sleep 0.9
  done
  wait "$wrk_pid" || flunk "$path: wrk failed"
  grep -E 'requests in|Non-2xx|Socket errors|bad answers' "$out" || true
  local n
  n=$(awk '/requests in/ {print $1}' "$out")
  [ "${n:-0}" -ge 1000 ] || flunk "$path: only ${n:-0} requests in ten seconds"
  grep -q 'Non-2xx' "$out" && flunk "$path: $(grep Non-2xx "$out")"
  grep -q 'Socket errors' "$out" && flunk "$path: $(grep 'Socket errors' "$out")"
  grep -q '^bad answers: 0$' "$out" || flunk "$path: $(grep 'bad answers' "$out")"
  local ok=0
  for _ in $(seq 1 8); do
    [ "$(curl -s --max-time 10 "$base_url$path" | head -1)" = "build $build begun hups=0" ] && ok=$((ok + 1))
  done
  expect_eq "$path: answers from build $build after the reloads" 8 "$ok"
  kill -0 "$pid" 2>/dev/null || flunk "$path: the keeper is gone"
  reloads="$reloads $path:${n:-0}"
}

reloads=
hammer /fresh 2
hammer /kept 1
expect_quiet "the backend" "$back/r.log"

# Reloads that cannot happen: one line on standard error each, and the
# pool still answers, from the build that runs.
chmod 644 "$app"
kill -HUP "$pid"
sleep 0.3
expect_eq "serving after a reload of a file that cannot run" \
  "build 1 done" "$(curl -s --max-time 10 "$base_url/fresh" | tail -1)"
expect_has "the refused reload is told" "$back/r.log" "vyx: reload: cannot run $app: Permission denied; the workers go on"
printf 'not a program\n' > "$app.new" && chmod 755 "$app.new" && mv -f "$app.new" "$app"
kill -HUP "$pid"
sleep 0.3
expect_eq "serving after a reload of a file that cannot start" \
  "build 1 done" "$(curl -s --max-time 10 "$base_url/fresh" | tail -1)"
expect_has "the failed reload is told" "$back/r.log" "vyx: reload: cannot start $app: Exec format error; the workers go on"
expect_children "four workers after the failed reloads" "$pid" 4 2
finish "requests:$reloads"
