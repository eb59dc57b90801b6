#!/bin/sh
# Where the wall time of one small message goes, beside curl, against our SMTP sink (smtp_sink.py) on a
# free loopback port (interleaved runs, median): the program as --version (process start and
# dynamic loading: it answers before Qt starts), a batch run against a closed port (adds Qt's
# application object, the settings, the credentials, a refused connection and the report), and
# the small message of run-program.sh (adds the dialogue and QUIT).
#
#   bench/run-startup.sh            RUNS=41 QP_BENCH_PIN=0 bench/run-startup.sh
set -eu

. "$(dirname "$0")/sink-common.sh"
RUNS=${RUNS:-21}

install_peers curl
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQP_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j2 --target quillpost >/dev/null
start_sink

PYTHONPATH="$ROOT/bench" python3 - "$PORT" "$BUILD/quillpost" "$RUNS" "$WORK" <<'PY'
import os, socket, statistics, sys
from bench_timing import interleaved, record
port, program, runs, work = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
probe = socket.socket()
probe.bind(("127.0.0.1", 0))
closed = str(probe.getsockname()[1])
probe.close()  # nothing listens there any more: the connection is refused
message = os.path.join(work, "small.eml")
with open(message, "wb") as f:
    f.write(b"Subject: Small\r\n\r\nHello from the benchmark.\r\n")

def batch(to_port):
    return [program, "bench@quillpost.test", "127.0.0.1:" + to_port, "Small", "Hello from the benchmark.",
            "sink@quillpost.test", "NoTest"]

def curl(to_port):
    return ["curl", "-s", "smtp://127.0.0.1:" + to_port, "--mail-from", "bench@quillpost.test",
            "--mail-rcpt", "sink@quillpost.test", "-T", message]

# A refused run fails on purpose: its status is 75 (quillpost) or 7 (curl).
stages = [
    ("process start and loading (--version)", ([program, "--version"], None, 0), (["curl", "--version"], None, 0)),
    ("+ start-up and a refused connection", (batch(closed), None, 75), (curl(closed), None, 7)),
    ("+ dialogue and close (one small message)", (batch(port), None, 0), (curl(port), None, 0)),
]
senders = {}
for title, ours, theirs in stages:
    senders["quillpost: " + title] = ours
    senders["curl: " + title] = theirs
headless = dict(os.environ)
for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
    headless.pop(name, None)
results = interleaved(senders, runs, warm_up=True, env=headless)
print("sink on 127.0.0.1:%s, %d interleaved runs, median (min) wall ms, load average %s"
      % (port, runs, open("/proc/loadavg").read().split()[0]))
print("%-45s %18s %18s" % ("stage", "quillpost", "curl"))
for title, _, _ in stages:
    cells = []
    for who in ("quillpost", "curl"):
        walls = [wall * 1000 for wall, _, _ in results[who + ": " + title]]
        cells.append("%6.1f (%5.1f)" % (statistics.median(walls), min(walls)))
    print("%-45s %18s %18s" % (title, cells[0], cells[1]))
    record("one small message by stage: " + title + ", wall time", "ms", "curl",
           {who: statistics.median(wall * 1000 for wall, _, _ in results[who + ": " + title])
            for who in ("quillpost", "curl")})
PY
