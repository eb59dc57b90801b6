#!/bin/sh
# Sends one message with a 20 MiB body (lines of about 70 characters, some starting with ".";
# SHORT_LINES=1: lines of 1 to 100 characters) to our SMTP sink (smtp_sink.py) on a free loopback port,
# through Quillpost's client and through curl, and prints throughput, peak memory and processor
# time (user + system). Installs what it needs (Debian packages).
#   quillpost (stream)   the client, the body's lines handed over through OnGetData
#   quillpost (text)     the client, the body loaded into MailMessage first
#   quillpost -f         the program in batch mode, its body file after -f
#   quillpost -f-        the same with the body from a pipe on its standard input
#   curl -T -            curl with the body from a pipe
#
#   bench/run-data.sh            SIZE_MIB=80 RUNS=5 SHORT_LINES=1 bench/run-data.sh
set -eu

. "$(dirname "$0")/sink-common.sh"
SIZE_MIB=${SIZE_MIB:-20}
RUNS=${RUNS:-3}
SHORT_LINES=${SHORT_LINES:-0}

install_peers curl

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQP_BUILD_TESTS=OFF -DQP_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j2 --target bench_data_send quillpost >/dev/null
SENDER=$BUILD/bench/bench_data_send

BODY=$WORK/body.txt
python3 - "$BODY" "$SIZE_MIB" "$SHORT_LINES" <<'PY'
import random, sys
path, size, short = sys.argv[1], int(sys.argv[2]) * 1024 * 1024, sys.argv[3] == "1"
rnd = random.Random(7)
words = ["mail", "sink", "quill", "post", "data", "line", "text", "body", "dot", "relay"]
with open(path, "wb") as out:
    written = 0
    while written < size:
        length = rnd.randint(1, 100) if short else 66
        line = ""
        while len(line) < length:
            line += rnd.choice(words) + " "
        line = line.strip()[:length] if short else line.strip()
        if rnd.random() < 0.05:
            line = "." + line[1:]
        data = (line + "\r\n").encode()
        out.write(data)
        written += len(data)
PY
BYTES=$(stat -c %s "$BODY")

start_sink

# Interleaved runs, so that a busy moment of the machine does not fall on one sender only. Wall
# time of the whole process (start-up, connection and QUIT included), peak resident memory from
# /usr/bin/time; for Quillpost also the time of the DATA request alone, as the sender reports it.
PYTHONPATH="$ROOT/bench" python3 - "$PORT" "$BODY" "$SENDER" "$RUNS" "$SIZE_MIB" "$WORK/rss" "$BUILD/quillpost" <<'PY'
import os, statistics, sys
from bench_timing import interleaved, record
port, body, sender, runs, size_mib, rss_file, program = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6], sys.argv[7]
mib = os.path.getsize(body) / 1048576
with open(body, "rb") as f:
    body_bytes = f.read()  # fed through a pipe to the senders that read standard input
senders = {
    "curl": (["curl", "-s", "smtp://127.0.0.1:" + port, "--mail-from", "a@b", "--mail-rcpt", "c@d", "-T", body], None),
    "quillpost (text)": ([sender, "127.0.0.1", port, "text", body], None),
    "quillpost (stream)": ([sender, "127.0.0.1", port, "stream", body], None),
    "quillpost -f": ([program, "a@b", "127.0.0.1:" + port, "Benchmark", "-f" + body, "c@d", "NoTest"], None),
    "quillpost -f-": ([program, "a@b", "127.0.0.1:" + port, "Benchmark", "-f-", "c@d", "NoTest"], body_bytes),
    "curl -T -": (["curl", "-s", "smtp://127.0.0.1:" + port, "--mail-from", "a@b", "--mail-rcpt", "c@d", "-T", "-"], body_bytes),
}
headless = dict(os.environ)
for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
    headless.pop(name, None)
cpu = {}
results = interleaved(senders, runs, env=headless, rss_file=rss_file, cpu_seconds=cpu)
with open(body, "rb") as f:
    lines = sum(1 for _ in f)
print("%d MiB body, %d lines, sink on 127.0.0.1:%s, %d interleaved runs" % (size_mib, lines, port, runs))
print("%-20s %14s %16s %14s %13s %13s" % ("sender", "wall MiB/s best", "wall MiB/s median", "DATA MiB/s best",
                                          "peak RSS MiB", "CPU ms median"))
medians = {}
for name, rows in results.items():
    walls = [wall for wall, _, _ in rows]
    # The sender prints: file bytes, seconds of the DATA request, MiB/s, peak resident KiB.
    datas = [float(out.split()[2]) for _, _, out in rows if len(out.split()) == 4]
    medians[name] = mib / statistics.median(walls)
    print("%-20s %14.1f %16.1f %14s %13.1f %13.0f" % (
        name, mib / min(walls), medians[name],
        "%.1f" % max(datas) if datas else "-", max(rss for _, rss, _ in rows) / 1024,
        statistics.median(cpu[name]) * 1000))
record("%d MiB text body, wall-time throughput" % size_mib, "MiB/s", "curl", medians,
       {"quillpost (stream)": ">= 1.0 x", "quillpost -f": ">= 1.0 x", "quillpost -f-": ">= 1.0 x"})
record("%d MiB text body, processor time (user + system)" % size_mib, "ms", "curl",
       {name: statistics.median(times) * 1000 for name, times in cpu.items()},
       {"quillpost -f": "<= 1.2 x"})
peaks = {name: max(rss for _, rss, _ in rows) / 1024 for name, rows in results.items()}
record("%d MiB text body, peak RSS" % size_mib, "MiB", "curl", peaks,
       {"quillpost -f": "< 16 MiB", "quillpost -f-": "< 16 MiB"})
PY
