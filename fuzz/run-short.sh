#!/usr/bin/env bash
# Runs every fuzz target of a QP_FUZZ build for a short while on a scratch copy of its seed
# corpus (the repository is never written to). Exits non-zero on the first target that fails.
#   fuzz/run-short.sh <build-dir> [seconds per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: fuzz/run-short.sh <build-dir> [seconds]}
seconds=${2:-30}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

for seeds in fuzz/corpus/*/; do
  target=$(basename "$seeds")
  program="$build/fuzz/${target}_fuzz"
  [[ -x $program ]] || { echo "missing fuzz target: $program" >&2; exit 1; }
  mkdir -p "$scratch/$target"
  cp -r "$seeds". "$scratch/$target/"
  options=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$scratch/$target-")
  dict=$(sed -n "s/^$target=//p" fuzz/dict/targets.txt 2>/dev/null || true)
  [[ -n $dict ]] && options+=(-dict="fuzz/dict/$dict")
  echo "=== fuzz $target (${seconds}s)"
  if ! "$program" "${options[@]}" "$scratch/$target" >"$scratch/$target.log" 2>&1; then
    tail -n 40 "$scratch/$target.log" >&2
    for artifact in "$scratch/$target"-*; do
      [[ -e $artifact ]] && { echo "reproducer: $artifact" >&2; base64 "$artifact" >&2; }
    done
    echo "fuzz target $target failed" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units' "$scratch/$target.log" || true
done
