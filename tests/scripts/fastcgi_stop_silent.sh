#!/usr/bin/env bash
# A stop is not held up by a client that says nothing: fcgi_echo serving
# alone on a unix socket, with connections open that have sent no record
# (a new one, one that sent half a header, and one after a whole request,
# kept), gets SIGTERM and ends at once, well before the 30 s stall limit,
# and every client sees its connection closed.
# test-lock: load
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
. "$VYX_SOURCE_DIR/scripts/www.sh"
www_deps python3

prog=$VYX_BINARY_DIR/tests/fcgi_echo
scratch_dir back

# case NAME SEND KEEP: SEND hex bytes on the connection before the stop;
# KEEP 1: a whole request with the keep flag first.
cat > "$back/client.py" <<'PY'
import socket, struct, sys, time
path, send, keep = sys.argv[1], bytes.fromhex(sys.argv[2]), sys.argv[3] == "1"
def rec(t, rid, body):
    return struct.pack(">BBHHBB", 1, t, rid, len(body), 0, 0) + body
s = socket.socket(socket.AF_UNIX)
s.connect(path)
if keep:
    s.sendall(rec(1, 1, b"\0\1\1\0\0\0\0\0") + rec(4, 1, b"\x0e\x03REQUEST_METHODGET")
              + rec(4, 1, b"") + rec(5, 1, b""))
    got = b""
    while b"\3\0\1\0\x08" not in got:
        got += s.recv(65536)
s.sendall(send)
print("ready", flush=True)
s.settimeout(20)
start = time.monotonic()
try:
    while s.recv(65536):
        pass
    print("closed after %.1f s" % (time.monotonic() - start))
except socket.timeout:
    print("still open")
PY

while read -r name send keep; do
  rm -f "$back/s.sock"
  VYX_LISTEN="unix:$back/s.sock" "$prog" 2>"$back/$name.log" &
  pid=$!
  for _ in $(seq 1 100); do [ -S "$back/s.sock" ] && break; sleep 0.05; done
  python3 "$back/client.py" "$back/s.sock" "${send/#-/}" "$keep" > "$back/$name.out" &
  client=$!
  for _ in $(seq 1 100); do grep -q ready "$back/$name.out" && break; sleep 0.05; done
  sleep 0.2
  start=$(date +%s%N)
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  took=$(( ($(date +%s%N) - start) / 1000000 ))
  wait "$client" || true
  expect_eq "$name: the process ended well" 0 "$status"
  [ "$took" -lt 3000 ] || flunk "$name: the stop took $took ms"
  grep -q '^closed after' "$back/$name.out" || flunk "$name: the client's connection: $(tail -1 "$back/$name.out")"
done <<'CASES'
silent - 0
half_header 0101 0
kept_idle - 1
CASES
finish "stops with silent clients"
