"""morvexcalc.find_peaks(): the peak list, from the same analysis layer as ``morvex peaks``."""

from __future__ import annotations

import math
import numbers
import os
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np
import numpy.typing as npt

from . import _core
from ._results import PEAK_TABLE_DTYPE

if TYPE_CHECKING:
    from typing import TypeAlias

    from ._energies import Calibration
    from ._reading import LibrarySpectrum, SpectrumRecord

    #: What find_peaks() takes as a calibration: a Calibration, a calibrate() result,
    #: coefficients (keV = c[0] + c[1] ch + ...), or what ``--calibration`` takes ("a0 a1 [a2]"
    #: or a calibration file).
    CalibrationLike: TypeAlias = (
        Calibration | Mapping[str, Any] | str | os.PathLike[str] | Sequence[float]
        | npt.NDArray[np.float64]
    )

#: Columns of PeakList.rows that hold whole numbers; the others are float64 (NaN: not known).
_INTEGER_COLUMNS = {"peak", "left_ch", "right_ch", "entries", "multiplet", "left_library_ch",
                    "right_library_ch", "merged_into_peak", "fit_region_left_ch",
                    "fit_region_right_ch"}
#: Columns that hold text (object arrays): the rest are numbers.
_TEXT_COLUMNS = {"reasons", "nuclide", "fwhm_from", "origin", "fit_note", "values_from"}


def _structured(
    columns: dict[str, Any], nuclides: list[str | None] | None = None
) -> npt.NDArray[np.void]:
    """The analysis layer's named columns as a numpy structured array; with ``nuclides`` (one
    hint or None per row) a last ``nuclide`` column, as the tool prints it."""
    dtype: list[tuple[str, Any]] = []
    names = list(columns["names"])
    rows = columns["rows"]
    if nuclides is not None:
        names.append("nuclide")
        rows = [(*row, hint) for row, hint in zip(rows, nuclides)]
    for name in names:
        if name in _INTEGER_COLUMNS:
            dtype.append((name, np.int64))
        elif name in _TEXT_COLUMNS:
            dtype.append((name, object))
        else:
            dtype.append((name, np.float64))
    # Empty text is no text, as the tool's empty cell and JSON null.
    text = [i for i, name in enumerate(names) if name in _TEXT_COLUMNS]
    if text:
        rows = [tuple(None if i in text and v == "" else v for i, v in enumerate(row))
                for row in rows]
    return np.array([tuple(row) for row in rows], dtype=dtype)


@dataclass
class PeakList:
    """The peak list of one spectrum: what ``morvex peaks --format json`` prints for it.

    ``rows`` is a numpy structured array, one row per line, with the tool's columns (input
    channels, counts, keV, counts per live second; NaN where the tool's JSON has null):
    peak, centroid_ch, energy_keV, fwhm_ch, fwhm_keV, net_area_counts, net_area_sigma_counts,
    significance, gauss_area_counts, background_counts, rate_cps, rate_sigma_cps, live_time_s,
    left_ch, right_ch, library_ch, entries, multiplet, fwhm_from ("library" or "counts": where
    the width comes from); with the peak-shape fit (``fit=True``, the default) origin ("scan",
    "separate_maximum", "sensitive_scan", or "fit_shoulder" for a line only the fit finds),
    fit_centroid_ch, fit_centroid_sigma_ch, fit_energy_keV, fit_fwhm_ch, fit_fwhm_sigma_ch,
    fit_fwhm_keV, fit_area_counts, fit_area_sigma_counts, fit_chi2_reduced,
    fit_region_left_ch, fit_region_right_ch, fit_note (why a region was not fitted; empty
    when it was) and values_from ("fit" where the row has a good fit: its rate, and the
    centroid and area calibrate() and identify() take, are the fit's; "summed" otherwise);
    and with ``nuclides=True`` nuclide (each line's best hint, None where there is none). ``net_area_counts`` is the summed region
    area (gross counts minus a straight background from the channels beside the region's edges;
    for a multiplet, the joint region's cut at the valleys of resolved neighbours, else shared
    out by Gaussian areas),
    ``gauss_area_counts`` the library's four-point Gaussian area.

    ``rejected`` holds the library's entries that are not rows, with their ``reasons``
    (names separated by blanks) and, for merged ones, ``merged_into_peak``. ``settings`` says
    what the search ran with (summing, filter, the detector's FWHM and where it came from).
    ``library_table`` is the library's own table of the scan (dtype PEAK_TABLE_DTYPE).
    ``to_dataframe()`` gives the rows as a pandas DataFrame. ``counts`` holds the spectrum the
    list was found in (its own channels) and ``record`` the SpectrumRecord, where one was given:
    ``morvexcalc.report()`` draws them, and a notebook shows the list as that page.
    """

    rows: npt.NDArray[np.void]
    rejected: npt.NDArray[np.void]
    settings: dict[str, Any]
    library_table: npt.NDArray[np.void]
    warnings: list[str] = field(default_factory=list)
    #: empty unless no line was found: what the search tried and what to try next
    nothing_found: str = ""
    #: rows whose net area stays below the detection criterion (``detection_sigma``), as rows
    below_threshold: npt.NDArray[np.void] | None = None
    #: the warnings as the analysis gives them: dicts of code, text, values and try_next
    notes: list[dict[str, Any]] = field(default_factory=list)
    #: the counts per input channel that the list was found in
    counts: npt.NDArray[Any] = field(default_factory=lambda: np.zeros(0), repr=False)
    #: the SpectrumRecord searched, or None for bare counts
    record: Any = field(default=None, repr=False)
    #: with a background: it, scaled to the live time, in the spectrum's channels (NaN where it
    #: does not reach), as the subtraction matched them
    background_counts: npt.NDArray[np.float64] | None = field(default=None, repr=False)
    #: with the peak-shape fit: its model and the background under its lines (continuum and
    #: steps) per input channel, NaN outside the fitted regions
    fit_model: npt.NDArray[np.float64] | None = field(default=None, repr=False)
    fit_continuum: npt.NDArray[np.float64] | None = field(default=None, repr=False)

    def __repr__(self) -> str:
        lines = [row["energy_keV"] if not math.isnan(row["energy_keV"]) else row["centroid_ch"]
                 for row in self.rows[:8]] if len(self.rows) else []
        unit = "keV" if len(self.rows) and not math.isnan(self.rows[0]["energy_keV"]) else "ch"
        shown = ", ".join(f"{value:.1f}" for value in lines)
        if len(self.rows) > len(lines):
            shown += ", ..."
        fwhm = self.settings.get("detector_fwhm_ch")
        width = f", FWHM {fwhm:.3g} ch" if isinstance(fwhm, float) and not math.isnan(fwhm) else ""
        name = f" of {self.record.name!r}" if getattr(self.record, "name", "") else ""
        text = (f"PeakList{name}: {len(self.rows)} rows, {len(self.rejected)} rejected, "
                f"{len(self.counts)} channels{width}")
        if shown:
            text += f"; lines at {shown} {unit}"
        if self.warnings:
            text += f"; {len(self.warnings)} warning(s)"
        return f"<{text}>"

    def _repr_html_(self) -> str:
        from ._report import notebook_html

        return notebook_html(self)

    def __len__(self) -> int:
        return len(self.rows)

    def to_dataframe(self) -> Any:
        """The rows as a pandas DataFrame, one column per field (morvexcalc.to_dataframe)."""
        from ._tables import to_dataframe

        return to_dataframe(self.rows)


class SearchOptions(NamedTuple):
    """The peak list's search options, checked, as the analysis layer takes them."""

    first_ch: int | None
    last_ch: int | None
    fwhm_ch: float | None
    rebin: int
    offset: int
    filter: int | None
    factor: float
    detection_sigma: float


def _whole(name: str, value: Any) -> int:
    """An integer option's value, by the analysis layer's rule for it (ValueError in the
    tool's words, also for one beyond 64 bits); TypeError for what is no whole number."""
    if isinstance(value, float) and value.is_integer():
        value = int(value)
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be a whole number, not {value!r}")
    whole = int(value)
    _core.check_option(name, whole)
    return whole


def _real(name: str, value: Any) -> float:
    """A real option's value, by the analysis layer's rule for it (NaN and infinities break
    every such rule); TypeError for what is no number."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, not {value!r}")
    real = float(value)
    _core.check_option(name, real)
    return real


def _search_options(first_ch: Any, last_ch: Any, fwhm_ch: Any, rebin: Any, offset: Any,
                    filter: Any, factor: Any,  # noqa: A002 - the tool's word
                    detection_sigma: Any = 3.0) -> SearchOptions:
    """find_peaks()'s search options, each by the analysis layer's rule, the one the tool's
    options follow: checked once for a whole batch."""
    first = None if first_ch is None else _whole("first_ch", first_ch)
    last = None if last_ch is None else _whole("last_ch", last_ch)
    _core.check_range(first, last)
    return SearchOptions(
        first, last, None if fwhm_ch is None else _real("fwhm_ch", fwhm_ch),
        _whole("rebin", rebin), _whole("offset", offset),
        None if filter is None else _whole("filter", filter), _real("factor", factor),
        _real("detection_sigma", detection_sigma))


def _calibration_coefficients(calibration: Any) -> Any:
    """Coefficients as a list of floats from any calibration the package takes; a plain
    sequence goes through as it is (the library checks it), so builds without the energies
    layer still take one."""
    from ._energies import Calibration, _coefficients

    if isinstance(calibration, (Calibration, str, os.PathLike, Mapping)):
        return _coefficients(calibration)
    return calibration


def _background_arguments(
    background: SpectrumRecord | None,
) -> tuple[npt.NDArray[np.float64] | None, float, npt.NDArray[np.float64] | None]:
    if background is None:
        return None, math.nan, None
    counts = np.asarray(background.counts)
    if counts.ndim != 1:
        raise TypeError("the background's counts must be a 1-D array")
    return (np.ascontiguousarray(counts, dtype=np.float64), float(background.live_time_s),
            np.ascontiguousarray(background.energy_calibration, dtype=np.float64))


def find_peaks(
    spectrum: SpectrumRecord | LibrarySpectrum | npt.ArrayLike,
    *,
    live_time_s: float | None = None,
    calibration: CalibrationLike | None = None,
    first_ch: int | None = None,
    last_ch: int | None = None,
    fwhm_ch: float | None = None,
    rebin: int = 0,
    offset: int = 0,
    filter: int | None = None,  # noqa: A002 - the tool's word
    factor: float = 4.0,
    nuclides: bool = False,
    detection_sigma: float = 3.0,
    background: SpectrumRecord | None = None,
    fit: bool = True,
) -> PeakList:
    """The peak list of a spectrum: one row per line, in the spectrum's own channels.

    ``spectrum`` is a SpectrumRecord (from ``morvexcalc.read()``: its live time, energy
    calibration and shape calibration are used) or a 1-D array of counts per channel.

    Keyword arguments, as the options of ``morvex peaks``:
    live_time_s: seconds, for the rates (default: the record's; none for bare counts).
    calibration: keV = c[0] + c[1] ch + ... for the input channels (default: the record's):
    a Calibration, a calibrate() result, the coefficients, or what ``--calibration`` takes
    ("a0 a1 [a2]" or a calibration file).
    first_ch, last_ch: rows are kept by their centroid in this range of input channels.
    fwhm_ch: the detector's FWHM in input channels (default: the file's shape calibration, or
    measured from the spectrum); it sets the summing and the filter.
    rebin: input channels summed into one library channel (0: chosen from the FWHM).
    offset: input channels skipped.  filter: 0..5 (default: chosen from the FWHM).
    factor: the significance factor of the search.
    detection_sigma: the detection criterion: a row is listed when its net area is at least this
    many standard deviations (0 lists every row); the others are in ``below_threshold``.
    fit: the peak-shape fit of the rows (default on): the ``origin`` and ``fit_*`` columns
    (fitted centroid, FWHM and area with their sigmas, the region's reduced chi2 and channels,
    and ``fit_note`` where a region was not fitted), and rows of origin ``fit_shoulder`` for
    lines only the fit finds; ``fit=False`` gives the summed list alone, as fast as before.
    nuclides: also give each row its best nuclide hint (a last ``nuclide`` column), as the
    tool's peak list does: only where an energy calibration is known, and only in builds with
    the line library (the energies layer); None elsewhere.
    background: a SpectrumRecord measured without the source (its counts, live time and energy
    calibration): each row's region is measured in it too, scaled by the live-time ratio and
    taken from the net area and rate, as the tool's --background (ValueError when the two
    cannot be matched; needs the energies layer).

    Each option follows the same rule as the tool's option of that name, from the analysis
    layer: a value outside it raises ValueError in the tool's words ("factor=nan: must be a
    finite number from 0.01 to 1000"), as do an offset past the end and a first_ch not below
    last_ch; TypeError for a value of the wrong kind and for counts that are not a 1-D array of
    numbers. Returns a PeakList.
    """
    if not _core.HAS_READERS:
        raise NotImplementedError("this build of morvexcalc has no analysis layer")
    fwhm_calibration = np.zeros(0)
    energy_calibration = np.zeros(0)
    live = math.nan
    record = None
    if hasattr(spectrum, "counts") and hasattr(spectrum, "energy_calibration"):
        # A SpectrumRecord, or a LibrarySpectrum (no live time: no rates)
        record = spectrum
        counts = spectrum.counts
        energy_calibration = spectrum.energy_calibration
        fwhm_calibration = getattr(spectrum, "fwhm_calibration", np.zeros(0))
        live = getattr(spectrum, "live_time_s", math.nan)
    else:
        counts = spectrum
    counts = np.asarray(counts)
    if counts.ndim != 1 or not (np.issubdtype(counts.dtype, np.number)
                                and not np.issubdtype(counts.dtype, np.complexfloating)):
        raise TypeError("counts must be a 1-D array of real numbers")
    if live_time_s is not None:
        live = _real("live_time_s", live_time_s)
    if calibration is not None:
        energy_calibration = _calibration_coefficients(calibration)
        _core.check_option("calibration", [float(c) for c in np.ravel(energy_calibration)])
    search = _search_options(first_ch, last_ch, fwhm_ch, rebin, offset, filter, factor,
                             detection_sigma)
    raw = _core.find_peak_list(
        np.ascontiguousarray(counts, dtype=np.float64), live,
        np.ascontiguousarray(energy_calibration, dtype=np.float64),
        np.ascontiguousarray(fwhm_calibration, dtype=np.float64), search.first_ch,
        search.last_ch, search.fwhm_ch, search.rebin, search.offset, search.filter,
        search.factor, bool(nuclides), *_background_arguments(background),
        detection_sigma=search.detection_sigma, fit=bool(fit))
    return PeakList(
        rows=_structured(raw["rows"], raw.get("nuclides")),
        rejected=_structured(raw["rejected"]),
        settings=raw["settings"],
        library_table=np.array(raw["library_table"], dtype=PEAK_TABLE_DTYPE),
        warnings=list(raw["warnings"]),
        nothing_found=raw["nothing_found"],
        below_threshold=_structured(raw["below_threshold"]),
        notes=list(raw["notes"]),
        counts=counts,
        record=record,
        background_counts=raw.get("background_counts"),
        fit_model=raw.get("fit_model"),
        fit_continuum=raw.get("fit_continuum"),
    )
