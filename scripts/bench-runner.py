#!/usr/bin/env python3
"""Times the whole check runner and the harness's own cost per check.

Not a test: it prints figures. Compares
  * a default run of vesh_checks (all processors) beside --test-threads 1 and
    beside the slowest single check run alone, with the ratios
    parallel / slowest-alone and parallel / one-thread;
  * the per-check cost of the harness: N empty checks on tally, on one thread
    and on all processors, capture on (the default), beside the same N empty
    tests in GoogleTest run by its own main, in microseconds per check with
    process start subtracted (a run that selects nothing), and the ratios
    tally / GoogleTest, the target being at most 2.
The programs of each comparison run interleaved, one after another in every
round, so that a change of the machine's load touches all of them alike; each
figure is the median of its rounds (--runs, default 15).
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


def run_seconds(cmd, env=None):
    start = time.perf_counter()
    done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    took = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed: {done.stderr.decode(errors='replace')}")
    return took


def interleaved_medians(cmds, runs, env=None):
    """The median time of each command, the commands run in turn every round."""
    times = [[] for _ in cmds]
    for _ in range(runs):
        for i, cmd in enumerate(cmds):
            times[i].append(run_seconds(cmd, env))
    return [statistics.median(t) for t in times]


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
    parser.add_argument("--empty-checks", type=int, default=20000)
    args = parser.parse_args()

    name, reported = slowest_check()
    parallel, serial, alone = interleaved_medians(
        [[RUNNER], [RUNNER, "--test-threads", "1"], [RUNNER, "--exact", name]], args.runs)
    print(f"vesh_checks, 84 checks, median of {args.runs} interleaved runs (whole process):")
    row = lambda label, figure: print(f"  {label:<31}{figure}")
    row(f"default ({os.cpu_count()} processors)", f"{parallel * 1e3:8.1f} ms")
    row("--test-threads 1", f"{serial * 1e3:8.1f} ms")
    row("slowest check alone", f"{alone * 1e3:8.1f} ms  ({name}, "
        f"{reported * 1e3:.1f} ms inside the run)")
    row("parallel / slowest alone", f"{parallel / alone:8.2f}")
    row("parallel / one thread", f"{parallel / serial:8.2f}")

    n = args.empty_checks
    env = dict(os.environ, VESH_EMPTY_CHECKS=str(n))
    base, t1, tn, g0, g = interleaved_medians(
        [[TALLY_EMPTY, "--exact", "none"], [TALLY_EMPTY, "--test-threads", "1"], [TALLY_EMPTY],
         [GTEST_EMPTY, "--gtest_filter=none"], [GTEST_EMPTY]], args.runs, env)
    per = lambda total, start: (total - start) / n * 1e6
    gtest = per(g, g0)
    print(f"\nharness cost per empty check, {n} checks, capture on, start-up subtracted,")
    print(f"median of {args.runs} interleaved runs:")
    row("tally, one thread", f"{per(t1, base):8.2f} us")
    row(f"tally, {os.cpu_count()} threads", f"{per(tn, base):8.2f} us")
    row("GoogleTest (one thread)", f"{gtest:8.2f} us")
    row("tally one thread / GoogleTest", f"{per(t1, base) / gtest:8.2f}")
    row(f"tally {os.cpu_count()} threads / GoogleTest", f"{per(tn, base) / gtest:8.2f}")


if __name__ == "__main__":
    main()
