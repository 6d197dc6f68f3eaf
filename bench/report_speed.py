#!/usr/bin/env python3
"""`morvex report` on a batch against `morvex peaks --format json` on the same batch: what the
pages cost on top of the analysis, and how large they are.

  bench/report_speed.py --morvex build/release/tools/morvex/morvex [--files 1000] [--rounds 5]
                        [--jobs 6] [--spectrum examples/example_spectrum.Spe]

The batch is --files copies of the spectrum (default: the bundled example, 8192 channels) and
one 16,384-channel spectrum made from it. Prints, from one run, the median wall time of each
command over the rounds (interleaved, so a change in the machine's load falls on both alike),
their ratio, the peak resident memory of each, the sizes of the index and of the pages (8192
and 16,384 channels), and the time to report one file. The files go to a temporary folder,
removed afterwards.
"""
import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]


def timed(command):
    """Wall time in seconds and peak resident memory in MiB of one run."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    errors = process.stderr.read().decode()
    process.stderr.close()
    if process.returncode != 0:
        raise SystemExit(f"{command[:2]} failed ({process.returncode}): {errors}")
    return elapsed, usage.ru_maxrss / 1024


def long_spectrum(source, target):
    text = source.read_text(encoding="latin-1")
    counts = text.split("$DATA:")[1].split("\n", 2)[2].split("$")[0].split()
    target.write_text("$SPEC_ID:\nlong\n$MEAS_TIM:\n3600 3612\n$DATA:\n0 16383\n" +
                      "\n".join(counts + counts) + "\n$MCA_CAL:\n3\n0.5 0.1 0\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--morvex", required=True)
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--spectrum", default=str(ROOT / "examples" / "example_spectrum.Spe"))
    args = parser.parse_args()
    source = pathlib.Path(args.spectrum)
    work = pathlib.Path(tempfile.mkdtemp(prefix="morvex-report-speed-"))
    try:
        inputs = []
        for i in range(args.files):
            path = work / f"s{i:05d}{source.suffix}"
            shutil.copyfile(source, path)
            inputs.append(str(path))
        long_spectrum(source, work / "long16k.Spe")
        inputs.append(str(work / "long16k.Spe"))
        out = work / "out"
        out.mkdir()
        jobs = ["-j", str(args.jobs), "-q"]
        peaks = [args.morvex, "peaks", "--format", "json", *jobs, *inputs]
        report = [args.morvex, "report", *jobs, *inputs, "-o", str(out / "index.html")]
        one = [args.morvex, "report", "-q", inputs[0], "-o", str(work / "one.html")]
        times = {"peaks": [], "report": [], "one": []}
        memory = {"peaks": 0.0, "report": 0.0}
        for _ in range(args.rounds):
            for name, command in (("peaks", peaks), ("report", report), ("one", one)):
                elapsed, rss = timed(command)
                times[name].append(elapsed)
                if name in memory:
                    memory[name] = max(memory[name], rss)
        median = {name: statistics.median(values) for name, values in times.items()}
        pages = sorted(out.glob("index-*.html"))
        sizes = [p.stat().st_size for p in pages if "long16k" not in p.name]
        print(f"{len(inputs)} inputs, -j {args.jobs}, medians of {args.rounds} rounds")
        print(f"  morvex peaks --format json : {median['peaks']:.3f} s, "
              f"peak RSS {memory['peaks']:.1f} MiB")
        print(f"  morvex report              : {median['report']:.3f} s, "
              f"peak RSS {memory['report']:.1f} MiB, "
              f"ratio report/peaks {median['report'] / median['peaks']:.2f}")
        print(f"  one file, morvex report    : {median['one'] * 1000:.1f} ms")
        print(f"  index page: {(out / 'index.html').stat().st_size / 1024:.0f} KiB; "
              f"pages: {len(pages)}, median {statistics.median(sizes) / 1024:.0f} KiB "
              f"({source.name}), 16384 channels "
              f"{(out / 'index-long16k.html').stat().st_size / 1024:.0f} KiB")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
