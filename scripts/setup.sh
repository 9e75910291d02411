#!/usr/bin/env bash
# Installs, from Debian packages and only when missing, what one purpose needs: building and
# running the program always, and on top of that the sets named by the options. Idempotent and
# non-interactive, also under sudo; runs `apt-get update` only when a package is missing.
#
#   scripts/setup.sh               build and run (scripts/run.sh)
#   scripts/setup.sh --test        and the test clients and tools (scripts/test.sh)
#   scripts/setup.sh --bench       and the benchmark's reference server and clients (bench/run.sh)
#   scripts/setup.sh --fuzz        and clang with libFuzzer (the fuzz preset, fuzz/README.md)
#   scripts/setup.sh --packaging   and the tools that make and check the downloads (scripts/package.sh)
#   scripts/setup.sh --windows     and the cross compiler and Wine (scripts/build-windows.sh)
#   scripts/setup.sh --simulate [sets]   what would be installed and its size; installs nothing
#
# Options combine. Nothing installed is started or enabled as a service: while apt-get runs, a
# policy-rc.d that refuses every start is in place (one already there is put back afterwards),
# and a service unit that came with a package installed here is disabled again (OpenSSH's
# server, the benchmark's reference, which the benchmark starts from its binary on a loopback
# port of its own).
set -euo pipefail

BUILD=(
  build-essential cmake ninja-build pkg-config   # compiler and build
  libssl-dev                                     # OpenSSL 3 libcrypto
)
TEST=(
  libgtest-dev libgmock-dev libbenchmark-dev     # unit tests; microbenchmarks (built with them)
  openssh-client sshpass                         # end-to-end client: ssh, sftp, password via sshpass
  libssh2-1-dev                                  # end-to-end client: libssh2
  python3 python3-paramiko python3-pytest        # end-to-end client: paramiko, test runner
  openssh-server openssh-sftp-server             # sshd started by tests on a loopback port for comparisons; sftp-server over pipes
  procps psmisc iproute2                         # process and socket inspection in tests
  fish zsh                                       # shell-completion tests of the fish and zsh scripts
  sshfs fuse3 rclone lftp restic                 # end-to-end clients that mount, sync or back up
)
BENCH=(
  openssh-server                                 # sshd: the reference server, started by the benchmark
  putty-tools                                    # psftp and puttygen
)
FUZZ=(
  clang libclang-rt-14-dev libfuzzer-14-dev      # libFuzzer targets with their sanitizer runtimes
)
PACKAGING=(
  dpkg-dev                                       # dpkg-buildflags, dpkg-shlibdeps
  lintian                                        # the Debian package's review
  devscripts                                     # hardening-check
  groff-base man-db                              # the manual page rendered and read
  python3 python3-pytest fish zsh                # the downloads' tests (completion in each shell)
)
WINDOWS=(
  g++-mingw-w64-x86-64                           # cross compiler; the -posix variant (with std::thread)
  wine wine64                                    # runs the program and its tests here
  googletest                                     # GoogleTest's sources, built for Windows
  groff-base                                     # renders the manual page into the zip
  ca-certificates                                # Debian's source package of OpenSSL over https
)

usage() {
  echo "usage:" >&2
  sed -n 's/^#   /  /p' "$0" >&2
  exit 2
}

packages=("${BUILD[@]}")
simulate=0
for arg in "$@"; do
  case "$arg" in
    --test) packages+=("${TEST[@]}") ;;
    # The benchmark runs the build with the tests' tools and libraries.
    --bench) packages+=("${TEST[@]}" "${BENCH[@]}") ;;
    --fuzz) packages+=("${FUZZ[@]}") ;;
    --packaging) packages+=("${PACKAGING[@]}") ;;
    --windows) packages+=("${WINDOWS[@]}") ;;
    --simulate) simulate=1 ;;
    *) usage ;;
  esac
done

log() { echo "setup: $*"; }

# apt-get as root, directly or through sudo, which would drop DEBIAN_FRONTEND from the
# environment: it is given on sudo's command line. A changed configuration file of an
# installed package is kept as it is, never asked about.
apt_get() {
  local cmd=(DEBIAN_FRONTEND=noninteractive apt-get -o Dpkg::Options::=--force-confdef
             -o Dpkg::Options::=--force-confold "$@")
  if [ "$(id -u)" -eq 0 ]; then env "${cmd[@]}"; else sudo "${cmd[@]}"; fi
}
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# While packages are installed, a policy-rc.d of this script's own refuses every service start
# (below). One left by a run that was killed outright would go on refusing them for every
# later installation on this machine: it is removed.
POLICY=/usr/sbin/policy-rc.d
SAVED=/usr/sbin/policy-rc.d.wicklite-saved
MARK="# Written by wicklite's scripts/setup.sh while it installs packages: no service starts."
put_back_policy() {
  if [ -e "$SAVED" ]; then as_root mv -f "$SAVED" "$POLICY"; else as_root rm -f "$POLICY"; fi
}
leftover_policy() {
  if [ -f "$POLICY" ] && grep -qxF "$MARK" "$POLICY" 2>/dev/null; then
    log "removing $POLICY left by an interrupted run"
    put_back_policy
  fi
}

missing=()
for p in "${packages[@]}"; do
  if ! installed "$p" && [[ " ${missing[*]} " != *" $p "* ]]; then missing+=("$p"); fi
done

if ((simulate)); then
  if ((${#missing[@]} == 0)); then log "all packages present"; exit 0; fi
  log "would install ${missing[*]}"
  # apt's own plan (no root needed): every package it would add or upgrade, and their sizes
  # from the package lists (Installed-Size in KiB, Size in bytes).
  mapfile -t plan < <(apt-get -s --no-install-recommends install "${missing[@]}" |
                      awk '/^Inst /{v = $3; if (v ~ /^\[/) v = $4; gsub(/[()]/, "", v); print $2 "=" v}')
  echo "  ${plan[*]%%=*}" | fold -s -w 100
  apt-cache show "${plan[@]}" 2>/dev/null | awk '
    /^Package:/ {if (seen[$2]++) skip = 1; else skip = 0}
    /^Installed-Size:/ && !skip {kib += $2}
    /^Size:/ && !skip {bytes += $2}
    END {printf "setup: %d packages, about %.0f MiB on disk, %.0f MiB to download\n", n, kib / 1024, bytes / 1048576}' n="${#plan[@]}"
  exit 0
fi

if ((${#missing[@]} == 0)); then
  log "all packages present"
  leftover_policy
  exit 0
fi

# --- No service started, none enabled ------------------------------------------------------
# Debian's maintainer scripts ask /usr/sbin/policy-rc.d before they start a service (through
# invoke-rc.d or deb-systemd-invoke); exit code 101 means "not allowed". This one is removed
# again however this script ends; one that was there already (a container's) is moved aside
# and put back.
policy_set=0
restore_policy() {
  if ((policy_set)); then
    put_back_policy
    policy_set=0
  fi
}
trap restore_policy EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
policy_set=1
leftover_policy
if [ -e "$POLICY" ]; then as_root mv -f "$POLICY" "$SAVED"; fi
printf '#!/bin/sh\n%s\nexit 101\n' "$MARK" | as_root tee "$POLICY" >/dev/null
as_root chmod 755 "$POLICY"

# The units that packages new to this machine bring along and enable for the next boot
# (OpenSSH's server: ssh.service; its socket unit is left disabled by the package already),
# disabled again: with systemd running also stopped, should anything have started them;
# without it (a container, a chroot) in the unit files' links alone. Units of packages that
# were here before are left as their owner set them.
disable_units() {
  local pkg unit units=()
  for pkg in "$@"; do
    while IFS= read -r unit; do
      grep -q '^WantedBy=\|^RequiredBy=' "$unit" 2>/dev/null && units+=("$(basename "$unit")")
    done < <(dpkg-query -L "$pkg" 2>/dev/null | grep -E '^/(usr/)?lib/systemd/system/[^/]+\.(service|socket|timer)$' || true)
  done
  ((${#units[@]})) || return 0
  log "leaving disabled: ${units[*]}"
  command -v systemctl >/dev/null || return 0
  if [ -d /run/systemd/system ]; then
    as_root systemctl disable --now --quiet "${units[@]}" || true
  else
    as_root systemctl --root=/ disable --quiet "${units[@]}" || true
  fi
}
# The same for System V init scripts, for machines that boot without systemd.
disable_init_scripts() {
  local pkg script
  for pkg in "$@"; do
    while IFS= read -r script; do
      as_root update-rc.d "$(basename "$script")" disable >/dev/null 2>&1 || true
    done < <(dpkg-query -L "$pkg" 2>/dev/null | grep -E '^/etc/init\.d/[^/]+$' || true)
  done
}

before="$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 2>/dev/null | awk '$1 == "ii" {print $2}' | sort)"
log "installing ${missing[*]}"
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
after="$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 2>/dev/null | awk '$1 == "ii" {print $2}' | sort)"
mapfile -t added < <(comm -13 <(printf '%s\n' "$before") <(printf '%s\n' "$after"))
if ((${#added[@]})); then
  disable_units "${added[@]}"
  disable_init_scripts "${added[@]}"
fi
restore_policy
