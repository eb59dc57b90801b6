#!/bin/sh
# Real callers of sendmail for the sendmail face's tests, unpacked without being installed (their
# packages depend on a mail transport agent, which must not come onto the machine):
# Debian's bsd-mailx into BUILD/callers. Usage: fetch-callers.sh [BUILD] (default: build).
set -eu
build=${1:-build}
dest="$build/callers"
mkdir -p "$dest"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download bsd-mailx >/dev/null)
dpkg -x "$work"/bsd-mailx_*.deb "$dest"
echo "bsd-mailx unpacked into $dest"
