#!/usr/bin/env bash
# Uploads read as CGI with spooling on (vyx_def_spool 65536): for bodies of
# 16 MiB, 256 MiB and 1 GiB with one file, fed on stdin,
#  - peak resident memory above the floor program's (bench/spool_floor.c,
#    which reads nothing); goal: flat, under 2 MiB;
#  - the spooling rate against a plain copy of the same body from stdin to a
#    file in the same folder in pieces of the same size; goal: at least 0.8.
#    Rates are compared by CPU time (user + system) and, for the record, by
#    wall time, which on a loaded machine measures mostly the load.
# The 16 MiB body is also read without spooling, for the record.
# Usage: bench/spool.sh [build dir, default build/release]
# RUNS (default 3) runs of each, the median kept. Needs about 2.5 GiB free
# in the work folder (SPOOL_DIR, default a new folder under build/).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
if [ ! -x "$build/bench/spool_upload" ] || [ ! -x "$build/bench/spool_floor" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVYX_BENCH=ON >/dev/null
  cmake --build "$build" -j2 --target spool_upload spool_floor
fi
work=$(mktemp -d "${SPOOL_DIR:-$build}/spool.XXXXXX"); trap 'rm -rf "$work"' EXIT
cp "$build/bench/spool_upload" "$build/bench/spool_floor" "$work/"
cd "$work"
python3 - "${RUNS:-3}" <<'PY'
import os, statistics, subprocess, sys, time
runs = int(sys.argv[1])
b = b"----vyxbench7MA4YWxkTrZu0gW"
head = (b"--" + b + b"\r\nContent-Disposition: form-data; name=\"up\"; "
        b"filename=\"image.bin\"\r\nContent-Type: application/octet-stream"
        b"\r\n\r\n")
tail = b"\r\n--" + b + b"--\r\n"
chunk = os.urandom(1 << 20)

def body(mib):
    name = f"body{mib}"
    with open(name, "wb") as f:
        f.write(head)
        for _ in range(mib):
            f.write(chunk)
        f.write(tail)
    return name

def run(argv, stdin, env):
    """Peak resident KiB, seconds of CPU and seconds of wall time of one
    run, stdin from a file. GNU time starts it and gives its peak: a child
    forked from Python would count Python's pages. Its CPU time, to the
    microsecond, comes with GNU time's own (a few hundred microseconds)."""
    with open(stdin, "rb") as fin:
        t = time.monotonic()
        p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", "time.out",
                              *argv], stdin=fin, stdout=subprocess.PIPE,
                             env={**os.environ, **env})
        out = p.stdout.read()
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.monotonic() - t
    if status != 0:
        sys.exit(f"{argv[0]} failed: {out!r}")
    rss = int(open("time.out").read().split()[-1])
    return rss, ru.ru_utime + ru.ru_stime, wall

def median_of(pairs):
    """Runs each (argv, stdin, env) in turn, RUNS times over, so that a
    change in the machine's load falls on all alike; medians of each."""
    got = [[] for _ in pairs]
    for _ in range(runs):
        for i, (argv, stdin, env) in enumerate(pairs):
            got[i].append(run(argv, stdin, env))
    return [tuple(statistics.median(x) for x in zip(*g)) for g in got]

cgi = lambda path: {"REQUEST_METHOD": "POST", "TMPDIR": os.getcwd(),
                    "CONTENT_TYPE": "multipart/form-data; boundary=" + b.decode(),
                    "CONTENT_LENGTH": str(os.path.getsize(path))}
(floor, _, _), = median_of([(["./spool_floor"], "/dev/null", {})])
print(f"floor: {floor / 1024:.2f} MiB peak resident")
print(f"{'body':>9} {'spool':>6} {'peak MiB':>9} {'above floor':>12} "
      f"{'CPU s':>6} {'copy CPU s':>10} {'ratio':>6} {'wall ratio':>10}")
for mib, spool in ((16, "0"), (16, "65536"), (256, "65536"), (1024, "65536")):
    path = body(mib)
    (rss, cpu, wall), (_, copy_cpu, copy_wall) = median_of([
        (["./spool_upload"], path, {**cgi(path), "VYX_SPOOL": spool}),
        (["./spool_floor", "copy"], path, {})])
    print(f"{mib:>5} MiB {spool:>6} {rss / 1024:>9.2f} {(rss - floor) / 1024:>8.2f} MiB "
          f"{cpu:>6.3f} {copy_cpu:>10.3f} {copy_cpu / cpu:>6.2f} "
          f"{copy_wall / wall:>10.2f}", flush=True)
    os.remove(path)
print("(ratio: the copy's time over the upload's, i.e. the spooling rate as a\n"
      " share of the copy's; CPU time is the measure on a shared machine.\n"
      " Goals with spooling: above floor < 2 MiB at every size; ratio >= 0.8)")
PY
