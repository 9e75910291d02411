#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the optimised build first, then the
# address/undefined-behaviour sanitizer build with every test (scripts/sanitizers.sh asan),
# then the thread-sanitizer run of the concurrent unit tests and every end-to-end test
# (scripts/sanitizers.sh tsan), then the Windows build's unit and end-to-end tests under Wine
# (scripts/test-windows.sh). WICKLITE_SKIP_ASAN=1 / WICKLITE_SKIP_TSAN=1 /
# WICKLITE_SKIP_WINDOWS=1 leave one out.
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
  ./scripts/sanitizers.sh asan
fi
if [ "${WICKLITE_SKIP_TSAN:-0}" != 1 ]; then
  ./scripts/sanitizers.sh tsan
fi
if [ "${WICKLITE_SKIP_WINDOWS:-0}" != 1 ]; then
  ./scripts/test-windows.sh
fi
echo "== all tests passed"
