"""morvexcalc.read(): spectrum files through the same readers as the command-line tool."""

from dataclasses import dataclass, field
from typing import Any

import numpy as np

from . import _core


@dataclass
class SpectrumRecord:
    """One spectrum of a file."""

    name: str
    counts: np.ndarray  #: float64 counts per channel, as the file holds them
    live_time_s: float  #: live time, seconds
    real_time_s: float  #: real (clock) time, seconds
    energy_calibration: np.ndarray  #: polynomial coefficients, energy = sum c[i] x channel^i
    start_time: Any = None  #: acquisition start as the file gives it
    rois: list = field(default_factory=list)  #: regions of interest the file defines
    metadata: dict = field(default_factory=dict)  #: further fields of the file, by name


@dataclass
class SpectrumFile:
    """A spectrum file: its path, its format and the spectra it holds."""

    path: str
    format: str
    spectra: list  #: of SpectrumRecord


#: Raised when a file cannot be read (a subclass of OSError).
ReadError = getattr(_core, "ReadError", None)
if ReadError is None:

    class ReadError(OSError):  # noqa: N818 - the readers' name
        """Raised when a spectrum file cannot be read."""


def read(path):
    """Reads a spectrum file and returns a SpectrumFile whose ``spectra`` are SpectrumRecord
    objects: counts (float64 array), live and real time in seconds, the energy calibration and
    the file's metadata. Load a record into a Library with ``Library(record.counts)``.

    Raises ReadError (an OSError) when the file is missing, unreadable or not a spectrum file;
    NotImplementedError when this build has no file readers.
    """
    if not _core.HAS_READERS:
        raise NotImplementedError("this build of morvexcalc has no spectrum file readers")
    raw = _core.read_spectrum_file(str(path))
    spectra = [SpectrumRecord(**record) for record in raw["spectra"]]
    return SpectrumFile(path=raw["path"], format=raw["format"], spectra=spectra)
