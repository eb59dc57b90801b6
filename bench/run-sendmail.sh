#!/bin/sh
# The sendmail face against our SMTP sink (smtp_sink.py) on a free loopback port, next to other senders on
# the same sink in the same run (Debian packages, installed here if missing):
#   one small message on standard input   quillpost --sendmail -t -i | msmtp -t
#       (wall time of the whole process, median of interleaved runs)
#   one 20 MiB message on standard input  quillpost --sendmail -i     | curl -T -
#       (throughput, median of interleaved runs fed by cat through a pipe, and the sendmail
#       face's peak resident memory)
# The face reads its account from a configuration file written here.
#
#   bench/run-sendmail.sh            RUNS=41 SIZE_MIB=100 bench/run-sendmail.sh
set -eu

. "$(dirname "$0")/sink-common.sh"
RUNS=${RUNS:-21}
SIZE_MIB=${SIZE_MIB:-20}

install_peers curl msmtp python3

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQP_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j2 --target quillpost >/dev/null

BIG=$WORK/big.eml
printf 'From: bench@quillpost.test\r\nTo: sink@quillpost.test\r\nSubject: Large\r\n\r\n' >"$BIG"
write_large_body "$WORK/body.txt" "$SIZE_MIB"
cat "$WORK/body.txt" >>"$BIG"
rm "$WORK/body.txt"

start_sink

printf '[sink]\nhost = 127.0.0.1\nport = %s\ntls = off\nfrom = bench@quillpost.test\n' "$PORT" >"$WORK/config"

PYTHONPATH="$ROOT/bench" python3 - "$PORT" "$BUILD/quillpost" "$RUNS" "$WORK" "$BIG" "$SIZE_MIB" <<'PY'
import os, statistics, sys
from bench_timing import interleaved, record, timed_run

port, program, runs, work, big, size_mib = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], int(sys.argv[6])
sender, rcpt = "bench@quillpost.test", "sink@quillpost.test"
env = dict(os.environ)
for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QUILLPOST_ACCOUNT"):
    env.pop(name, None)
env["QUILLPOST_CONFIG"] = os.path.join(work, "config")

small = ("From: %s\r\nTo: %s\r\nSubject: Small\r\n\r\nHello from the benchmark.\r\n" % (sender, rcpt)).encode()
msmtp = ["msmtp", "--host=127.0.0.1", "--port=" + port, "--auth=off", "--tls=off", "--from=" + sender]
results = interleaved({
    "quillpost --sendmail": ([program, "--sendmail", "-t", "-i"], small),
    "msmtp": (msmtp + ["-t"], small),
}, runs, warm_up=True, env=env)
medians = {name: statistics.median(wall for wall, _, _ in rows) * 1000 for name, rows in results.items()}
print("sink on 127.0.0.1:%s, %d interleaved runs, median wall time per run" % (port, runs))
print("\none small message on standard input (reference: msmtp)")
for name, value in medians.items():
    print("  %-22s %8.1f ms  %5.2f x msmtp" % (name, value, value / medians["msmtp"]))
record("sendmail face, one small message, wall time", "ms", "msmtp", medians, {"quillpost --sendmail": "<= 1.0 x"})

mib = os.path.getsize(big) / 1048576
# The large message comes through a pipe from cat, as it does from a program that writes its
# output in large blocks. (Python's own pipe writes in 4 KiB pieces and would time itself: the
# face reads its input to the end before it sends, so a slow writer adds to its time while
# curl's sending overlaps it.)
piped = 'cat "$0" | exec "$@"'
curl = ["curl", "-s", "-S", "smtp://127.0.0.1:" + port, "--mail-from", sender, "--mail-rcpt", rcpt, "-T", "-"]
large_runs = max(3, min(runs, 11))
results = interleaved({
    "quillpost --sendmail": (["sh", "-c", piped, big, program, "--sendmail", "-i", rcpt], None),
    "curl": (["sh", "-c", piped, big] + curl, None),
}, large_runs, warm_up=True, env=env)
throughput = {name: mib / statistics.median(wall for wall, _, _ in rows) for name, rows in results.items()}
with open(big, "rb") as f:
    _, face_rss, _ = timed_run([program, "--sendmail", "-i", rcpt], stdin=f.read(), env=env,
                               rss_file=os.path.join(work, "rss"))
print("\none %d MiB message through a pipe, %d interleaved runs, median (reference: curl)" % (size_mib, large_runs))
for name, value in throughput.items():
    print("  %-22s %8.1f MiB/s" % (name, value))
print("  quillpost --sendmail peak RSS %.1f MiB" % (face_rss / 1024))
record("sendmail face, %d MiB message, throughput" % size_mib, "MiB/s", "curl", throughput,
       {"quillpost --sendmail": ">= 1.0 x"})
PY
