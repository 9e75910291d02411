#!/usr/bin/env bash
# Makes the two downloads with CPack (install rules and settings in cmake/packaging.cmake):
#
#   dist/wicklite-VERSION-win64.zip   wicklite.exe, README-windows.txt, licences/
#   dist/wicklite_VERSION_amd64.deb   /usr/bin/wicklite and its shell completions
#
# Idempotent and non-interactive. Installs what is missing (scripts/setup.sh for the Linux
# build, scripts/build-windows.sh for the cross build and its OpenSSL), builds the Linux
# program in build/package (no tests) and the Windows one in build/windows.
#
#   scripts/package.sh            both downloads
#   scripts/package.sh --check    both downloads, then their checks (tests/package/; the
#                                 .deb is installed with apt and removed again when root)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${JOBS:-2}"
DIST="$ROOT/dist"

log() { echo "package: $*"; }

# CPack makes the package in a staging directory of the build tree; only the package itself
# moves to dist/.
make_package() {
  local build=$1 pattern=$2
  local staging="$build/cpack"
  rm -rf "$staging"
  (cd "$build" && cpack -B "$staging" >"$build/cpack.log") || { cat "$build/cpack.log"; exit 1; }
  local made
  made="$(find "$staging" -maxdepth 1 -name "$pattern")"
  [ "$(wc -l <<<"$made")" -eq 1 ] && [ -n "$made" ] || { log "no single $pattern in $staging"; exit 1; }
  rm -f "$DIST"/$pattern
  mv "$made" "$DIST/"
  log "made dist/$(basename "$made")"
}

cd "$ROOT"
mkdir -p "$DIST"

"$ROOT/scripts/setup.sh"
log "building the Linux program in build/package"
cmake -S "$ROOT" -B "$ROOT/build/package" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DWICKLITE_TESTS=OFF -DWICKLITE_BENCH=OFF >/dev/null
nice -n 19 cmake --build "$ROOT/build/package" -j"$JOBS"
make_package "$ROOT/build/package" 'wicklite_*_amd64.deb'

"$ROOT/scripts/build-windows.sh"
make_package "$ROOT/build/windows" 'wicklite-*-win64.zip'

if [ "${1:-}" = "--check" ]; then
  log "checking the downloads"
  /usr/bin/python3 -m pytest -q -p no:cacheprovider "$ROOT/tests/package"
fi
