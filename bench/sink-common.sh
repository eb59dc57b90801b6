# Shared by the end-to-end benchmarks (sourced, POSIX sh): a scratch folder removed on exit, the
# Debian packages the peers come from, and our SMTP sink (bench/smtp_sink.py) on a free loopback
# port.
#
#   . "$(dirname "$0")/sink-common.sh"
#   install_peers curl msmtp      # commands; /usr/bin/time is always included
#   start_sink                    # sets PORT and SINK_PID; returns once the sink accepts
#   write_large_body FILE MIB     # a text body of MIB MiB
#
# With two CPUs or more, the sink runs on the last one and the senders on the others
# (QP_BENCH_SENDER_CPUS, which bench_timing.py reads): otherwise the scheduler now and then puts
# both on one CPU, and those runs take about 40 % longer whatever the sender. QP_BENCH_PIN=0
# leaves both to the scheduler, as a user's machine runs them.

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-release}
WORK=$(mktemp -d)
SINK_PID=
cleanup() {
  if [ -n "$SINK_PID" ]; then kill "$SINK_PID" 2>/dev/null || true; wait "$SINK_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

install_peers() {
  missing=
  [ -x /usr/bin/time ] || missing="$missing time"
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
  done
  [ -n "$missing" ] || return 0
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null
}

start_sink() {
  PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  pin=
  cpus=$(nproc)
  if [ "${QP_BENCH_PIN:-1}" != 0 ] && [ "$cpus" -ge 2 ] && command -v taskset >/dev/null 2>&1; then
    pin="taskset -c $((cpus - 1))"
    QP_BENCH_SENDER_CPUS="0-$((cpus - 2))"
    export QP_BENCH_SENDER_CPUS
  fi
  $pin python3 "$ROOT/bench/smtp_sink.py" "$PORT" >"$WORK/sink.log" 2>&1 &
  SINK_PID=$!
  python3 - "$PORT" <<'PY'
import socket, sys, time
for _ in range(100):
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.05)
sys.exit("the sink did not start")
PY
}

# A text body of $2 MiB in file $1: lines of 70 characters and a line end, every twentieth
# starting with ".", written by a fast repeat.
write_large_body() {
  python3 - "$1" "$2" <<'PY'
import sys
path, size = sys.argv[1], int(sys.argv[2]) * 1024 * 1024
block = b"".join((b"." if i % 20 == 0 else b"l") + b"ine %05d of the large body, text text text text text text text\r\n" % i
                 for i in range(16384))
with open(path, "wb") as out:
    written = 0
    while written < size:
        piece = block[: size - written]
        out.write(piece)
        written += len(piece)
PY
}
