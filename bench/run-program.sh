#!/bin/sh
# End-to-end timing of the program against our SMTP sink (smtp_sink.py) on a free loopback port, next to
# other senders on the same sink in the same run (Debian packages, installed here if missing):
#   one small message          quillpost (headless batch) | curl | msmtp | swaks | Python smtplib
#   one message, 1000 rcpts    quillpost -x               | msmtp | curl
#   1000 messages, one conn.   quillpost -y               | Python smtplib | curl
# Wall time of the whole process (start-up, connection, QUIT), median of interleaved runs.
#
#   bench/run-program.sh            RUNS=41 bench/run-program.sh
set -eu

. "$(dirname "$0")/sink-common.sh"
RUNS=${RUNS:-21}

install_peers curl msmtp swaks python3

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQP_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j2 --target quillpost >/dev/null

start_sink

PYTHONPATH="$ROOT/bench" python3 - "$PORT" "$BUILD/quillpost" "$RUNS" "$WORK" <<'PY'
import os, statistics, sys
from bench_timing import interleaved, record

port, program, runs, work = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]

def path(name):
    return os.path.join(work, name)

sender, rcpt = "bench@quillpost.test", "sink@quillpost.test"
many = ["rcpt%04d@quillpost.test" % i for i in range(1000)]
with open(path("many.txt"), "w") as f:
    f.write("".join(r + "\n" for r in many))
message = ("From: %s\r\nTo: %s\r\nSubject: Small\r\n\r\nHello from the benchmark.\r\n" % (sender, rcpt)).encode()
with open(path("message.eml"), "wb") as f:
    f.write(message)
# curl: one transfer per message, all in one process (it keeps the connection).
with open(path("curl-1000.cfg"), "w") as f:
    for i, r in enumerate(many):
        if i:
            f.write("next\n")
        f.write('url = "smtp://127.0.0.1:%s"\nmail-from = "%s"\nmail-rcpt = "%s"\nupload-file = "%s"\n'
                % (port, sender, r, path("message.eml")))

headless = dict(os.environ)
for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
    headless.pop(name, None)

smtplib_one = ("import smtplib, sys\n"
               "s = smtplib.SMTP('127.0.0.1', %s)\n"
               "s.sendmail(%r, [%r], sys.stdin.buffer.read())\n"
               "s.quit()\n" % (port, sender, rcpt))
smtplib_each = ("import smtplib, sys\n"
                "body = sys.stdin.buffer.read()\n"
                "s = smtplib.SMTP('127.0.0.1', %s)\n"
                "for r in open(%r).read().split():\n"
                "    s.sendmail(%r, [r], body)\n"
                "s.quit()\n" % (port, path("many.txt"), sender))
msmtp = ["msmtp", "--host=127.0.0.1", "--port=" + port, "--auth=off", "--tls=off", "--from=" + sender]
curl = ["curl", "-s", "-S", "smtp://127.0.0.1:" + port, "--mail-from", sender, "-T", path("message.eml")]

scenarios = [
    ("one small message", "curl", [
        ("quillpost", [program, sender, "127.0.0.1:" + port, "Small", "Hello from the benchmark.", rcpt, "NoTest"], None),
        ("curl", curl + ["--mail-rcpt", rcpt], None),
        ("msmtp", msmtp + [rcpt], message),
        ("swaks", ["swaks", "--silent", "2", "--server", "127.0.0.1:" + port, "--from", sender, "--to", rcpt,
                   "--body", "Hello from the benchmark."], None),
        ("python smtplib", ["python3", "-c", smtplib_one], message),
    ]),
    ("one message to 1000 recipients", "msmtp", [
        ("quillpost -x", [program, sender, "127.0.0.1:" + port, "Small", "Hello from the benchmark.",
                          "-x" + path("many.txt"), "NoTest"], None),
        ("msmtp", msmtp + many, message),
        ("curl", curl + [a for r in many for a in ("--mail-rcpt", r)], None),
    ]),
    ("1000 messages over one connection", "python smtplib", [
        ("quillpost -y", [program, sender, "127.0.0.1:" + port, "Small", "Hello from the benchmark.",
                          "-y" + path("many.txt"), "NoTest"], None),
        ("python smtplib", ["python3", "-c", smtplib_each], message),
        ("curl", ["curl", "-s", "-S", "-K", path("curl-1000.cfg")], None),
    ]),
]

targets = {
    "one small message": {"quillpost": "<= 1.0 x"},
    "one message to 1000 recipients": {"quillpost -x": "<= 1.0 x"},
    "1000 messages over one connection": {"quillpost -y": "<= 1.0 x"},
}
print("sink on 127.0.0.1:%s, %d interleaved runs, median wall time per run" % (port, runs))
for title, reference, senders in scenarios:
    results = interleaved({name: (command, stdin) for name, command, stdin in senders}, runs,
                          warm_up=True, env=headless)
    medians = {name: statistics.median(wall for wall, _, _ in rows) * 1000 for name, rows in results.items()}
    print("\n%s (reference: %s)" % (title, reference))
    for name, _, _ in senders:
        print("  %-16s %8.1f ms  %5.2f x %s" % (name, medians[name], medians[name] / medians[reference], reference))
    record(title + ", wall time", "ms", reference, medians, targets[title])
PY
