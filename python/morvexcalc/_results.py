"""The records the routines return."""

from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

from . import _core

__all__ = [
    "PEAK_TABLE_DTYPE",
    "DerivativePeaks",
    "FilterResponse",
    "LogFit",
    "PeakSearchState",
    "RegionOfInterest",
    "SmoothWindow",
    "WidthFit",
]

#: The peak table of Library.peak(): a numpy structured array with one row per stored peak and
#: the columns centroid, net_area, background, net_sigma, fwhm (float64) and left_edge,
#: right_edge (int32). Units: channels for the centroid, the width and the edges; counts for the
#: areas and the net area's standard deviation. The extension builds the tables with this dtype.
PEAK_TABLE_DTYPE = _core.PEAK_TABLE_DTYPE


class FilterResponse(NamedTuple):
    """The zero-area filter at one channel (Library.comp())."""

    response: int  #: filter response, 32-bit integer sum of count x weight
    variance: float  #: sum of count x weight^2
    threshold: float  #: 0 - sqrt(variance) x factor

    @property
    def significant(self) -> bool:
        """True when the response lies strictly below the threshold."""
        return self.response < self.threshold


class WidthFit(NamedTuple):
    """The Gaussian width fit of four values (Library.comp_fwhm())."""

    fwhm: float  #: full width at half maximum, position units; 0 when not fitted or above 20
    height: float  #: fitted height at the centroid
    area: float  #: 1.064 x unclipped width x height


class RegionOfInterest(NamedTuple):
    """The automatic region of interest around a peak (Library.aroi())."""

    status: int  #: 0, or -1 when a block sum below 1 was raised to 1
    peak_channel: int  #: channel of the largest five-channel sum
    left: int  #: first channel of the region
    right: int  #: last channel of the region
    gauss_area: float  #: Gaussian area of the width fit, counts
    net_area: float  #: counts
    background: float  #: counts
    fwhm: float  #: channels; 0 when none was fitted
    net_sigma: float  #: standard deviation of the net area, counts


class DerivativePeaks(NamedTuple):
    """The derivative peak search (Library.naipeak())."""

    peaks: npt.NDArray[Any]  #: int32 peak channels, in the order found
    derivative: npt.NDArray[Any]  #: int32 calculated spectrum: D(x) truncated, 0 outside the range


class LogFit(NamedTuple):
    """A straight line through log10 of values against their index (Library.fitLOG())."""

    intercept: float  #: log10 value at index 0 (not at the first index used)
    slope: float  #: change of log10 value per index


class SmoothWindow(NamedTuple):
    """The smoothing window held from one smooth() call to the next."""

    terms: int  #: weights used, centre included: 3, 4 or 5; 0 until a window is selected
    row: int  #: row of the weight table, 0..5


class PeakSearchState(NamedTuple):
    """The peak-search state carried from call to call (read-only copy)."""

    candidate_pending: int  #: 1 while prev_channel holds a candidate the next step may analyse
    analysis_armed: int  #: 0 until the first step of a scan that finds a pending candidate
    peak_count: int  #: entries the scan has stored
    response: int  #: zero-area filter response at the last channel tested (counts x weight)
    variance: float  #: its variance, counts x weight^2
    threshold: float  #: 0 - sqrt(variance) x factor: significant below this
    filter_type: int  #: filter of the last scan, 0..5 (FilterType)
    coef_count: int  #: filter weights used from the row: 4, 5 or 7
    prev_response: int  #: response recorded together with prev_channel
    prev_channel: int  #: channel last recorded; the candidate while one is pending
