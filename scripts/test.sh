#!/usr/bin/env bash
# The project's test command: installs what is missing, then builds and runs the whole suite
# twice, once as a normal build with warnings as errors and once under AddressSanitizer and
# UndefinedBehaviorSanitizer (halting on the first error), then runs each fuzz target
# briefly, and last checks the installed library and the Debian packages (scripts/test-package.sh).
# Exits non-zero when any step fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"

run_suite() {
  local dir=$1; shift
  echo "=== build $dir ($*)"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== tests $dir"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
}

run_suite build -DQP_WERROR=ON
run_suite build-asan -DQP_WERROR=ON -DQP_SANITIZE=ON -DQP_BUILD_BENCH=OFF

# Third step: the fuzz targets, built with clang, each run briefly on a copy of its seed corpus.
echo "=== build build-fuzz (clang, QP_FUZZ)"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DQP_FUZZ=ON -DQP_BUILD_TESTS=OFF -DQP_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target qp_fuzz
echo "=== fuzz build-fuzz"
fuzz/run-short.sh build-fuzz 30

# Fourth step: the library installed and used by a fresh project, the Debian packages built,
# installed, run and removed.
bash scripts/test-package.sh
