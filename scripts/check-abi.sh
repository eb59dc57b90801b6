#!/usr/bin/env bash
# The shared library's ABI against the baseline recorded in abi/ for its SONAME (Debian's
# abigail-tools). Only what the installed public headers declare counts.
#   scripts/check-abi.sh LIBRARY HEADERS_DIR            fails on a change that breaks the ABI
#   scripts/check-abi.sh --record LIBRARY HEADERS_DIR   writes the baseline (a new SONAME)
# LIBRARY: an installed, unstripped libquillpost.so.N; HEADERS_DIR: the installed include/.
# Additions pass; a removal or a change of a type's layout or of a signature fails unless the
# SONAME was raised (then there is no baseline yet for it, and recording one is a deliberate step).
set -euo pipefail
cd "$(dirname "$0")/.."

record=false
if [ "${1:-}" = --record ]; then record=true; shift; fi
[ $# = 2 ] || { echo "usage: $0 [--record] LIBRARY HEADERS_DIR" >&2; exit 2; }
library=$1 headers=$2

soname=$(objdump -p "$library" | awk '$1 == "SONAME" {print $2}')
[ -n "$soname" ] || { echo "FAILED: $library has no SONAME" >&2; exit 1; }
baseline=abi/$soname.abi
options=(--headers-dir "$headers" --drop-private-types --no-corpus-path --no-comp-dir-path
  --short-locs --no-architecture)

if $record; then
  abidw "${options[@]}" --out-file "$baseline" "$library"
  echo "recorded $baseline"
  exit 0
fi

if [ ! -f "$baseline" ]; then
  echo "FAILED: no ABI baseline $baseline for $soname; after raising the SONAME on purpose," \
    "record it with: $0 --record $library $headers" >&2
  exit 1
fi
current=$(mktemp)
trap 'rm -f "$current"' EXIT
abidw "${options[@]}" --out-file "$current" "$library"
status=0
abidiff --drop-private-types --no-added-syms "$baseline" "$current" || status=$?
# abidiff's status is a bit field: 1 an error, 2 a usage error, 4 some change, 8 a change that
# breaks the ABI.
if ((status & 3)); then
  echo "FAILED: abidiff could not compare $library with $baseline (status $status)" >&2
  exit 1
fi
if ((status & 8)); then
  echo "FAILED: $library breaks the ABI of $soname; raise QP_ABI_VERSION (cmake/SharedLibrary.cmake)" \
    "or undo the change" >&2
  exit 1
fi
echo "ok: the ABI of $soname holds ($baseline)"
