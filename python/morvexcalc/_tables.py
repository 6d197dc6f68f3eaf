"""Results as tables: numpy structured arrays, and pandas DataFrames with the command-line
tool's column names (``morvex peaks --format json`` rows), for whatever routine made them.

pandas is imported only when a DataFrame is asked for, so the rest of the package works without
it.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

__all__ = [
    "PEAK_LIST_DTYPE",
    "RECORD_COLUMNS",
    "peak_list",
    "records_table",
    "to_dataframe",
    "to_structured",
]

#: One row per peak of a scan, as the command-line tool lists it: the peak's number in the scan
#: (from 1), centroid (channels), energy (keV; NaN without a calibration), FWHM in channels and
#: keV, net area and its standard deviation and the background (counts), and the region's edges
#: (channels, both included).
PEAK_LIST_DTYPE = np.dtype(
    [
        ("peak", np.int64),
        ("centroid_ch", np.float64),
        ("energy_keV", np.float64),
        ("fwhm_ch", np.float64),
        ("fwhm_keV", np.float64),
        ("net_area_counts", np.float64),
        ("net_area_sigma_counts", np.float64),
        ("background_counts", np.float64),
        ("left_ch", np.int64),
        ("right_ch", np.int64),
    ]
)


def channel_energy(calibration: Sequence[float] | npt.NDArray[Any], channels: npt.ArrayLike) -> npt.NDArray[Any]:
    """keV at (fractional) ``channels`` for calibration c: c[0] + c[1] x + c[2] x^2 + ...,
    evaluated as the readers evaluate it (Horner's rule from the highest term), so the energies
    equal the command-line tool's to the bit. NaN everywhere without a calibration."""
    channels = np.asarray(channels, dtype=np.float64)
    if len(calibration) == 0:
        return np.full(channels.shape, np.nan)
    energy = np.zeros(channels.shape)
    for c in reversed([float(c) for c in calibration]):
        energy = energy * channels + c
    return energy


def peak_list(table: npt.NDArray[Any], calibration: Sequence[float] | npt.NDArray[Any] = ()) -> npt.NDArray[Any]:
    """The peak list of a peak table (Library.peak(), peak_many()) with the tool's columns
    (PEAK_LIST_DTYPE), energies and keV widths through ``calibration`` (keV = c[0] + c[1] ch +
    ..., as SpectrumRecord.energy_calibration or LibrarySpectrum.energy_calibration hold it).

    The keV width is E(centroid + fwhm / 2) - E(centroid - fwhm / 2), NaN for a width of 0.
    """
    table = np.asarray(table)
    out = np.zeros(table.shape[0], dtype=PEAK_LIST_DTYPE)
    out["peak"] = np.arange(1, table.shape[0] + 1)
    centroid = table["centroid"]
    fwhm = table["fwhm"]
    out["centroid_ch"] = centroid
    out["energy_keV"] = channel_energy(calibration, centroid)
    out["fwhm_ch"] = fwhm
    width = channel_energy(calibration, centroid + fwhm / 2.0) - channel_energy(
        calibration, centroid - fwhm / 2.0
    )
    out["fwhm_keV"] = np.where(fwhm > 0.0, width, np.nan)
    out["net_area_counts"] = table["net_area"]
    out["net_area_sigma_counts"] = table["net_sigma"]
    out["background_counts"] = table["background"]
    out["left_ch"] = table["left_edge"]
    out["right_ch"] = table["right_edge"]
    return out


#: Columns of records_table(): one row per spectrum of a file.
RECORD_COLUMNS = (
    "file",
    "spectrum",
    "name",
    "channels",
    "total_counts",
    "live_time_s",
    "real_time_s",
    "start_time",
    "energy_calibration_keV",
)


def records_table(files: Any) -> Any:
    """One row per spectrum of the SpectrumFile objects ``files`` (read() results), as a pandas
    DataFrame with RECORD_COLUMNS: the file's path, the spectrum's index in it and name, its
    channels and total counts, live and real time (s), start time (datetime or None) and the
    calibration coefficients (tuple, keV; empty without one)."""
    import pandas as pd

    if hasattr(files, "spectra"):
        files = [files]
    rows = [
        (
            f.path,
            i,
            r.name,
            int(r.counts.size),
            float(np.sum(r.counts)),
            r.live_time_s,
            r.real_time_s,
            r.start_time,
            tuple(float(c) for c in r.energy_calibration),
        )
        for f in files
        for i, r in enumerate(f.spectra)
    ]
    return pd.DataFrame.from_records(rows, columns=list(RECORD_COLUMNS))


def to_structured(rows: Any) -> npt.NDArray[Any]:
    """``rows`` as a numpy structured array: a structured array as it stands, a pandas
    DataFrame column by column, a sequence of named tuples or dataclasses field by field."""
    if isinstance(rows, np.ndarray) and rows.dtype.names is not None:
        return rows
    if hasattr(rows, "to_records"):  # a DataFrame
        records: npt.NDArray[Any] = rows.to_records(index=False)
        return records
    rows = list(rows)
    if not rows:
        raise ValueError("no rows, so no fields to name")
    first = rows[0]
    if dataclasses.is_dataclass(first):
        names = [f.name for f in dataclasses.fields(first)]
        values = [tuple(getattr(r, n) for n in names) for r in rows]
    elif hasattr(first, "_fields"):
        names = list(first._fields)
        values = [tuple(r) for r in rows]
    else:
        raise TypeError(f"cannot name the fields of {type(first).__name__} rows")
    made = np.rec.fromrecords(values, names=names)  # type: ignore[call-overload]
    structured: npt.NDArray[Any] = made.view(np.ndarray)
    return structured


def to_dataframe(rows: Any) -> Any:
    """``rows`` as a pandas DataFrame with one column per field: a structured array (a peak
    table, a peak list), a sequence of named tuples (RegionOfInterest, ...) or dataclasses, or a
    DataFrame as it stands."""
    import pandas as pd

    if isinstance(rows, pd.DataFrame):
        return rows
    if isinstance(rows, np.ndarray) and rows.dtype.names is not None:
        return pd.DataFrame({name: rows[name] for name in rows.dtype.names})
    return pd.DataFrame(to_structured(rows))
