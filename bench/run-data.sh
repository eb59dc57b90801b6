#!/bin/sh
# Sends one message with a 20 MiB body (lines of about 70 characters, some starting with ".")
# to Postfix's smtp-sink on a free loopback port, through Quillpost's client and through curl,
# and prints throughput and peak memory. Installs what it needs (Debian packages).
#
#   bench/run-data.sh            SIZE_MIB=80 RUNS=5 bench/run-data.sh
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-release}
SIZE_MIB=${SIZE_MIB:-20}
RUNS=${RUNS:-3}
WORK=$(mktemp -d)
SINK_PID=
cleanup() {
  if [ -n "$SINK_PID" ]; then kill "$SINK_PID" 2>/dev/null || true; wait "$SINK_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

need_install=
[ -x /usr/sbin/smtp-sink ] || need_install="$need_install postfix"
command -v curl >/dev/null 2>&1 || need_install="$need_install curl"
[ -x /usr/bin/time ] || need_install="$need_install time"
if [ -n "$need_install" ]; then
  # "No configuration": the package installs without starting a mail system.
  echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
  DEBIAN_FRONTEND=noninteractive apt-get install -y $need_install >/dev/null
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQP_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j2 --target bench_data_send >/dev/null
SENDER=$BUILD/bench/bench_data_send

BODY=$WORK/body.txt
python3 - "$BODY" "$SIZE_MIB" <<'PY'
import random, sys
path, size = sys.argv[1], int(sys.argv[2]) * 1024 * 1024
rnd = random.Random(7)
words = ["mail", "sink", "quill", "post", "data", "line", "text", "body", "dot", "relay"]
with open(path, "wb") as out:
    written = 0
    while written < size:
        line = ""
        while len(line) < 66:
            line += rnd.choice(words) + " "
        line = line.strip()
        if rnd.random() < 0.05:
            line = "." + line[1:]
        data = (line + "\r\n").encode()
        out.write(data)
        written += len(data)
PY
BYTES=$(stat -c %s "$BODY")

PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
/usr/sbin/smtp-sink -u nobody 127.0.0.1:"$PORT" 1000 >"$WORK/sink.log" 2>&1 &
SINK_PID=$!
python3 - "$PORT" <<'PY'
import socket, sys, time
for _ in range(100):
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.05)
sys.exit("smtp-sink did not start")
PY

# Runs a command under /usr/bin/time; prints "wall_seconds peak_kib" and the command's stdout.
timed() {
  /usr/bin/time -f "%e %M" -o "$WORK/time" "$@" >"$WORK/out" 2>"$WORK/err" || {
    cat "$WORK/err" >&2; return 1; }
  echo "$(cat "$WORK/time") $(cat "$WORK/out")"
}

printf "%s MiB body, %s lines, smtp-sink on 127.0.0.1:%s, best of %s runs\n" \
  "$SIZE_MIB" "$(wc -l <"$BODY")" "$PORT" "$RUNS"
printf "%-22s %10s %12s %12s %12s\n" "sender" "wall s" "wall MiB/s" "DATA MiB/s" "peak RSS MiB"

report() {  # name, then lines "wall peak [bytes data_s data_mibs rss]"
  name=$1
  best=$(sort -n -k1,1 "$WORK/runs" | head -1)
  set -- $best
  wall=$1 peak=$2 data=${5:-}
  awk -v n="$name" -v w="$wall" -v p="$peak" -v b="$BYTES" -v d="$data" 'BEGIN {
    printf "%-22s %10.3f %12.1f %12s %12.1f\n", n, w, b / 1048576 / w,
      (d == "" ? "-" : sprintf("%.1f", d)), p / 1024 }'
}

: >"$WORK/runs"
for _ in $(seq "$RUNS"); do
  timed curl -s smtp://127.0.0.1:"$PORT" --mail-from a@b --mail-rcpt c@d -T "$BODY" >>"$WORK/runs"
done
report "curl"

for mode in text stream; do
  : >"$WORK/runs"
  for _ in $(seq "$RUNS"); do
    timed "$SENDER" 127.0.0.1 "$PORT" "$mode" "$BODY" >>"$WORK/runs"
  done
  report "quillpost ($mode)"
done
