"""morvexcalc.report(): the HTML page of a spectrum and its peak list, as ``morvex report``
writes it (the same page builder, handed the same data: the tool's JSON entry of the input and
its channel contents)."""

from __future__ import annotations

import json
import math
import os
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from . import _core

if TYPE_CHECKING:
    from ._analysis import PeakList
    from ._reading import SpectrumRecord


def _plain(value: Any) -> Any:
    """A value as JSON takes it: NaN and infinities as null, numpy scalars as Python numbers."""
    if isinstance(value, (np.integer,)):
        return int(value)
    if isinstance(value, (float, np.floating)):
        value = float(value)
        return value if math.isfinite(value) else None
    if isinstance(value, (list, tuple, np.ndarray)):
        return [_plain(v) for v in value]
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    return value


def _rows(table: npt.NDArray[np.void]) -> list[dict[str, Any]]:
    names = table.dtype.names or ()
    rows = [{name: _plain(row[name]) for name in names} for row in table]
    # Peaks count from 1: the column's 0 is "merged into none", which the tool's JSON says as null.
    for row in rows:
        if row.get("merged_into_peak") == 0:
            row["merged_into_peak"] = None
    return rows


def _counts(counts: npt.ArrayLike) -> list[Any]:
    """Whole counts as integers (what nearly every file holds), others as they are."""
    values = np.asarray(counts, dtype=np.float64)
    if values.size and np.all(np.isfinite(values)) and np.all(values == np.trunc(values)) \
            and np.all(np.abs(values) < 9e15):
        return [int(v) for v in values.astype(np.int64)]
    return [_plain(v) for v in values]


def _page_data(peak_list: PeakList, file: str, file_format: str) -> dict[str, Any]:
    """The page's data, laid out as the tool lays it out."""
    record = peak_list.record
    notes: dict[str, Any] = {}
    if record is not None:
        if record.name:
            notes["name"] = record.name
        for key in ("live_time_s", "real_time_s"):
            value = getattr(record, key)
            if not math.isnan(value):
                notes[key] = value
        if record.start_time_text:
            notes["start_time"] = record.start_time_text
    settings = dict(peak_list.settings)
    calibration = settings.pop("energy_calibration_keV", [])
    settings.pop("live_time_s", None)
    if len(calibration):
        notes["energy_calibration_keV"] = list(calibration)
    notes.update(settings)
    warnings = list(record.warnings) if record is not None else []
    warnings += [str(w) for w in peak_list.warnings]
    if peak_list.nothing_found:
        warnings.append(peak_list.nothing_found)
    result: dict[str, Any] = {"file": file, "ok": True}
    if file_format:
        result["format"] = file_format
    result.update(warnings=warnings, notes=_plain(notes), rows=_rows(peak_list.rows),
                  rejected=_rows(peak_list.rejected))
    if peak_list.below_threshold is not None:
        result["below_threshold"] = _rows(peak_list.below_threshold)
    from ._version import __version__

    return {
        "generator": f"morvexcalc {__version__} (Python)",
        "channels": {
            "first_channel": 0,
            "counts": _counts(peak_list.counts),
            "energy_calibration_keV": _plain(list(calibration)),
            **({} if peak_list.background_counts is None
               else {"background_counts": _counts(peak_list.background_counts)}),
            **({} if peak_list.fit_model is None
               else {"model_counts": _counts(peak_list.fit_model)}),
        },
        "metadata": [[str(k), str(v)] for k, v in (record.metadata if record is not None else [])],
        "result": result,
    }


def _page(peak_list: PeakList, file: str = "", file_format: str = "") -> str:
    if not getattr(_core, "HAS_REPORT", False):
        raise NotImplementedError(
            "this build of morvexcalc has no HTML report (its charting script was not installed "
            "when it was built: run `npm ci` in the source tree and build again)")
    data = _page_data(peak_list, file, file_format)
    name = peak_list.record.name if peak_list.record is not None else ""
    title = os.path.basename(file) if file else "spectrum"
    if name:
        title += " \u2014 " + name
    text = json.dumps(data, ensure_ascii=False, allow_nan=False, separators=(",", ":"))
    return _core.report_page(title, text)


def notebook_html(peak_list: PeakList) -> str:
    """The page in a sandboxed frame, for a notebook's output."""
    return _core.notebook_frame(_page(peak_list), 760)


def report(
    spectrum: PeakList | SpectrumRecord | npt.ArrayLike,
    path: str | os.PathLike[str] | None = None,
    *,
    file: str | os.PathLike[str] = "",
    **options: Any,
) -> str:
    """The HTML report of one spectrum: the page ``morvex report`` writes, with its plot (zoom,
    log and linear counts, channel or energy axis, peak markers and regions) and the peak list as
    a sortable table linked to the plot. The page is one self-contained file that works offline.

    ``spectrum`` is a PeakList (from ``find_peaks()``), a SpectrumRecord or a 1-D array of counts;
    for the last two the peak list is found with ``find_peaks(spectrum, **options)``. ``file``
    names the spectrum's file on the page. With ``path`` the page is written there (UTF-8).

    Returns the page's HTML text. Raises NotImplementedError in a build without the report.
    """
    from ._analysis import PeakList, find_peaks

    peak_list = spectrum if isinstance(spectrum, PeakList) else find_peaks(spectrum, **options)
    if isinstance(spectrum, PeakList) and options:
        raise TypeError("options of find_peaks() apply to a spectrum, not to a PeakList")
    page = _page(peak_list, os.fspath(file) if file else "", "")
    if path is not None:
        with open(path, "w", encoding="utf-8", newline="") as out:
            out.write(page)
    return page
