#!/usr/bin/env bash
# Installs what the tests need when it is missing (scripts/setup.sh --test; the Windows part's
# cross compiler and Wine through scripts/build-windows.sh), builds, and runs every test: the
# optimised build first, then the
# address/undefined-behaviour sanitizer build with every test (scripts/sanitizers.sh asan),
# then the thread-sanitizer run of the concurrent unit tests and every end-to-end test
# (scripts/sanitizers.sh tsan), then the Windows build's unit and end-to-end tests under Wine
# (scripts/test-windows.sh). WICKLITE_SKIP_ASAN=1 / WICKLITE_SKIP_TSAN=1 /
# WICKLITE_SKIP_WINDOWS=1 leave one out.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh --test
jobs=$(nproc)
start=$SECONDS

# The Windows part's packages and its OpenSSL build (a few minutes, once per machine) go on in
# the background at the lowest priority while the Linux builds and tests run, and take the CPU
# those leave idle; the Windows tests wait for them. A run that fails earlier still waits for
# it rather than stop a package installation half-way.
deps_pid=
if [ "${WICKLITE_SKIP_WINDOWS:-0}" != 1 ]; then
  mkdir -p build
  nice -n 19 ./scripts/build-windows.sh --deps >build/windows-deps.log 2>&1 &
  deps_pid=$!
  trap 'if [ -n "$deps_pid" ]; then echo "== waiting for the background Windows build to end"; wait "$deps_pid" || true; fi' EXIT
fi

run_preset() {
  local preset=$1
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  echo "== $preset: test"
  ctest --preset "$preset" -j"$jobs" --timeout 900
}

run_preset default
echo "== default done after $((SECONDS - start)) s"
if [ "${WICKLITE_SKIP_ASAN:-0}" != 1 ]; then
  ./scripts/sanitizers.sh asan
  echo "== asan done after $((SECONDS - start)) s"
fi
if [ "${WICKLITE_SKIP_TSAN:-0}" != 1 ]; then
  ./scripts/sanitizers.sh tsan
  echo "== tsan done after $((SECONDS - start)) s"
fi
if [ -n "$deps_pid" ]; then
  deps_status=0
  wait "$deps_pid" || deps_status=$?
  deps_pid=
  if [ "$deps_status" != 0 ]; then
    cat build/windows-deps.log
    echo "== the Windows part's packages or OpenSSL build failed"
    exit 1
  fi
  tail -n 3 build/windows-deps.log
  ./scripts/test-windows.sh
  echo "== windows done after $((SECONDS - start)) s"
fi
echo "== all tests passed in $((SECONDS - start)) s"
