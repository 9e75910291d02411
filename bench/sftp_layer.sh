#!/usr/bin/env bash
# SFTP layer alone, side by side: time for OpenSSH's sftp client (`sftp -D`, no SSH) to
# download and to upload one file through our request server (the stdio test server) and
# through OpenSSH's own sftp-server, in one run, on /dev/shm. Prints the best of RUNS runs
# and the ratio OpenSSH time / our time (above 1: ours is faster).
#
# Two client settings: the client's defaults (what a user gets; the client then sizes its
# requests from the limits@openssh.com extension that OpenSSH's server announces, 256 KiB,
# while ours serves reads of at most 32 KiB), and -B 32768 for both (same request size,
# the SFTP layers compared like for like).
#
# Usage: bench/sftp_layer.sh [build dir]   (default build/default)
# Environment: SIZE_MB (default 1024), RUNS (default 3), REF (default /usr/lib/openssh/sftp-server)
set -euo pipefail

build=${1:-build/default}
size_mb=${SIZE_MB:-1024}
runs=${RUNS:-3}
ours="$(cd "$build" && pwd)/tests/sftp_stdio_server"
ref=${REF:-/usr/lib/openssh/sftp-server}
[ -x "$ours" ] || { echo "missing $ours (build target sftp_stdio_server)" >&2; exit 1; }
[ -x "$ref" ] || { echo "missing $ref (package openssh-sftp-server)" >&2; exit 1; }

work=$(mktemp -d /dev/shm/wl-sftp-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/srv-ours" "$work/srv-ref" "$work/loc"
dd if=/dev/urandom of="$work/loc/src.bin" bs=1M count="$size_mb" status=none
cp "$work/loc/src.bin" "$work/srv-ours/down.bin"
cp "$work/loc/src.bin" "$work/srv-ref/down.bin"

# One timed sftp batch; prints the seconds it took.
timed() {  # server-command batch-line [sftp options]
  local t0 t1
  printf '%s\n' "$2" > "$work/batch"
  t0=$(date +%s.%N)
  (cd "$work/loc" && sftp -q ${3:-} -b "$work/batch" -D "$1" > /dev/null)
  t1=$(date +%s.%N)
  echo "$t0 $t1" | awk '{printf "%.3f", $2 - $1}'
}

best() {  # keeps the smaller of two numbers
  awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'
}

check() {  # file
  cmp -s "$work/loc/src.bin" "$1" || { echo "corrupt transfer: $1" >&2; exit 1; }
}

declare -A t
modes=("default" "-B 32768")
for ((i = 1; i <= runs; i++)); do
  for m in 0 1; do
    opt=$([ "$m" = 1 ] && echo "-B 32768" || true)
    for who in ours ref; do
      if [ "$who" = ours ]; then srv="$ours $work/srv-ours --nolog"; else srv="$ref -d $work/srv-ref"; fi
      d=$(timed "$srv" "get down.bin $work/loc/got.bin" "$opt")
      check "$work/loc/got.bin"; rm -f "$work/loc/got.bin"
      u=$(timed "$srv" "put src.bin up.bin" "$opt")
      check "$work/srv-$who/up.bin"; rm -f "$work/srv-$who/up.bin"
      t[$m-$who-down]=$(best "${t[$m-$who-down]:-}" "$d")
      t[$m-$who-up]=$(best "${t[$m-$who-up]:-}" "$u")
    done
  done
done

printf 'SFTP layer, %d MiB on /dev/shm, best of %d runs, sftp -D (no SSH), -R 64\n' "$size_mb" "$runs"
printf '%-10s %-10s %10s %10s %11s %11s %13s\n' "client" "transfer" "ours s" "openssh s" "ours MiB/s" "ossh MiB/s" "openssh/ours"
for m in 0 1; do
  for dir in down up; do
    o=${t[$m-ours-$dir]}; r=${t[$m-ref-$dir]}
    name=$([ "$dir" = down ] && echo download || echo upload)
    awk -v c="${modes[$m]}" -v n="$name" -v o="$o" -v r="$r" -v mb="$size_mb" \
      'BEGIN { printf "%-10s %-10s %10.3f %10.3f %11.1f %11.1f %13.2f\n", c, n, o, r, mb / o, mb / r, r / o }'
  done
done
