"""morvexcalc.dask: files per second against the number of Dask worker processes.

Writes FILES generated 8192-channel .Spe files into a scratch folder, then computes
morvexcalc.dask.peak_frame() over them on a distributed.LocalCluster of N worker processes (one
thread each, on 127.0.0.1) and with Dask's local threaded scheduler of N threads, for N in 1, 2,
4, 8, and, when the tool is given, runs `morvex peaks --format csv -j N` on the same files; each
a median of REPEATS runs after a warm-up, all in one run. The cluster's start is not timed.
Memory: the largest peak resident size of one Dask worker process, and the tool's peak (VmHWM).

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


def high_water_mb(pid="self"):
    """Peak resident memory (MB) of a process's own memory so far (VmHWM). Not getrusage's
    ru_maxrss, which a child started by fork and exec inherits from its parent's memory."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def tool_run(command):
    """Seconds and peak resident memory (MB, sampled every few milliseconds) of one run."""
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    peak = 0.0
    while child.poll() is None:
        try:
            peak = max(peak, high_water_mb(child.pid))
        except (OSError, ValueError):
            pass
        time.sleep(0.005)
    seconds = time.perf_counter() - start
    if child.returncode != 0:
        raise RuntimeError(f"{command[:3]} failed: {child.returncode}")
    return seconds, peak


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--per-partition", type=int, default=256)
    parser.add_argument("--morvex", help="the morvex tool, for the same files at -j N")
    parser.add_argument("--analysis", choices=mdask.ANALYSES, default="peak_list",
                        help="the frames' analysis: the peak list (default) or the raw table")
    args = parser.parse_args()
    import warnings

    import distributed

    # The generated files' notes are summed up in a BatchWarning at each compute: not timed news.
    warnings.simplefilter("ignore", mdask.BatchWarning)

    with tempfile.TemporaryDirectory() as folder:
        paths = make_files(folder, args.files)
        print(f"{args.files} files of 8192 channels, analysis {args.analysis}, "
              f"{args.per_partition} per partition, "
              f"{os.cpu_count()} processors; median of {args.repeats}")
        print("workers  dask processes (files/s, MB per worker)  dask threads (files/s)  "
              "morvex -j N (files/s, MB)  morvex/dask processes")

        def frame():
            return mdask.peak_frame(paths, analysis=args.analysis,
                                    files_per_partition=args.per_partition)

        for workers in args.workers:
            with distributed.LocalCluster(n_workers=workers, threads_per_worker=1,
                                          processes=True, host="127.0.0.1",
                                          dashboard_address=":0", silence_logs=40) as cluster, \
                    distributed.Client(cluster) as client:
                seconds = timed(lambda: frame().compute(), args.repeats)
                memory = max(client.run(high_water_mb).values())
            processes = args.files / seconds
            threaded = args.files / timed(
                lambda: frame().compute(scheduler="threads", num_workers=workers), args.repeats)
            line = (f"{workers:7d}  {processes:10.0f} {memory:8.0f}"
                    f"{'':23s}{threaded:10.0f}")
            if args.morvex:
                raw = ["--raw"] if args.analysis == "raw" else []
                command = [args.morvex, "peaks", *raw, "--format", "csv", "-q", "-j", str(workers),
                           *paths]
                tool_run(command)  # warm-up
                runs = [tool_run(command) for _ in range(args.repeats)]
                tool_rate = args.files / statistics.median(r[0] for r in runs)
                tool_memory = max(r[1] for r in runs)
                line += (f"{'':14s}{tool_rate:10.0f} {tool_memory:6.0f}"
                         f"{'':13s}{tool_rate / processes:5.2f}")
            print(line, flush=True)


if __name__ == "__main__":
    main()
