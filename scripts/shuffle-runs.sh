#!/usr/bin/env bash
# Runs a check runner many times in shuffled order: N runs on as many threads
# as there are processors, then M runs on one thread. Every run must pass; a
# failing run prints its seed so the order can be replayed with
#   TALLY_EXPERIMENTAL=1 RUNNER -Z unstable-options --shuffle-seed SEED
# Usage: scripts/shuffle-runs.sh RUNNER [N=50] [M=20]
set -uo pipefail
runner=$1 many=${2:-50} one=${3:-20}
export TALLY_EXPERIMENTAL=1

run() {  # run THREADS INDEX
  local out status seed
  out=$("$runner" -Z unstable-options --shuffle --test-threads "$1" 2>&1)
  status=$?
  seed=$(sed -n 's/.*(shuffle seed: \([0-9]*\)).*/\1/p' <<<"$out" | head -n 1)
  if [[ $status -ne 0 ]] || ! grep -q '^test result: ok\.' <<<"$out"; then
    printf '%s\n' "$out" >&2
    echo "shuffle-runs: run $2 on $1 thread(s) failed; replay with --shuffle-seed $seed" >&2
    return 1
  fi
}

failed=0
threads=$(nproc)
for ((i = 1; i <= many; i++)); do run "$threads" "$i" || failed=1; done
for ((i = 1; i <= one; i++)); do run 1 "$i" || failed=1; done
[[ $failed -eq 0 ]] && echo "shuffle-runs: $many runs on $threads threads and $one on 1 thread passed"
exit $failed
