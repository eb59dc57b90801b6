#!/usr/bin/env bash
# The project's test command: installs what is missing, then builds and runs the whole suite
# twice, once as a normal build with warnings as errors and once under AddressSanitizer and
# UndefinedBehaviorSanitizer (halting on the first error), then runs each fuzz target
# briefly, and last checks the installed library and the Debian packages (scripts/test-package.sh,
# which packages the normal build). Prints the time of each step at the end, also when a step
# fails. Exits non-zero when any step fails.
set -euo pipefail
cd "$(dirname "$0")/.."

# Step times: "timed NAME COMMAND..." runs one step; the table is printed on any exit. Beside the
# wall time, the processor time its processes used (user + system): on a shared machine the wall
# time grows with the others' load, the processor time much less.
step_names=()
step_walls=()
step_cpus=()
current_step=
step_started=0
step_cpu_started=0
times_file=$(mktemp)
# children_cpu: sets cpu_now to the processor seconds (user + system) of the finished child
# processes so far. Run it in this shell, never in $(...): a subshell counts only its own children.
cpu_now=0
children_cpu() {
  times >"$times_file"
  local total=0 field minutes seconds
  for field in $(tail -n 1 "$times_file"); do
    [[ $field =~ ^([0-9]+)m([0-9]+)\.[0-9]+s$ ]] || continue
    minutes=${BASH_REMATCH[1]}; seconds=${BASH_REMATCH[2]}
    total=$((total + 10#$minutes * 60 + 10#$seconds))
  done
  cpu_now=$total
}
end_step() {
  step_names+=("$1")
  step_walls+=($((SECONDS - step_started)))
  children_cpu
  step_cpus+=($((cpu_now - step_cpu_started)))
  current_step=
}
timed() {
  current_step=$1; shift
  step_started=$SECONDS
  children_cpu
  step_cpu_started=$cpu_now
  "$@"
  end_step "$current_step"
}
minutes() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }
print_step_times() {
  local status=$? i
  [[ -z $current_step ]] || end_step "$current_step (failed)"
  echo "=== step times (minutes:seconds)"
  printf '%-22s %8s %8s\n' step wall cpu
  for i in "${!step_names[@]}"; do
    printf '%-22s %8s %8s\n' "${step_names[$i]}" "$(minutes "${step_walls[$i]}")" "$(minutes "${step_cpus[$i]}")"
  done
  children_cpu
  printf '%-22s %8s %8s\n' total "$(minutes "$SECONDS")" "$(minutes "$cpu_now")"
  rm -f "$times_file"
  if ((${#cache_options[@]})); then
    echo "compiler cache $CCACHE_DIR:"
    ccache --show-stats 2>/dev/null | grep -E '^ *(Hits|Misses):' || true
  fi
  exit "$status"
}
cache_options=()
trap print_step_times EXIT

timed install bash scripts/install-deps.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"

# The compiler cache lives outside the clone and survives it; paths are taken relative to the
# clone, so that clones in other folders share it. An empty cache only costs its misses.
if command -v ccache >/dev/null; then
  if [[ -z ${CCACHE_DIR:-} ]]; then
    CCACHE_DIR=/var/cache/quillpost/ccache
    [[ -w /var/cache ]] || CCACHE_DIR=${XDG_CACHE_HOME:-$HOME/.cache}/quillpost/ccache
  fi
  mkdir -p "$CCACHE_DIR"
  export CCACHE_DIR CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  ccache --zero-stats >/dev/null
  cache_options=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# build_tree DIR TARGET CMAKE_OPTIONS...: configures DIR and builds TARGET ("all": everything).
build_tree() {
  local dir=$1 target=$2; shift 2
  echo "=== build $dir ($*)"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cache_options[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" --target "$target"
}
run_tests() {
  echo "=== tests $1"
  ctest --test-dir "$1" -j "$jobs" --output-on-failure --timeout 300
}

# First step: the normal build, configured for /usr so that the package step packages it as is.
timed build build_tree build all -DQP_WERROR=ON -DCMAKE_INSTALL_PREFIX=/usr
# mailx, a real caller of the sendmail face, unpacked beside each build's tests (never installed).
sh tests/integration/fetch-callers.sh build
timed tests run_tests build

# Second step: the same suite under the sanitizers (no benchmarks, no examples: they run only in
# the package step).
timed "asan build" build_tree build-asan all -DQP_WERROR=ON -DQP_SANITIZE=ON -DQP_BUILD_BENCH=OFF \
  -DQP_BUILD_EXAMPLES=OFF
sh tests/integration/fetch-callers.sh build-asan
timed "asan tests" run_tests build-asan

# Third step: the fuzz targets, built with clang, each run briefly on a copy of its seed corpus,
# one target per core.
timed "fuzz build" build_tree build-fuzz qp_fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQP_FUZZ=ON -DQP_BUILD_TESTS=OFF -DQP_BUILD_BENCH=OFF -DQP_BUILD_EXAMPLES=OFF
timed "fuzz run" fuzz/run-short.sh build-fuzz 30 "$jobs"

# Fourth step: the library installed and used by a fresh project, the Debian packages (made from
# the normal build) built, installed, run and removed.
timed package bash scripts/test-package.sh build
