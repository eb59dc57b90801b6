#!/bin/sh
# Sends one message with a 1 GiB text body (SIZE_MIB= to change it) through the program's -f to
# our SMTP sink (smtp_sink.py) on a free loopback port, and prints its wall time, throughput and peak
# resident memory, which must stay under 16 MiB whatever the body's size: the body file is read
# while the message goes out, never held whole. Installs what it needs (Debian packages).
#
#   bench/run-large-body.sh            SIZE_MIB=4096 bench/run-large-body.sh
set -eu

. "$(dirname "$0")/sink-common.sh"
SIZE_MIB=${SIZE_MIB:-1024}

install_peers

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQP_BUILD_TESTS=OFF -DQP_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j2 --target quillpost >/dev/null

BODY=$WORK/body.txt
write_large_body "$BODY" "$SIZE_MIB"

start_sink

PYTHONPATH="$ROOT/bench" python3 - "$PORT" "$BODY" "$BUILD/quillpost" "$WORK/rss" "$SIZE_MIB" <<'PY'
import os, sys
from bench_timing import record, timed_run
port, body, program, rss_file, size_mib = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
env = dict(os.environ)
for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
    env.pop(name, None)
wall, rss, _ = timed_run([program, "a@b", "127.0.0.1:" + port, "Large", "-f" + body, "c@d", "NoTest"],
                         env=env, rss_file=rss_file)
mib = os.path.getsize(body) / 1048576
print("quillpost -f, %d MiB body: %.1f s, %.1f MiB/s, peak RSS %.1f MiB" % (size_mib, wall, mib / wall, rss / 1024))
record("%d MiB body through -f, peak RSS" % size_mib, "MiB", "quillpost -f", {"quillpost -f": rss / 1024},
       {"quillpost -f": "< 16 MiB"})
PY
