#!/usr/bin/env bash
# Builds the fuzz targets (preset `fuzz`) and runs them side by side, each for
# a bounded time from its seed corpus in fuzz/corpus/<target>. Fails when a
# target finds anything. New corpus entries and crash artifacts go to a
# scratch directory, never into the repository. FUZZ_SECONDS sets the time
# per target (10).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-10}"
targets=(extract_install_path info_json options parse_vesh settings_update validate_id wrapper_state)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

work="$(mktemp -d "${TMPDIR:-/tmp}/vesh-fuzz.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Each target is one process on one core, so all of them together take the
# time of one.
for t in "${targets[@]}"; do
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
  (
    status=0
    build/fuzz/fuzz/fuzz_"$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$work/$t/artifacts/" "$work/$t/corpus" "fuzz/corpus/$t" \
      >"$work/$t/log" 2>&1 || status=$?
    echo "$status" >"$work/$t/status"
  ) &
done
wait

failed=()
for t in "${targets[@]}"; do
  log="$work/$t/log"
  if [[ "$(cat "$work/$t/status")" == 0 ]]; then
    execs="$(grep -Eo 'Done [0-9]+ runs' "$log" | grep -Eo '[0-9]+' || echo '?')"
    printf 'fuzz %-22s ok: %s executions in %ss\n' "$t" "$execs" "$seconds"
  else
    printf 'fuzz %-22s FOUND A FAILURE:\n' "$t"
    tail -n 40 "$log"
    ls -l "$work/$t/artifacts" || true
    failed+=("$t")
  fi
done

if [[ ${#failed[@]} -ne 0 ]]; then
  echo "fuzz: failures in ${failed[*]}" >&2
  exit 1
fi
