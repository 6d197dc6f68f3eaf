"""Python module at the library's speed: per-call overhead, loading, and peak_many's scaling.

Three figures, each a median of REPEATS runs, all in one run so that the ratios compare like
with like on a shared machine:

1. Per-call overhead of Library.peak() and Library.smooth(): calls whose C work is short (a
   one-channel scan, a three-channel smoothing and the copy of the 8192-channel result it
   returns), so the time is mostly what the Python layer and the extension add. The same calls
   from C++ (the python_call/ cases of bench/morvexcalc_bench, run by this script) give the
   overhead above the C call; numpy's copy of 8192 int32 counts shows what making and filling
   the result array costs in Python alone.
2. Library.load() of 8192 counts of several dtypes against numpy's own copy of the same array.
3. peak_many() over a batch of 8192-channel spectra of several dtypes with 1, 2, 4, 8 threads
   (capped at the processors), as spectra per second and as efficiency T1 / (N x TN), the
   median over rounds that time each thread count in turn (so that a busy spell of the machine
   falls on all of them), and a plain loop of Library(s).peak() over the same rows, timed in the
   same rounds, for comparison; then batches of a few spectra, which the calling thread scans
   alone, against the same loop.

Run from the repository root after a release build:
    PYTHONPATH=build/release/python python3 bench/python_speed.py [--batch N] [--repeats N]
        [--cxx-bench build/release/bench/morvexcalc_bench]
"""

import argparse
import json
import os
import statistics
import subprocess
import time
import timeit

import numpy as np

import morvexcalc


def spectra(count, seed=5):
    rng = np.random.default_rng(seed)
    ch = np.arange(morvexcalc.SPC_CHANNELS, dtype=np.float64)
    base = 300.0 * np.exp(-ch / 2000.0) + 5.0
    out = np.empty((count, morvexcalc.SPC_CHANNELS), dtype=np.int32)
    for i in range(count):
        mean = base.copy()
        for centre in rng.uniform(50, 8100, 12):
            mean += rng.uniform(200, 5000) * np.exp(-0.5 * ((ch - centre) / rng.uniform(2, 6)) ** 2)
        out[i] = rng.poisson(mean)
    return out


def per_call(stmt, env, number, repeats):
    runs = timeit.repeat(stmt, globals=env, number=number, repeat=repeats)
    return statistics.median(runs) / number * 1e6


def cxx_calls(binary, repeats):
    """Median µs per call of the python_call/ cases of the C++ benchmark, by case name."""
    if not os.path.isfile(binary):
        return {}
    done = subprocess.run(
        [binary, "--benchmark_filter=^python_call/", "--benchmark_format=json",
         f"--benchmark_repetitions={repeats}", "--benchmark_report_aggregates_only=true"],
        capture_output=True, text=True, check=True)
    units = {"ns": 1e-3, "us": 1.0, "ms": 1e3}
    return {b["run_name"]: b["real_time"] * units[b["time_unit"]]
            for b in json.loads(done.stdout)["benchmarks"] if b.get("aggregate_name") == "median"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--batch", type=int, default=1024, help="spectra per peak_many() batch")
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--cxx-bench", default="build/release/bench/morvexcalc_bench",
                        help="the C++ benchmark binary that times the same calls")
    args = parser.parse_args()
    repeats = args.repeats
    print(f"load average at the start: {os.getloadavg()[0]:.1f}")

    print("1. per-call overhead (µs per call, median of", repeats, "runs); the same call from C++")
    lib = morvexcalc.Library(spectra(1)[0])
    env = {"lib": lib, "result": lib.smooth(2, 2, 2)}
    calls = {"lib.peak(2, 100, 100, 200, 4.0)": "python_call/peak_f2_100_100",
             "lib.smooth(2, 2, 2)": "python_call/smooth_t2w2l2", "lib.gch(100)": None}
    python = {stmt: per_call(stmt, env, 100_000, repeats) for stmt in calls}
    copy = per_call("result.copy()", env, 100_000, repeats)
    cxx = cxx_calls(args.cxx_bench, repeats)
    for stmt, case in calls.items():
        line = f"   {stmt:36s} {python[stmt]:7.3f}"
        if case in cxx:
            line += f"   C++ {cxx[case]:6.3f}   above the C call {python[stmt] - cxx[case]:6.3f}"
        print(line)
    print(f"   numpy copy of the 8192 int32 counts smooth() returns: {copy:6.3f}")
    if not cxx:
        print(f"   ({args.cxx_bench} not found: no C++ figures)")

    print("2. Library.load() of 8192 counts (µs per call)")
    batch = spectra(args.batch)
    one = batch[0]
    for dtype in (np.int32, np.float64, np.int64, np.uint16, np.float32):
        counts = one.astype(dtype)
        env = {"lib": lib, "counts": counts}
        load = per_call("lib.load(counts)", env, 20_000, repeats)
        copy = per_call("counts.copy()", env, 20_000, repeats)
        print(f"   {np.dtype(dtype).name:8s} load {load:6.2f}   numpy copy {copy:6.2f}   "
              f"ratio {load / copy:5.2f}")

    cores = os.cpu_count() or 1
    threads = [n for n in (1, 2, 4, 8) if n <= cores]
    print(f"3. peak_many() over {args.batch} spectra of 8192 channels, defaults of morvex peaks "
          f"({cores} processors): spectra/s and efficiency T1 / (N x TN), medians over rounds that "
          "time every thread count one after the other")
    loops = []
    for dtype in (np.int32, np.float64, np.int64, np.uint16, np.float32):
        rows = batch.astype(dtype)
        morvexcalc.peak_many(rows, threads=max(threads))  # starts the pool's threads
        rounds = []
        for _ in range(repeats):
            times = {}
            # The loop in the same rounds, so that "1 thread vs loop" compares like with like.
            start = time.perf_counter()
            _ = [morvexcalc.Library(s).peak() for s in rows]
            times[0] = time.perf_counter() - start
            for n in threads:
                start = time.perf_counter()
                morvexcalc.peak_many(rows, threads=n)
                times[n] = time.perf_counter() - start
            rounds.append(times)
        loops.append(statistics.median(r[0] for r in rounds))
        rate = {n: args.batch / statistics.median(r[n] for r in rounds) for n in threads}
        efficiency = {n: statistics.median(r[1] / (n * r[n]) for r in rounds) for n in threads}
        versus_loop = statistics.median(r[0] / r[1] for r in rounds)
        cells = "  ".join(f"{n}: {rate[n]:8.0f}/s ({efficiency[n]:4.2f})" for n in threads)
        print(f"   {np.dtype(dtype).name:8s} {cells}   1 thread vs loop {versus_loop:4.2f}x")
    print(f"   loop of Library(s).peak() over int32 rows: {args.batch / loops[0]:9.0f} spectra/s")

    print("4. small batches of int32 spectra, peak_many() with one worker per processor against "
          "the loop (ratio of medians, interleaved rounds)")
    for size in (2, 8, 32):
        rows = batch[:size]
        rounds = []
        for _ in range(repeats * 20):
            start = time.perf_counter()
            _ = [morvexcalc.Library(s).peak() for s in rows]
            middle = time.perf_counter()
            morvexcalc.peak_many(rows)
            rounds.append((middle - start, time.perf_counter() - middle))
        loop = statistics.median(r[0] for r in rounds)
        many = statistics.median(r[1] for r in rounds)
        print(f"   {size:3d} spectra: peak_many {many * 1e6:8.1f} µs   loop {loop * 1e6:8.1f} µs   "
              f"{loop / many:4.2f}x")
    print(f"load average at the end: {os.getloadavg()[0]:.1f}")

if __name__ == "__main__":
    main()
