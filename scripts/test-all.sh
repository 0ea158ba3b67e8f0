#!/usr/bin/env bash
# Builds and runs every test of the project. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

step() { printf '\n==== %s\n' "$*"; }
jobs=$(nproc)

# What a failure below may need to be read against: cores, and the free space
# where the builds and the tests' scratch directories go.
step "machine: $jobs cores"
df -h . "${TMPDIR:-/tmp}" || true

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

# ---- Windows: the same sources cross-built with mingw-w64, run under Wine ----
wine=$(command -v wine64 || true)
[[ -z "$wine" && -x /usr/lib/wine/wine64 ]] && wine=/usr/lib/wine/wine64
if [[ -n "$wine" ]]; then
  step "Windows build (mingw-w64, static .exe), run under Wine"
  windows_start=$(date +%s)
  # The prefix lives in the build tree; Wine's own diagnostics stay quiet, and
  # it is not to offer to install its .NET and HTML engines. Set before the
  # build, whose listing of the checks for CTest already runs the runner.
  export WINEPREFIX="$PWD/build/mingw/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  scripts/fetch-sqlite.sh
  cmake --preset mingw >/dev/null
  timeout 900 cmake --build --preset mingw
  timeout 600 "$wine" build/mingw/vesh_checks.exe
  # The test programs, and each check as a test of its own, all under Wine.
  timeout 900 ctest --preset mingw -E '^vesh_checks$' -j "$jobs"
  # The Windows runner's json and junit reports through the validators of this
  # machine, which the Windows tests cannot start under Wine.
  reports=$(mktemp -d)
  TALLY_EXPERIMENTAL=1 timeout 300 "$wine" build/mingw/vesh_checks.exe -Z unstable-options \
    --format json >"$reports/json"
  python3 -c 'import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
assert len(lines) > 84, "too few json lines"
for l in lines: assert isinstance(json.loads(l), dict), l' "$reports/json"
  TALLY_EXPERIMENTAL=1 timeout 300 "$wine" build/mingw/vesh_checks.exe -Z unstable-options \
    --format junit >"$reports/junit.xml"
  xmllint --noout "$reports/junit.xml"
  python3 -c 'import sys, xml.etree.ElementTree as ET
(suite,) = ET.parse(sys.argv[1]).getroot()
assert len(suite.findall("testcase")) == 84 == int(suite.get("tests"))
assert suite.get("failures") == "0"' "$reports/junit.xml"
  rm -rf "$reports"
  # UTF-8 text and arguments through a real console (a pseudo-terminal makes
  # Wine give the program one), and thread names reaching the system.
  console=$(timeout 120 script -qec "'$wine' build/mingw/vesh_checks.exe --ünïcødé✓" /dev/null || true)
  grep -q 'error: unknown option `--ünïcødé✓`' <<<"$console" ||
    { echo "Windows console did not show the UTF-8 text: $console" >&2; exit 1; }
  names=$(WINEDEBUG=+threadname timeout 120 "$wine" build/mingw/vesh_checks.exe --exact \
            common::handoff::tests::env_var_constants_are_stable 2>&1 >/dev/null || true)
  grep -q 'renamed to L"common::handoff::tests::env_var_constants_are_stable"' <<<"$names" ||
    { echo "Windows thread names were not set" >&2; exit 1; }
  echo "Windows leg: $(( $(date +%s) - windows_start )) s"
else
  step "Windows leg skipped: Wine is not installed (scripts/setup.sh installs it)"
fi
