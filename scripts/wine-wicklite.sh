#!/usr/bin/env bash
# Runs the Windows program, build/windows/wicklite.exe, under Wine in place of the Linux one:
# the end-to-end tests take it as WICKLITE_BIN. exec hands this process's id to Wine, so a
# signal sent to it (SIGINT for Ctrl+C, SIGKILL) reaches the program: Wine delivers SIGINT as
# the console's Ctrl+C event.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Wine's own messages stay out of the program's output.
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEPREFIX="${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/wicklite/wineprefix}"
exec wine "${WICKLITE_EXE:-$ROOT/build/windows/wicklite.exe}" "$@"
