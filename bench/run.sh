#!/usr/bin/env bash
# Side-by-side benchmark of wicklite against OpenSSH's sshd + sftp-server: runs every workload
# and prints a Markdown table (also written to bench/results/latest.md).
#
#   bench/run.sh                  full run (1 GiB transfers, 3 runs per side)
#   BENCH_QUICK=1 bench/run.sh    short dry run
#   BENCH_B=sshd bench/run.sh     check the harness itself: side B is a second sshd
#   BENCH_PIN=1 bench/run.sh      servers on core 0, clients on core 1 (BENCH_PIN=11,12: cores 11, 12)
#   BENCH_WINE=1 bench/run.sh     also the Windows build under Wine (scripts/build-windows.sh)
#
# Further settings (sizes, repetitions, ciphers, workloads) are listed at the top of
# bench/bench.py. Installs what is missing (scripts/setup.sh --bench: the tests' packages, sshd
# and PuTTY's tools); run as the user whose files are served (sshd logs that user in with a
# throwaway key).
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

# The benchmark's own programs (the CPU floor, the link relay) in a build made before they existed.
if [ -f "$build/CMakeCache.txt" ] && { [ ! -x "$build/bench/tools/seal_floor" ] || [ ! -x "$build/bench/tools/link_relay" ]; }; then
  echo "run.sh: building seal_floor and link_relay" >&2
  cmake --build "$build" --target seal_floor link_relay >&2 ||
    echo "run.sh: could not build them (BENCH_FLOOR=0 BENCH_LINKS=0 skip the parts that need them)" >&2
fi

# The reference server (OpenSSH's sshd, installed with its service left disabled) and the clients
# the benchmark drives, when missing.
"$repo/scripts/setup.sh" --bench >&2

export BENCH_WINE_EXE="${BENCH_WINE_EXE:-$repo/build/windows/wicklite.exe}"
export WICKLITE_BIN="$bin"
export WICKLITE_BUILD_DIR="$build"
export WICKLITE_TOOLS_DIR="${WICKLITE_TOOLS_DIR:-$build/tests}"
exec /usr/bin/python3 "$repo/bench/bench.py"
