#!/usr/bin/env bash
# Builds and runs every test of the project. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

step() { printf '\n==== %s\n' "$*"; }

step "release build (GCC)"
cmake --preset release >/dev/null
cmake --build --preset release
ctest --preset release

step "clang build"
cmake --preset clang >/dev/null
cmake --build --preset clang
ctest --preset clang
