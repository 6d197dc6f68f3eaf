"""Peak lists of many spectrum files as one ``dask.dataframe``, on any Dask scheduler.

    import morvexcalc.dask
    frame = morvexcalc.dask.peak_frame("archive/**/*.Spe")     # lazy: nothing read yet
    frame.compute()                                            # a pandas DataFrame

The files are split into partitions of ``files_per_partition``; each partition is one task that
reads its files with the command-line tool's readers and analyses them in the worker (the raw
table with one ``morvexcalc.Library`` per worker thread), and returns one pandas DataFrame. So the work runs
wherever Dask runs tasks: the local threaded or process schedulers, or a ``distributed.Client``
of any size (the workers need morvexcalc installed and the files at the same paths). Only the
peak rows travel back.

One row per row of the peak list (``analysis="peak_list"``, the default), columns
FRAME_COLUMNS: ``file`` (the path as given), ``spectrum`` (its index in the file), then the
columns of ``morvex peaks --format csv``, as the tool names them: the analysis layer's peak list
(morvexcalc.find_peaks: one row per line, in the input file's channels, summed net areas,
rates and their standard deviations over the live time, energies through the file's
calibration) and ``nuclide``, each line's best hint (None where the file has no energy
calibration, or no line matches). Row for row and column for column what ``morvex peaks
--format csv`` prints for the same files. A file that holds its own background spectrum (an
N42 measurement of class Background) has it taken off, as the tool does; a bag of bare
records has none.

``analysis="raw"`` gives instead the library's own table (RAW_FRAME_COLUMNS, what ``morvex
peaks --raw`` prints: peak, centroid_ch, energy_keV, fwhm_ch, fwhm_keV, net_area_counts,
net_area_sigma_counts, background_counts, left_ch, right_ch in library channels), with
``live_time_s``, ``net_rate_cps``, ``net_rate_sigma_cps`` (NaN when the file gives no live
time) and ``nuclide`` (always None: the raw table has no hints).

The analysis of one spectrum is ``analyse_peak_list`` (or ``analyse_spectrum`` for the raw
table); pass another as ``analyse=``, a function of the same arguments returning a structured
array or a DataFrame with the mode's columns.
"""

from __future__ import annotations

import glob
import numbers
import os
import threading
from collections.abc import Callable, Iterable, Sequence
from typing import Any

import numpy as np

from . import _core
from ._library import Library
from ._reading import LibrarySpectrum, SpectrumFile, SpectrumRecord, read
from ._analysis import _INTEGER_COLUMNS, _TEXT_COLUMNS, find_peaks
from ._tables import PEAK_LIST_DTYPE, peak_list

__all__ = [
    "ANALYSES",
    "DEFAULT_ANALYSIS",
    "FRAME_COLUMNS",
    "PEAK_LIST_COLUMNS",
    "RAW_FRAME_COLUMNS",
    "analyse_peak_list",
    "analyse_spectrum",
    "file_peaks",
    "frame_meta",
    "peak_frame",
    "thread_library",
]

#: The analyses a frame can run: the peak list (the default) and the library's raw table.
ANALYSES = ("peak_list", "raw")

#: The peak list's columns, as ``morvex peaks --format csv`` names them, in its order (from the
#: analysis layer itself), and the nuclide hint the tool adds after them.
PEAK_LIST_COLUMNS: tuple[str, ...] = (*getattr(_core, "PEAK_LIST_COLUMNS", ()), "nuclide")

#: Columns of the peak-list frames, in order.
FRAME_COLUMNS = ("file", "spectrum", *PEAK_LIST_COLUMNS)

#: Columns of the raw frames (``analysis="raw"``), in order.
RAW_FRAME_COLUMNS = (
    "file",
    "spectrum",
    *(PEAK_LIST_DTYPE.names or ()),
    "live_time_s",
    "net_rate_cps",
    "net_rate_sigma_cps",
    "nuclide",
)

#: The options each analysis takes, with the tool's defaults.
_OPTIONS: dict[str, dict[str, Any]] = {
    "peak_list": {"first_ch": None, "last_ch": None, "fwhm_ch": None, "filter": None,
                  "factor": 4.0},
    "raw": {"filter_type": 2, "first_channel": 20, "last_channel": 8170, "max_peaks": 200,
            "factor": 4.0},
}

_PER_THREAD = threading.local()


def thread_library() -> Library:
    """The calling thread's own Library, made on first use and kept for the thread's life: a
    worker thread analyses all its spectra with one instance, and no two threads share one."""
    lib = getattr(_PER_THREAD, "library", None)
    if lib is None:
        lib = _PER_THREAD.library = Library()
    return lib


def analyse_peak_list(
    record: SpectrumRecord,
    *,
    rebin: int = 0,
    offset: int = 0,
    background: SpectrumRecord | None = None,
    first_ch: int | None = None,
    last_ch: int | None = None,
    fwhm_ch: float | None = None,
    filter: int | None = None,
    factor: float = 4.0,
) -> np.ndarray:
    """The analysis of one spectrum the frames use by default: morvexcalc.find_peaks() on the
    record (its own channels, live time and calibrations) with each row's nuclide hint and,
    when given, the background taken off: row for row what ``morvex peaks`` prints for it."""
    return find_peaks(
        record,
        first_ch=first_ch,
        last_ch=last_ch,
        fwhm_ch=fwhm_ch,
        rebin=rebin,
        offset=offset,
        filter=filter,
        factor=factor,
        nuclides=True,
        background=background,
    ).rows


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
    """The analysis of one spectrum of the raw frames (``analysis="raw"``): the library's peak
    scan with the tool's defaults, as the tool's raw table (PEAK_LIST_DTYPE), energies through
    the fitted spectrum's calibration: row for row what ``morvex peaks --raw`` prints."""
    lib.load(fitted.counts)
    table = lib.peak(filter_type, first_channel, last_channel, max_peaks, factor)
    return peak_list(table, fitted.energy_calibration)


#: The analysis of each mode unless given another.
DEFAULT_ANALYSIS: dict[str, Callable[..., Any]] = {
    "peak_list": analyse_peak_list,
    "raw": analyse_spectrum,
}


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


def _own_background(file: SpectrumFile, index: int) -> SpectrumRecord | None:
    """The spectrum the file marks as its background, as the tool takes it: the first such
    record other than the chosen one, and none when the chosen one is itself a background."""
    if file.spectra[index].is_background:
        return None
    for i, record in enumerate(file.spectra):
        if i != index and record.is_background:
            return record
    return None


def _columns_of(listed: Any) -> dict[str, np.ndarray]:
    if isinstance(listed, np.ndarray):
        return {c: listed[c] for c in listed.dtype.names or ()}
    return {c: np.asarray(listed[c]) for c in listed.keys()}  # a DataFrame or a mapping


def _columns(
    name: str,
    index: int,
    record: SpectrumRecord,
    background: SpectrumRecord | None,
    settings: dict,
) -> dict[str, np.ndarray]:
    """The frame's rows for one record, as one numpy array per column: the analysis's rows with
    the file's columns. A partition joins them into one DataFrame, which costs far less than a
    DataFrame per file."""
    import warnings

    analysis = settings["analysis"]
    analyse = settings["analyse"] or DEFAULT_ANALYSIS[analysis]
    options = settings["options"]
    with warnings.catch_warnings():  # the analysis's warnings stay in its results
        warnings.simplefilter("ignore")
        if analysis == "peak_list":
            columns = _columns_of(analyse(record, rebin=settings["rebin"],
                                          offset=settings["offset"], background=background,
                                          **options))
        else:
            fitted = record.fit_to_library(rebin=settings["rebin"], offset=settings["offset"])
            columns = _columns_of(analyse(thread_library(), fitted, **options))
    rows = len(columns["peak"])
    columns["file"] = np.full(rows, name, dtype=object)
    columns["spectrum"] = np.full(rows, index, dtype=np.int64)
    if analysis == "raw":
        live = record.live_time_s if record.live_time_s > 0 else np.nan
        columns["live_time_s"] = np.full(rows, live)
        columns["net_rate_cps"] = columns["net_area_counts"] / live
        columns["net_rate_sigma_cps"] = columns["net_area_sigma_counts"] / live
    if "nuclide" not in columns:
        columns["nuclide"] = np.full(rows, None, dtype=object)
    return columns


_META: dict[str, dict[str, np.dtype]] = {}


def frame_meta(analysis: str = "peak_list") -> Any:
    """An empty pandas DataFrame with the columns and dtypes of the frames of ``analysis``
    (Dask's ``meta``)."""
    import pandas as pd

    return pd.DataFrame({n: np.empty(0, dtype=d) for n, d in _dtypes(analysis).items()})


def _dtypes(analysis: str) -> dict[str, np.dtype]:
    if analysis not in ANALYSES:
        raise ValueError(f"analysis = {analysis!r}: give one of {', '.join(ANALYSES)}")
    if analysis not in _META:
        meta = {"file": np.dtype(object), "spectrum": np.dtype(np.int64)}
        if analysis == "peak_list":
            for name in PEAK_LIST_COLUMNS:
                meta[name] = np.dtype(
                    np.int64 if name in _INTEGER_COLUMNS
                    else object if name in _TEXT_COLUMNS else np.float64
                )
        else:
            for name in PEAK_LIST_DTYPE.names or ():
                meta[name] = PEAK_LIST_DTYPE[name]
            for name in ("live_time_s", "net_rate_cps", "net_rate_sigma_cps"):
                meta[name] = np.dtype(np.float64)
            meta["nuclide"] = np.dtype(object)
        _META[analysis] = meta
    return _META[analysis]


def _frame_of(parts: list[dict[str, np.ndarray]], analysis: str) -> Any:
    """One DataFrame of the parts' rows, in order, with the frames' columns and dtypes."""
    import pandas as pd

    columns = {
        name: np.concatenate([p[name] for p in parts]).astype(dtype, copy=False)
        if parts
        else np.empty(0, dtype=dtype)
        for name, dtype in _dtypes(analysis).items()
    }
    return pd.DataFrame(columns, copy=False)


def _settings(
    analysis: str,
    spectrum: int | str | None,
    rebin: int,
    offset: int,
    analyse: Callable[..., Any] | None,
    options: dict,
) -> dict[str, Any]:
    """The settings every task gets, checked here so that a wrong option fails at once rather
    than in a worker: the options the analysis does not take raise TypeError."""
    _dtypes(analysis)  # ValueError for an analysis that is not one of ANALYSES
    unknown = sorted(set(options) - set(_OPTIONS[analysis]))
    if unknown:
        raise TypeError(
            f"analysis {analysis!r} takes no option {', '.join(unknown)}; "
            f"its options: {', '.join(_OPTIONS[analysis])}"
        )
    return {
        "analysis": analysis,
        "spectrum": spectrum,
        "rebin": rebin,
        "offset": offset,
        "analyse": analyse,
        "options": {**_OPTIONS[analysis], **options},
    }


def file_peaks(
    path: str | os.PathLike,
    *,
    analysis: str = "peak_list",
    spectrum: int | str | None = None,
    rebin: int = 0,
    offset: int = 0,
    analyse: Callable[..., Any] | None = None,
    **options: Any,
) -> Any:
    """The frame's rows (a pandas DataFrame, FRAME_COLUMNS, or RAW_FRAME_COLUMNS with
    ``analysis="raw"``) for one file: the spectrum the tool's ``--spectrum`` would choose (the
    first by default), analysed with ``--rebin``/``--offset`` and ``options`` as the tool's
    peak list (first_ch, last_ch, fwhm_ch, filter, factor) or raw table (filter_type,
    first_channel, last_channel, max_peaks, factor) takes them. Raises what read() raises,
    LookupError for a spectrum the file lacks, TypeError for an option the analysis lacks."""
    settings = _settings(analysis, spectrum, rebin, offset, analyse, options)
    return _frame_of([_file_columns(path, settings)], analysis)


def _file_columns(path: str | os.PathLike, settings: dict) -> dict[str, np.ndarray]:
    file = read(path)
    index = _chosen_spectrum(file, settings["spectrum"])
    name = os.fsdecode(os.fspath(path))
    background = _own_background(file, index) if settings["analysis"] == "peak_list" else None
    return _columns(name, index, file.spectra[index], background, settings)


def _files_partition(paths: Sequence[str], errors: str, settings: dict) -> Any:
    parts = []
    for path in paths:
        try:
            parts.append(_file_columns(path, settings))
        except (OSError, ValueError, LookupError):
            if errors == "raise":
                raise
    return _frame_of(parts, settings["analysis"])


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
    parts = []
    for position, item in enumerate(items):
        try:
            background = None
            if isinstance(item, SpectrumFile):
                index = _chosen_spectrum(item, settings["spectrum"])
                name, record = item.path, item.spectra[index]
                if settings["analysis"] == "peak_list":
                    background = _own_background(item, index)
            else:
                name, index, record = _record_of(item, position)
            parts.append(_columns(name, index, record, background, settings))
        except (ValueError, LookupError):
            if errors == "raise":
                raise
    return _frame_of(parts, settings["analysis"])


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
    analysis: str = "peak_list",
    spectrum: int | str | None = None,
    rebin: int = 0,
    offset: int = 0,
    files_per_partition: int = 64,
    errors: str = "raise",
    analyse: Callable[..., Any] | None = None,
    **options: Any,
) -> Any:
    """A lazy ``dask.dataframe.DataFrame`` of the peak lists of ``files``, one row per row of
    each peak list (FRAME_COLUMNS), in the order of the files and of the rows in each: what
    ``morvex peaks --format csv`` prints for the same files.

    ``files``: a glob pattern ("archive/**/*.n42"), one path, a sequence of paths, or a
    ``dask.bag.Bag`` of SpectrumFile or SpectrumRecord objects or (name, record) or (name,
    spectrum, record) tuples (for records read or made elsewhere; ``files_per_partition`` then
    does not apply, the bag's partitions are kept).
    ``analysis``: "peak_list" (the default: the analysis layer's peak list, as
    morvexcalc.find_peaks gives it, with nuclide hints) or "raw" (the library's own table,
    RAW_FRAME_COLUMNS, as ``morvex peaks --raw``).
    ``spectrum``, ``rebin``, ``offset``: which spectrum of a file, and how it is summed into the
    library's channels, as the tool's --spectrum, --rebin and --offset (0: the peak list
    chooses the summing from the line width).
    ``options``: the search, as the tool's options of the same mode. The peak list: first_ch,
    last_ch (input channels; rows by their centroid), fwhm_ch, filter (default: chosen from
    the line width), factor (4). The raw table: filter_type (2), first_channel (20),
    last_channel (8170), max_peaks (200), factor (4), as Library.peak(). Another name raises
    TypeError at once.
    ``files_per_partition``: files per task; a few dozen keep the scheduler's overhead small
    against the work of reading and scanning.
    ``errors``: "raise" stops the computation at the first file that cannot be read or
    analysed; "skip" leaves such files out (as the tool's batches go on past them).
    ``analyse``: the analysis of one spectrum, with analyse_peak_list's arguments (or
    analyse_spectrum's with "raw").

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
    settings = _settings(analysis, spectrum, rebin, offset, analyse, options)
    meta = frame_meta(analysis)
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
