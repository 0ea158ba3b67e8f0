#!/usr/bin/env bash
# Builds the release check runner and the libraries that `cmake --install`
# installs, then runs the runner; arguments go to the runner. On a terminal
# the build shows its live progress line; otherwise it prints a line at each
# quarter of the build, and whatever the compiler says.
set -euo pipefail
cd "$(dirname "$0")/.."
VESH_WITH_WINDOWS=0 scripts/setup.sh
cmake --preset release >/dev/null
build=(cmake --build --preset release --target vesh_checks vesh_packages)
if [[ -t 1 ]]; then
  "${build[@]}"
else
  # Ninja's "[k/n] ..." lines become "build: k of n" at each quarter.
  "${build[@]}" | awk '
    match($0, /^\[[0-9]+\/[0-9]+\]/) {
      split(substr($0, 2, RLENGTH - 2), kn, "/")
      q = int(4 * kn[1] / kn[2])
      if (q > shown) { shown = q; printf "build: %d of %d\n", kn[1], kn[2]; fflush() }
      next
    }
    { print; fflush() }'
fi
exec build/release/vesh_checks "$@"
