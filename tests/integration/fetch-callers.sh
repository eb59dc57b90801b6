#!/bin/sh
# Real callers of sendmail for the sendmail face's tests, unpacked without being installed (their
# packages depend on a mail transport agent, which must not come onto the machine):
# Debian's bsd-mailx (and the library it needs) into BUILD/callers. Usage: fetch-callers.sh [BUILD] (default: build).
set -eu
build=${1:-build}
dest="$build/callers"
mkdir -p "$dest"
work=$(mktemp -d)
chmod 755 "$work"  # apt-get download writes as its own user
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download bsd-mailx liblockfile1 >/dev/null)
for package in "$work"/*.deb; do dpkg -x "$package" "$dest"; done
echo "bsd-mailx unpacked into $dest"
