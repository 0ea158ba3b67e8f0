#!/usr/bin/env bash
# Usage: wine-checks.sh CHECK WORK WINE EXE
# What the Windows runner EXE does under WINE that only the build machine can
# judge, one CHECK per CTest test of the mingw build (WORK is a scratch
# directory of the test's own, emptied first):
#   reports-json   its json report: more lines than checks, each a JSON object
#                  (python3's reader)
#   reports-junit  its junit report: well-formed (xmllint), one testcase per
#                  check, none failed (python3)
#   console        UTF-8 text and arguments through a real console: a
#                  pseudo-terminal (script) makes Wine give the program one,
#                  and the refusal of an unknown option must show the option
#   thread-names   each check's worker thread named after the check, as Wine
#                  reports with WINEDEBUG=+threadname
# Every run prints something (a report, a refusal, Wine's trace). A run that
# printed nothing at all is one that Wine ended before the program started
# (as with the children of the tests, see the platform layer's process
# start), and is made again, at most three times in all. Wine's output goes
# to files, not to CTest's pipe, which a Wine server started here would hold.
set -uo pipefail
check=$1 work=$2 wine=$3 exe=$4
rm -rf "$work" && mkdir -p "$work" || exit 1
out="$work/out" err="$work/err"

# attempt SECONDS COMMAND...: runs it for at most SECONDS with standard output
# in $out and standard error in $err, again while both stay empty; its status
# is the last run's.
attempt() {
  local seconds=$1 n status
  shift
  for n in 1 2 3; do
    status=0
    timeout "$seconds" "$@" </dev/null >"$out" 2>"$err" || status=$?
    [[ -s "$out" || -s "$err" ]] && return "$status"
    echo "$check: Wine started nothing (attempt $n)" >&2
  done
  return "$status"
}

fail() {
  echo "$check: $*" >&2
  echo "--- standard output:" >&2; cat "$out" >&2
  echo "--- standard error:" >&2; cat "$err" >&2
  exit 1
}

case "$check" in
  reports-json)
    TALLY_EXPERIMENTAL=1 attempt 300 "$wine" "$exe" -Z unstable-options --format json ||
      fail "the runner failed"
    python3 -c 'import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
assert len(lines) > 84, "too few json lines: %d" % len(lines)
for l in lines: assert isinstance(json.loads(l), dict), l' "$out" || fail "not 85 or more JSON objects"
    ;;
  reports-junit)
    TALLY_EXPERIMENTAL=1 attempt 300 "$wine" "$exe" -Z unstable-options --format junit ||
      fail "the runner failed"
    xmllint --noout "$out" || fail "not well-formed XML"
    python3 -c 'import sys, xml.etree.ElementTree as ET
(suite,) = ET.parse(sys.argv[1]).getroot()
assert len(suite.findall("testcase")) == 84 == int(suite.get("tests")), "not 84 testcases"
assert suite.get("failures") == "0", "failures: " + suite.get("failures")' "$out" ||
      fail "not a suite of 84 passed testcases"
    ;;
  console)
    # The runner refuses the option (status 101); script's own status is not
    # the program's, and only the text is judged.
    attempt 120 script -qec "'$wine' '$exe' --ünïcødé✓" /dev/null
    grep -q 'error: unknown option `--ünïcødé✓`' "$out" ||
      fail "the console did not show the UTF-8 text"
    ;;
  thread-names)
    WINEDEBUG=+threadname attempt 120 "$wine" "$exe" --exact \
      common::handoff::tests::env_var_constants_are_stable ||
      fail "the runner failed"
    grep -q 'renamed to L"common::handoff::tests::env_var_constants_are_stable"' "$err" ||
      fail "the thread names were not set"
    ;;
  *)
    echo "wine-checks.sh: unknown check $check" >&2
    exit 2
    ;;
esac
echo "$check: ok"
