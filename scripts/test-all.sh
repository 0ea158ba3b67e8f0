#!/usr/bin/env bash
# Builds and runs every test of the project. Exits non-zero on any failure.
#
# The legs run side by side, so that one leg's tests and the Windows leg's
# long serial stretches (its SQLite compile, Wine) overlap the other legs'
# builds. At most two native builds compile at once beside the Windows one,
# each on every core, which bounds the memory the compilers take. Each leg has a temporary directory
# of its own (checks use fixed scratch names there) and a log of its own,
# printed whole when the leg ends; a summary of every leg and its time
# closes the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

step() { printf '\n==== %s\n' "$*"; }
jobs=$(nproc)
started=$(date +%s)

# What a failure below may need to be read against: cores, and the free space
# where the builds and the tests' scratch directories go.
step "machine: $jobs cores"
df -h . "${TMPDIR:-/tmp}" || true

logs=build/test-all
rm -rf "$logs" && mkdir -p "$logs"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/vesh-test-all.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

# with_build_slot COMMAND...: runs the command holding one of two build slots.
# The Windows build, the longest leg's, has a slot of its own.
with_build_slot() {
  while true; do
    for slot in "$logs/.build-slot-1" "$logs/.build-slot-2"; do
      local status=0
      flock -n -E 200 "$slot" "$@" || status=$?
      [[ $status -ne 200 ]] && return "$status"
    done
    sleep 0.5
  done
}

build() {  # build PRESET
  cmake --preset "$1" >/dev/null
  with_build_slot cmake --build --preset "$1" -j "$jobs"
}

# ---- The legs -----------------------------------------------------------------

leg_release() {  # the release build with GCC, every test, then the shuffled runs
  build release
  ctest --preset release -j "$jobs"
  scripts/shuffle-runs.sh build/release/vesh_checks 50 20
}

leg_clang() {
  build clang
  ctest --preset clang -j "$jobs"
}

leg_asan() {  # AddressSanitizer and UndefinedBehaviorSanitizer
  build debug
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --preset debug -j "$jobs"
}

leg_tsan() {
  build tsan
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --preset tsan -j "$jobs"
}

leg_fuzz() {  # bounded runs of every fuzz target (Clang, libFuzzer)
  build fuzz
  scripts/fuzz-smoke.sh
}

wine=$(command -v wine64 || true)
[[ -z "$wine" && -x /usr/lib/wine/wine64 ]] && wine=/usr/lib/wine/wine64

# Windows: the same sources cross-built with mingw-w64 (static .exe), run
# under Wine.
leg_windows() {
  # The prefix lives in the build tree; Wine's own diagnostics stay quiet, and
  # it is not to offer to install its .NET and HTML engines. Set before the
  # build, whose listing of the checks for CTest already runs the runner.
  export WINEPREFIX="$PWD/build/mingw/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  scripts/fetch-sqlite.sh
  cmake --preset mingw >/dev/null
  timeout 900 cmake --build --preset mingw -j "$jobs"
  timeout 600 "$wine" build/mingw/vesh_checks.exe
  # The test programs, and each check as a test of its own, all under Wine.
  timeout 900 ctest --preset mingw -E '^vesh_checks$' -j "$jobs"
  # The Windows runner's json and junit reports through the validators of this
  # machine, which the Windows tests cannot start under Wine.
  local reports="$scratch/windows-reports"
  mkdir -p "$reports"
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
  # UTF-8 text and arguments through a real console (a pseudo-terminal makes
  # Wine give the program one), and thread names reaching the system.
  # The runner always prints its refusal; a run that printed nothing at all
  # is one that Wine ended before the program started (as with the children
  # of the tests, see the platform layer's process start), and is made again.
  local console names attempt
  for attempt in 1 2 3; do
    console=$(timeout 120 script -qec "'$wine' build/mingw/vesh_checks.exe --ünïcødé✓" /dev/null || true)
    [[ -n "$console" ]] && break
    echo "Windows console: Wine started nothing (attempt $attempt)" >&2
  done
  grep -q 'error: unknown option `--ünïcødé✓`' <<<"$console" ||
    { echo "Windows console did not show the UTF-8 text: $console" >&2; return 1; }
  names=$(WINEDEBUG=+threadname timeout 120 "$wine" build/mingw/vesh_checks.exe --exact \
            common::handoff::tests::env_var_constants_are_stable 2>&1 >/dev/null || true)
  grep -q 'renamed to L"common::handoff::tests::env_var_constants_are_stable"' <<<"$names" ||
    { echo "Windows thread names were not set" >&2; return 1; }
}

# ---- Running them side by side ---------------------------------------------------

legs=(release clang asan tsan fuzz)
if [[ -n "$wine" ]]; then
  legs=(windows "${legs[@]}")
else
  step "Windows leg skipped: Wine is not installed (scripts/setup.sh installs it)"
fi

declare -A leg_of
for leg in "${legs[@]}"; do
  mkdir -p "$scratch/$leg"
  ( set -euo pipefail; export TMPDIR="$scratch/$leg"; "leg_$leg" ) >"$logs/$leg.log" 2>&1 &
  leg_of[$!]=$leg
done

summary=() failed=0
while [[ ${#leg_of[@]} -gt 0 ]]; do
  status=0
  wait -n -p ended "${!leg_of[@]}" || status=$?
  leg=${leg_of[$ended]}
  unset "leg_of[$ended]"
  took=$(( $(date +%s) - started ))
  verdict=$([[ $status -eq 0 ]] && echo ok || echo "FAILED (status $status)")
  step "$leg: $verdict, ended after ${took} s"
  cat "$logs/$leg.log"
  summary+=("$(printf '%-8s %-20s at %4d s' "$leg" "$verdict" "$took")")
  [[ $status -eq 0 ]] || failed=1
done

step "summary ($(( $(date +%s) - started )) s in all; logs in $logs/)"
printf '%s\n' "${summary[@]}"
exit "$failed"
