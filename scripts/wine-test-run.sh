#!/usr/bin/env bash
# Runs a Windows test program under Wine (the build's test runner). A program that ends
# with a non-zero status gets one more line on stderr with that status in hexadecimal, so
# that a crash (0xc0000005 and the like) can be told from a test that failed (1) or from
# Wine failing to start the program at all, which leaves no output of the program.
wine "$@"
rc=$?
if [ "$rc" != 0 ]; then
  printf 'wine-test-run: %s ended with status %d (0x%x)\n' "$(basename "$1")" "$rc" "$rc" >&2
fi
exit "$rc"
