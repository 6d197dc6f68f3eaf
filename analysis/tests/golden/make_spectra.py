#!/usr/bin/python3
"""Writes the synthetic spectra of the golden peak lists: small measurements of the detector
kinds the peak list must serve, with Poisson noise from fixed seeds, as .Spe files.

    /usr/bin/python3 analysis/tests/golden/make_spectra.py analysis/tests/golden

The spectra are committed; this script documents how they were made and makes them again. The
golden peak lists beside them are the analysis layer's answers for them (see README.md here)."""

import math
import sys
from pathlib import Path

import numpy as np


def fwhm_channels(kev, a, b, kev_per_ch):
    return math.sqrt(a * a + b * kev) / kev_per_ch


def spectrum(channels, offset_kev, kev_per_ch, continuum, lines, width, seed, cutoff_kev=0.0):
    """Mean counts per channel: a continuum and Gaussian lines, then one Poisson draw each."""
    ch = np.arange(channels, dtype=float)
    e = offset_kev + kev_per_ch * ch
    mean = continuum(e)
    if cutoff_kev > 0.0:
        mean = mean / (1.0 + np.exp((cutoff_kev - e) / (2.0 * kev_per_ch)))
    for energy, area in lines:
        centre = (energy - offset_kev) / kev_per_ch
        sigma = width(energy) / 2.3548200450309493
        mean = mean + area / (sigma * math.sqrt(2.0 * math.pi)) * np.exp(
            -0.5 * ((ch - centre) / sigma) ** 2)
        # The Compton continuum of the line: a shelf up to its edge.
        edge = energy * (1.0 - 1.0 / (1.0 + 2.0 * energy / 511.0))
        with np.errstate(over="ignore"):
            mean = mean + area * 2.0e-4 / (1.0 + np.exp((e - edge) / (4.0 * kev_per_ch)))
    rng = np.random.Generator(np.random.PCG64(seed))
    return rng.poisson(mean).astype(np.int64)


def write_spe(path, title, remark, counts, live_s, real_s, calibration, shape=None):
    out = [f"$SPEC_ID:\n{title}\n", f"$SPEC_REM:\n{remark}\n",
           "$DATE_MEA:\n01/04/2027 09:00:00\n", f"$MEAS_TIM:\n{live_s:.0f} {real_s:.0f}\n",
           f"$DATA:\n0 {len(counts) - 1}\n"]
    out.extend(f"{int(c):8d}\n" for c in counts)
    out.append("$MCA_CAL:\n%d\n%s keV\n" % (len(calibration),
                                            " ".join("%E" % c for c in calibration)))
    if shape is not None:
        out.append("$SHAPE_CAL:\n%d\n%s\n" % (len(shape), " ".join("%E" % c for c in shape)))
    path.write_text("".join(out))


def main(folder):
    folder = Path(folder)
    # HPGe, 4096 channels of 0.5 keV: strong isolated lines, a doublet 3.2 keV apart (about 1.5
    # FWHM), a line 4 keV beside one ten times stronger, and weak lines near the detection limit.
    kev = 0.5
    hpge_lines = [(59.54, 9000), (121.78, 40000), (244.70, 8000), (344.28, 30000),
                  (411.12, 900), (443.96, 1400), (661.66, 25000), (778.90, 6000),
                  (964.08, 7000), (1085.84, 5000), (1089.74, 500), (1112.08, 6500),
                  (1408.01, 9000), (1457.64, 600), (1460.82, 2400), (1770.0, 160)]
    counts = spectrum(4096, 0.0, kev, lambda e: 60.0 * np.exp(-e / 300.0) + 2.0, hpge_lines,
                      lambda e: fwhm_channels(e, 0.9, 0.0022, kev), seed=23001,
                      cutoff_kev=20.0)
    write_spe(folder / "hpge_doublet.Spe", "Synthetic HPGe: Eu-152-like lines, a doublet, weak lines",
              "golden peak list spectrum (make_spectra.py)", counts, 7200, 7230, [0.0, kev])
    # The same detector kind with a shape calibration in the file (FWHM in channels).
    counts = spectrum(2048, 1.0, 1.0, lambda e: 40.0 * np.exp(-e / 400.0) + 1.0,
                      [(186.2, 3000), (238.6, 12000), (351.9, 9000), (583.2, 7000),
                       (609.3, 8000), (911.2, 4000), (1120.3, 2000), (1764.5, 1500)],
                      lambda e: math.sqrt(1.0 + 0.0024 * e), seed=23002, cutoff_kev=25.0)
    write_spe(folder / "hpge_shape_cal.Spe", "Synthetic HPGe with a shape calibration",
              "golden peak list spectrum (make_spectra.py)", counts, 3600, 3605, [1.0, 1.0],
              shape=[1.0, 0.0012])
    # NaI(Tl), 1024 channels of 3 keV: about 7 % at 662 keV, widening as the square root of the
    # energy, so the width decides the summing and narrower lines get searches of their own.
    kev = 3.0
    counts = spectrum(1024, 0.0, kev, lambda e: 400.0 * np.exp(-e / 250.0) + 8.0,
                      [(32.0, 20000), (356.0, 40000), (661.66, 90000), (1173.2, 30000),
                       (1332.5, 27000), (1460.8, 6000)],
                      lambda e: 0.07 * 661.66 * math.sqrt(e / 661.66) / kev,
                      seed=23003, cutoff_kev=18.0)
    write_spe(folder / "nai_sources.Spe", "Synthetic NaI(Tl): Ba, Cs, Co and K lines",
              "golden peak list spectrum (make_spectra.py)", counts, 600, 612, [0.0, kev])
    # The same NaI(Tl) lines at 4096 channels of 0.75 keV: lines 40 channels wide at 662 keV
    # call for summing, and their widening for narrower searches of the lower channels.
    kev = 0.75
    counts = spectrum(4096, 0.0, kev, lambda e: 100.0 * np.exp(-e / 250.0) + 2.0,
                      [(32.0, 20000), (356.0, 40000), (661.66, 90000), (1173.2, 30000),
                       (1332.5, 27000), (1460.8, 6000)],
                      lambda e: 0.07 * 661.66 * math.sqrt(e / 661.66) / kev,
                      seed=23005, cutoff_kev=18.0)
    write_spe(folder / "nai_fine.Spe", "Synthetic NaI(Tl) at 4096 channels",
              "golden peak list spectrum (make_spectra.py)", counts, 600, 612, [0.0, kev])
    # A handheld CsI(Tl)-like 256-channel spectrum over a strong natural background: Am-241 and
    # Cs-137 lines, a low-energy threshold, and the continuum of the room.
    kev = 12.0
    counts = spectrum(256, 0.0, kev,
                      lambda e: 900.0 * np.exp(-e / 180.0) + 40.0 * np.exp(-e / 1500.0),
                      [(59.54, 6000), (661.66, 9000), (1460.8, 900)],
                      lambda e: 0.085 * 661.66 * math.sqrt(e / 661.66) / kev,
                      seed=23004, cutoff_kev=30.0)
    write_spe(folder / "handheld_256.Spe", "Synthetic handheld CsI(Tl): Am-241, Cs-137, room",
              "golden peak list spectrum (make_spectra.py)", counts, 300, 300, [0.0, kev])


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_spectra.py FOLDER")
    main(sys.argv[1])
