#!/bin/sh
# The envelope sent ahead of its replies (PIPELINING) against our SMTP sink (smtp_sink.py) on loopback,
# next to other senders on the same sink in the same run:
#   one message, 1000 recipients, EHLO session    the library opened with EHLO (pipelined)
#                                                 | the same opened with HELO (lockstep) | msmtp
#   1000 messages over one connection, through a relay that delays every chunk by 10 ms each way
#                                                 pipelined | lockstep | Python smtplib
# Wall time of the whole process, median of interleaved runs. The delayed scenario takes minutes
# per round (Python smtplib waits for four round trips per message): MESSAGES and RUNS_DELAYED
# make it shorter.
#
#   bench/run-pipelining.sh      RUNS=41 MESSAGES=200 RUNS_DELAYED=5 bench/run-pipelining.sh
set -eu

BENCH_DIR=$(cd "$(dirname "$0")" && pwd)
. "$BENCH_DIR/sink-common.sh"
RUNS=${RUNS:-21}
RUNS_DELAYED=${RUNS_DELAYED:-3}
MESSAGES=${MESSAGES:-1000}
DELAY_MS=${DELAY_MS:-10}

install_peers msmtp python3

# BENCH_PROGRAM: an already built bench_pipeline_send to time instead of building one.
PROGRAM=${BENCH_PROGRAM:-}
if [ -z "$PROGRAM" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQP_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD" -j2 --target bench_pipeline_send >/dev/null
  PROGRAM=$BUILD/bench/bench_pipeline_send
fi

start_sink

RELAY_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
relay_pin=
[ -n "${QP_BENCH_SENDER_CPUS:-}" ] && relay_pin="taskset -c $(($(nproc) - 1))"
mkfifo "$WORK/relay-ready"
$relay_pin python3 "$BENCH_DIR/delay_relay.py" "$RELAY_PORT" "$PORT" "$DELAY_MS" >"$WORK/relay-ready" &
RELAY_PID=$!
read -r _ <"$WORK/relay-ready"
stop_relay() { kill "$RELAY_PID" 2>/dev/null || true; wait "$RELAY_PID" 2>/dev/null || true; cleanup; }
trap stop_relay EXIT INT TERM

PYTHONPATH="$BENCH_DIR" python3 - "$PORT" "$RELAY_PORT" "$PROGRAM" "$RUNS" \
  "$RUNS_DELAYED" "$MESSAGES" "$DELAY_MS" "$WORK" <<'PY'
import os, statistics, sys
from bench_timing import interleaved, record

port, relay, program, runs, runs_delayed, messages, delay_ms, work = sys.argv[1:]
runs, runs_delayed, messages = int(runs), int(runs_delayed), int(messages)

sender = "bench@quillpost.test"
many = ["rcpt%04d@quillpost.test" % i for i in range(1000)]
with open(os.path.join(work, "many.txt"), "w") as f:
    f.write("".join(r + "\n" for r in many))
each = os.path.join(work, "each.txt")
with open(each, "w") as f:
    f.write("".join("rcpt%04d@quillpost.test\n" % i for i in range(messages)))
message = ("From: %s\r\nTo: %s\r\nSubject: Small\r\n\r\nHello from the benchmark.\r\n"
           % (sender, many[0])).encode()
msmtp = ["msmtp", "--host=127.0.0.1", "--port=" + port, "--auth=off", "--tls=off", "--from=" + sender]
smtplib_each = ("import smtplib, sys\n"
                "body = sys.stdin.buffer.read()\n"
                "s = smtplib.SMTP('127.0.0.1', %s)\n"
                "for r in open(%r).read().split():\n"
                "    s.sendmail(%r, [r], body)\n"
                "s.quit()\n" % (relay, each, sender))

def library(target_port, session, mode, recipients):
    return [program, "127.0.0.1", target_port, session, mode, recipients]

scenarios = [
    ("one message to 1000 recipients, EHLO session", "msmtp", runs, True, [
        ("quillpost pipelined", library(port, "ehlo", "many", os.path.join(work, "many.txt")), None),
        ("quillpost lockstep", library(port, "helo", "many", os.path.join(work, "many.txt")), None),
        ("msmtp", msmtp + many, message),
    ], {"quillpost pipelined": "<= 0.8 x"}),
    ("%d messages over one connection, %s ms each way" % (messages, delay_ms), "python smtplib",
     runs_delayed, False, [
        ("quillpost pipelined", library(relay, "ehlo", "each", each), None),
        ("quillpost lockstep", library(relay, "helo", "each", each), None),
        ("python smtplib", ["python3", "-c", smtplib_each], message),
    ], {"quillpost pipelined": "<= 0.3 x"}),
]
print("sink on 127.0.0.1:%s, delaying relay on 127.0.0.1:%s; median wall time per run" % (port, relay))
for title, reference, count, warm_up, senders, targets in scenarios:
    results = interleaved({name: (command, stdin) for name, command, stdin in senders}, count,
                          warm_up=warm_up)
    medians = {name: statistics.median(wall for wall, _, _ in rows) * 1000 for name, rows in results.items()}
    print("\n%s (reference: %s, %d runs)" % (title, reference, count))
    for name, _, _ in senders:
        print("  %-20s %9.1f ms  %5.2f x %s" % (name, medians[name], medians[name] / medians[reference], reference))
    record(title + ", wall time", "ms", reference, medians, targets)
PY
