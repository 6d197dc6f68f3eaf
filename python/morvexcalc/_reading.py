"""morvexcalc.read(): spectrum files through the same readers as the command-line tool."""

import os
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

    def fit_to_library(self, rebin=0, offset=0):
        """The record fitted into the library's 8192 channels by the command-line tool's rules,
        as a LibrarySpectrum; load it with ``Library(record.fit_to_library().counts)``.

        A spectrum of at most 8192 channels fills the low channels (the rest are 0). A longer
        one is cut only by choice: ``offset`` skips that many input channels and ``rebin`` sums
        that many neighbours into one; rebin 0 picks the smallest factor that fits what follows
        the offset, with a warning when it is above 1. Channels that still do not fit are
        dropped, counts that are not whole are rounded to the nearest (halves away from zero)
        after rebinning and counts outside the signed 32-bit range are clamped, each with a
        warning. The energy calibration follows the rebinning.

        Raises ValueError for a negative rebin or offset, or an offset at or past the end.
        """
        if not _core.HAS_READERS:
            raise NotImplementedError("this build of morvexcalc has no spectrum file readers")
        counts = np.ascontiguousarray(self.counts, dtype=np.float64)
        calibration = np.ascontiguousarray(self.energy_calibration, dtype=np.float64)
        return LibrarySpectrum(**_core.fit_to_library(counts, calibration, int(rebin), int(offset)))


@dataclass
class LibrarySpectrum:
    """A record fitted into the library's channels (SpectrumRecord.fit_to_library())."""

    counts: np.ndarray  #: int32, 8192 channels
    energy_calibration: np.ndarray  #: keV per library channel, c[0] + c[1] k + ...; empty if none
    rebin: int  #: input channels summed into one library channel
    offset: int  #: input channels skipped before library channel 0
    input_channels: int  #: channels in the record
    filled_channels: int  #: library channels that hold input data
    warnings: list  #: what the fit changed (rebinning, rounding, clamping, dropped channels)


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


def read(path, *, max_file_size=None):
    """Reads a spectrum file with the command-line tool's readers (the format is recognised by
    content) and returns a SpectrumFile whose ``spectra`` are SpectrumRecord objects: counts
    (float64 array), live and real time in seconds, the energy calibration, start time, regions
    and the file's other header fields. Load a record into a Library with
    ``Library(record.counts)`` (up to 8192 channels of whole counts).

    Files larger than 64 MiB, and files whose spectra together hold more than 2**24 channels,
    are refused as hostile (a ReadError naming the limit); ``max_file_size`` (bytes) raises the
    byte limit for a genuinely large file, and the channel and XML limits with it. FIFOs and
    devices are refused without waiting on them.

    Raises ReadError (an OSError) when the file is missing, unreadable, malformed, of an
    unsupported format or past a limit; NotImplementedError when this build has no file readers.
    """
    if not _core.HAS_READERS:
        raise NotImplementedError("this build of morvexcalc has no spectrum file readers")
    raw = _core.read_spectrum_file(os.fsencode(path), max_file_size)
    spectra = [SpectrumRecord(**record) for record in raw["spectra"]]
    return SpectrumFile(path=os.fsdecode(path), format=raw["format"], spectra=spectra)
