"""morvexcalc: numerical routines for 8192-channel pulse-height spectra.

``morvexcalc.Library()`` is one independent instance of the library (both spectra, the
smoothing window, the peak-search state and the fit matrix); its methods are the fifteen
routines of the C interface, with numpy arrays in and out and Python exceptions for arguments
outside the documented bounds. ``morvexcalc.read(path)`` reads spectrum files,
``morvexcalc.find_peaks(record_or_counts)`` gives their peak list (one row per line, as
``morvex peaks`` prints it) and
``morvexcalc.plot.plot_spectrum()`` draws a spectrum with its peaks and regions.

Peak tables are numpy structured arrays of dtype ``PEAK_TABLE_DTYPE`` (columns centroid,
net_area, background, net_sigma, fwhm, left_edge, right_edge); the other routines return named
tuples.
"""

from . import _results, plot
from ._analysis import PeakList, find_peaks
from ._library import (
    FILTER_TYPES,
    FIT_MAX_DEGREE,
    FIT_MAX_INDEX,
    LAST_CHANNEL,
    LOGFIT_MAX_POINTS,
    SPC_CHANNELS,
    Library,
    peak_many,
)
from ._reading import LibrarySpectrum, ReadError, SpectrumFile, SpectrumRecord, read
from ._results import *  # noqa: F403 - the result records, listed in _results.__all__

__all__ = [
    "FILTER_TYPES",
    "FIT_MAX_DEGREE",
    "FIT_MAX_INDEX",
    "LAST_CHANNEL",
    "LOGFIT_MAX_POINTS",
    "SPC_CHANNELS",
    "Library",
    "LibrarySpectrum",
    "PeakList",
    "ReadError",
    "SpectrumFile",
    "SpectrumRecord",
    "plot",
    "find_peaks",
    "peak_many",
    "read",
    *_results.__all__,
]

# Public names show as morvexcalc.X in help() and reprs, not as the private module that holds them.
for _name in __all__:
    _value = globals()[_name]
    if isinstance(_value, type) and _value.__module__.startswith("morvexcalc."):
        _value.__module__ = __name__
del _name, _value
