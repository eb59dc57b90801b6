#!/usr/bin/env bash
# Runs every fuzz target of a QP_FUZZ build for a short while on a scratch copy of its seed
# corpus (the repository is never written to), several targets at once if asked (each fuzzer is
# one process: one per core keeps every target's run as long as alone). Exits non-zero when a
# target fails, after printing each failure's log tail and reproducer.
#   fuzz/run-short.sh <build-dir> [seconds per target, default 30] [targets at once, default 1]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: fuzz/run-short.sh <build-dir> [seconds] [targets at once]}
seconds=${2:-30}
parallel=${3:-1}
scratch=$(mktemp -d)
trap 'kill $(jobs -pr) 2>/dev/null || true; rm -rf "$scratch"' EXIT

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

# fuzz_one TARGET: runs the target on its scratch corpus; its output goes to $scratch/TARGET.log
# and its exit status to $scratch/TARGET.status.
fuzz_one() {
  local target=$1 status=0
  local options=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$scratch/$target-")
  local dict
  dict=$(sed -n "s/^$target=//p" fuzz/dict/targets.txt 2>/dev/null || true)
  [[ -n $dict ]] && options+=(-dict="fuzz/dict/$dict")
  "$build/fuzz/${target}_fuzz" "${options[@]}" "$scratch/$target" >"$scratch/$target.log" 2>&1 ||
    status=$?
  echo "$status" >"$scratch/$target.status"
}

targets=()
for seeds in fuzz/corpus/*/; do
  target=$(basename "$seeds")
  [[ -x $build/fuzz/${target}_fuzz ]] || { echo "missing fuzz target: $build/fuzz/${target}_fuzz" >&2; exit 1; }
  mkdir -p "$scratch/$target"
  cp -r "$seeds". "$scratch/$target/"
  targets+=("$target")
done

for target in "${targets[@]}"; do
  while (($(jobs -pr | wc -l) >= parallel)); do
    wait -n || true
  done
  echo "=== fuzz $target (${seconds}s)"
  fuzz_one "$target" &
done
wait

failed=0
for target in "${targets[@]}"; do
  if [[ $(cat "$scratch/$target.status") == 0 ]]; then
    echo "$target: $(grep -E '^stat::number_of_executed_units' "$scratch/$target.log" || true)"
    continue
  fi
  failed=1
  tail -n 40 "$scratch/$target.log" >&2
  for artifact in "$scratch/$target"-*; do
    [[ -e $artifact ]] && { echo "reproducer: $artifact" >&2; base64 "$artifact" >&2; }
  done
  echo "fuzz target $target failed" >&2
done
exit "$failed"
