#!/usr/bin/env bash
# Installs what building needs when it is missing (scripts/setup.sh: compiler, CMake, Ninja,
# pkg-config, OpenSSL's headers; nothing for the tests), builds the optimised program alone
# (preset `program`, in build/program) and starts the server with the options given, e.g.:
#   ./scripts/run.sh --bindto 127.0.0.1:2222 --dir ./demo --user alice --pass '<your password>'
# Relative paths in the options are taken from the directory the script is started in.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
(
  cd "$root"
  cmake --preset program >/dev/null
  cmake --build --preset program --target wicklite
)
exec "$root/build/program/wicklite" serve "$@"
