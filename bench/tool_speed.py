#!/usr/bin/env python3
"""The command-line tool's speed end to end, on generated 8192-channel .Spe files.

  bench/tool_speed.py --morvex build/release/tools/morvex/morvex \\
                      --floor build/release/bench/spe_floor [--files 3000] [--rounds 5]

Prints, from one run (every figure a median over the rounds, the rounds interleaved so that
a change in the machine's load falls on every variant alike):
  - batch scaling: `morvex peaks --raw -j N --quiet` over the batch for N = 1, 2, 4, 8 and
    every core, with the efficiency T(1) / (N T(N));
  - peak memory: the maximum resident set of a batch of 2000 and of 8000 files (table and JSON),
    which stays flat when results stream;
  - one file: `morvex peaks --raw FILE` (the library's table, the floor's work) and `morvex
    peaks FILE` (the host-side peak list) against spe_floor FILE (read, parse, scan, print),
    and the batch per file on one core against spe_floor over the same files.
The files are written to a temporary folder and removed afterwards.
"""
import argparse
import math
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def spectrum(rng):
    """An HPGe-like spectrum: a falling continuum and a few lines, Poisson-like noise."""
    lines = [(rng.uniform(300, 7900), rng.uniform(2e3, 8e4)) for _ in range(rng.randint(4, 12))]
    counts = []
    for c in range(8192):
        mean = 3000.0 * math.exp(-c / 1500.0) + 20.0
        for centre, area in lines:
            sigma = 2.0 + centre / 4000.0
            z = (c - centre) / sigma
            if abs(z) < 6:
                mean += area / (sigma * 2.5066) * math.exp(-0.5 * z * z)
        counts.append(max(0, int(rng.gauss(mean, math.sqrt(mean)) + 0.5)))
    return counts


def write_spe(path, counts, index):
    with open(path, "w") as f:
        f.write(f"$SPEC_ID:\nbench spectrum {index}\n$MEAS_TIM:\n3600 3612\n")
        f.write("$ENER_FIT:\n0.5 0.2\n$DATA:\n0 8191\n")
        f.write("".join(f"{n:8d}\n" for n in counts))


def make_files(folder, count, variants=16, seed=1234):
    rng = random.Random(seed)
    sources = []
    for v in range(variants):
        path = os.path.join(folder, f"variant{v}.Spe")
        write_spe(path, spectrum(rng), v)
        sources.append(path)
    files = []
    for i in range(count):
        path = os.path.join(folder, f"s{i:06d}.Spe")
        try:  # a link is as good as a copy to the reader, and costs no disk
            os.link(sources[i % variants], path)
        except OSError:
            shutil.copyfile(sources[i % variants], path)
        files.append(path)
    return files


def run(argv):
    """Wall time in seconds and peak resident set in MiB of one run, its output discarded."""
    start = time.perf_counter()
    with open(os.devnull, "wb") as sink:
        proc = subprocess.Popen(argv, stdout=sink, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(argv[:4])} ...")
    return elapsed, usage.ru_maxrss / 1024.0


def median_runs(variants, rounds):
    """{name: (median seconds, median MiB)} with the variants interleaved round by round."""
    times = {name: [] for name in variants}
    memory = {name: [] for name in variants}
    for _ in range(rounds):
        for name, argv in variants.items():
            t, m = run(argv)
            times[name].append(t)
            memory[name].append(m)
    return {n: (statistics.median(times[n]), statistics.median(memory[n])) for n in variants}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--morvex", required=True)
    parser.add_argument("--floor", required=True, help="bench/spe_floor")
    parser.add_argument("--files", type=int, default=3000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--single-rounds", type=int, default=200)
    args = parser.parse_args()
    cores = os.cpu_count() or 1
    folder = tempfile.mkdtemp(prefix="morvex-bench-")
    try:
        files = make_files(folder, max(args.files, 8000))
        batch = files[: args.files]
        print(f"{len(batch)} files of 8192 channels, {cores} cores, medians of {args.rounds} rounds")

        jobs = sorted({1, 2, 4, 8, cores} & set(range(1, cores + 1)))
        scaling = median_runs(
            {j: [args.morvex, "peaks", "--raw", "-j", str(j), "--quiet", *batch] for j in jobs}, args.rounds)
        t1 = scaling[1][0]
        print("\nbatch scaling (morvex peaks --raw -j N)")
        print(f"{'N':>4} {'seconds':>9} {'us/file':>9} {'speed-up':>9} {'efficiency':>11}")
        for j in jobs:
            t = scaling[j][0]
            print(f"{j:>4} {t:9.3f} {t / len(batch) * 1e6:9.1f} {t1 / t:9.2f} {t1 / (j * t):11.2f}")

        memory = median_runs(
            {(n, fmt): [args.morvex, "peaks", "--raw", "--quiet", "--format", fmt, *files[:n]]
             for n in (2000, 8000) for fmt in ("table", "json")}, max(1, args.rounds // 2))
        print("\npeak resident set, every core")
        for fmt in ("table", "json"):
            small, large = memory[(2000, fmt)][1], memory[(8000, fmt)][1]
            print(f"  {fmt:5}: {small:7.1f} MiB for 2000 files, {large:7.1f} MiB for 8000 "
                  f"(ratio {large / small:.2f})")

        one = median_runs({"raw": [args.morvex, "peaks", "--raw", files[0]],
                           "list": [args.morvex, "peaks", files[0]],
                           "floor": [args.floor, files[0]]}, args.single_rounds)
        floor = one["floor"][0]
        print("\none file, against spe_floor FILE")
        print(f"  spe_floor            {floor * 1e3:.3f} ms")
        for name, label in (("raw", "morvex peaks --raw"), ("list", "morvex peaks")):
            print(f"  {label:20} {one[name][0] * 1e3:.3f} ms: ratio {one[name][0] / floor:.2f}")

        serial = median_runs({"raw": [args.morvex, "peaks", "--raw", "-j", "1", "--quiet", *batch],
                              "list": [args.morvex, "peaks", "-j", "1", "--quiet", *batch],
                              "floor": [args.floor, *batch]}, args.rounds)
        floor = serial["floor"][0]
        print("\nper file on one core, against spe_floor over the same files")
        print(f"  spe_floor                 {floor / len(batch) * 1e6:.1f} us")
        for name, label in (("raw", "morvex peaks --raw -j 1"), ("list", "morvex peaks -j 1")):
            t = serial[name][0]
            print(f"  {label:25} {t / len(batch) * 1e6:.1f} us: ratio {t / floor:.2f}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
