#!/bin/sh
# Sends one message with a 150 MiB text body (SIZE_MIB= to change it) through the program's -f
# over implicit TLS (smtps://) to a local TLS sink that reads the body at RATE_KIB KiB a second
# (0: as fast as it can), and prints the peak resident memory beside that of a one-line message:
# the encrypted bytes must not pile up in memory, whatever the link's speed. Uses the openssl
# command for a certificate authority made for the run, and /usr/bin/time.
#
#   bench/run-tls-body.sh        SIZE_MIB=20 RATE_KIB=1024 bench/run-tls-body.sh
set -eu

# The scratch folder and its removal (the TLS sink below takes the place of smtp_sink.py).
. "$(dirname "$0")/sink-common.sh"
SIZE_MIB=${SIZE_MIB:-150}
RATE_KIB=${RATE_KIB:-4096}

if [ ! -x "$BUILD/quillpost" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQP_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD" -j2 --target quillpost >/dev/null
fi

openssl req -x509 -days 1 -subj "/CN=bench CA" -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
  -keyout "$WORK/ca.key" -out "$WORK/ca.pem" 2>/dev/null
printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' >"$WORK/ext"
openssl req -new -subj /CN=localhost -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$WORK/localhost.key" -out "$WORK/localhost.csr" 2>/dev/null
openssl x509 -req -in "$WORK/localhost.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" -CAcreateserial \
  -days 1 -extfile "$WORK/ext" -out "$WORK/localhost.pem" 2>/dev/null

write_large_body "$WORK/body.txt" "$SIZE_MIB"
printf 'one line\n' >"$WORK/small.txt"

python3 "$ROOT/bench/tls_sink.py" "$WORK/localhost.pem" "$WORK/localhost.key" $((RATE_KIB * 1024)) "$WORK/port" &
SINK_PID=$!
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.05; done
PORT=$(cat "$WORK/port")

# Prints the exit status, the peak resident size in KiB and the seconds; the program's own
# messages go to standard error.
run() {
  status=0
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM QUILLPOST_CA_FILE="$WORK/ca.pem" \
    /usr/bin/time -f '%M %e' -o "$WORK/time" "$BUILD/quillpost" jane@example.test "smtps://localhost:$PORT" \
    "TLS body" "-f$1" bob@example.test NoTest || status=$?
  echo "$status $(tail -n 1 "$WORK/time")"
}
set -- $(run "$WORK/small.txt"); base_status=$1 base_kib=$2
set -- $(run "$WORK/body.txt"); status=$1 kib=$2 seconds=$3
echo "one line:    exit $base_status, peak RSS $((base_kib / 1024)) MiB"
echo "$SIZE_MIB MiB at $RATE_KIB KiB/s: exit $status, peak RSS $((kib / 1024)) MiB ($(((kib - base_kib) / 1024)) MiB above), $seconds s"
