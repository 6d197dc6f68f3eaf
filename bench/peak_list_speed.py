#!/usr/bin/env python3
"""The tool's default peak list against its bare scan, per file on one core, in one run.

  bench/peak_list_speed.py --morvex build/release/tools/morvex/morvex [--files 1000] [--rounds 21]
                           [--spectra-dir DIR] [--before OTHER_MORVEX] [--no-fit]
                           [--calibrate-files 20]

Writes --files 8192-channel .Spe files (the generated HPGe-like spectra of bench/tool_speed.py,
16 variants, linked), then times `morvex peaks -j 1 --quiet` (the peak list; with --no-fit the
summed list, `peaks --no-fit`) and `morvex peaks --raw -j 1 --quiet` (the library's table) over
the whole batch in alternating rounds, the order swapped every round, so that a busy spell of a
shared machine falls on both. Prints the median time per file of each and the median over the
rounds of their ratio (peak list / --raw). Where the measured spectra are found, the same for the
measured 8192-channel HPGe file and the low-count CsI file (SGM102432, 4094 channels), each run
--files times in one batch, and then `morvex calibrate` (with the sources each file holds)
against the default `morvex peaks` of the same file, --calibrate-files times in a batch. Every
run's output is discarded; the first round of each is checked to succeed. With --before, another
build of the tool (an earlier commit's, say) is timed the same way in the same rounds, and its
rows printed beside.
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tool_speed  # noqa: E402  (the spectra and the .Spe writer of the tool's benchmark)


def seconds(argv):
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def paired(tools, files, rounds, list_args=(), reference=("peaks", "--raw")):
    """{tool: (median us per file of the list, of the reference, median of the per-round
    ratios)}, every tool's list and reference (--raw) run in each round, the order reversed
    every other round. list_args: the command and options of the list."""
    commands = {}
    for tool in tools:
        commands[(tool, "list")] = [tool, *(list_args or ("peaks",)), "-j", "1", "--quiet", *files]
        commands[(tool, "raw")] = [tool, *reference, "-j", "1", "--quiet", *files]
    times = {key: [] for key in commands}
    ratios = {tool: [] for tool in tools}
    for r in range(rounds):
        order = list(commands) if r % 2 == 0 else list(reversed(commands))
        this_round = {key: seconds(commands[key]) for key in order}
        for key, t in this_round.items():
            times[key].append(t)
        for tool in tools:
            ratios[tool].append(this_round[(tool, "list")] / this_round[(tool, "raw")])
    per_file = {key: statistics.median(t) / len(files) * 1e6 for key, t in times.items()}
    return {tool: (per_file[(tool, "list")], per_file[(tool, "raw")],
                   statistics.median(ratios[tool])) for tool in tools}


# The measured spectra of the list's cases, where the spectra folder holds them.
MEASURED = [("measured HPGe (Mendocino)", "Mendocino_07-10-13_Acq-10-10-13.Spe"),
            ("measured CsI, low count (SGM102432)", "SGM102432.spe")]

# calibrate against peaks: each file with the sources it holds.
CALIBRATED = [
    ("Mendocino (HPGe, natural background)", "Mendocino_07-10-13_Acq-10-10-13.Spe",
     "K-40,U-238,Th-232"),
    ("Half Moon Bay .cnf (HPGe, natural background)",
     "01122014152731-GT01122014182338-GA37.4963000N-GO122.4633000W.cnf", "K-40,U-238,Th-232"),
    ("SGM102432 (CsI, low count)", "SGM102432.spe", "Ba-133,Cs-137,K-40"),
]


def calibrate_against_peaks(tools, names, args):
    """`morvex calibrate --source ...` against the default `morvex peaks`, same files, paired."""
    print(f"calibrate / peaks, {args.calibrate_files} files a batch, {args.rounds} rounds:")
    print(f"  {'spectra':46} {'tool':10} {'cal. us':>8} {'peaks us':>8} {'ratio':>6}")
    for label, name, sources in CALIBRATED:
        path = os.path.join(args.spectra_dir, name)
        if not os.path.exists(path):
            print(f"  ({label} left out: {path} not found)")
            continue
        files = [path] * args.calibrate_files
        timed = paired(tools, files, args.rounds, ("calibrate", "--source", sources), ("peaks",))
        for tool, (calibrated, listed, ratio) in timed.items():
            print(f"  {label:46} {names[tool]:10} {calibrated:8.1f} {listed:8.1f} {ratio:6.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--morvex", required=True)
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--before", help="another build of morvex, timed in the same rounds")
    parser.add_argument("--no-fit", action="store_true", help="time the summed list (--no-fit)")
    parser.add_argument("--calibrate-files", type=int, default=20,
                        help="files per batch of calibrate against peaks (0: left out)")
    parser.add_argument("--spectra-dir", default=os.environ.get("MORVEXCALC_SPECTRA_DIR", os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "spectra")))
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="morvex-peak-list-speed-")
    try:
        rng = random.Random(1234)
        variants = []
        for v in range(16):
            path = os.path.join(folder, f"variant{v}.Spe")
            tool_speed.write_spe(path, tool_speed.spectrum(rng), v)
            variants.append(path)
        batch = tool_speed.make_files(folder, {"spe": variants}["spe"], args.files, "spe")
        print(f"per file on one core, {args.rounds} alternating rounds, medians:")
        tools = [args.morvex] + ([args.before] if args.before else [])
        names = {args.morvex: "this build", args.before: "before"}
        print(f"  {'spectra':46} {'tool':10} {'list us':>8} {'--raw us':>8} {'ratio':>6}")
        cases = [(f"{args.files} generated HPGe-like .Spe files", batch)]
        for label, name in MEASURED:
            measured = os.path.join(args.spectra_dir, name)
            if os.path.exists(measured):
                cases.append((f"{label} x {args.files}", [measured] * args.files))
            else:
                print(f"  (measured spectrum left out: {measured} not found)")
        list_args = ("peaks", "--no-fit") if args.no_fit else ("peaks",)
        for label, files in cases:
            for tool, (listed, raw, ratio) in paired(tools, files, args.rounds, list_args).items():
                print(f"  {label:46} {names[tool]:10} {listed:8.1f} {raw:8.1f} {ratio:6.2f}")
        if args.calibrate_files > 0:
            calibrate_against_peaks(tools, names, args)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
