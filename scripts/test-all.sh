#!/usr/bin/env bash
# Builds and runs every test of the project. Exits non-zero on any failure.
#
# The legs run side by side, so that one leg's tests and the Windows leg's
# long serial stretches (its SQLite compile, Wine) overlap the other legs'
# builds. At most two native builds compile at once beside the Windows one,
# each on every core, which bounds the memory the compilers take. Each leg has a temporary directory
# of its own (checks use fixed scratch names there) and a log of its own
# (build/test-all/<leg>.log); a summary of every leg and its time closes the
# run. A failing test's output is in the log (CTest's --output-on-failure,
# also where a preset says nothing of it).
#
# While they run: on a terminal, one status line per leg, redrawn each
# second (its phase, "building k of n" and "testing k of n" as the build and
# CTest report them, its elapsed time), and a leg's log printed whole when
# it fails. Otherwise (CI), a line per leg and phase as it begins, and each
# leg's log printed whole when it ends.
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

status_dir="$logs/.status"
mkdir -p "$status_dir"

# phase TEXT: what the current leg ($leg, inside its subshell) does now.
phase() { printf '%s\n' "$1" >"$status_dir/$leg.phase"; }

# with_build_slot COMMAND...: runs the command holding one of two build slots,
# as phase "building" once it holds one. The Windows build, the longest
# leg's, has a slot of its own.
with_build_slot() {
  phase "waiting to build"
  while true; do
    for slot in "$logs/.build-slot-1" "$logs/.build-slot-2"; do
      local status=0
      flock -n -E 200 "$slot" sh -c 'printf "building\n" >"$0"; exec "$@"' \
        "$status_dir/$leg.phase" "$@" || status=$?
      [[ $status -ne 200 ]] && return "$status"
    done
    sleep 0.5
  done
}

build() {  # build PRESET
  phase configuring
  cmake --preset "$1" >/dev/null
  with_build_slot cmake --build --preset "$1" -j "$jobs"
}

# ---- The legs -----------------------------------------------------------------

leg_release() {  # the release build with GCC, every test, then the shuffled runs
  build release
  phase testing
  ctest --preset release --output-on-failure -j "$jobs"
  phase "shuffled runs"
  scripts/shuffle-runs.sh build/release/vesh_checks 50 20
}

leg_clang() {
  build clang
  phase testing
  ctest --preset clang --output-on-failure -j "$jobs"
}

leg_asan() {  # AddressSanitizer and UndefinedBehaviorSanitizer
  build debug
  phase testing
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --preset debug --output-on-failure -j "$jobs"
}

leg_tsan() {
  build tsan
  phase testing
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --preset tsan --output-on-failure -j "$jobs"
}

leg_fuzz() {  # bounded runs of every fuzz target (Clang, libFuzzer), all at once
  build fuzz
  phase testing
  ctest --preset fuzz --output-on-failure -j "$jobs"
}

wine=$(command -v wine64 || true)
[[ -z "$wine" && -x /usr/lib/wine/wine64 ]] && wine=/usr/lib/wine/wine64

# Windows: the same sources cross-built with mingw-w64 (static .exe), run
# under Wine: the whole registry, each check, the test programs and the
# build machine's checks of the runner (its reports, console and thread
# names), all as CTest tests of the mingw build.
leg_windows() {
  # The prefix lives in the build tree; Wine's own diagnostics stay quiet, and
  # it is not to offer to install its .NET and HTML engines. Set before the
  # build, whose listing of the checks for CTest already runs the runner.
  export WINEPREFIX="$PWD/build/mingw/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  phase "fetching SQLite"
  scripts/fetch-sqlite.sh
  phase configuring
  cmake --preset mingw >/dev/null
  phase building
  timeout 900 cmake --build --preset mingw -j "$jobs"
  phase testing
  timeout 900 ctest --preset mingw --output-on-failure -j "$jobs"
}

# ---- Running them side by side ---------------------------------------------------

legs=(release clang asan tsan fuzz)
if [[ -n "$wine" ]]; then
  legs=(windows "${legs[@]}")
else
  step "Windows leg skipped: Wine is not installed (scripts/setup.sh installs it)"
fi

# Each leg runs in a subshell of its own, its output in its log; on its way
# out it leaves its status and end time in $status_dir/<leg>.end.
pids=()
for leg in "${legs[@]}"; do
  mkdir -p "$scratch/$leg"
  phase starting
  (
    set -euo pipefail
    trap 'printf "%s %s\n" "$?" "$(date +%s)" >"$status_dir/$leg.end"' EXIT
    export TMPDIR="$scratch/$leg"
    "leg_$leg"
  ) >"$logs/$leg.log" 2>&1 &
  pids+=($!)
done

if [[ -t 1 ]]; then live=1; else live=0; fi
width=80
if [[ $live -eq 1 ]]; then
  size=$(stty size </dev/tty 2>/dev/null || true)
  [[ "${size#* }" =~ ^[0-9]+$ && ${size#* } -ge 20 ]] && width=${size#* }
fi
minsec() { printf '%d:%02d' $(( $1 / 60 )) $(( $1 % 60 )); }

# progress LEG PHASE: the phase with the last count its log shows, "building
# k of n" from the build's "[k/n]" lines, "testing k of n" from CTest's
# "k/n Test #" lines.
progress() {
  local kn=""
  case "$2" in
    building)
      kn=$(tail -c 65536 "$logs/$1.log" | grep -aoE '^\[[0-9]+/[0-9]+\]' | tail -n 1 | tr -d '[]') ;;
    testing)
      kn=$(tail -c 65536 "$logs/$1.log" | grep -aoE '^ *[0-9]+/[0-9]+ Test +#' |
             tail -n 1 | grep -oE '[0-9]+/[0-9]+') ;;
  esac
  if [[ -n "$kn" ]]; then printf '%s %s of %s' "$2" "${kn%/*}" "${kn#*/}"; else printf '%s' "$2"; fi
}

verdict_of() {  # verdict_of STATUS
  if [[ $1 -eq 0 ]]; then echo passed; else echo "FAILED (status $1)"; fi
}

status_line() {  # status_line LEG: its name, what it does or how it ended, its time
  local leg=$1 now text took
  if [[ -f "$status_dir/$leg.end" ]]; then
    read -r status ended <"$status_dir/$leg.end"
    text=$(verdict_of "$status") took=$(( ended - started ))
  else
    text=$(progress "$leg" "$(cat "$status_dir/$leg.phase")") took=$(( $(date +%s) - started ))
  fi
  local line
  line=$(printf '%-8s %-30s %7s' "$leg" "$text" "$(minsec "$took")")
  printf '%s' "${line:0:$(( width - 1 ))}"
}

drawn=0
draw() {  # the block of status lines, drawn over the previous one
  [[ $live -eq 1 ]] || return 0
  local leg
  [[ $drawn -eq 1 ]] && printf '\033[%dA' "${#legs[@]}"
  for leg in "${legs[@]}"; do printf '\r\033[2K%s\n' "$(status_line "$leg")"; done
  drawn=1
}
say() {  # say TEXT...: printed above the block of status lines
  if [[ $live -eq 1 && $drawn -eq 1 ]]; then printf '\033[%dA\r\033[J' "${#legs[@]}"; drawn=0; fi
  printf '%s\n' "$@"
}

summary=() failed=0
declare -A shown=() ended_legs=()
ends=0
while [[ $ends -lt ${#legs[@]} ]]; do
  for leg in "${legs[@]}"; do
    [[ -n "${ended_legs[$leg]:-}" ]] && continue
    if [[ -f "$status_dir/$leg.end" ]]; then
      read -r status ended <"$status_dir/$leg.end"
      ended_legs[$leg]=1 ends=$(( ends + 1 ))
      took=$(( ended - started ))
      verdict=$([[ $status -eq 0 ]] && echo ok || echo "FAILED (status $status)")
      if [[ $live -eq 1 && $status -eq 0 ]]; then
        say "==== $leg: $verdict, ended after ${took} s (log: $logs/$leg.log)"
      else
        say "" "==== $leg: $verdict, ended after ${took} s" "$(cat "$logs/$leg.log")"
      fi
      summary+=("$(printf '%-8s %-20s at %4d s' "$leg" "$verdict" "$took")")
      [[ $status -eq 0 ]] || failed=1
    elif [[ $live -eq 0 ]]; then
      current=$(cat "$status_dir/$leg.phase")
      if [[ "${shown[$leg]:-}" != "$current" ]]; then
        shown[$leg]=$current
        printf '[%4d s] %s: %s\n' $(( $(date +%s) - started )) "$leg" "$current"
      fi
    fi
  done
  draw
  [[ $ends -lt ${#legs[@]} ]] && sleep 1
done
wait "${pids[@]}" || true

step "summary ($(( $(date +%s) - started )) s in all; logs in $logs/)"
printf '%s\n' "${summary[@]}"
exit "$failed"
