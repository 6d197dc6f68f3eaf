"""morvexcalc.read(): spectrum files through the same readers as the command-line tool."""

from __future__ import annotations

import datetime
import errno
import os
import stat
import warnings
from dataclasses import dataclass, field
from typing import TYPE_CHECKING

import numpy as np

from . import _core


class MorvexcalcWarning(UserWarning):
    """Base of the warnings this package issues."""


class ChannelFitWarning(MorvexcalcWarning):
    """SpectrumRecord.fit_to_library() changed the spectrum: summed channels, dropped channels,
    rounded or clamped counts. The same texts stay in LibrarySpectrum.warnings."""


# The readers' messages name the command-line tool's options; Python callers read keyword names.
_TOOL_WORDS = (
    ("choose with --rebin N or --offset C", "choose with fit_to_library(rebin=N, offset=C)"),
    ("--rebin", "rebin"),
    ("--offset", "offset"),
)


def _in_python_words(text):
    for tool, python in _TOOL_WORDS:
        text = text.replace(tool, python)
    return text


def _whole_number(value, name):
    """``value`` as an int; TypeError for anything that is not an integer (2.7 is not 2)."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__} {value!r}")
    return int(value)


def _start_time(text):
    """The file's start time as a datetime (timezone-aware when the file gives a zone), or None
    when the file gives none or one that is not ISO 8601."""
    if not text:
        return None
    try:
        return datetime.datetime.fromisoformat(text)
    except ValueError:
        return None


@dataclass
class SpectrumRecord:
    """One spectrum of a file, as the file holds it."""

    name: str  #: detector or spectrum id (the N42 detector name, the $SPEC_ID line, ...)
    counts: np.ndarray  #: float64 counts per channel, as stored (some formats hold fractions)
    live_time_s: float  #: live time in seconds; NaN when the file does not say
    real_time_s: float  #: real (clock) time in seconds; NaN when the file does not say
    energy_calibration: np.ndarray  #: keV = c[0] + c[1] ch + c[2] ch^2 + ...; empty when none
    #: start of the measurement as a datetime (aware when the file gives a zone, else naive in
    #: the file's local time); None when the file does not say
    start_time: datetime.datetime | None = None
    rois: list = field(default_factory=list)  #: (first, last) channel pairs, both included
    metadata: list = field(default_factory=list)  #: (name, value) header fields, in file order
    start_time_text: str = ""  #: the start time as the reader found it (ISO 8601 text)
    #: a background measurement stored beside the spectrum it belongs to (the embedded
    #: background of a handheld export, an N42 measurement of class Background)
    is_background: bool = False
    #: questionable data the reader accepted: negative counts, a live time longer than the
    #: real time, a calibration of zeros that was ignored (one sentence each)
    warnings: list = field(default_factory=list)
    #: line width in channels, FWHM = f[0] + f[1] ch + ... ($SHAPE_CAL, N42); empty when none
    fwhm_calibration: np.ndarray = field(default_factory=lambda: np.zeros(0))

    def _fields(self):
        """The record as the plain values the extension takes. The start time is written as
        the file gave it unless start_time was changed since."""
        text = self.start_time_text
        if self.start_time is not None and self.start_time != _start_time(text):
            text = self.start_time.isoformat()
        elif self.start_time is None and _start_time(text) is not None:
            text = ""
        return {
            "name": str(self.name),
            "counts": np.ascontiguousarray(self.counts, dtype=np.float64),
            "live_time_s": float(self.live_time_s),
            "real_time_s": float(self.real_time_s),
            "energy_calibration": np.ascontiguousarray(self.energy_calibration, dtype=np.float64),
            "start_time": text,
            "rois": [(int(first), int(last)) for first, last in self.rois],
            "metadata": [(str(key), str(value)) for key, value in self.metadata],
            "is_background": bool(self.is_background),
        }

    def write(self, path, format=None):  # noqa: A002 - the tool's word
        """Writes the record to ``path`` as IAEA/ORTEC .Spe, ANSI N42.42-2011 XML or CSV: the
        counts, live and real times, energy calibration, start time and name (and the regions
        in .Spe), numbers in their shortest exact form, so that ``read(path)`` gives them back.
        ``format`` is "spe", "n42" or "csv"; by default the extension of ``path`` (.spe, .n42
        or .xml, .csv) says. The file is written to a temporary file beside it and renamed.

        Raises ValueError for an unknown format or a record without channels, OSError when the
        file cannot be written.
        """
        if not _core.HAS_READERS:
            raise NotImplementedError("this build of morvexcalc has no spectrum file writers")
        path = os.fspath(path)
        chosen = format if format is not None else _core.output_format_named(os.fsdecode(path))
        if chosen not in ("spe", "n42", "csv"):
            raise ValueError(
                f"cannot tell the output format of {os.fsdecode(path)!r}: name it .spe, .n42, "
                ".xml or .csv, or give format='spe', 'n42' or 'csv'"
            )
        if np.size(self.counts) == 0:
            raise ValueError("the record has no channels to write")
        _core.write_spectrum_file(self._fields(), os.fsencode(path), chosen)

    def fit_to_library(self, rebin: int = 0, offset: int = 0) -> LibrarySpectrum:
        """The record fitted into the library's 8192 channels by the command-line tool's rules,
        as a LibrarySpectrum; load it with ``Library(record.fit_to_library().counts)``.

        A spectrum of at most 8192 channels fills the low channels (the rest are 0). A longer
        one is cut only by choice: ``offset`` skips that many input channels and ``rebin`` sums
        that many neighbours into one; rebin 0 picks the smallest factor that fits what follows
        the offset, with a warning when it is above 1. Channels that still do not fit are
        dropped, counts that are not whole are rounded to the nearest (halves away from zero)
        after rebinning and counts outside the signed 32-bit range are clamped, each with a
        warning. The energy calibration follows the rebinning.

        Each warning is also issued through ``warnings.warn`` as a ChannelFitWarning.

        Raises TypeError for a rebin or offset that is not an integer, ValueError for a negative
        one or an offset at or past the end.
        """
        if not _core.HAS_READERS:
            raise NotImplementedError("this build of morvexcalc has no spectrum file readers")
        rebin = _whole_number(rebin, "rebin")
        offset = _whole_number(offset, "offset")
        if rebin < 0:
            raise ValueError(f"rebin = {rebin}: give 1 or more, or 0 for the smallest that fits")
        if offset < 0:
            raise ValueError(f"offset = {offset} must be 0 or more")
        counts = np.ascontiguousarray(self.counts, dtype=np.float64)
        calibration = np.ascontiguousarray(self.energy_calibration, dtype=np.float64)
        try:
            fitted = _core.fit_to_library(counts, calibration, rebin, offset)
        except ValueError as error:
            raise ValueError(_in_python_words(str(error))) from None
        fitted["warnings"] = [_in_python_words(text) for text in fitted["warnings"]]
        for text in fitted["warnings"]:
            warnings.warn(text, ChannelFitWarning, stacklevel=2)
        return LibrarySpectrum(**fitted)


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

    def sum(self):
        """The spectra of the file that are not backgrounds, added channel by channel, as one
        SpectrumRecord: they must have equal lengths, live times, and energy calibrations that
        agree to within one channel over the whole range (the first one's is kept). The sum's
        live and real times are the sums of the spectra's, so its count rate is the mean rate
        per detector; its start time is the earliest.

        Raises ValueError naming the spectrum and the reason when they cannot be added.
        """
        if not _core.HAS_READERS:
            raise NotImplementedError("this build of morvexcalc has no spectrum file readers")
        record = _core.sum_spectra([r._fields() for r in self.spectra])
        text = record.pop("start_time")
        return SpectrumRecord(**record, start_time=_start_time(text), start_time_text=text)


#: Raised when a file cannot be read: an OSError whose str() reads "FILE: line N: ...",
#: "FILE: byte N: ..." or "FILE: ...", with the attributes path, where ("file", "line" or
#: "byte"), position (1-based line or 0-based byte) and reason.
if TYPE_CHECKING:
    from ._core import ReadError
else:
    ReadError = getattr(_core, "ReadError", None)
    if ReadError is None:

        class ReadError(OSError):  # noqa: N818 - the readers' name
            """Raised when a spectrum file cannot be read."""


def _read_error_text(error):
    """The reader's message, as documented, also once ``filename`` is set (a plain OSError would
    then print "[Errno None] None: 'FILE'" and lose what is wrong with the file)."""
    if error.errno is None and len(error.args) == 1:
        return str(error.args[0])
    return OSError.__str__(error)


ReadError.__str__ = _read_error_text  # type: ignore[assignment]


def _file_system_error(kind, code, path):
    """The built-in error of the file system's kind that is also a ReadError."""
    error = kind(code, os.strerror(code), path)
    error.path, error.where, error.position = path, "file", 0
    error.reason = os.strerror(code)
    return error


class FileNotFoundReadError(ReadError, FileNotFoundError):  # noqa: N818
    """A missing file: both FileNotFoundError and ReadError."""


class NotADirectoryReadError(ReadError, NotADirectoryError):  # noqa: N818
    """A path through something that is not a folder: both NotADirectoryError and ReadError."""


class PermissionReadError(ReadError, PermissionError):  # noqa: N818
    """A file this process may not read: both PermissionError and ReadError."""


class IsADirectoryReadError(ReadError, IsADirectoryError):  # noqa: N818
    """A folder given as a file: both IsADirectoryError and ReadError."""


_FILE_SYSTEM_ERRORS = {
    errno.ENOENT: FileNotFoundReadError,
    errno.ENOTDIR: NotADirectoryReadError,
    errno.EACCES: PermissionReadError,
    errno.EPERM: PermissionReadError,
    errno.EISDIR: IsADirectoryReadError,
}


def _check_readable(path):
    """Raises the file system's own error for a path that cannot be opened for reading."""
    try:
        # Non-blocking: opening a FIFO that has no writer would otherwise wait forever (the
        # reader then refuses what is not a regular file).
        flags = os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | getattr(os, "O_CLOEXEC", 0)
        descriptor = os.open(path, flags)
    except OSError as error:
        kind = _FILE_SYSTEM_ERRORS.get(error.errno)
        if kind is None:
            raise
        raise _file_system_error(kind, error.errno, os.fsdecode(path)) from None
    try:
        if stat.S_ISDIR(os.fstat(descriptor).st_mode):
            raise _file_system_error(IsADirectoryReadError, errno.EISDIR, os.fsdecode(path))
    finally:
        os.close(descriptor)


def read(
    path: str | bytes | os.PathLike, *, max_file_size: int | None = None
) -> SpectrumFile:
    """Reads a spectrum file with the command-line tool's readers (the format is recognised by
    content) and returns a SpectrumFile whose ``spectra`` are SpectrumRecord objects: counts
    (float64 array), live and real time in seconds, the energy calibration, start time, regions
    and the file's other header fields. Load a record into a Library with
    ``Library(record.counts)`` (up to 8192 channels of whole counts).

    ``path``: a str, bytes or os.PathLike path.

    Files larger than 64 MiB, and files whose spectra together hold more than 2**25 channels
    (256 MiB of counts), are refused as hostile (a ReadError naming the limit); ``max_file_size``
    (bytes) raises the byte limit for a genuinely large file, and the channel and XML limits with
    it. FIFOs and
    devices are refused without waiting on them.

    Raises FileNotFoundError, PermissionError or IsADirectoryError (each also a ReadError) when
    the file system refuses the path, ReadError (an OSError, with ``filename`` set) when the file
    is malformed, of an unsupported format or past a limit; NotImplementedError when this build
    has no file readers.
    """
    if not _core.HAS_READERS:
        raise NotImplementedError("this build of morvexcalc has no spectrum file readers")
    path = os.fspath(path)
    _check_readable(path)
    try:
        raw = _core.read_spectrum_file(os.fsencode(path), max_file_size)
    except ReadError as error:
        error.filename = os.fsdecode(path)
        raise
    spectra = []
    for record in raw["spectra"]:
        text = record.pop("start_time")
        spectra.append(SpectrumRecord(**record, start_time=_start_time(text), start_time_text=text))
    return SpectrumFile(path=os.fsdecode(path), format=raw["format"], spectra=spectra)
