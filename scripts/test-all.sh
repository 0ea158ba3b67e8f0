#!/usr/bin/env bash
# Builds and runs every test of the project. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

step() { printf '\n==== %s\n' "$*"; }
jobs=$(nproc)

step "release build (GCC) and every test"
cmake --preset release >/dev/null
cmake --build --preset release
ctest --preset release -j "$jobs"

step "Clang build and every test"
cmake --preset clang >/dev/null
cmake --build --preset clang
ctest --preset clang -j "$jobs"

step "AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset debug >/dev/null
cmake --build --preset debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --preset debug -j "$jobs"

step "ThreadSanitizer"
cmake --preset tsan >/dev/null
cmake --build --preset tsan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --preset tsan -j "$jobs"

step "repeated shuffled runs"
scripts/shuffle-runs.sh build/release/vesh_checks 50 20

step "fuzz targets, bounded runs (Clang, libFuzzer)"
scripts/fuzz-smoke.sh
