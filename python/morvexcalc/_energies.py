"""Energies and nuclides: energy calibrations, calibration from known lines, nuclide hints and
background subtraction, through the same analysis layer as the command-line tool (``morvex
calibrate``, ``morvex identify``, ``--background``), returning the values of its JSON output
under its names (each with its unit: _keV, _ch, _counts, _cps, _s, _pct) with the package's
rule for what is not known: NaN for a number (where the JSON has null), None for a text
(where the JSON has "")."""

from __future__ import annotations

import math
import os
from collections.abc import Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Literal, overload

import numpy as np
import numpy.typing as npt

from . import _core
from ._reading import SpectrumFile, SpectrumRecord

if TYPE_CHECKING:
    from typing import TypeGuard


def _require() -> None:
    if not getattr(_core, "HAS_ENERGIES", False):
        raise NotImplementedError("this build of morvexcalc has no analysis layer")


class Calibration:
    """An energy calibration: keV = c[0] + c[1] ch + c[2] ch^2 + ..., ch the input file's
    channel (fractional; channel k covers k - 0.5 .. k + 0.5).

    ``Calibration([a0, a1, a2])``, ``Calibration.from_argument("0.5 0.2")`` or
    ``Calibration.from_argument("spectrum.calibration.json")`` (the file ``morvex calibrate``
    and :func:`calibrate` results describe), ``Calibration.from_record(record)``. Accepted by
    :func:`identify` and as a record's calibration wherever a record is taken.
    """

    def __init__(self, coefficients: Iterable[float], sigmas: Iterable[float] = ()) -> None:
        _require()
        coefficients = [float(c) for c in coefficients]
        if not 2 <= len(coefficients) <= 8 or not all(np.isfinite(coefficients)):
            raise ValueError("a calibration has 2 to 8 finite coefficients, a0 first")
        self._c = _core.Calibration(coefficients, [float(s) for s in sigmas])

    @classmethod
    def from_argument(cls, text: str | os.PathLike[str]) -> Calibration:
        """What ``--calibration`` takes: "a0 a1 [a2]" or a calibration file. Raises
        CalibrationError (a ValueError) for anything else."""
        _require()
        c = _core.Calibration.from_argument(os.fspath(text))
        return cls(c.coefficients, c.sigmas)

    @classmethod
    def from_result(cls, result: Mapping[str, Any]) -> Calibration:
        """The calibration a :func:`calibrate` result describes (its ``coefficients`` and
        ``coefficient_sigmas``)."""
        return cls(result["coefficients"], result.get("coefficient_sigmas", ()))

    @classmethod
    def from_record(cls, record: SpectrumRecord) -> Calibration:
        """The calibration a SpectrumRecord holds; ValueError when it holds none."""
        if len(record.energy_calibration) == 0:
            raise ValueError("the record holds no energy calibration")
        return cls(record.energy_calibration)

    @property
    def coefficients(self) -> list[float]:
        """keV = c[0] + c[1] ch + ..., a0 first."""
        return list(self._c.coefficients)

    @property
    def sigmas(self) -> list[float]:
        """Standard deviations of the coefficients; empty when not known."""
        return list(self._c.sigmas)

    @overload
    def energy(self, channel: float) -> float: ...

    @overload
    def energy(self, channel: npt.NDArray[Any] | Sequence[float]) -> npt.NDArray[np.float64]: ...

    def energy(
        self, channel: float | npt.NDArray[Any] | Sequence[float]
    ) -> float | npt.NDArray[np.float64]:
        """keV at a channel (float) or at each of an array of channels."""
        if np.ndim(channel) == 0:
            return self._c.energy(float(channel))  # type: ignore[arg-type]
        return self._c.energies(np.asarray(channel, dtype=np.float64).ravel()).reshape(
            np.shape(channel))

    def channel(self, energy_kev: float, lo: float = -0.5, hi: float = 1e6) -> float | None:
        """The channel in [lo, hi] at which the energy is reached on a rising stretch of the
        calibration; None when there is none."""
        return self._c.channel(float(energy_kev), float(lo), float(hi))

    def gain(self, channel: float) -> float:
        """keV per channel at a channel."""
        return self._c.gain(float(channel))

    def __repr__(self) -> str:
        return f"Calibration({self.coefficients!r})"


def _results_of(result: dict[str, Any]) -> dict[str, Any]:
    """A result of the tool's JSON with the package's rule for what is not known."""
    converted: dict[str, Any] = _missing_as_python(result)
    return converted


def _missing_as_python(value: Any) -> Any:
    """The tool's JSON values with the package's rule for what is not known: a number the tool
    leaves null is NaN (as in the arrays and tables), a text it leaves empty (a peak without a
    nuclide hint) is None."""
    if isinstance(value, dict):
        return {key: _missing_as_python(v) for key, v in value.items()}
    if isinstance(value, list):
        return [_missing_as_python(v) for v in value]
    if value is None:  # the JSON writes null for numbers only
        return math.nan
    if value == "":
        return None
    return value


def _record_of(source: Any, spectrum: int) -> SpectrumRecord:
    if isinstance(source, SpectrumRecord):
        return source
    if isinstance(source, SpectrumFile):
        return source.spectra[spectrum]
    raise TypeError(f"expected a path, a SpectrumFile or a SpectrumRecord, got {type(source).__name__}")


def _fwhm_of(record: SpectrumRecord) -> list[float]:
    """The record's line-width calibration in channels, where the record carries one."""
    return [float(c) for c in getattr(record, "fwhm_calibration", ())]


def _is_path(source: object) -> TypeGuard[str | os.PathLike[str]]:
    return isinstance(source, (str, bytes, os.PathLike))


def _coefficients(calibration: Any) -> list[float] | None:
    """The coefficients (keV, a0 first) of any of the calibrations the package hands out or
    takes: a Calibration, calibrate()'s result, coefficients, "a0 a1" or a calibration file."""
    if calibration is None:
        return None
    if isinstance(calibration, Calibration):
        return calibration.coefficients
    if isinstance(calibration, (str, os.PathLike)):
        return Calibration.from_argument(calibration).coefficients
    if isinstance(calibration, Mapping):
        return Calibration.from_result(calibration).coefficients
    return Calibration(calibration).coefficients


def calibrate(
    source: str | os.PathLike[str] | SpectrumFile | SpectrumRecord,
    lines: Iterable[float] | None = None,
    sources: Iterable[str] | None = None,
    degree: int = 1,
    factor: float = 4.0,
    spectrum: int = 0,
) -> dict[str, Any]:
    """An energy calibration from known lines, found without knowing the gain, as ``morvex
    calibrate`` finds it: the dict of its JSON fields (``coefficients`` a0 first in keV for the
    input channels, ``coefficient_sigmas``, ``degree``, ``gain_keV_per_ch`` (the slope of the
    fitted line; for a quadratic its mean slope over ``gain_range_ch``),
    ``gain_through_origin_keV_per_ch`` (keV / channel fitted with no offset), ``reduced_chi2``,
    ``rms_residual_fwhm``, ``matched`` with each line's residual, ``unmatched``,
    ``rejected_candidates``). A solution is accepted only when its residuals fit the peaks'
    widths and it puts no strong line of the named sources where the spectrum shows none
    (docs/energies.md); when none is, CalibrationError names the best candidates. ``source`` is a path, a SpectrumFile (``spectrum`` picks
    the record) or a SpectrumRecord; give ``lines`` (keV) or ``sources`` (nuclide or series
    names, e.g. ["Ba-133", "Cs-137"]). ``Calibration(result["coefficients"],
    result["coefficient_sigmas"])`` makes it usable. Raises CalibrationError when the lines
    cannot be matched, LineLibraryError for a name the line library lacks.
    """
    _require()
    lines = [float(e) for e in (lines or [])]
    sources = [str(s) for s in (sources or [])]
    if not lines and not sources:
        raise ValueError("give lines (keV) or sources (nuclide names)")
    if degree not in (1, 2):
        raise ValueError("degree must be 1 or 2")
    if _is_path(source):
        return _results_of(_core.calibrate_file(os.fsdecode(source), int(spectrum), lines,
                                                       sources, degree, float(factor)))
    record = _record_of(source, spectrum)
    return _results_of(_core.calibrate_record(
        np.ascontiguousarray(record.counts, dtype=np.float64), float(record.live_time_s),
        _fwhm_of(record), lines, sources, degree, float(factor)))


def identify(
    source: str | os.PathLike[str] | SpectrumFile | SpectrumRecord,
    calibration: Any = None,
    background: str | os.PathLike[str] | SpectrumRecord | Literal[False] | None = None,
    spectrum: int = 0,
) -> dict[str, Any]:
    """Nuclide hints as ``morvex identify`` gives them: a dict with ``candidates`` (best first,
    each with ``nuclide``, ``score``, ``matched_lines``, ``missing_lines``, ...) and ``peaks``
    (the peak list's rows with their ``nuclide`` hint, net areas and rates after the background
    when one is given). ``calibration`` (a Calibration, coefficients, "a0 a1" or a calibration
    file) replaces the record's own; ``background`` is a path or a SpectrumRecord, its regions
    scaled by the live-time ratio and subtracted (BackgroundError when the two cannot be
    matched). Without it, a file given by path has the background it holds subtracted (an N42
    Background measurement, a handheld export's embedded one) when that can be scaled, with a
    ``warnings`` entry when it cannot; ``background=False`` leaves it alone. Without any
    calibration there are no candidates.
    """
    from ._reading import read

    _require()
    coefficients = _coefficients(calibration)
    if background is False:
        if _is_path(source):
            return _results_of(_core.identify_file(os.fsdecode(source), int(spectrum),
                                                   coefficients, None, False))
        background = None
    if _is_path(source) and (background is None or _is_path(background)):
        return _results_of(_core.identify_file(
            os.fsdecode(source), int(spectrum), coefficients,
            None if background is None else os.fsdecode(background), True))
    record = _record_of(read(source) if _is_path(source) else source, spectrum)
    if coefficients is None:
        coefficients = list(record.energy_calibration)
    bg: SpectrumRecord | None = None
    if background is not None:
        bg = background if isinstance(background, SpectrumRecord) else read(background).spectra[0]
    return _results_of(_core.identify_record(
        np.ascontiguousarray(record.counts, dtype=np.float64), float(record.live_time_s),
        [float(c) for c in coefficients], _fwhm_of(record),
        None if bg is None else np.ascontiguousarray(bg.counts, dtype=np.float64),
        float("nan") if bg is None else float(bg.live_time_s),
        [] if bg is None else [float(c) for c in bg.energy_calibration]))


def lines_of_sources(names: Iterable[str]) -> list[tuple[float, float, str, str]]:
    """The line library's lines of the named nuclides or series: (energy_keV, intensity_pct,
    nuclide, group) tuples by rising energy."""
    _require()
    return _core.lines_of_sources([str(n) for n in names])


# The errors are the extension's own where it has the analysis layer, else plain ValueErrors
# (nothing raises them then: every function above refuses with NotImplementedError first).
CalibrationError: type[ValueError] = getattr(_core, "CalibrationError", ValueError)
BackgroundError: type[ValueError] = getattr(_core, "BackgroundError", ValueError)
LineLibraryError: type[ValueError] = getattr(_core, "LineLibraryError", ValueError)
