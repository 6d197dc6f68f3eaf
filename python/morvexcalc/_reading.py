"""morvexcalc.read(): spectrum files through the same readers as the command-line tool."""

from dataclasses import dataclass, field
import numpy as np

from . import _core


@dataclass
class SpectrumRecord:
    """One spectrum of a file, as the file holds it."""

    name: str  #: detector or spectrum id (the N42 detector name, the $SPEC_ID line, ...)
    counts: np.ndarray  #: float64 counts per channel, as stored (some formats hold fractions)
    live_time_s: float  #: live time in seconds; NaN when the file does not say
    real_time_s: float  #: real (clock) time in seconds; NaN when the file does not say
    energy_calibration: np.ndarray  #: keV = c[0] + c[1] ch + c[2] ch^2 + ...; empty when none
    start_time: str = ""  #: as in the file; ISO 8601 where the format has date and time fields
    rois: list = field(default_factory=list)  #: (first, last) channel pairs, both included
    metadata: list = field(default_factory=list)  #: (name, value) header fields, in file order


@dataclass
class SpectrumFile:
    """A spectrum file: its path, its format and the spectra it holds."""

    path: str
    format: str
    spectra: list  #: of SpectrumRecord


#: Raised when a file cannot be read: an OSError whose str() reads "FILE: line N: ...",
#: "FILE: byte N: ..." or "FILE: ...", with the attributes path, where ("file", "line" or
#: "byte"), position (1-based line or 0-based byte) and reason.
ReadError = getattr(_core, "ReadError", None)
if ReadError is None:

    class ReadError(OSError):  # noqa: N818 - the readers' name
        """Raised when a spectrum file cannot be read."""


def read(path):
    """Reads a spectrum file with the command-line tool's readers (the format is recognised by
    content) and returns a SpectrumFile whose ``spectra`` are SpectrumRecord objects: counts
    (float64 array), live and real time in seconds, the energy calibration, start time, regions
    and the file's other header fields. Load a record into a Library with
    ``Library(record.counts)`` (up to 8192 channels of whole counts).

    Raises ReadError (an OSError) when the file is missing, unreadable, malformed or of an
    unsupported format; NotImplementedError when this build has no file readers.
    """
    if not _core.HAS_READERS:
        raise NotImplementedError("this build of morvexcalc has no spectrum file readers")
    raw = _core.read_spectrum_file(str(path))
    spectra = [SpectrumRecord(**record) for record in raw["spectra"]]
    return SpectrumFile(path=raw["path"], format=raw["format"], spectra=spectra)
