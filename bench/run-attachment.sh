#!/bin/sh
# Sends one message carrying a 200 MiB binary attachment to our SMTP sink (smtp_sink.py) on a free
# loopback port, through Quillpost's client and through curl (a MIME message with the file in
# base64), and prints throughput and peak memory. Quillpost also sends a one-byte attachment: its
# peak memory with the large file may exceed that by less than 32 MiB (one file open at a time,
# read 54 bytes per line, never held whole), and its throughput must be at least four times
# curl's. Installs what it needs (Debian packages).
#
#   bench/run-attachment.sh            SIZE_MIB=50 RUNS=5 bench/run-attachment.sh
set -eu

. "$(dirname "$0")/sink-common.sh"
SIZE_MIB=${SIZE_MIB:-200}
RUNS=${RUNS:-3}

install_peers curl

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQP_BUILD_TESTS=OFF -DQP_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j2 --target bench_data_send >/dev/null
SENDER=$BUILD/bench/bench_data_send

LARGE=$WORK/large.bin
SMALL=$WORK/small.bin
head -c "$((SIZE_MIB * 1024 * 1024))" /dev/urandom >"$LARGE"
printf 'x' >"$SMALL"

start_sink

# Interleaved runs, so that a busy moment of the machine does not fall on one sender only. Wall
# time of the whole process (start-up, connection and QUIT included) over the file's size, peak
# resident memory from /usr/bin/time; for Quillpost also the time of the DATA request alone.
PYTHONPATH="$ROOT/bench" python3 - "$PORT" "$LARGE" "$SMALL" "$SENDER" "$RUNS" "$WORK/rss" <<'PY'
import os, statistics, sys
from bench_timing import interleaved, record
port, large, small, sender, runs, rss_file = sys.argv[1:7]
runs = int(runs)
mib = os.path.getsize(large) / 1048576
curl = ["curl", "-s", "smtp://127.0.0.1:" + port, "--mail-from", "a@b", "--mail-rcpt", "c@d",
        "-H", "Subject: attachment", "-F", "=@" + large + ";encoder=base64"]
senders = {
    "curl": (curl, None),
    "quillpost": ([sender, "127.0.0.1", port, "attach", large], None),
    "quillpost, 1 byte": ([sender, "127.0.0.1", port, "attach", small], None),
}
results = interleaved(senders, runs, rss_file=rss_file)

def peak_mib(name):
    return max(rss for _, rss, _ in results[name]) / 1024

def median_wall(name):
    return statistics.median(wall for wall, _, _ in results[name])

print("%d MiB attachment (random bytes), sink on 127.0.0.1:%s, %d interleaved runs" % (mib, port, runs))
print("%-18s %15s %17s %15s %13s" % ("sender", "wall MiB/s best", "wall MiB/s median", "DATA MiB/s best", "peak RSS MiB"))
for name in ("curl", "quillpost"):
    rows = results[name]
    # The sender prints: file bytes, seconds of the DATA request, MiB/s, peak resident KiB.
    datas = [float(out.split()[2]) for _, _, out in rows if len(out.split()) == 4]
    print("%-18s %15.1f %17.1f %15s %13.1f" % (
        name, mib / min(wall for wall, _, _ in rows), mib / median_wall(name),
        "%.1f" % max(datas) if datas else "-", peak_mib(name)))
print("%-18s %15s %17s %15s %13.1f" % ("quillpost, 1 byte", "-", "-", "-", peak_mib("quillpost, 1 byte")))

growth = peak_mib("quillpost") - peak_mib("quillpost, 1 byte")
ratio = median_wall("curl") / median_wall("quillpost")
print("memory growth for the %d MiB file: %.1f MiB (limit 32): %s" % (mib, growth, "ok" if growth < 32 else "FAILED"))
print("throughput, median wall time: %.1f x curl (at least 4): %s" % (ratio, "ok" if ratio >= 4 else "FAILED"))
scenario = "%d MiB attachment, wall-time throughput" % mib
record(scenario, "MiB/s", "curl", {"curl": mib / median_wall("curl"), "quillpost": mib / median_wall("quillpost")},
       {"quillpost": ">= 4.0 x"})
record("%d MiB attachment, peak RSS growth over a 1-byte one" % mib, "MiB", "", {"quillpost": growth},
       {"quillpost": "< 32 MiB"})
sys.exit(0 if growth < 32 and ratio >= 4 else 1)
PY
