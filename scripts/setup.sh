#!/usr/bin/env bash
# Installs, from Debian packages and only when missing, everything wicklite needs to build,
# run, test and benchmark. Idempotent and non-interactive; runs `apt-get update` only when a
# package is missing.
#
#   scripts/setup.sh               build, run, test, benchmark
#   scripts/setup.sh --packaging   the same and the tools that make and check the downloads
#                                  (scripts/package.sh)
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config   # toolchain
  libssl-dev                                     # OpenSSL 3 libcrypto
  libgtest-dev libgmock-dev libbenchmark-dev     # unit tests and microbenchmarks
  clang libclang-rt-14-dev libfuzzer-14-dev      # fuzz targets and sanitizer runtimes
  openssh-client sshpass                         # end-to-end client: ssh, sftp, password via sshpass
  libssh2-1-dev                                  # end-to-end client: libssh2
  python3 python3-paramiko python3-pytest        # end-to-end client: paramiko, test runner
  openssh-server openssh-sftp-server             # reference server for benchmarks and end-to-end comparisons
  restic                                         # end-to-end client: backups through `ssh -s sftp`
  procps psmisc iproute2                         # process and socket inspection in tests
  fish zsh                                       # shell-completion tests of the fish and zsh scripts
  sshfs fuse3 rclone lftp                        # end-to-end clients that mount or sync a share
)
if [ "${1:-}" = "--packaging" ]; then
  PACKAGES+=(
    dpkg-dev                                     # dpkg-buildflags, dpkg-shlibdeps
    lintian                                      # the Debian package's review
    devscripts                                   # hardening-check
    groff-base man-db                            # the manual page rendered and read
  )
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi
