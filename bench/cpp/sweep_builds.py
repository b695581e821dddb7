#!/usr/bin/env python3
"""Times the solver with each build of its sweeps forced in turn (SSE2, AVX2,
AVX-512), runs of the builds interleaved, and prints a Markdown table of
microseconds per pass and whole-fit seconds with the ratios of each build
against SSE2, headed by date, machine, commit and command.

Usage: bench/cpp/sweep_builds.py SOLVER_PASS [--sizes 1000,2000,5000]
                                 [--rounds 3]
SOLVER_PASS is the solver_pass binary of bench/cpp (cmake -S bench/cpp -B B &&
cmake --build B, then B/solver_pass). Per size and build, the number kept is
the median over the rounds of each run's median (SolverPass) or time
(WholeFit).
"""
import argparse
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys

BUILDS = ["sse2", "avx2", "avx512"]


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def commit():
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        out = subprocess.run(["git", "-C", here, "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", here, "status", "--porcelain", "--", "../../src"],
                               capture_output=True, text=True, check=True).stdout.strip()
        return out + (" (src modified)" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def run(binary, build, sizes):
    pattern = "^(SolverPass|WholeFit)/n:(%s)/" % "|".join(str(n) for n in sizes)
    out = subprocess.run([binary, "--sweeps=" + build, "--benchmark_filter=" + pattern,
                          "--benchmark_format=json"],
                         capture_output=True, text=True, check=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        name = b["name"]
        if name.startswith("SolverPass/") and name.endswith("_median"):
            key = ("pass",) + tuple(name.split("/")[1:3])
            times[key] = b["us_per_pass"]
        elif name.startswith("WholeFit/"):
            key = ("fit",) + tuple(name.split("/")[1:3])
            times[key] = b["real_time"] / 1e3  # ms -> s
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--sizes", default="1000,2000,5000")
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]

    started = datetime.date.today().isoformat()
    source = commit()  # of the sources as the runs start
    runs = {b: [] for b in BUILDS}
    for r in range(args.rounds):
        for b in BUILDS:
            print("round %d, %s" % (r + 1, b), file=sys.stderr, flush=True)
            runs[b].append(run(args.binary, b, sizes))

    def median(build, key):
        return statistics.median(t[key] for t in runs[build])

    print("Date %s; %s, %d CPUs, load average %.1f; commit %s; command: %s"
          % (started, cpu_model(), os.cpu_count(), os.getloadavg()[0], source,
             " ".join(["bench/cpp/sweep_builds.py"] + sys.argv[1:])))
    print()
    print("| N | joint | what | sse2 | avx2 | avx512 | sse2 / avx2 | avx2 / avx512 |")
    print("|---:|:---:|---|---:|---:|---:|---:|---:|")
    for n in sizes:
        for joint in ("1", "0"):
            for kind, label, fmt in (("pass", "us per pass", "%.2f"), ("fit", "fit, s", "%.3f")):
                key = (kind, "n:%d" % n, "joint:%s" % joint)
                v = [median(b, key) for b in BUILDS]
                print("| %d | %s | %s | %s | %s | %s | %.2f | %.2f |"
                      % (n, "on" if joint == "1" else "off", label,
                         fmt % v[0], fmt % v[1], fmt % v[2], v[0] / v[1], v[1] / v[2]))


if __name__ == "__main__":
    main()
