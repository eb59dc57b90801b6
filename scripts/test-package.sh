#!/usr/bin/env bash
# The library and the program as their users get them (the fourth step of scripts/test.sh):
#  1. the library alone (QP_BUILD_PROGRAM=OFF: no Qt Widgets) installed into a scratch prefix;
#     its shared library's SONAME, exports and ABI (scripts/check-abi.sh against abi/);
#     tests/consumer, a fresh project, built against it through find_package and pkg-config
#     (the examples on the shared library, one on the static form, and every installed header
#     on its own, which must be the public ones alone); the examples run against aiosmtpd,
#     the last one over STARTTLS with a login and two attached files;
#  2. the Debian packages built by cpack, inspected, validated and installed with apt-get; the
#     installed quillpost run (--version, a batch send to aiosmtpd, its window offscreen) and
#     one example built against quillpost-dev (CMake, pkg-config) and run; the packages removed;
#  3. quillpost-mta, which would replace this machine's mail transport agent, is never installed:
#     its fields and contents are read with dpkg-deb, and the sendmail face and the queue run
#     from the packages unpacked into a scratch folder, through the package's links (a user's
#     message dropped for the system's account and sent by root's flush among them).
# Runs as root on Debian 12 after scripts/install-deps.sh. Exits non-zero when a check fails.
#   scripts/test-package.sh [build-dir]
# The packages come from build-dir, a full build configured with -DCMAKE_INSTALL_PREFIX=/usr
# (scripts/test.sh passes its normal build), or else from build-deb, configured and built here.
set -euo pipefail
cd "$(dirname "$0")/.."
deb_build=${1:-}

jobs=$(nproc)
work=$(mktemp -d)
peer_pid=
stop_peer() {
  if [ -n "$peer_pid" ]; then
    exec 3>&-  # end of the server's input: it stops
    wait "$peer_pid" 2>/dev/null || true
    peer_pid=
  fi
}
installed_packages=()
remove_packages() {
  if ((${#installed_packages[@]})); then
    apt-get remove -y -qq "${installed_packages[@]}" >/dev/null || true
    installed_packages=()
  fi
}
trap 'stop_peer; remove_packages; rm -rf "$work"' EXIT

fail() { echo "FAILED: $*" >&2; exit 1; }

# start_peer NAME [smtp_peer.py options]: aiosmtpd on a free loopback port, recording into
# $work/NAME; sets port.
start_peer() {
  local name=$1; shift
  rm -f "$work/$name.port" "$work/$name.fifo"
  mkfifo "$work/$name.fifo"
  /usr/bin/python3 tests/integration/smtp_peer.py --record-dir "$work/$name" \
    --port-file "$work/$name.port" "$@" <"$work/$name.fifo" >/dev/null &
  peer_pid=$!
  exec 3>"$work/$name.fifo"
  for _ in $(seq 100); do
    [ -s "$work/$name.port" ] && break
    sleep 0.1
  done
  [ -s "$work/$name.port" ] || fail "aiosmtpd did not start"
  port=$(cat "$work/$name.port")
}

# expect_message NAME TEXT: the server NAME received one message holding TEXT.
expect_message() {
  local name=$1 text=$2
  for _ in $(seq 50); do
    compgen -G "$work/$name/message-*.eml" >/dev/null && break
    sleep 0.1
  done
  compgen -G "$work/$name/message-*.eml" >/dev/null || fail "$name: no message received"
  grep -qF -- "$text" "$work/$name"/message-*.eml || fail "$name: the message lacks \"$text\""
  echo "ok: $name"
}

echo "=== library alone (QP_BUILD_PROGRAM=OFF), installed into a scratch prefix"
cmake -S . -B build-lib -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQP_WERROR=ON \
  -DQP_BUILD_PROGRAM=OFF -DQP_BUILD_TESTS=OFF -DQP_BUILD_BENCH=OFF >/dev/null
if grep -q '^Qt6Widgets_DIR:PATH=/' build-lib/CMakeCache.txt; then
  fail "the library alone looked for Qt Widgets"
fi
cmake --build build-lib -j "$jobs"
prefix=$work/prefix
cmake --install build-lib --prefix "$prefix" >/dev/null
[ ! -e "$prefix/bin/quillpost" ] || fail "the library alone installed the program"

echo "=== the shared library"
library=$prefix/lib/libquillpost.so.1
[ -f "$library" ] || fail "no $library"
[ "$(objdump -p "$library" | awk '$1 == "SONAME" {print $2}')" = libquillpost.so.1 ] ||
  fail "the SONAME of $library is not libquillpost.so.1"
[ "$(readlink "$prefix/lib/libquillpost.so")" = libquillpost.so.1 ] || fail "no libquillpost.so link"
# The public classes are exported, the inside of the engine is not.
exports=$(nm -DC --defined-only "$library")
for name in 'TCustomSmtpClient::Connect()' 'TSyncSmtpCli::MailBlocking()' 'EncodeTextBase64' \
  'typeinfo for SmtpException' 'ReadNumber'; do
  grep -qF "$name" <<<"$exports" || fail "$library does not export $name"
done
for name in 'CommandPipeline::' 'MessageTextReader::' 'SocketConnector'; do
  ! grep -qF "$name" <<<"$exports" || fail "$library exports $name"
done
scripts/check-abi.sh "$library" "$prefix/include"

echo "=== consumer project against $prefix"
PKG_CONFIG_PATH=$prefix/lib/pkgconfig cmake -S tests/consumer -B "$work/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer" -j "$jobs"

echo "=== the examples against aiosmtpd"
start_peer blocking
"$work/consumer/examples/blocking_send" 127.0.0.1 "$port" from@example.test to@example.test
stop_peer
expect_message blocking "sent by the blocking client."

start_peer pkgconfig
"$work/consumer/blocking_send_pkgconfig" 127.0.0.1 "$port" from@example.test to@example.test
stop_peer
expect_message pkgconfig "sent by the blocking client."

# (ldd's output is taken whole: grep -q would end the pipe early, which pipefail reports.)
grep -qF "libquillpost.so.1 => $prefix/lib/" <<<"$(ldd "$work/consumer/examples/blocking_send")" ||
  fail "the example does not run on the installed shared library"
! grep -qF libquillpost <<<"$(ldd "$work/consumer/blocking_send_static")" ||
  fail "the example on the static form needs the shared library"
start_peer static
"$work/consumer/blocking_send_static" 127.0.0.1 "$port" from@example.test to@example.test
stop_peer
expect_message static "sent by the blocking client."

start_peer async
"$work/consumer/examples/async_send" 127.0.0.1 "$port" from@example.test to@example.test
stop_peer
expect_message async "was handed over by OnGetData."

# A test CA and a certificate for "localhost", for the STARTTLS example.
tls=$work/tls
mkdir -p "$tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj "/CN=Quillpost example CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign" -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
  -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' >"$tls/ext"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
  -days 2 -extfile "$tls/ext" -out "$tls/server.pem" 2>/dev/null
printf 'first attached file\n' >"$work/first.txt"
head -c 3000 /dev/urandom >"$work/second.bin"

start_peer starttls --tls starttls --cert "$tls/server.pem" --key "$tls/server.key" \
  --user example --password 'pass word'
QUILLPOST_PASSWORD='pass word' QUILLPOST_CA_FILE=$tls/ca.pem \
  "$work/consumer/examples/attachments_starttls" localhost "$port" example \
  from@example.test to@example.test "$work/first.txt" "$work/second.bin"
stop_peer
expect_message starttls 'filename="second.bin"'
/usr/bin/python3 - "$work/starttls" "$work/first.txt" "$work/second.bin" <<'PY'
import email, email.policy, json, pathlib, sys
folder = pathlib.Path(sys.argv[1])
meta = json.loads(next(folder.glob("message-*.json")).read_text())
assert meta.get("tls"), f"not received over TLS: {meta}"
assert meta.get("login") == "example", f"no login: {meta}"
message = email.message_from_bytes(next(folder.glob("message-*.eml")).read_bytes(), policy=email.policy.default)
files = {part.get_filename(): part.get_payload(decode=True) for part in message.iter_attachments()}
for path in map(pathlib.Path, sys.argv[2:]):
    assert files.get(path.name) == path.read_bytes(), f"{path.name} not received whole"
print("ok: over TLS, logged in, both files whole")
PY

echo "=== Debian packages (cpack -G DEB)"
desktop-file-validate packaging/org.quillpost.Quillpost.desktop
appstreamcli validate --no-net packaging/org.quillpost.Quillpost.metainfo.xml
if [ -z "$deb_build" ]; then
  deb_build=build-deb
  cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DQP_BUILD_TESTS=OFF -DQP_BUILD_BENCH=OFF -DQP_BUILD_EXAMPLES=OFF >/dev/null
fi
cmake --build "$deb_build" -j "$jobs"
rm -f "$deb_build"/*.deb
(cd "$deb_build" && cpack -G DEB)
program_deb=$(echo "$deb_build"/quillpost_*.deb)
dev_deb=$(echo "$deb_build"/quillpost-dev_*.deb)
lib_deb=$(echo "$deb_build"/libquillpost1_*.deb)
mta_deb=$(echo "$deb_build"/quillpost-mta_*_all.deb)
[ -f "$program_deb" ] && [ -f "$dev_deb" ] && [ -f "$lib_deb" ] && [ -f "$mta_deb" ] ||
  fail "cpack did not make the four packages"

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# expect_contents DEB PATH...: the package holds each path.
expect_contents() {
  local deb=$1; shift
  dpkg-deb -c "$deb" | awk '{print $6}' >"$work/contents"
  for path in "$@"; do
    grep -qxF "./$path" "$work/contents" || fail "$deb lacks /$path"
  done
}
expect_contents "$program_deb" usr/bin/quillpost usr/bin/Quillpost \
  "usr/lib/$multiarch/quillpost/quillpost-window.so" usr/share/man/man1/quillpost.1.gz \
  usr/share/man/man1/Quillpost.1.gz \
  usr/share/doc/quillpost/aide.html usr/share/doc/quillpost/copyright usr/share/doc/quillpost/changelog.gz \
  usr/share/doc/quillpost/examples/quillpost.conf \
  usr/share/applications/org.quillpost.Quillpost.desktop \
  usr/share/icons/hicolor/scalable/apps/org.quillpost.Quillpost.svg \
  usr/share/metainfo/org.quillpost.Quillpost.metainfo.xml
expect_contents "$lib_deb" "usr/lib/$multiarch/libquillpost.so.1" "usr/lib/$multiarch/libquillpost.so.1.7" \
  usr/share/doc/libquillpost1/copyright usr/share/doc/libquillpost1/changelog.gz
expect_contents "$dev_deb" usr/include/quillpost/smtp/smtp_blocking_client.h \
  usr/include/quillpost/platform/async_socket.h usr/include/quillpost/mime/mime_utils.h \
  "usr/lib/$multiarch/libquillpost.so" \
  "usr/lib/$multiarch/libquillpost-smtp.a" "usr/lib/$multiarch/libquillpost-platform.a" \
  "usr/lib/$multiarch/libquillpost-mime.a" "usr/lib/$multiarch/cmake/Quillpost/QuillpostConfig.cmake" \
  "usr/lib/$multiarch/pkgconfig/quillpost.pc" usr/share/doc/quillpost-dev/copyright \
  usr/share/doc/quillpost-dev/changelog.gz
# The dependencies come from the shared libraries the program and its module link; Qt Network
# comes through libquillpost1 (checked below), which both of them use.
depends=$(dpkg-deb -f "$program_deb" Depends)
for library in libquillpost1 libqt6core6 libqt6widgets6 libc6; do
  [[ $depends == *"$library"* ]] || fail "quillpost does not depend on $library: $depends"
done
[[ $(dpkg-deb -f "$dev_deb" Depends) == *"libquillpost1 (= "* ]] || fail "quillpost-dev does not depend on libquillpost1"
for library in libqt6core6 libqt6network6; do
  [[ $(dpkg-deb -f "$lib_deb" Depends) == *"$library"* ]] || fail "libquillpost1 does not depend on $library"
done
dpkg-deb -I "$program_deb"
dpkg-deb -I "$dev_deb" | grep -E '^ (Package|Version|Depends|Section):'
dpkg-deb -I "$lib_deb" | grep -E '^ (Package|Version|Depends|Section):'

echo "=== quillpost-mta (inspected and run unpacked, never installed)"
dpkg-deb -I "$mta_deb"
version=$(dpkg-deb -f "$program_deb" Version)
[ "$(dpkg-deb -f "$mta_deb" Depends)" = "quillpost (= $version)" ] || fail "quillpost-mta does not depend on quillpost $version"
[ "$(dpkg-deb -f "$mta_deb" Architecture)" = all ] || fail "quillpost-mta is not Architecture: all"
for field in Provides Conflicts Replaces; do
  [ "$(dpkg-deb -f "$mta_deb" "$field")" = mail-transport-agent ] || fail "quillpost-mta: $field is not mail-transport-agent"
done
expect_contents "$mta_deb" etc/quillpost.conf usr/lib/systemd/system/quillpost-flush.service \
  usr/lib/systemd/system/quillpost-flush.timer usr/lib/systemd/system/quillpost-flush.path \
  usr/lib/systemd/user/quillpost-flush.service \
  usr/lib/systemd/user/quillpost-flush.timer usr/share/doc/quillpost-mta/copyright \
  usr/share/doc/quillpost-mta/changelog.gz
# The links, as dpkg-deb -c shows them ("./usr/sbin/sendmail -> ../bin/quillpost").
dpkg-deb -c "$mta_deb" | awk '$1 ~ /^l/ {print $6, $8}' >"$work/links"
for link in "usr/sbin/sendmail ../bin/quillpost" "usr/bin/mailq quillpost" \
  "usr/share/man/man8/sendmail.8.gz ../man1/quillpost.1.gz" "usr/share/man/man1/mailq.1.gz quillpost.1.gz"; do
  grep -qxF "./$link" "$work/links" || fail "quillpost-mta lacks the link ${link% *} -> ${link#* }"
done
dpkg-deb -e "$mta_deb" "$work/mta-control"
grep -qxF /etc/quillpost.conf "$work/mta-control/conffiles" || fail "/etc/quillpost.conf is not a conffile"
for script in postinst prerm postrm; do
  [ -x "$work/mta-control/$script" ] || fail "quillpost-mta lacks its $script"
done
dpkg-deb --fsys-tarfile "$mta_deb" | tar -xO ./usr/lib/systemd/system/quillpost-flush.timer |
  grep -qxF 'OnUnitActiveSec=5min' || fail "the system timer does not run every 5 minutes"
dpkg-deb --fsys-tarfile "$mta_deb" | tar -xO ./usr/lib/systemd/system/quillpost-flush.service |
  grep -qxF 'ExecStart=/usr/bin/quillpost --flush-queue' || fail "the system service does not flush the queue"
# The path unit starts the flush as soon as a finished message is in the drop folder (a name
# without a leading dot: "*" does not match the temporary files being written).
dpkg-deb --fsys-tarfile "$mta_deb" | tar -xO ./usr/lib/systemd/system/quillpost-flush.path >"$work/flush.path"
for line in 'PathExistsGlob=/var/spool/quillpost/incoming/*' 'Unit=quillpost-flush.service' 'WantedBy=paths.target'; do
  grep -qxF "$line" "$work/flush.path" || fail "the path unit lacks $line"
done
# The drop folder and the modes that let users reach it and nothing else; both units enabled.
for line in 'install -d -o root -g root -m 0711 /var/spool/quillpost' \
  'install -d -o root -g root -m 1733 /var/spool/quillpost/incoming'; do
  grep -qF -- "$line" "$work/mta-control/postinst" || fail "postinst does not run: $line"
done
grep -qE 'systemctl enable --now .*quillpost-flush\.path' "$work/mta-control/postinst" || fail "postinst does not enable the path unit"
grep -qE 'systemctl disable --now .*quillpost-flush\.path' "$work/mta-control/prerm" || fail "prerm does not disable the path unit"
! dpkg -s quillpost-mta >/dev/null 2>&1 || fail "quillpost-mta is installed on this machine"

# The three packages the face needs, unpacked together: the links are relative, so they reach
# the unpacked program; the shared library comes from the same tree.
mta_root=$work/mta-root
for deb in "$lib_deb" "$program_deb" "$mta_deb"; do dpkg-deb -x "$deb" "$mta_root"; done
mta_run() {
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM LD_LIBRARY_PATH="$mta_root/usr/lib/$multiarch" \
    QUILLPOST_CONFIG="$work/mta.conf" QUILLPOST_QUEUE="$work/mta-queue" QUILLPOST_QUEUE_RETRY=0 "$@"
}
mta_config() {
  printf 'default = relay\n[relay]\nhost = 127.0.0.1\nport = %s\nfrom = cron@example.test\nqueue = on\n' "$1" >"$work/mta.conf"
}
start_peer mta-direct
mta_config "$port"
printf 'Subject: through the link\n\nSent by /usr/sbin/sendmail.\n' |
  mta_run "$mta_root/usr/sbin/sendmail" -i admin@example.test || fail "sendmail through the link failed"
stop_peer
expect_message mta-direct "Sent by /usr/sbin/sendmail."
# The server of mta-direct is gone: the message waits in the queue, mailq lists it, and a flush
# sends it once a server answers again.
printf 'Subject: queued\n\nKept while the server was away.\n' |
  mta_run "$mta_root/usr/sbin/sendmail" -i admin@example.test || fail "sendmail did not queue the message"
mta_run "$mta_root/usr/bin/mailq" | grep -qF 'cron@example.test -> admin@example.test' || fail "mailq does not list the message"
start_peer mta-flush
mta_config "$port"
mta_run "$mta_root/usr/sbin/sendmail" -q || fail "sendmail -q failed"
stop_peer
expect_message mta-flush "Kept while the server was away."
[ "$(mta_run "$mta_root/usr/bin/mailq")" = "file d'attente vide" ] || fail "the queue is not empty after the flush"

# A user (nobody) whose sendmail finds the system's file unreadable (root's, 0600, with a secret)
# drops the message; root's flush sends it. The scratch folder is made passable for the user.
chmod 0711 "$work"
install -d -m 0711 "$work/mta-spool"
install -d -m 1733 "$work/mta-spool/incoming"
start_peer mta-drop
printf 'default = relay\n[relay]\nhost = 127.0.0.1\nport = %s\npassword = root only\nfrom = cron@example.test\n' \
  "$port" >"$work/mta-system.conf"
chmod 0600 "$work/mta-system.conf"
drop_env=(QUILLPOST_SYSTEM_CONFIG="$work/mta-system.conf" QUILLPOST_DROP_FOLDER="$work/mta-spool/incoming")
printf 'Subject: dropped\n\nDropped by nobody, sent by root.\n' |
  (cd / && setpriv --reuid=65534 --regid=65534 --clear-groups env -i HOME=/nonexistent \
    LD_LIBRARY_PATH="$mta_root/usr/lib/$multiarch" "${drop_env[@]}" "$mta_root/usr/sbin/sendmail" -i admin@example.test) ||
  fail "the user's sendmail did not drop the message"
env -i LD_LIBRARY_PATH="$mta_root/usr/lib/$multiarch" HOME=/root "${drop_env[@]}" QUILLPOST_QUEUE="$work/mta-spool" \
  "$mta_root/usr/sbin/sendmail" -q || fail "root's flush did not take the dropped message"
stop_peer
expect_message mta-drop "Dropped by nobody, sent by root."

echo "=== install the packages"
apt-get install -y -qq "./$lib_deb" "./$program_deb" "./$dev_deb" >/dev/null
installed_packages=(quillpost quillpost-dev libquillpost1)
[ "$(command -v quillpost)" = /usr/bin/quillpost ] || fail "quillpost is not /usr/bin/quillpost"
quillpost --version
Quillpost --version | grep -q "$(quillpost --version)" || fail "Quillpost is not the program"
# (/lib is /usr/lib on Debian 12: the loader may name either.)
grep -qE "libquillpost\.so\.1 => (/usr)?/lib/$multiarch/libquillpost\.so\.1 " <<<"$(ldd /usr/bin/quillpost)" ||
  fail "the installed quillpost does not run on the installed shared library"

start_peer installed
status=0
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM quillpost "Quillpost <from@example.test>" \
  "127.0.0.1:$port" "Sent by the installed program" "From the Debian package." to@example.test NoTest ||
  status=$?
stop_peer
[ "$status" = 0 ] || fail "the installed quillpost exited with status $status"
expect_message installed "From the Debian package."

# With a display (Qt's offscreen one) the installed program loads its window module and shows
# the window, which stays until it is closed; without the module it would end at once (status 2).
status=0
QT_QPA_PLATFORM=offscreen timeout 3 quillpost 2>"$work/window.err" || status=$?
if [ "$status" != 124 ]; then
  cat "$work/window.err" >&2
  fail "the installed program did not open its window (status $status)"
fi
echo "ok: the installed program opens its window"

echo "=== an example against quillpost-dev"
g++ -std=c++20 -o "$work/blocking_send_pkgconfig" examples/blocking_send.cpp \
  $(pkg-config --cflags --libs quillpost)
cmake -S examples -B "$work/examples-deb" -G Ninja >/dev/null
cmake --build "$work/examples-deb" -j "$jobs" --target blocking_send
start_peer example-deb
"$work/examples-deb/blocking_send" 127.0.0.1 "$port" from@example.test to@example.test
stop_peer
expect_message example-deb "sent by the blocking client."
start_peer example-deb-pkgconfig
"$work/blocking_send_pkgconfig" 127.0.0.1 "$port" from@example.test to@example.test
stop_peer
expect_message example-deb-pkgconfig "sent by the blocking client."

echo "=== remove the packages"
remove_packages
[ ! -e /usr/bin/quillpost ] || fail "/usr/bin/quillpost is still there after apt-get remove"
[ ! -e "/usr/lib/$multiarch/libquillpost.so.1" ] || fail "libquillpost.so.1 is still there after apt-get remove"
echo "=== package checks passed"
