#!/bin/sh
# Two builds of the program side by side on one body file, beside curl: wall time and processor
# time (user + system) of "-f", interleaved runs against our SMTP sink (smtp_sink.py) on a free loopback
# port. For a change to the body path, measured before and after in one run.
#   BEFORE=/path/to/old/quillpost bench/compare-body-file.sh BODY_FILE   (RUNS=11)
set -eu

. "$(dirname "$0")/sink-common.sh"
RUNS=${RUNS:-11}
BODY=$1
AFTER=${AFTER:-$BUILD/quillpost}

install_peers curl
start_sink

PYTHONPATH="$ROOT/bench" python3 - "$PORT" "$BODY" "$RUNS" "$WORK/rss" "$BEFORE" "$AFTER" <<'PY'
import os, statistics, sys
from bench_timing import interleaved
port, body, runs, rss_file, before, after = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6]
mib = os.path.getsize(body) / 1048576
def program(path):
    return [path, "a@b", "127.0.0.1:" + port, "Benchmark", "-f" + body, "c@d", "NoTest"]
senders = {
    "curl": (["curl", "-s", "smtp://127.0.0.1:" + port, "--mail-from", "a@b", "--mail-rcpt", "c@d", "-T", body], None),
    "quillpost -f before": (program(before), None),
    "quillpost -f after": (program(after), None),
}
headless = dict(os.environ)
for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
    headless.pop(name, None)
cpu = {}
results = interleaved(senders, runs, warm_up=True, env=headless, rss_file=rss_file, cpu_seconds=cpu)
print("%.1f MiB body, %d interleaved runs, load average %s" % (mib, runs, open("/proc/loadavg").read().split()[0]))
print("%-20s %12s %12s %12s %12s" % ("sender", "wall ms med", "x curl", "CPU ms med", "x curl"))
wall = {n: statistics.median(w for w, _, _ in rows) * 1000 for n, rows in results.items()}
proc = {n: statistics.median(t) * 1000 for n, t in cpu.items()}
for name in senders:
    print("%-20s %12.0f %12.2f %12.0f %12.2f" % (name, wall[name], wall[name] / wall["curl"], proc[name], proc[name] / proc["curl"]))
PY
