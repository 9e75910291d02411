#!/usr/bin/env bash
# Runs the sanitizer builds: the whole test suite (unit and end-to-end) under the address and
# undefined-behaviour sanitizers, then the concurrent unit tests and every end-to-end test
# under the thread sanitizer (the wicklite binary the end-to-end tests start is the
# sanitized one). A finding ends the sanitized process at once, so it fails its test.
#
#   scripts/sanitizers.sh            both
#   scripts/sanitizers.sh asan|tsan  one of them
# Build directories: the presets' (build/asan, build/tsan), or WICKLITE_ASAN_DIR and
# WICKLITE_TSAN_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
which=${1:-all}

run_asan() {
  local dir=${WICKLITE_ASAN_DIR:-build/asan}
  echo "== asan: configure and build ($dir)"
  cmake --preset asan -B "$dir" >/dev/null
  cmake --build "$dir" -j"$jobs"
  echo "== asan: every test"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" -j"$jobs" --timeout 1800 --output-on-failure
}

run_tsan() {
  local dir=${WICKLITE_TSAN_DIR:-build/tsan}
  # Unit tests whose code runs on several threads: the SSH layer (connection layer over a
  # fake transport), the commands (connection handler), request server and its workers, disk
  # handlers under parallel writes, client map, counters and logger.
  local concurrent=(test_ssh test_cmd test_sftp test_svc test_clientmapper test_glob test_logger)
  echo "== tsan: configure and build ($dir)"
  cmake --preset tsan -B "$dir" >/dev/null
  cmake --build "$dir" -j"$jobs" --target wicklite "${concurrent[@]}"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
  echo "== tsan: concurrent unit tests"
  for t in "${concurrent[@]}"; do
    "$dir/tests/$t" --gtest_brief=1
  done
  echo "== tsan: end-to-end tests"
  ctest --test-dir "$dir" -R '^py\.' -j"$jobs" --timeout 1800 --output-on-failure
}

case "$which" in
  asan) run_asan ;;
  tsan) run_tsan ;;
  all) run_asan; run_tsan ;;
  *) echo "usage: $0 [asan|tsan]" >&2; exit 2 ;;
esac
echo "== sanitizer runs passed"
