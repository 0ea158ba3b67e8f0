#!/usr/bin/env python3
"""Times the whole check runner and the harness's own cost per check.

Not a test: it prints figures. Compares
  * a default run of vesh_checks (all processors) beside --test-threads 1 and
    beside the slowest single check run alone, with the ratios
    parallel / slowest-alone and parallel / one-thread;
  * the per-check cost of the harness: N empty checks on tally, on one thread
    and on all processors, capture on (the default), beside the same N empty
    tests in GoogleTest, doctest and Catch2, each run by its own main (they run
    tests on one thread), in microseconds per check with process start
    subtracted (a run that selects nothing), and the ratios of tally to each
    peer and to the cheapest of them, the target being at most 1;
  * the per-check cost of --isolate (each check in a child process of its
    own) beside CTest running the same checks one process per test, as
    tally_discover_checks registers them, on one process at a time and on
    all processors: milliseconds per check, each side's start-up subtracted,
    and the ratio isolate / CTest, the target being at most 0.5.
    --harness-only leaves out the first comparison, --no-isolation the last,
    --isolation-only runs the last alone.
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
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUNNER = os.path.join(ROOT, "build/release/vesh_checks")
TALLY_EMPTY = os.path.join(ROOT, "build/bench/bench/overhead_tally")
GTEST_EMPTY = os.path.join(ROOT, "build/bench/bench/overhead_gtest")
DOCTEST_EMPTY = os.path.join(ROOT, "build/bench/bench/overhead_doctest")
CATCH2_EMPTY = os.path.join(ROOT, "build/bench/bench/overhead_catch2")
DISCOVER = os.path.join(ROOT, "cmake/TallyDiscoverScript.cmake")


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


def ctest_project(directory, env):
    """A CTest directory whose tests are the empty checks, one process each,
    registered as tally_discover_checks registers them."""
    listed = os.path.join(directory, "checks.cmake")
    subprocess.run(["cmake", f"-DRUNNER={TALLY_EMPTY}", "-DEMULATOR=", f"-DOUTPUT={listed}",
                    "-DTEST_PREFIX=", "-DEXTRA_ARGS=", "-DPROPERTIES=", "-P", DISCOVER],
                   env=env, check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(directory, "CTestTestfile.cmake"), "w") as f:
        f.write(f'include("{listed}")\n')


def isolation(args, row):
    """--isolate against CTest's process per test, on the same checks."""
    n = args.isolated_checks
    env = dict(os.environ, VESH_EMPTY_CHECKS=str(n))
    directory = tempfile.mkdtemp(prefix="tally-bench-")
    try:
        ctest_project(directory, env)
        jobs = str(os.cpu_count())
        cmds = [
            # one at a time: start-up (nothing selected), then every check
            [TALLY_EMPTY, "--isolate", "--test-threads", "1", "--exact", "none"],
            [TALLY_EMPTY, "--isolate", "--test-threads", "1"],
            ["ctest", "--test-dir", directory, "-Q", "-j", "1", "-R", "^none$"],
            ["ctest", "--test-dir", directory, "-Q", "-j", "1"],
            # all processors
            [TALLY_EMPTY, "--isolate", "--test-threads", jobs],
            ["ctest", "--test-dir", directory, "-Q", "-j", jobs],
        ]
        (iso_start, iso_one, ct_start, ct_one, iso_all, ct_all) = interleaved_medians(
            cmds, args.runs, env)
    finally:
        shutil.rmtree(directory)
    per = lambda total, start: (total - start) / n * 1e3
    print(f"isolation, {n} empty checks, a process each, start-up subtracted,")
    print(f"median of {args.runs} interleaved runs:")
    figures = [
        ("--isolate, one at a time", per(iso_one, iso_start)),
        ("CTest -j 1", per(ct_one, ct_start)),
        (f"--isolate --test-threads {jobs}", per(iso_all, iso_start)),
        (f"CTest -j {jobs}", per(ct_all, ct_start)),
    ]
    for label, ms in figures:
        row(label, f"{ms:8.3f} ms")
    row("isolate / CTest, one at a time", f"{figures[0][1] / figures[1][1]:8.2f}")
    row(f"isolate / CTest, {jobs} at a time", f"{figures[2][1] / figures[3][1]:8.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--empty-checks", type=int, default=20000)
    parser.add_argument("--isolated-checks", type=int, default=300)
    parser.add_argument("--harness-only", action="store_true")
    parser.add_argument("--no-isolation", action="store_true")
    parser.add_argument("--isolation-only", action="store_true")
    args = parser.parse_args()
    row = lambda label, figure: print(f"  {label:<40}{figure}")
    if args.isolation_only:
        isolation(args, row)
        return

    if not args.harness_only:
        name, reported = slowest_check()
        parallel, serial, alone = interleaved_medians(
            [[RUNNER], [RUNNER, "--test-threads", "1"], [RUNNER, "--exact", name]], args.runs)
        print(f"vesh_checks, 84 checks, median of {args.runs} interleaved runs (whole process):")
        row(f"default ({os.cpu_count()} processors)", f"{parallel * 1e3:8.1f} ms")
        row("--test-threads 1", f"{serial * 1e3:8.1f} ms")
        row("slowest check alone", f"{alone * 1e3:8.1f} ms  ({name}, "
            f"{reported * 1e3:.1f} ms inside the run)")
        row("parallel / slowest alone", f"{parallel / alone:8.2f}")
        row("parallel / one thread", f"{parallel / serial:8.2f}")
        print()

    n = args.empty_checks
    env = dict(os.environ, VESH_EMPTY_CHECKS=str(n))
    # Each program twice: selecting nothing (its start-up and registration),
    # then all N checks.
    programs = [
        ("tally, one thread", [TALLY_EMPTY, "--exact", "none"], [TALLY_EMPTY, "--test-threads", "1"]),
        (f"tally, {os.cpu_count()} threads", None, [TALLY_EMPTY]),
        ("GoogleTest 1.12", [GTEST_EMPTY, "--gtest_filter=none"], [GTEST_EMPTY]),
        ("doctest 2.4", [DOCTEST_EMPTY, "--test-case=none"], [DOCTEST_EMPTY]),
        ("Catch2 2.13", [CATCH2_EMPTY, "none"], [CATCH2_EMPTY]),
    ]
    cmds = []
    for _, empty, full in programs:
        if empty is not None:
            cmds.append(empty)
        cmds.append(full)
    medians = iter(interleaved_medians(cmds, args.runs, env))
    per = {}
    start = None
    for label, empty, _ in programs:
        if empty is not None:
            start = next(medians)
        per[label] = (next(medians) - start) / n * 1e6
    labels = [p[0] for p in programs]
    tally_labels, peer_labels = labels[:2], labels[2:]
    cheapest = min(peer_labels, key=lambda l: per[l])
    print(f"harness cost per empty check, {n} checks, capture on, start-up subtracted,")
    print(f"median of {args.runs} interleaved runs:")
    for label in labels:
        row(label, f"{per[label]:8.2f} us")
    for t in tally_labels:
        for p in peer_labels:
            row(f"{t} / {p}", f"{per[t] / per[p]:8.2f}")
    for t in tally_labels:
        row(f"{t} / cheapest peer", f"{per[t] / per[cheapest]:8.2f}  ({cheapest})")

    if not args.no_isolation:
        print()
        isolation(args, row)


if __name__ == "__main__":
    main()
