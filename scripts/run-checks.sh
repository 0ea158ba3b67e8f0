#!/usr/bin/env bash
# Builds the release check runner and runs it; arguments go to the runner.
set -euo pipefail
cd "$(dirname "$0")/.."
VESH_WITH_WINDOWS=0 scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target vesh_checks >/dev/null
exec build/release/vesh_checks "$@"
