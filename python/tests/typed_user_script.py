"""What a user writes, checked with mypy --strict against the package's annotations
(type_check.sh) and run on a real spectrum (test_typed_user_script.py): read a spectrum, find
its peaks, calibrate it from known lines, identify its nuclides, and a batch of files."""

from __future__ import annotations

import math
import sys
from pathlib import Path

import numpy as np
import numpy.typing as npt

import morvexcalc


def summary(path: Path, source: str) -> dict[str, float | str | None]:
    file: morvexcalc.SpectrumFile = morvexcalc.read(path)
    record: morvexcalc.SpectrumRecord = file.spectra[0]
    counts: npt.NDArray[np.float64] = record.counts
    found: morvexcalc.PeakList = morvexcalc.find_peaks(record, factor=5.0, nuclides=True)
    energies: list[float] = [float(e) for e in found.rows["energy_keV"]]
    fitted = morvexcalc.calibrate(record, sources=[source])
    calibration = morvexcalc.Calibration(fitted["coefficients"], fitted["coefficient_sigmas"])
    again = morvexcalc.find_peaks(counts, live_time_s=record.live_time_s, calibration=calibration)
    at_100: float = calibration.energy(100.0)
    along: npt.NDArray[np.float64] = calibration.energy(np.arange(4.0))
    channel: float | None = calibration.channel(356.0)
    result = morvexcalc.identify(record, calibration=calibration)
    best: str | None = result["candidates"][0]["nuclide"] if result["candidates"] else None
    tables: list[npt.NDArray[np.void] | None] = morvexcalc.peak_many(
        [record.fit_to_library().counts], threads=1)
    return {
        "lines": float(len(found)),
        "with_energy": float(sum(not math.isnan(e) for e in energies)),
        "calibrated_lines": float(len(again.rows)),
        "keV_at_100": at_100,
        "keV_at_3": float(along[3]),
        "channel_356": channel,
        "best": best,
        "library_rows": float(len(tables[0]) if tables[0] is not None else -1),
    }


if __name__ == "__main__":
    print(summary(Path(sys.argv[1]), sys.argv[2]))
