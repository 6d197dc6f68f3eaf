"""morvexcalc: numerical routines for 8192-channel pulse-height spectra.

``morvexcalc.Library()`` is one independent instance of the library (both spectra, the
smoothing window, the peak-search state and the fit matrix); its methods are the fifteen
routines of the C interface, with numpy arrays in and out and Python exceptions for arguments
outside the documented bounds. ``morvexcalc.read(path)`` reads spectrum files,
``morvexcalc.find_peaks(record_or_counts)`` gives their peak list (one row per line, as
``morvex peaks`` prints it) and
``morvexcalc.plot.plot_spectrum()`` draws a spectrum with its peaks and regions;
``morvexcalc.report()`` writes the interactive HTML page of a spectrum and its peak list.

Peak tables are numpy structured arrays of dtype ``PEAK_TABLE_DTYPE`` (columns centroid,
net_area, background, net_sigma, fwhm, left_edge, right_edge); the other routines return named
tuples. ``peak_list()`` gives a table the command-line tool's columns, ``to_dataframe()`` turns
any of them into a pandas DataFrame, and ``morvexcalc.dask`` spreads files over a Dask cluster.
"""

from . import _kinds, _results, _tables, plot
from ._kinds import *  # noqa: F403 - the enums, listed in _kinds.__all__
from ._analysis import PeakList, find_peaks
from ._report import report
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
from ._activity import (
    Activities,
    ActivityError,
    DateError,
    Efficiency,
    EfficiencyError,
    activity,
    efficiency,
)
from ._energies import (
    BackgroundError,
    Calibration,
    CalibrationError,
    LineLibraryError,
    calibrate,
    identify,
    lines_of_sources,
)
from ._reading import (
    ChannelFitWarning,
    FileNotFoundReadError,
    IsADirectoryReadError,
    LibrarySpectrum,
    MorvexcalcWarning,
    NotADirectoryReadError,
    PermissionReadError,
    ReadError,
    SpectrumFile,
    SpectrumRecord,
    read,
)
from ._results import *  # noqa: F403 - the result records, listed in _results.__all__
from ._tables import *  # noqa: F403 - the table helpers, listed in _tables.__all__

try:
    from ._version import __version__
except ImportError:  # a source tree that no build has configured
    __version__ = "0+unknown"

__all__ = [
    "FILTER_TYPES",
    "FIT_MAX_DEGREE",
    "FIT_MAX_INDEX",
    "LAST_CHANNEL",
    "LOGFIT_MAX_POINTS",
    "SPC_CHANNELS",
    "Activities",
    "ActivityError",
    "BackgroundError",
    "Calibration",
    "CalibrationError",
    "ChannelFitWarning",
    "DateError",
    "Efficiency",
    "EfficiencyError",
    "activity",
    "efficiency",
    "LineLibraryError",
    "calibrate",
    "identify",
    "lines_of_sources",
    "FileNotFoundReadError",
    "IsADirectoryReadError",
    "Library",
    "LibrarySpectrum",
    "PeakList",
    "MorvexcalcWarning",
    "NotADirectoryReadError",
    "PermissionReadError",
    "ReadError",
    "SpectrumFile",
    "SpectrumRecord",
    "plot",
    "find_peaks",
    "peak_many",
    "read",
    "report",
    "__version__",
    *_kinds.__all__,
    *_results.__all__,
    *_tables.__all__,
]

# Public names show as morvexcalc.X in help() and reprs, not as the private module that holds them.
for _name in __all__:
    _value = globals()[_name]
    if _name == "__version__":
        continue
    if isinstance(_value, type) and _value.__module__.startswith("morvexcalc."):
        _value.__module__ = __name__
del _name, _value
