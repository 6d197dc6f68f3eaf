"""Python module: a thread pool with one morvexcalc.Library per thread against one thread.

Each task loads a spectrum, smooths it, runs the zero-area-filter scan and the derivative
search, and fits a few regions: the heavier routines release the GIL, so the pool's wall time
shrinks with the number of threads until the Python-side work between calls dominates.

Run from the repository root after a release build:
    PYTHONPATH=build/release/python python3 bench/python_threads.py [threads ...]
"""

import statistics
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import morvexcalc

TASKS = 64
REPEATS = 7


def spectra():
    rng = np.random.default_rng(3)
    ch = np.arange(morvexcalc.SPC_CHANNELS, dtype=np.float64)
    out = []
    for _ in range(TASKS):
        mean = 300.0 * np.exp(-ch / 2000.0) + 5.0
        for centre in rng.uniform(50, 8100, 12):
            mean += rng.uniform(200, 5000) * np.exp(-0.5 * ((ch - centre) / rng.uniform(2, 6)) ** 2)
        out.append(rng.poisson(mean).astype(np.int32))
    return out


def analyse(lib, counts):
    lib.load(counts)
    for type_, width in ((0, 5), (0, 9), (1, 7), (2, 5)):
        lib.smooth(type_, width)
    tables = [lib.peak(f, 0, 8191, 500, 3.0) for f in range(6)]
    found = lib.naipeak(7, 2)
    for ch in found.peaks[:20]:
        if 37 <= ch <= 8154:
            lib.aroi(16, int(ch))
    return sum(len(t) for t in tables)


def wall_time(threads, data):
    local = threading.local()

    def task(counts):
        if not hasattr(local, "lib"):
            local.lib = morvexcalc.Library()
        return analyse(local.lib, counts)

    start = time.perf_counter()
    if threads == 1:
        lib = morvexcalc.Library()
        results = [analyse(lib, counts) for counts in data]
    else:
        with ThreadPoolExecutor(max_workers=threads) as pool:
            results = list(pool.map(task, data))
    return time.perf_counter() - start, results


def main():
    counts = [int(a) for a in sys.argv[1:]] or [1, 2, 4]
    data = spectra()
    _, reference = wall_time(1, data)
    baseline = None
    for threads in counts:
        times = []
        for _ in range(REPEATS):
            seconds, results = wall_time(threads, data)
            assert results == reference
            times.append(seconds)
        median = statistics.median(times)
        baseline = baseline or median
        print(f"threads={threads:2d}  median {median * 1e3:8.1f} ms for {TASKS} spectra  "
              f"speed-up {baseline / median:4.2f}")


if __name__ == "__main__":
    main()
