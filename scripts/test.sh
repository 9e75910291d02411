#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the optimised build first, then the
# address/undefined-behaviour sanitizer build. Set WICKLITE_SKIP_ASAN=1 to run only the first.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=$(nproc)

run_preset() {
  local preset=$1
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  echo "== $preset: test"
  ctest --preset "$preset" -j"$jobs" --timeout 900
}

run_preset default
if [ "${WICKLITE_SKIP_ASAN:-0}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_preset asan
fi
echo "== all tests passed"
