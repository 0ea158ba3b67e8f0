#!/usr/bin/env python3
"""Times the whole check runner and the harness's own cost per check.

Not a test: it prints figures. Compares
  * a default run of vesh_checks (all processors) beside --test-threads 1 and
    beside the slowest single check run alone, with the ratios
    parallel / slowest-alone and parallel / one-thread;
  * the per-check cost of the harness: N empty checks on tally (one thread and
    all processors) beside the same N empty tests in GoogleTest run by its own
    main, in microseconds per check, with the ratio.
Each figure is the median of several runs (--runs, default 15).
Run from the repository after `cmake --preset release && cmake --build --preset
release` and `cmake --preset bench && cmake --build --preset bench`
(scripts/bench-runner.sh does both).
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUNNER = os.path.join(ROOT, "build/release/vesh_checks")
TALLY_EMPTY = os.path.join(ROOT, "build/bench/bench/overhead_tally")
GTEST_EMPTY = os.path.join(ROOT, "build/bench/bench/overhead_gtest")


def median_seconds(cmd, runs, env=None):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        times.append(time.perf_counter() - start)
        if done.returncode != 0:
            sys.exit(f"{' '.join(cmd)} failed: {done.stderr.decode(errors='replace')}")
    return statistics.median(times)


def slowest_check():
    env = dict(os.environ, TALLY_EXPERIMENTAL="1")
    out = subprocess.run([RUNNER, "-Z", "unstable-options", "--report-time", "--test-threads", "1"],
                         capture_output=True, text=True, env=env, check=True).stdout
    times = re.findall(r"^test (\S+) \.\.\. ok <(\d+\.\d+)s>$", out, re.M)
    name, secs = max(times, key=lambda t: float(t[1]))
    return name, float(secs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--empty-checks", type=int, default=2000)
    args = parser.parse_args()

    name, reported = slowest_check()
    parallel = median_seconds([RUNNER], args.runs)
    serial = median_seconds([RUNNER, "--test-threads", "1"], args.runs)
    alone = median_seconds([RUNNER, "--exact", name], args.runs)
    print(f"vesh_checks, 84 checks, median of {args.runs} runs (whole process):")
    print(f"  default ({os.cpu_count()} processors)  {parallel * 1e3:8.1f} ms")
    print(f"  --test-threads 1               {serial * 1e3:8.1f} ms")
    print(f"  slowest check alone            {alone * 1e3:8.1f} ms  ({name}, "
          f"{reported * 1e3:.1f} ms inside the run)")
    print(f"  parallel / slowest alone       {parallel / alone:8.2f}")
    print(f"  parallel / one thread          {parallel / serial:8.2f}")

    n = args.empty_checks
    env = dict(os.environ, VESH_EMPTY_CHECKS=str(n))
    base = median_seconds([TALLY_EMPTY, "--exact", "none"], args.runs, env)
    t1 = median_seconds([TALLY_EMPTY, "--test-threads", "1"], args.runs, env)
    tn = median_seconds([TALLY_EMPTY], args.runs, env)
    g0 = median_seconds([GTEST_EMPTY, "--gtest_filter=none"], args.runs, env)
    g = median_seconds([GTEST_EMPTY], args.runs, env)
    per = lambda total, start: (total - start) / n * 1e6
    print(f"\nharness cost per empty check, {n} checks, start-up subtracted:")
    print(f"  tally, one thread              {per(t1, base):8.1f} us")
    print(f"  tally, {os.cpu_count()} threads               {per(tn, base):8.1f} us")
    print(f"  GoogleTest (one thread)        {per(g, g0):8.1f} us")
    print(f"  tally one thread / GoogleTest  {per(t1, base) / per(g, g0):8.1f}")


if __name__ == "__main__":
    main()
