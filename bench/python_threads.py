"""Python module: a thread pool with one morvexcalc.Library per thread against one thread, and
the batch scan morvexcalc.peak_many() against a loop of Library.peak().

Each pool task loads a spectrum, smooths it, runs the zero-area-filter scans and the derivative
search, and fits a few regions. The heavier routines release the GIL, but each takes only tens
of microseconds, so the threads spend much of their time handing the GIL to each other: the
figures show what a pool gains (or loses) on this machine. peak_many() releases the GIL once per
batch and scans with one instance per worker thread.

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


def batch_time(threads, data):
    start = time.perf_counter()
    if threads == 0:
        tables = [
            morvexcalc.Library(counts).peak(f, 0, 8191, 500, 3.0) for counts in data for f in range(6)
        ]
    else:
        tables = [
            t for f in range(6) for t in morvexcalc.peak_many(data, f, 0, 8191, 500, 3.0, threads)
        ]
    return time.perf_counter() - start, sorted(t.tobytes() for t in tables)


def report(label, measure, settings, data):
    _, reference = measure(settings[0], data)
    baseline = None
    for setting in settings:
        times = []
        for _ in range(REPEATS):
            seconds, results = measure(setting, data)
            assert results == reference
            times.append(seconds)
        median = statistics.median(times)
        baseline = baseline or median
        print(f"{label(setting):34s} median {median * 1e3:7.1f} ms for {TASKS} spectra  "
              f"speed-up {baseline / median:4.2f}")


def main():
    counts = [int(a) for a in sys.argv[1:]] or [1, 2, 4]
    data = spectra()
    report(lambda n: f"pool, per-call, threads={n}", wall_time, counts, data)
    report(lambda n: "Library.peak loop" if n == 0 else f"peak_many, threads={n}", batch_time,
           [0] + counts, data)


if __name__ == "__main__":
    main()
