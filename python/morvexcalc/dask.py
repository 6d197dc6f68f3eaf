"""Peak lists of many spectrum files as one ``dask.dataframe``, on any Dask scheduler.

    import morvexcalc.dask
    frame = morvexcalc.dask.peak_frame("archive/**/*.Spe")     # lazy: nothing read yet
    frame.compute()                                            # a pandas DataFrame

The files are split into partitions of ``files_per_partition``; each partition is one task that
reads its files with the command-line tool's readers and analyses them in the worker, with one
``morvexcalc.Library`` per worker thread, and returns one pandas DataFrame. So the work runs
wherever Dask runs tasks: the local threaded or process schedulers, or a ``distributed.Client``
of any size (the workers need morvexcalc installed and the files at the same paths). Only the
peak rows travel back.

One row per peak, columns FRAME_COLUMNS: ``file`` (the path as given), ``spectrum`` (its index
in the file), the tool's columns of the library's table (``morvex peaks --raw``: peak, centroid_ch, energy_keV,
fwhm_ch, fwhm_keV, net_area_counts, net_area_sigma_counts, background_counts, left_ch,
right_ch), ``live_time_s``, ``net_rate_cps`` and ``net_rate_sigma_cps`` (net area and its
standard deviation over the live time; NaN when the file gives none) and ``nuclide`` (a hint
where the analysis gives one, else None).

The analysis of one spectrum is ``analyse_spectrum``; pass another as ``analyse=`` (a function
of a Library, a LibrarySpectrum and the keyword options, returning a structured array or a
DataFrame with the peak-list columns).
"""

from __future__ import annotations

import glob
import numbers
import os
import threading
from collections.abc import Callable, Iterable, Sequence
from typing import Any

import numpy as np

from ._library import Library
from ._reading import LibrarySpectrum, SpectrumFile, SpectrumRecord, read
from ._tables import PEAK_LIST_DTYPE, peak_list

__all__ = [
    "DEFAULT_ANALYSIS",
    "FRAME_COLUMNS",
    "analyse_spectrum",
    "file_peaks",
    "frame_meta",
    "peak_frame",
    "thread_library",
]

#: Columns of the frames, in order.
FRAME_COLUMNS = (
    "file",
    "spectrum",
    *(PEAK_LIST_DTYPE.names or ()),
    "live_time_s",
    "net_rate_cps",
    "net_rate_sigma_cps",
    "nuclide",
)

_PER_THREAD = threading.local()


def thread_library() -> Library:
    """The calling thread's own Library, made on first use and kept for the thread's life: a
    worker thread analyses all its spectra with one instance, and no two threads share one."""
    lib = getattr(_PER_THREAD, "library", None)
    if lib is None:
        lib = _PER_THREAD.library = Library()
    return lib


def analyse_spectrum(
    lib: Library,
    fitted: LibrarySpectrum,
    *,
    filter_type: int = 2,
    first_channel: int = 20,
    last_channel: int = 8170,
    max_peaks: int = 200,
    factor: float = 4.0,
) -> np.ndarray:
    """The analysis of one spectrum the frames use by default: the library's peak scan with the
    tool's defaults, as the tool's peak list (PEAK_LIST_DTYPE), energies through the fitted
    spectrum's calibration: row for row what ``morvex peaks --raw`` prints for the same file."""
    lib.load(fitted.counts)
    table = lib.peak(filter_type, first_channel, last_channel, max_peaks, factor)
    return peak_list(table, fitted.energy_calibration)


#: The analysis every frame uses unless given another: the one place to change when a fuller
#: analysis (one row per line rather than per scan entry) replaces the library's peak table.
DEFAULT_ANALYSIS: Callable[..., Any] = analyse_spectrum


def _chosen_spectrum(file: SpectrumFile, spectrum: int | str | None) -> int:
    """The index of the spectrum ``spectrum`` names, as the tool's --spectrum chooses: a name
    first, then an index from 0; the first spectrum when None."""
    if spectrum is None:
        return 0
    for i, record in enumerate(file.spectra):
        if record.name == str(spectrum):
            return i
    if isinstance(spectrum, str) and spectrum.isdigit():
        spectrum = int(spectrum)
    if isinstance(spectrum, (int, np.integer)) and 0 <= spectrum < len(file.spectra):
        return int(spectrum)
    held = ", ".join(f"{i} {r.name!r}" for i, r in enumerate(file.spectra))
    raise LookupError(f"{file.path}: no spectrum {spectrum!r}; the file holds {held}")


def _columns(
    name: str,
    index: int,
    record: SpectrumRecord,
    rebin: int,
    offset: int,
    analyse: Callable[..., Any],
    options: dict,
) -> dict[str, np.ndarray]:
    """The frame's rows for one record, as one numpy array per column (FRAME_COLUMNS): the
    analysis's peak list with the file's columns. A partition joins them into one DataFrame,
    which costs far less than a DataFrame per file."""
    import warnings

    with warnings.catch_warnings():  # the fit's warnings stay in fitted.warnings
        warnings.simplefilter("ignore")
        fitted = record.fit_to_library(rebin=rebin, offset=offset)
    listed = analyse(thread_library(), fitted, **options)
    if isinstance(listed, np.ndarray):
        columns = {c: listed[c] for c in listed.dtype.names or ()}
    else:  # a DataFrame or a mapping of columns
        columns = {c: np.asarray(listed[c]) for c in listed.keys()}
    rows = len(columns["peak"])
    live = record.live_time_s if record.live_time_s > 0 else np.nan
    columns["file"] = np.full(rows, name, dtype=object)
    columns["spectrum"] = np.full(rows, index, dtype=np.int64)
    columns["live_time_s"] = np.full(rows, live)
    columns["net_rate_cps"] = columns["net_area_counts"] / live
    columns["net_rate_sigma_cps"] = columns["net_area_sigma_counts"] / live
    if "nuclide" not in columns:
        columns["nuclide"] = np.full(rows, None, dtype=object)
    return columns


_META: dict[str, Any] = {}


def frame_meta() -> Any:
    """An empty pandas DataFrame with the frames' columns and dtypes (Dask's ``meta``)."""
    import pandas as pd

    return pd.DataFrame({name: np.empty(0, dtype=dtype) for name, dtype in _dtypes().items()})


def _dtypes() -> dict[str, np.dtype]:
    if not _META:
        _META["file"] = np.dtype(object)
        _META["spectrum"] = np.dtype(np.int64)
        for name in PEAK_LIST_DTYPE.names or ():
            _META[name] = PEAK_LIST_DTYPE[name]
        for name in ("live_time_s", "net_rate_cps", "net_rate_sigma_cps"):
            _META[name] = np.dtype(np.float64)
        _META["nuclide"] = np.dtype(object)
    return _META


def _frame_of(parts: list[dict[str, np.ndarray]]) -> Any:
    """One DataFrame of the parts' rows, in order, with the frames' columns and dtypes."""
    import pandas as pd

    columns = {
        name: np.concatenate([p[name] for p in parts]).astype(dtype, copy=False)
        if parts
        else np.empty(0, dtype=dtype)
        for name, dtype in _dtypes().items()
    }
    return pd.DataFrame(columns, copy=False)


def file_peaks(
    path: str | os.PathLike,
    *,
    spectrum: int | str | None = None,
    rebin: int = 0,
    offset: int = 0,
    analyse: Callable[..., Any] | None = None,
    **options: Any,
) -> Any:
    """The frame's rows (a pandas DataFrame, FRAME_COLUMNS) for one file: the spectrum the
    tool's ``--spectrum`` would choose (the first by default), fitted into the library's
    channels as ``--rebin``/``--offset`` would fit it, analysed by ``analyse`` (default
    analyse_spectrum) with ``options`` (filter_type, first_channel, last_channel, max_peaks,
    factor). Raises what read() raises, and LookupError for a spectrum the file lacks."""
    return _frame_of([_file_columns(path, spectrum, rebin, offset, analyse, options)])


def _file_columns(
    path: str | os.PathLike,
    spectrum: int | str | None,
    rebin: int,
    offset: int,
    analyse: Callable[..., Any] | None,
    options: dict,
) -> dict[str, np.ndarray]:
    file = read(path)
    index = _chosen_spectrum(file, spectrum)
    name = os.fsdecode(os.fspath(path))
    return _columns(
        name, index, file.spectra[index], rebin, offset, analyse or DEFAULT_ANALYSIS, options
    )


def _files_partition(paths: Sequence[str], errors: str, settings: dict) -> Any:
    settings = dict(settings)
    spectrum = settings.pop("spectrum", None)
    rebin = settings.pop("rebin", 0)
    offset = settings.pop("offset", 0)
    analyse = settings.pop("analyse", None)
    parts = []
    for path in paths:
        try:
            parts.append(_file_columns(path, spectrum, rebin, offset, analyse, settings))
        except (OSError, ValueError, LookupError):
            if errors == "raise":
                raise
    return _frame_of(parts)


def _record_of(item: Any, position: int) -> tuple[str, int, SpectrumRecord]:
    if isinstance(item, SpectrumRecord):
        return item.name, position, item
    if isinstance(item, tuple) and len(item) == 3:
        return str(item[0]), int(item[1]), item[2]
    if isinstance(item, tuple) and len(item) == 2:
        return str(item[0]), 0, item[1]
    raise TypeError(
        "a bag of records holds SpectrumFile or SpectrumRecord objects, (name, record) or "
        f"(name, spectrum, record) tuples, not {type(item).__name__}"
    )


def _records_partition(items: Iterable, errors: str, settings: dict) -> Any:
    settings = dict(settings)
    spectrum = settings.pop("spectrum", None)
    rebin = settings.pop("rebin", 0)
    offset = settings.pop("offset", 0)
    analyse = settings.pop("analyse", None) or DEFAULT_ANALYSIS
    parts = []
    for position, item in enumerate(items):
        try:
            if isinstance(item, SpectrumFile):
                index = _chosen_spectrum(item, spectrum)
                name, record = item.path, item.spectra[index]
            else:
                name, index, record = _record_of(item, position)
            parts.append(_columns(name, index, record, rebin, offset, analyse, settings))
        except (ValueError, LookupError):
            if errors == "raise":
                raise
    return _frame_of(parts)


def _expand(files: str | os.PathLike | Iterable[str | os.PathLike]) -> list[str]:
    """A glob pattern (a str with * ? or [, ** crossing folders) as its sorted matches, one
    path as itself, a sequence of paths as given."""
    if isinstance(files, (str, os.PathLike)):
        text = os.fspath(files)
        if isinstance(text, bytes):
            text = os.fsdecode(text)
        if glob.has_magic(text):
            return sorted(glob.glob(text, recursive=True))
        return [text]
    return [os.fsdecode(os.fspath(f)) for f in files]


def peak_frame(
    files: Any,
    *,
    spectrum: int | str | None = None,
    rebin: int = 0,
    offset: int = 0,
    filter_type: int = 2,
    first_channel: int = 20,
    last_channel: int = 8170,
    max_peaks: int = 200,
    factor: float = 4.0,
    files_per_partition: int = 64,
    errors: str = "raise",
    analyse: Callable[..., Any] | None = None,
) -> Any:
    """A lazy ``dask.dataframe.DataFrame`` of the peak lists of ``files``, one row per peak
    (FRAME_COLUMNS), in the order of the files and of the peaks in each.

    ``files``: a glob pattern ("archive/**/*.n42"), one path, a sequence of paths, or a
    ``dask.bag.Bag`` of SpectrumFile or SpectrumRecord objects or (name, record) or (name,
    spectrum, record) tuples (for records read or made elsewhere; ``files_per_partition`` then
    does not apply, the bag's partitions are kept).
    ``spectrum``, ``rebin``, ``offset``: which spectrum of a file, and how it is fitted into the
    library's channels, as the tool's --spectrum, --rebin and --offset.
    ``filter_type`` .. ``factor``: the scan, as Library.peak() (defaults: the tool's).
    ``files_per_partition``: files per task; a few dozen keep the scheduler's overhead small
    against the work of reading and scanning.
    ``errors``: "raise" stops the computation at the first file that cannot be read or fitted;
    "skip" leaves such files out (as the tool's batches go on past them).
    ``analyse``: the analysis of one spectrum (default analyse_spectrum).

    Nothing is read until the frame is computed; compute with any scheduler.
    """
    import dask
    import dask.bag
    import dask.dataframe as dd

    if errors not in ("raise", "skip"):
        raise ValueError(f"errors = {errors!r}: give 'raise' or 'skip'")
    if isinstance(files_per_partition, bool) or not isinstance(files_per_partition, numbers.Integral):
        raise TypeError(f"files_per_partition must be an integer, got {files_per_partition!r}")
    files_per_partition = int(files_per_partition)
    if files_per_partition < 1:
        raise ValueError(f"files_per_partition = {files_per_partition} must be 1 or more")
    options = {
        "filter_type": filter_type,
        "first_channel": first_channel,
        "last_channel": last_channel,
        "max_peaks": max_peaks,
        "factor": factor,
    }
    settings: dict[str, Any] = {"spectrum": spectrum, "rebin": rebin, "offset": offset, "analyse": analyse}
    settings.update(options)
    meta = frame_meta()
    if isinstance(files, dask.bag.Bag):
        parts = files.map_partitions(_records_partition, errors, settings).to_delayed()
        return dd.from_delayed(parts, meta=meta, verify_meta=False)
    paths = _expand(files)
    chunks = [paths[i : i + files_per_partition] for i in range(0, len(paths), files_per_partition)]
    if not chunks:
        return dd.from_pandas(meta, npartitions=1)
    task = dask.delayed(_files_partition, pure=True)
    parts = [task(chunk, errors, settings) for chunk in chunks]
    return dd.from_delayed(parts, meta=meta, verify_meta=False)
