#!/usr/bin/env bash
# Installs what is missing, builds the optimised program and starts the server with the
# options given, for example:
#   ./scripts/run.sh --bindto 127.0.0.1:2222 --dir ./demo --user alice --pass '<your password>'
# Relative paths in the options are taken from the directory the script is started in.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
(
  cd "$root"
  cmake --preset default >/dev/null
  cmake --build --preset default --target wicklite
)
exec "$root/build/default/wicklite" serve "$@"
