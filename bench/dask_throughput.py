"""morvexcalc.dask: files per second against the number of Dask worker processes.

Writes FILES generated 8192-channel .Spe files into a scratch folder, then computes
morvexcalc.dask.peak_frame() over them on a distributed.LocalCluster of 1, 2, 4, ... worker
processes (one thread each, on 127.0.0.1), and once with Dask's local threaded scheduler; each a
median of REPEATS runs after a warm-up, all in one run. The cluster's start is not timed. For
reference, the same files through `morvex peaks --format csv -j N` when the tool is given.

Run from the repository root after a release build:
    PYTHONPATH=build/release/python python3 bench/dask_throughput.py \\
        [--files 2000] [--workers 1 2 4 8] [--morvex build/release/tools/morvex/morvex]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "python", "tests"))
from test_dask import write_spe  # noqa: E402  (the tests' generator of .Spe files)

import morvexcalc.dask as mdask  # noqa: E402


def make_files(folder, count):
    rng = np.random.default_rng(18)
    x = np.arange(8192, dtype=np.float64)
    paths = []
    for i in range(count):
        mean = rng.uniform(5, 200) * np.exp(-x / rng.uniform(800, 3000)) + 1.0
        for centre in rng.uniform(30, 8160, 8):
            mean += rng.uniform(50, 5000) * np.exp(-0.5 * ((x - centre) / rng.uniform(1.5, 5)) ** 2)
        path = os.path.join(folder, f"s{i:06d}.Spe")
        from pathlib import Path

        write_spe(Path(path), rng.poisson(mean), 600.0, 601.0, (0.5, 0.2, 0.0))
        paths.append(path)
    return paths


def timed(function, repeats):
    function()  # warm-up: imports in the workers, the file cache
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--per-partition", type=int, default=64)
    parser.add_argument("--morvex", help="the morvex tool, for a reference line")
    parser.add_argument("--analysis", choices=mdask.ANALYSES, default="peak_list",
                        help="the frames' analysis: the peak list (default) or the raw table")
    args = parser.parse_args()
    import distributed

    with tempfile.TemporaryDirectory() as folder:
        paths = make_files(folder, args.files)
        print(f"{args.files} files of 8192 channels, analysis {args.analysis}, "
              f"{args.per_partition} per partition, "
              f"{os.cpu_count()} processors; median of {args.repeats}")
        base = None
        for workers in args.workers:
            with distributed.LocalCluster(n_workers=workers, threads_per_worker=1,
                                          processes=True, host="127.0.0.1",
                                          dashboard_address=None, silence_logs=40) as cluster, \
                    distributed.Client(cluster):
                seconds = timed(lambda: mdask.peak_frame(
                    paths, analysis=args.analysis,
                    files_per_partition=args.per_partition).compute(), args.repeats)
            rate = args.files / seconds
            base = base or rate / workers
            print(f"  {workers:3d} worker processes: {rate:8.0f} files/s   "
                  f"efficiency {rate / (workers * base):4.2f}")
        seconds = timed(lambda: mdask.peak_frame(paths, analysis=args.analysis,
                                                 files_per_partition=args.per_partition)
                        .compute(scheduler="threads"), args.repeats)
        print(f"  local threaded scheduler ({os.cpu_count()} threads): "
              f"{args.files / seconds:8.0f} files/s")
        if args.morvex:
            for jobs in (1, max(args.workers)):
                raw = ["--raw"] if args.analysis == "raw" else []
                seconds = timed(lambda: subprocess.run(
                    [args.morvex, "peaks", *raw, "--format", "csv", "-q", "-j", str(jobs), *paths],
                    check=True, stdout=subprocess.DEVNULL), args.repeats)
                print(f"  morvex peaks -j {jobs}: {args.files / seconds:8.0f} files/s")


if __name__ == "__main__":
    main()
