#!/usr/bin/env bash
# Builds build/windows/wicklite.exe for 64-bit Windows on Debian: a cross compiler from
# mingw-w64, OpenSSL's libcrypto built from Debian's own source package, and the CMake
# preset `windows`. The program is linked statically and needs no DLL beyond Windows' own.
#
# Idempotent and non-interactive. Installs the cross compiler and Wine (to run the program
# here) only when missing (scripts/setup.sh --windows), adds a deb-src entry for Debian's
# source packages (/etc/apt/sources.list.d/wicklite-deb-src.sources), and builds OpenSSL only
# once per version, into
# ${XDG_CACHE_HOME:-~/.cache}/wicklite/openssl-<version>-mingw64-r<recipe>, outside the work
# tree, with the licence text of its source (LICENSE.txt) beside it for scripts/package.sh.
# The library holds nothing of the machine or the time it was built on, so that wicklite.exe
# comes out the same wherever it is built.
#
#   scripts/build-windows.sh            packages, OpenSSL, configure and build
#   scripts/build-windows.sh --deps     packages and OpenSSL only
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/wicklite"
TRIPLE=x86_64-w64-mingw32
SRC_LIST=/etc/apt/sources.list.d/wicklite-deb-src.sources
OPENSSL_SOURCE=openssl/bookworm
# Raised whenever the way OpenSSL is built changes: caches built the old way are built again
# (into a folder of their own; the old one stays for trees that still use it).
OPENSSL_RECIPE=2
JOBS="${JOBS:-2}"

log() { echo "build-windows: $*"; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# --- Packages -------------------------------------------------------------------------------
# The cross compiler, Wine, GoogleTest's sources and groff (scripts/setup.sh --windows), when
# missing.
install_packages() {
  "$ROOT/scripts/setup.sh" --windows
  command -v "$TRIPLE-g++-posix" >/dev/null || { log "$TRIPLE-g++-posix not found"; exit 1; }
}

# --- OpenSSL from Debian's source package ---------------------------------------------------
# A deb-src entry for the main bookworm suite in a file of its own; the package lists are
# fetched again only when the entry is new.
ensure_deb_src() {
  local want
  want="Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
  if [ ! -f "$SRC_LIST" ] || [ "$(cat "$SRC_LIST")" != "$want" ]; then
    log "adding $SRC_LIST"
    printf '%s\n' "$want" | as_root tee "$SRC_LIST" >/dev/null
    as_root apt-get update -qq
  elif ! apt-cache showsrc openssl 2>/dev/null | grep -q '^Version:'; then
    as_root apt-get update -qq
  fi
}

# The upstream version of the openssl source that the download below fetches, from the name
# of its upstream tarball ("openssl_3.0.20.orig.tar.gz"); nothing is downloaded.
openssl_version() {
  (cd /tmp && apt-get source --print-uris -qq "$OPENSSL_SOURCE") |
    awk '{print $2}' | sed -n 's/^openssl_\(.*\)\.orig\.tar\.[a-z0-9]*$/\1/p' | head -n1
}

# Debian's source package, its upstream tarball alone unpacked into $2 (Debian's changes are
# not applied): $2/openssl-$1.
unpack_openssl_source() {
  local version=$1 work=$2 download tarball
  # Downloaded where apt's unprivileged user (when root runs it) may write.
  download="$(mktemp -d)"
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$download"; fi
  (cd "$download" && apt-get source --download-only -qq "$OPENSSL_SOURCE")
  tarball="$(ls "$download"/openssl_"$version".orig.tar.* | head -n1)"
  tar -xf "$tarball" -C "$work"
  rm -rf "$download"
  [ -d "$work/openssl-$version" ] || { log "unexpected layout in $tarball"; exit 1; }
}

build_openssl() {
  ensure_deb_src
  local version dir
  version="$(openssl_version)"
  [ -n "$version" ] || { log "no openssl source package found"; exit 1; }
  dir="$CACHE/openssl-$version-mingw64-r$OPENSSL_RECIPE"
  OPENSSL_DIR="$dir"
  local work="$CACHE/openssl-$version-work"
  if [ -f "$dir/lib/libcrypto.a" ] && [ -f "$dir/.complete" ]; then
    log "OpenSSL $version: cached in $dir"
    # Caches made before the licence text was kept beside the library get it now.
    if [ ! -f "$dir/LICENSE.txt" ]; then
      log "OpenSSL $version: fetching its licence text from the source package"
      rm -rf "$work"
      mkdir -p "$work"
      unpack_openssl_source "$version" "$work"
      cp "$work/openssl-$version/LICENSE.txt" "$dir/LICENSE.txt"
      rm -rf "$work"
    fi
  else
    rm -rf "$work"
    mkdir -p "$work"
    log "OpenSSL $version: fetching Debian's source package"
    unpack_openssl_source "$version" "$work"
    local srcdir="$work/openssl-$version"
    log "OpenSSL $version: building libcrypto (a few minutes)"
    local start=$SECONDS
    # The library names the folders it would take its configuration, certificates and
    # modules from (wicklite reads none of them): here folders under C:/Program Files/OpenSSL,
    # which only administrators may change, rather than a folder of this machine, which
    # would differ from machine to machine and which Windows would look for on the current
    # drive. Its "built on" date is the time of its source. Compiled with relative paths (in
    # its own tree), it holds no other path. `make install` would write to those Windows
    # folders, so the headers and libraries are copied into place; the marker file, written
    # last, tells a complete build from an interrupted one.
    rm -rf "$dir"
    (
      cd "$srcdir"
      SOURCE_DATE_EPOCH="$(stat -c %Y VERSION.dat)"
      export SOURCE_DATE_EPOCH
      nice -n 19 ./Configure mingw64 no-shared no-tests no-engine no-module \
        --cross-compile-prefix="$TRIPLE-" --prefix="C:/Program Files/OpenSSL" --libdir=lib \
        >configure.log
      nice -n 19 make -j"$JOBS" build_libs >build.log 2>&1 || { tail -n 40 build.log; exit 1; }
    )
    mkdir -p "$dir/lib" "$dir/include/openssl"
    cp "$srcdir"/libcrypto.a "$srcdir"/libssl.a "$dir/lib/"
    cp "$srcdir"/include/openssl/*.h "$dir/include/openssl/"
    # The licence goes out with every program linked against this library (scripts/package.sh).
    cp "$srcdir/LICENSE.txt" "$dir/LICENSE.txt"
    echo "$version" >"$dir/.complete"
    rm -rf "$work"
    log "OpenSSL $version: built in $((SECONDS - start)) s into $dir"
  fi
  # The preset finds the current build through this link.
  ln -sfn "$(basename "$dir")" "$CACHE/openssl-mingw64"
}

# --- The program ----------------------------------------------------------------------------
build_program() {
  cd "$ROOT"
  log "configuring the windows preset"
  # CMake keeps the OpenSSL it found in its cache and would go on linking it after a new
  # version or build recipe moved to another folder: it looks again every time.
  cmake --preset windows -U 'LIB_EAY*' -U 'SSL_EAY*' -U OPENSSL_INCLUDE_DIR -U 'OPENSSL_*_LIBRARY*' \
    -DOPENSSL_ROOT_DIR="$OPENSSL_DIR" >/dev/null
  log "building wicklite.exe"
  nice -n 19 cmake --build --preset windows --target wicklite -j"$JOBS"
  local exe="$ROOT/build/windows/wicklite.exe"
  # Only Windows' own DLLs: anything else (the compiler's runtime, OpenSSL) must be inside.
  local dlls other
  dlls="$("$TRIPLE-objdump" -p "$exe" | awk '/DLL Name:/ {print $3}' | sort -u)"
  other="$(grep -viE '^(kernel32|user32|advapi32|ws2_32|crypt32|bcrypt|msvcrt|dbghelp|shell32|ole32|api-ms-win-.*)\.dll$' <<<"$dlls" || true)"
  if [ -n "$other" ]; then
    log "wicklite.exe needs DLLs that Windows does not have: $other"
    exit 1
  fi
  log "built $exe (DLLs: $(tr '\n' ' ' <<<"$dlls"))"
}

mkdir -p "$CACHE"
install_packages
build_openssl
if [ "${1:-}" != "--deps" ]; then build_program; fi
