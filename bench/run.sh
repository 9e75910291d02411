#!/usr/bin/env bash
# Side-by-side benchmark of wicklite against OpenSSH's sshd + sftp-server: runs every workload
# and prints a Markdown table (also written to bench/results/latest.md).
#
#   bench/run.sh                  full run (1 GiB transfers, 3 runs per side)
#   BENCH_QUICK=1 bench/run.sh    short dry run
#   BENCH_B=sshd bench/run.sh     check the harness itself: side B is a second sshd
#
# Further settings (sizes, repetitions, ciphers, workloads) are listed at the top of
# bench/bench.py. Needs the packages of scripts/setup.sh; run as the user whose files are served
# (sshd logs that user in with a throwaway key).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${WICKLITE_BUILD_DIR:-$repo/build/default}"
bin="${WICKLITE_BIN:-$build/wicklite}"

if [ "${BENCH_B:-wicklite}" = wicklite ] && [ ! -x "$bin" ]; then
  echo "run.sh: $bin is missing; building it" >&2
  if [ ! -f "$build/CMakeCache.txt" ]; then
    (cd "$repo" && cmake --preset default >&2)
  fi
  cmake --build "$build" >&2
fi

export WICKLITE_BIN="$bin"
export WICKLITE_BUILD_DIR="$build"
export WICKLITE_TOOLS_DIR="${WICKLITE_TOOLS_DIR:-$build/tests}"
exec /usr/bin/python3 "$repo/bench/bench.py"
