#!/usr/bin/env bash
# The Windows program's tests, on Debian under Wine: builds wicklite.exe and the unit tests
# (scripts/build-windows.sh installs what is missing and builds OpenSSL once), runs the unit
# tests under Wine through CTest, then the end-to-end tests against `wine wicklite.exe`
# (scripts/wine-wicklite.sh) and the Windows test tools, with the Linux clients (OpenSSH sftp,
# libssh2, paramiko), over loopback.
#
#   scripts/test-windows.sh               the unit tests and the chosen end-to-end files
#   scripts/test-windows.sh test_cli.py   the unit tests, then only the given end-to-end files
#   WICKLITE_WINDOWS_E2E=all scripts/test-windows.sh    every end-to-end file
# The Wine prefix is WINEPREFIX, by default ${XDG_CACHE_HOME:-~/.cache}/wicklite/wineprefix.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
jobs=$(nproc)
start=$SECONDS

# The end-to-end files that show each behaviour of the Windows program (sessions, transfers
# byte for byte with OpenSSH's sftp, libssh2 and paramiko, listings, renames, the one-client
# rule, sessions run through ssh: exit status, connection sharing, restic; Ctrl+C and its
# statistics, the exact command-line outputs, clients that mount or sync a share) and its
# faults and load (the soak that finds what ended connections leave behind). The others
# (hostile peers, the SSH transport and SFTP-over-stdio tools, the handle cap) run the same code
# as on Linux over Winsock, and take minutes under Wine: WICKLITE_WINDOWS_E2E=all adds them.
E2E_FILES=(
  test_cli.py
  test_server_run.py
  test_server_sessions.py
  test_server_admission.py
  test_server_channels.py
  test_ssh_subsystem.py
  test_paramiko_client.py
  test_faults_load.py
  test_mounting_clients.py
  test_handle_cap.py::test_open_listings_are_held_within_a_budget
)
if [ "${WICKLITE_WINDOWS_E2E:-}" = all ]; then
  E2E_FILES+=(test_hostile_peers.py test_ssh_transport.py test_sftp_stdio.py test_handle_cap.py)
fi
if (($#)); then E2E_FILES=("$@"); fi

./scripts/build-windows.sh
echo "== windows: build the unit tests"
nice cmake --build --preset windows -j"$jobs"

export WINEDEBUG=-all
# A program that crashes ends at once instead of waiting in Wine's debugger.
export WINEDLLOVERRIDES="winedbg.exe=d"
export WINEPREFIX="${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/wicklite/wineprefix}"
mkdir -p "$WINEPREFIX"
# One Wine server for the whole run, started here so that its limits are the usual ones and
# not those a test sets for the program. It opens the program's files: as root, it runs
# without root's right to pass permission bits, as a Windows user has none. It ends with the
# tests, whatever their outcome.
wineserver -k 2>/dev/null || true
if [ "$(id -u)" -eq 0 ]; then
  setpriv --bounding-set=-dac_override,-dac_read_search wineserver -p
else
  wineserver -p
fi
trap 'wineserver -k 2>/dev/null || true' EXIT
# The first start makes the prefix; once, before the tests start Wine side by side.
wine build/windows/wicklite.exe version >/dev/null

echo "== windows: unit tests under Wine"
ctest --preset windows -j"$jobs" --timeout 900

# The test tools: the SSH endpoint and the SFTP-over-stdio server are Windows programs of this
# build, run under Wine like wicklite.exe; the libssh2 clients are the Linux build's.
echo "== windows: end-to-end tests against wine wicklite.exe"
cmake --preset default >/dev/null
nice cmake --build --preset default --target libssh2_sftp ssh2_client -j"$jobs"
tools="$ROOT/build/windows/wine-tools"
rm -rf "$tools"
mkdir -p "$tools"
for t in sftp_stdio_server ssh_handshake_server; do
  printf '#!/bin/sh\nexec wine "%s" "$@"\n' "$ROOT/build/windows/tests/$t.exe" >"$tools/$t"
  chmod +x "$tools/$t"
done
for t in libssh2_sftp ssh2_client; do ln -s "$ROOT/build/default/tests/$t" "$tools/$t"; done
(
  cd tests/py
  WICKLITE_TARGET=windows WICKLITE_EXE="$ROOT/build/windows/wicklite.exe" WICKLITE_BIN="$ROOT/scripts/wine-wicklite.sh" \
    WICKLITE_TOOLS_DIR="$tools" /usr/bin/python3 -m pytest -q -p no:cacheprovider "${E2E_FILES[@]}"
)
echo "== windows: all tests passed in $((SECONDS - start)) s"
