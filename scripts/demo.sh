#!/usr/bin/env bash
# The program's main job, locally: builds quillpost, starts a real SMTP server (aiosmtpd) on a
# free loopback port, sends one message through it with a batch command line, prints what the
# server received, and stops the server. Installs what it needs first (Debian packages).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

echo "=== build"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target quillpost -j "$(nproc)"

work=$(mktemp -d)
peer_pid=
stop_server() {
  if [ -n "$peer_pid" ]; then
    exec 3>&-  # end of the server's input: it stops
    wait "$peer_pid" 2>/dev/null || true
    peer_pid=
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT

echo "=== start aiosmtpd on a free loopback port"
mkfifo "$work/server-input"
/usr/bin/python3 tests/integration/smtp_peer.py --record-dir "$work/received" \
  --port-file "$work/port" <"$work/server-input" >/dev/null &
peer_pid=$!
exec 3>"$work/server-input"
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  sleep 0.1
done
[ -s "$work/port" ] || { echo "the SMTP server did not start" >&2; exit 1; }
port=$(cat "$work/port")
echo "listening on 127.0.0.1:$port"

echo "=== send"
command=(build/quillpost "Quillpost <demo@quillpost.test>" "127.0.0.1:$port" "Bonjour de Quillpost"
  "Ce message a été envoyé en mode batch, sans fenêtre." "vous@example.test" NoTest)
shown=""
for argument in "${command[@]}"; do
  case $argument in *[[:space:]\<\>]*) shown+="\"$argument\" " ;; *) shown+="$argument " ;; esac
done
echo "\$ $shown"
status=0
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "${command[@]}" || status=$?
echo "quillpost exited with status $status"

echo "=== what the server received"
for _ in $(seq 50); do
  compgen -G "$work/received/message-*.json" >/dev/null && break
  sleep 0.1
done
/usr/bin/python3 - "$work/received" <<'PY'
import json, pathlib, sys
folder = pathlib.Path(sys.argv[1])
messages = sorted(folder.glob("message-*.json"))
if not messages:
    sys.exit("no message received")
for meta_path in messages:
    meta = json.loads(meta_path.read_text())
    print("HELO      ", meta["helo"])
    print("MAIL FROM ", meta["mail_from"])
    print("RCPT TO   ", ", ".join(meta["rcpt_tos"]))
    print("--- message (Windows-1252, shown as UTF-8) ---")
    print(meta_path.with_suffix(".eml").read_bytes().decode("cp1252", errors="replace").replace("\r\n", "\n"), end="")
PY

stop_server
echo "=== server stopped"
exit "$status"
