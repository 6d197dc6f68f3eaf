"""Times the SciPy route a Python user would take for each morvexcalc routine, on the same
seeded spectrum, and prints both sides with their ratio.

Usage: compare_scipy.py SPECTRUM_FILE BENCHMARK_JSON
  SPECTRUM_FILE   counts, one a line (morvexcalc_bench --dump-spectrum=hpge)
  BENCHMARK_JSON  morvexcalc_bench --benchmark_out=... --benchmark_repetitions=N output

The SciPy side is timed here, in the same run of scripts/compare-scipy.sh, as the median of
repeated timeit runs; the morvexcalc side is the median that Google Benchmark reports.
"""
import json
import statistics
import sys
import timeit

import numpy as np
from scipy.ndimage import correlate1d
from scipy.signal import find_peaks, peak_widths, savgol_filter

FIRST, LAST = 34, 8150
# The 13-channel zero-area filter (type 2) and its variance weights, as full windows.
HALF = np.array([-8, -5, -1, 4, 3, 2, 1], dtype=np.float64)
KERNEL = np.concatenate([HALF[:0:-1], HALF])
VARIANCE = KERNEL * KERNEL


def median_seconds(fn, repeat=15):
    number = 1
    while timeit.timeit(fn, number=number) < 0.02:
        number *= 2
    return statistics.median(timeit.repeat(fn, number=number, repeat=repeat)) / number


def zero_area_test(y):
    response = correlate1d(y, KERNEL, mode="constant")
    variance = correlate1d(y, VARIANCE, mode="constant")
    threshold = -np.sqrt(variance) * 3.0
    return np.flatnonzero(response[FIRST:LAST + 1] < threshold[FIRST:LAST + 1]) + FIRST


def peak_route(y):
    smoothed = savgol_filter(y, 9, 2)
    region = smoothed[FIRST:LAST + 1]
    peaks, _ = find_peaks(region, prominence=3.0 * np.sqrt(np.maximum(region, 1.0)).mean())
    widths = peak_widths(region, peaks, rel_height=0.5)
    return peaks + FIRST, widths


def derivative_route(y, window=10):
    h = window // 2
    k = np.arange(-h, h + 1, dtype=np.float64)
    derivative = np.convolve(y, k[::-1], mode="same")[20:8172]
    positive = derivative > 0
    ends = np.flatnonzero(positive[:-1] & ~positive[1:]) + 1 + 20
    return derivative, ends


def main():
    counts = np.loadtxt(sys.argv[1], dtype=np.int64)
    y = counts.astype(np.float64)
    with open(sys.argv[2]) as f:
        bench = json.load(f)
    ours = {}
    for b in bench["benchmarks"]:
        if b.get("aggregate_name") == "median":
            ours[b["run_name"]] = b["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3}[b["time_unit"]]

    rows = [
        ("smoothing, 5 points", "savgol_filter(y, 5, 2)", lambda: savgol_filter(y, 5, 2),
         "smooth(0, 5, 8191)", "smooth/t0w5/hpge"),
        ("smoothing, 9 points", "savgol_filter(y, 9, 2)", lambda: savgol_filter(y, 9, 2),
         "smooth(0, 9, 8191)", "smooth/t0w9/hpge"),
        ("near-Gaussian smoothing", "savgol_filter(y, 5, 2)", lambda: savgol_filter(y, 5, 2),
         "smooth(1, 5, 8191)", "smooth/t1w5/hpge"),
        ("zero-area filter + threshold, 34..8150", "2 x correlate1d, sqrt, compare",
         lambda: zero_area_test(y), "peak's filter pass", "zero_area_prepass/f2/hpge"),
        ("the same, one call per channel", "2 x correlate1d, sqrt, compare",
         lambda: zero_area_test(y), "comp() x 8117", "comp_range/hpge"),
        ("peak search with analysis, 34..8150", "savgol_filter + find_peaks + peak_widths",
         lambda: peak_route(y), "peak(type 2, factor 3)", "peak/f2/hpge"),
        ("derivative peak search, window 10", "np.convolve + sign changes",
         lambda: derivative_route(y), "naipeak(10, 2, 20, 8172)", "naipeak/w10/hpge"),
    ]
    print("HPGe-like spectrum, 8192 channels (seeded); medians from one run\n")
    header = f"| {'task':40} | {'SciPy route':42} | {'SciPy':>10} | {'morvexcalc':26} | {'morvexcalc':>10} | {'ratio':>7} |"
    print(header)
    print("|" + "|".join("-" * (len(c)) for c in header.split("|")[1:-1]) + "|")
    for task, route, fn, call, name in rows:
        theirs = median_seconds(fn)
        mine = ours.get(name)
        if mine is None:
            print(f"| {task:40} | {route:42} | {theirs * 1e6:7.1f} us | {call:26} | {'(missing)':>10} | {'':>7} |")
            continue
        print(f"| {task:40} | {route:42} | {theirs * 1e6:7.1f} us | {call:26} | {mine * 1e6:7.2f} us | {theirs / mine:6.1f}x |")


if __name__ == "__main__":
    main()
