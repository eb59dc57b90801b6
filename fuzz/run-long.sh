#!/usr/bin/env bash
# Long fuzzing runs, one target after the other, at low priority: each target runs for the given
# minutes on a working corpus <logdir>/corpus/<target> (seeded from fuzz/corpus), logging to
# <logdir>/<target>.log with libFuzzer's final statistics; crashes land in <logdir>.
#   fuzz/run-long.sh <build-dir> <minutes> <logdir> <target>...
set -uo pipefail
cd "$(dirname "$0")/.."
build=$1 minutes=$2 logdir=$3
shift 3

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

for target in "$@"; do
  work="$logdir/corpus/$target"
  mkdir -p "$work"
  cp -rn "fuzz/corpus/$target/." "$work/"
  options=(-max_total_time=$((minutes * 60)) -print_final_stats=1 -artifact_prefix="$logdir/$target-")
  dict=$(sed -n "s/^$target=//p" fuzz/dict/targets.txt)
  [[ -n $dict ]] && options+=(-dict="fuzz/dict/$dict")
  echo "start $(date -u +%FT%TZ)" >"$logdir/$target.log"
  nice -n 10 "$build/fuzz/${target}_fuzz" "${options[@]}" "$work" >>"$logdir/$target.log" 2>&1
  echo "exit $? end $(date -u +%FT%TZ) corpus $(ls "$work" | wc -l)" >>"$logdir/$target.log"
done
