#!/usr/bin/env bash
# Makes the two downloads with CPack (install rules and settings in cmake/packaging.cmake),
# and their checksums:
#
#   dist/wicklite-VERSION-win64.zip   wicklite.exe, README-windows.txt, wicklite-manual.txt,
#                                     licenses/
#   dist/wicklite_VERSION_amd64.deb   /usr/bin/wicklite, its manual page, shell completions
#   dist/SHA256SUMS                   the SHA-256 of both, as `sha256sum` writes them
#
# Idempotent and non-interactive. Installs what is missing (scripts/setup.sh --packaging for
# the Linux build and the tools, scripts/build-windows.sh for the cross build and its
# OpenSSL), builds the Linux program in build/package (no tests) with Debian's build flags
# (dpkg-buildflags, every hardening feature) and the Windows one in build/windows.
#
# The downloads are reproducible: the same commit gives the same bytes, wherever the tree
# lies. Every file in them is dated SOURCE_DATE_EPOCH, the time of the commit unless it is
# set already; no source or build path goes into the programs; the Windows program's header
# carries no link time.
#
#   scripts/package.sh            both downloads and SHA256SUMS
#   scripts/package.sh --check    the same, then their checks: lintian and hardening-check on
#                                 the .deb, SHA256SUMS, the tests of tests/package/ (the .deb
#                                 is installed with apt and removed again when root), and a
#                                 second build from a copy of the tree at another path whose
#                                 downloads must be byte-identical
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

# CPack's zip lists its members in the order the file system gives them, with the builder's
# user and group ids and the local time of day: it is written again, members sorted, dated
# SOURCE_DATE_EPOCH in UTC, with fixed modes and no owner.
normalize_zip() {
  /usr/bin/python3 - "$1" <<'EOF'
import os, sys, time, zipfile
path = sys.argv[1]
when = time.gmtime(int(os.environ["SOURCE_DATE_EPOCH"]))[:6]
with zipfile.ZipFile(path) as z:
    members = sorted(((i.filename, i.is_dir(), z.read(i)) for i in z.infolist()))
with zipfile.ZipFile(path + ".tmp", "w") as out:
    for name, is_dir, data in members:
        info = zipfile.ZipInfo(name, when)
        info.create_system = 3  # Unix: the modes below count
        mode = 0o40755 if is_dir else 0o100755 if name.endswith(".exe") else 0o100644
        info.external_attr = mode << 16 | (0x10 if is_dir else 0)
        info.compress_type = zipfile.ZIP_STORED if is_dir else zipfile.ZIP_DEFLATED
        out.writestr(info, data, compresslevel=9)
os.replace(path + ".tmp", path)
EOF
}

# Debian's flags for a package build, every hardening feature on; CMake reads no CPPFLAGS,
# so they go with the compiler flags. The preprocessor flags include _FORTIFY_SOURCE, the
# compiler flags -ffile-prefix-map for the current directory (the tree's root here). Stack
# clash protection, which Debian 12's dpkg-buildflags does not know yet (later ones add it on
# amd64), is added.
debian_flags() {
  local var=$1
  if [ "$var" = LDFLAGS ]; then
    DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS
  else
    echo "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$var")" \
         "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)" \
         -fstack-clash-protection
  fi
}

# The downloads' files, for SHA256SUMS and the comparison of two builds.
downloads() {
  (cd "$DIST" && ls wicklite-*-win64.zip wicklite_*_amd64.deb)
}

build_all() {
  "$ROOT/scripts/setup.sh" --packaging
  log "building the Linux program in build/package (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"
  cmake -S "$ROOT" -B "$ROOT/build/package" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DWICKLITE_TESTS=OFF -DWICKLITE_BENCH=OFF -DWICKLITE_WERROR=ON -DWICKLITE_REPRODUCIBLE=ON \
    -DCMAKE_C_FLAGS="$(debian_flags CFLAGS)" -DCMAKE_CXX_FLAGS="$(debian_flags CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(debian_flags LDFLAGS)" >/dev/null
  nice -n 19 cmake --build "$ROOT/build/package" -j"$JOBS"
  make_package "$ROOT/build/package" 'wicklite_*_amd64.deb'

  "$ROOT/scripts/build-windows.sh"
  make_package "$ROOT/build/windows" 'wicklite-*-win64.zip'
  normalize_zip "$DIST/$(cd "$DIST" && ls wicklite-*-win64.zip)"

  (cd "$DIST" && downloads | xargs sha256sum >SHA256SUMS)
  log "made dist/SHA256SUMS:"
  sed 's/^/  /' "$DIST/SHA256SUMS"
}

check_deb() {
  local deb=$1 unpacked
  log "lintian $(basename "$deb")"
  lintian --fail-on error,warning --display-level '>=info' "$deb" | sed 's/^/  /'
  log "lintian: no errors, no warnings"
  unpacked="$(mktemp -d)"
  dpkg-deb -x "$deb" "$unpacked"
  # Control-flow protection (IBT, shadow stack) is left out: a program gets it only when
  # every object linked in has it, and Debian 12's C start-up files do not (hardening-check
  # finds it in none of Debian 12's own programs either).
  log "hardening-check usr/bin/wicklite"
  hardening-check --nocfprotection "$unpacked/usr/bin/wicklite" | sed 's/^/  /'
  rm -rf "$unpacked"
}

# A second build from a copy of the tree (the files git tracks or would track, as they are
# now) at another path, with the same SOURCE_DATE_EPOCH; its downloads must equal these.
check_reproducible() {
  local copy
  copy="$(mktemp -d /tmp/wicklite-rebuild.XXXXXX)"
  log "second build in $copy/src"
  mkdir "$copy/src"
  (cd "$ROOT" && git ls-files -z --cached --others --exclude-standard |
     while IFS= read -r -d '' f; do if [ -e "$f" ]; then printf '%s\0' "$f"; fi; done |
     tar --null -T - -cf -) | tar -xf - -C "$copy/src"
  "$copy/src/scripts/package.sh" >"$copy/build.log" 2>&1 || { tail -n 40 "$copy/build.log"; exit 1; }
  local name differ=0
  for name in $(downloads) SHA256SUMS; do
    if cmp -s "$DIST/$name" "$copy/src/dist/$name"; then
      log "identical: $name $(sha256sum <"$DIST/$name" | cut -d' ' -f1)"
    else
      log "DIFFERENT: $name ($(sha256sum <"$DIST/$name" | cut -d' ' -f1) here, $(sha256sum <"$copy/src/dist/$name" | cut -d' ' -f1) there)"
      differ=1
    fi
  done
  if cmp -s "$ROOT/build/windows/wicklite.exe" "$copy/src/build/windows/wicklite.exe"; then
    log "identical: build/windows/wicklite.exe (with its debug information)"
  else
    log "DIFFERENT: build/windows/wicklite.exe"
    differ=1
  fi
  if [ "$differ" = 1 ]; then
    log "the two builds differ; kept for comparison (diffoscope helps): $copy"
    exit 1
  fi
  rm -rf "$copy"
}

cd "$ROOT"
mkdir -p "$DIST"
# Whoever builds: the same modes for the files installed, the same zone for any time of day.
umask 022
export TZ=UTC
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH="$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null)" ||
    { log "not a git checkout: set SOURCE_DATE_EPOCH (seconds since 1970) for the files' dates"; exit 1; }
fi
export SOURCE_DATE_EPOCH
build_all

if [ "${1:-}" = "--check" ]; then
  log "checking the downloads"
  check_deb "$DIST/$(cd "$DIST" && ls wicklite_*_amd64.deb)"
  (cd "$DIST" && sha256sum -c SHA256SUMS) | sed 's/^/  /'
  /usr/bin/python3 -m pytest -q -p no:cacheprovider "$ROOT/tests/package"
  check_reproducible
fi
