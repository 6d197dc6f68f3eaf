#!/usr/bin/env python3
"""The command-line tool's speed end to end, on generated 8192-channel spectra.

  bench/tool_speed.py --morvex build/release/tools/morvex/morvex \\
                      --floor build/release/bench/tool_floor [--files 3000] [--rounds 5]

Prints, from one run (every figure a median over the rounds, the rounds interleaved so that
a change in the machine's load falls on every variant alike):
  - batch scaling: `morvex peaks --raw -j N --quiet` over a batch of .Spe files (--scaling-files)
    for N = 1, 2, 4, 8 and every core, with the efficiency T(1) / (N T(N)) and the CPU time;
    beside it what the machine itself gives: N `tool_floor spe` processes started at once, each
    over 1/N of the batch, their efficiency by the same formula, and the tool's efficiency as a
    fraction of it;
  - peak memory: the maximum resident set of a batch of 2000 and of 8000 files (table and JSON),
    which stays flat when results stream;
  - one file: `morvex peaks --raw FILE` (the library's table, the floor's work) and `morvex
    peaks FILE` (the host-side peak list) against `tool_floor spe FILE` (read, parse, scan,
    print; its C++ runtime linked in, as the tool's is) and against tool_floor_shared, the same
    program as an ordinary dynamically linked C++ program, where it lies beside tool_floor;
  - per file on one core, for each of .Spe, N42, .Chn and CSV: `morvex peaks --raw -j 1` over
    --files files against `tool_floor FORMAT` over the same files (and the peak list on .Spe).
The N42 and CSV files are written by `morvex convert`, the .Chn files here from the format's
layout; before timing, the floor's table is checked against the tool's for one file of each
format, so both do the same work. The files are written to a temporary folder and removed
afterwards.
"""
import argparse
import math
import os
import random
import shutil
import statistics
import struct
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


def write_chn(path, counts):
    """ORTEC .Chn: a 32-byte header, 32-bit counts, a 512-byte trailer with the calibration."""
    header = struct.pack("<hhh2sII8s4sHH", -1, 1, 1, b"00", 3612 * 50, 3600 * 50, b"25DEC261",
                         b"0712", 0, len(counts))
    trailer = struct.pack("<hh3f", -101, 0, 0.5, 0.2, 0.0).ljust(512, b"\0")
    with open(path, "wb") as f:
        f.write(header + struct.pack(f"<{len(counts)}i", *counts) + trailer)


def make_sources(folder, morvex, variants=16, seed=1234):
    """{format: [variant file]}: the same spectra as .Spe, N42, .Chn and CSV."""
    rng = random.Random(seed)
    sources = {fmt: [] for fmt in FORMATS}
    for v in range(variants):
        counts = spectrum(rng)
        spe = os.path.join(folder, f"variant{v}.Spe")
        write_spe(spe, counts, v)
        sources["spe"].append(spe)
        chn = os.path.join(folder, f"variant{v}.Chn")
        write_chn(chn, counts)
        sources["chn"].append(chn)
        for fmt, ext in (("n42", "n42"), ("csv", "csv")):
            path = os.path.join(folder, f"variant{v}.{ext}")
            subprocess.run([morvex, "convert", spe, "-o", path], check=True,
                           stdout=subprocess.DEVNULL)
            sources[fmt].append(path)
    return sources


def make_files(folder, sources, count, fmt):
    files = []
    for i in range(count):
        source = sources[i % len(sources)]
        path = os.path.join(folder, f"s{i:06d}-{fmt}{os.path.splitext(source)[1]}")
        try:  # a link is as good as a copy to the reader, and costs no disk
            os.link(source, path)
        except OSError:
            shutil.copyfile(source, path)
        files.append(path)
    return files


def rows(argv, columns):
    """The table's rows an argv prints, the given columns of each."""
    out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
    table = [line.split() for line in out.splitlines() if line[:1] == " " or line[:1].isdigit()]
    return [[row[c] for c in columns] for row in table]


def run(argvs):
    """Wall time in seconds, peak resident set in MiB and CPU seconds of one run of each argv,
    all started at once (a list of argv lists) or one alone (an argv), their output discarded.
    The wall time is until the last one ends; the resident set is the largest of them."""
    if argvs and isinstance(argvs[0], str):
        argvs = [argvs]
    start = time.perf_counter()
    with open(os.devnull, "wb") as sink:
        procs = [subprocess.Popen(argv, stdout=sink, stderr=subprocess.DEVNULL) for argv in argvs]
        results = [os.wait4(proc.pid, 0) for proc in procs]
    elapsed = time.perf_counter() - start
    for argv, (_, status, _) in zip(argvs, results):
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"failed: {' '.join(argv[:4])} ...")
    rss = max(usage.ru_maxrss for _, _, usage in results) / 1024.0
    cpu = sum(usage.ru_utime + usage.ru_stime for _, _, usage in results)
    return elapsed, rss, cpu


def median_runs(variants, rounds):
    """{name: (median seconds, median MiB, median CPU seconds)} with the variants interleaved
    round by round."""
    times = {name: [] for name in variants}
    memory = {name: [] for name in variants}
    cpu = {name: [] for name in variants}
    for _ in range(rounds):
        for name, argv in variants.items():
            t, m, c = run(argv)
            times[name].append(t)
            memory[name].append(m)
            cpu[name].append(c)
    return {n: (statistics.median(times[n]), statistics.median(memory[n]),
                statistics.median(cpu[n])) for n in variants}


def split(files, parts):
    """files in `parts` runs of consecutive files, their sizes differing by one at most."""
    size, extra = divmod(len(files), parts)
    out, start = [], 0
    for p in range(parts):
        end = start + size + (1 if p < extra else 0)
        out.append(files[start:end])
        start = end
    return out


FORMATS = ("spe", "n42", "chn", "csv")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--morvex", required=True)
    parser.add_argument("--floor", required=True, help="bench/tool_floor")
    parser.add_argument("--files", type=int, default=3000, help="files per format, one core")
    parser.add_argument("--scaling-files", type=int, default=10000)
    parser.add_argument("--memory-files", default="2000,8000",
                        help="the two batch sizes whose peak memory is compared")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--single-rounds", type=int, default=200)
    parser.add_argument("--parts", default="scaling,memory,one,serial",
                        help="the parts to run, of scaling, memory, one and serial")
    args = parser.parse_args()
    parts = set(args.parts.split(","))
    cores = os.cpu_count() or 1
    shared_floor = os.path.join(os.path.dirname(args.floor), "tool_floor_shared")
    folder = tempfile.mkdtemp(prefix="morvex-bench-")
    try:
        sources = make_sources(folder, args.morvex)
        # Both sides do the same work: the floor's rows are the tool's (less the energies).
        for fmt in FORMATS:
            tool = rows([args.morvex, "peaks", "--raw", sources[fmt][0]], (0, 1, 3, 5, 6, 7, 8, 9))
            floor = rows([args.floor, fmt, sources[fmt][0]], range(8))
            if not tool or tool != floor:
                sys.exit(f"{fmt}: the floor's table differs from morvex peaks --raw")
        small, large = (int(n) for n in args.memory_files.split(","))
        spe = make_files(folder, sources["spe"], max(args.files, args.scaling_files, large), "spe")
        print(f"8192-channel spectra, {cores} cores, medians of {args.rounds} rounds, "
              f"load average {os.getloadavg()[0]:.1f} at the start")

        if "scaling" in parts:
            batch = spe[: args.scaling_files]
            jobs = sorted({1, 2, 4, 8, cores} & set(range(1, cores + 1)))
            # The machine's own scaling beside the tool's: N floor processes, each over 1/N of the
            # batch, all started at once, in the same rounds. A core that runs alone may run at a
            # higher clock than when all are busy, and the cores share the caches and the memory:
            # what the floor loses here, no program's workers can win back.
            variants = {("tool", j): [args.morvex, "peaks", "--raw", "-j", str(j), "--quiet", *batch]
                        for j in jobs}
            variants.update({("floor", j): [[args.floor, "spe", *part] for part in split(batch, j)]
                             for j in jobs})
            scaling = median_runs(variants, args.rounds)
            print(f"\nbatch scaling ({len(batch)} .Spe files): morvex peaks --raw -j N --quiet, and N "
                  "tool_floor spe processes at once over 1/N of the files each")
            print(f"{'':4} {'morvex -j N':>44}   {'N floor processes':>38}")
            head = f"{'seconds':>9} {'us/file':>8} {'cpu s':>7} {'speed-up':>9} {'effic.':>7}"
            print(f"{'N':>4} {head}   {head}   {'tool/machine':>12}")
            for j in jobs:
                line = f"{j:>4}"
                effic = {}
                for side in ("tool", "floor"):
                    t, _, c = scaling[(side, j)]
                    t1 = scaling[(side, 1)][0]
                    effic[side] = t1 / (j * t)
                    line += (f" {t:9.3f} {t / len(batch) * 1e6:8.1f} {c:7.3f} {t1 / t:9.2f} "
                             f"{effic[side]:7.2f}  ")
                print(f"{line} {effic['tool'] / effic['floor']:12.2f}")

        if "memory" in parts:
            memory = median_runs(
                {(n, fmt): [args.morvex, "peaks", "--raw", "--quiet", "--format", fmt, *spe[:n]]
                 for n in (small, large) for fmt in ("table", "json")}, max(1, args.rounds // 2))
            print("\npeak resident set, every core")
            for fmt in ("table", "json"):
                a, b = memory[(small, fmt)][1], memory[(large, fmt)][1]
                print(f"  {fmt:5}: {a:7.1f} MiB for {small} files, {b:7.1f} MiB for {large} "
                      f"(ratio {b / a:.2f})")

        if "one" in parts:
            single = {"raw": [args.morvex, "peaks", "--raw", spe[0]],
                      "list": [args.morvex, "peaks", spe[0]],
                      "version": [args.morvex, "--version"],
                      "floor": [args.floor, "spe", spe[0]]}
            if os.path.exists(shared_floor):
                single["shared"] = [shared_floor, "spe", spe[0]]
            one = median_runs(single, args.single_rounds)
            floor = one["floor"][0]
            print("\none file, against tool_floor spe FILE")
            print(f"  tool_floor spe         {floor * 1e3:.3f} ms")
            if "shared" in one:
                print(f"  tool_floor_shared spe  {one['shared'][0] * 1e3:.3f} ms: ratio "
                      f"{one['shared'][0] / floor:.2f}")
            for name, label in (("raw", "morvex peaks --raw"), ("list", "morvex peaks"),
                                ("version", "morvex --version")):
                line = f"  {label:22} {one[name][0] * 1e3:.3f} ms: ratio {one[name][0] / floor:.2f}"
                if "shared" in one:
                    line += f" ({one[name][0] / one['shared'][0]:.2f} against tool_floor_shared)"
                print(line)

        if "serial" in parts:
            serial = {}
            for fmt in FORMATS:
                files = spe[: args.files] if fmt == "spe" else make_files(folder, sources[fmt], args.files, fmt)
                serial[(fmt, "raw")] = [args.morvex, "peaks", "--raw", "-j", "1", "--quiet", *files]
                serial[(fmt, "floor")] = [args.floor, fmt, *files]
            serial[("spe", "list")] = [args.morvex, "peaks", "-j", "1", "--quiet", *spe[: args.files]]
            times = median_runs(serial, args.rounds)
            print(f"\nper file on one core ({args.files} files), against tool_floor FORMAT over the "
                  "same files")
            print(f"  {'format':7} {'floor us':>9} {'--raw us':>9} {'ratio':>6}")
            for fmt in FORMATS:
                f, t = times[(fmt, "floor")][0], times[(fmt, "raw")][0]
                print(f"  {fmt:7} {f / args.files * 1e6:9.1f} {t / args.files * 1e6:9.1f} {t / f:6.2f}")
            t = times[("spe", "list")][0]
            print(f"  morvex peaks -j 1 (the peak list), .Spe: {t / args.files * 1e6:.1f} us, ratio "
                  f"{t / times[('spe', 'floor')][0]:.2f}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
