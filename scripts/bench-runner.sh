#!/usr/bin/env bash
# Builds the release runner and the harness-overhead programs, then times
# them (scripts/bench-runner.py). A benchmark, not a test.
set -euo pipefail
cd "$(dirname "$0")/.."
VESH_WITH_WINDOWS=0 scripts/setup.sh
cmake --preset release >/dev/null && cmake --build --preset release >/dev/null
cmake --preset bench >/dev/null && cmake --build --preset bench >/dev/null
exec python3 scripts/bench-runner.py "$@"
