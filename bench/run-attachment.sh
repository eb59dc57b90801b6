#!/bin/sh
# Sends one message carrying a 200 MiB binary attachment to Postfix's smtp-sink on a free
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
python3 - "$PORT" "$LARGE" "$SMALL" "$SENDER" "$RUNS" "$WORK/rss" <<'PY'
import os, statistics, subprocess, sys, time
port, large, small, sender, runs, rss_file = sys.argv[1:7]
runs = int(runs)
mib = os.path.getsize(large) / 1048576
curl = ["curl", "-s", "smtp://127.0.0.1:" + port, "--mail-from", "a@b", "--mail-rcpt", "c@d",
        "-H", "Subject: attachment", "-F", "=@" + large + ";encoder=base64"]
senders = {
    "curl": curl,
    "quillpost": [sender, "127.0.0.1", port, "attach", large],
    "quillpost, 1 byte": [sender, "127.0.0.1", port, "attach", small],
}
results = {name: [] for name in senders}
for _ in range(runs):
    for name, command in senders.items():
        start = time.perf_counter()
        run = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file] + command,
                             capture_output=True)
        wall = time.perf_counter() - start
        if run.returncode != 0:
            sys.exit(name + " failed: " + run.stderr.decode())
        fields = run.stdout.split()
        data_mibs = float(fields[2]) if len(fields) == 4 else None
        with open(rss_file) as f:
            results[name].append((wall, int(f.read().split()[-1]) / 1024, data_mibs))

print("%d MiB attachment (random bytes), smtp-sink on 127.0.0.1:%s, %d interleaved runs" % (mib, port, runs))
print("%-18s %15s %17s %15s %13s" % ("sender", "wall MiB/s best", "wall MiB/s median", "DATA MiB/s best", "peak RSS MiB"))
for name in ("curl", "quillpost"):
    rows = results[name]
    walls = [r[0] for r in rows]
    datas = [r[2] for r in rows if r[2] is not None]
    print("%-18s %15.1f %17.1f %15s %13.1f" % (
        name, mib / min(walls), mib / statistics.median(walls),
        "%.1f" % max(datas) if datas else "-", max(r[1] for r in rows)))
small_rss = max(r[1] for r in results["quillpost, 1 byte"])
print("%-18s %15s %17s %15s %13.1f" % ("quillpost, 1 byte", "-", "-", "-", small_rss))

growth = max(r[1] for r in results["quillpost"]) - small_rss
ratio = statistics.median(r[0] for r in results["curl"]) / statistics.median(r[0] for r in results["quillpost"])
print("memory growth for the %d MiB file: %.1f MiB (limit 32): %s" % (mib, growth, "ok" if growth < 32 else "FAILED"))
print("throughput, median wall time: %.1f x curl (at least 4): %s" % (ratio, "ok" if ratio >= 4 else "FAILED"))
sys.exit(0 if growth < 32 and ratio >= 4 else 1)
PY
