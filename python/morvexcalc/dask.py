"""Peak lists of many spectrum files as one ``dask.dataframe``, on any Dask scheduler.

    import morvexcalc.dask
    frame = morvexcalc.dask.peak_frame("archive/**/*.Spe")     # lazy: nothing read yet
    frame.compute()                                            # a pandas DataFrame

The files are split into partitions of ``files_per_partition``; each partition is one task that
reads its files with the command-line tool's readers and analyses them in the worker, and
returns one pandas DataFrame. The default peak list takes a whole partition to the extension in
one call, which reads and analyses its files without the GIL on the worker thread's own library
instance and returns the rows column by column (so the threads of one worker process analyse
files side by side); the raw table uses one ``morvexcalc.Library`` per worker thread. So the work runs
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
import warnings
from collections.abc import Callable, Iterable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _core
from ._library import Library
from ._reading import BatchWarning, LibrarySpectrum, SpectrumFile, SpectrumRecord, read
from ._analysis import (
    _INTEGER_COLUMNS,
    _TEXT_COLUMNS,
    PeakList,
    _real,
    _search_options,
    _whole,
    find_peaks,
)
from ._tables import PEAK_LIST_DTYPE, peak_list

__all__ = [
    "ANALYSES",
    "BatchWarning",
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
                  "factor": 4.0, "detection_sigma": 3.0},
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
    filter: int | None = None,  # noqa: A002 - the tool's word
    factor: float = 4.0,
    detection_sigma: float = 3.0,
) -> PeakList:
    """The analysis of one spectrum the frames use by default: morvexcalc.find_peaks() on the
    record (its own channels, live time and calibrations) with each row's nuclide hint and,
    when given, the background taken off: row for row what ``morvex peaks`` prints for it.
    Returns the PeakList, so that its warnings reach the frame's ``attrs["warnings"]``."""
    return find_peaks(
        record,
        first_ch=first_ch,
        last_ch=last_ch,
        fwhm_ch=fwhm_ch,
        rebin=rebin,
        offset=offset,
        filter=filter,
        factor=factor,
        detection_sigma=detection_sigma,
        nuclides=True,
        background=background,
    )


def analyse_spectrum(
    lib: Library,
    fitted: LibrarySpectrum,
    *,
    filter_type: int = 2,
    first_channel: int = 20,
    last_channel: int = 8170,
    max_peaks: int = 200,
    factor: float = 4.0,
) -> npt.NDArray[Any]:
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


def _columns_of(listed: Any) -> dict[str, npt.NDArray[Any]]:
    if isinstance(listed, np.ndarray):
        return {c: listed[c] for c in listed.dtype.names or ()}
    return {c: np.asarray(listed[c]) for c in listed.keys()}  # a DataFrame or a mapping


def _columns(
    name: str,
    index: int,
    record: SpectrumRecord,
    background: SpectrumRecord | None,
    settings: dict[str, Any],
    noted: list[tuple[str, str]],
) -> dict[str, npt.NDArray[Any]]:
    """The frame's rows for one record, as one numpy array per column: the analysis's rows with
    the file's columns. A partition joins them into one DataFrame, which costs far less than a
    DataFrame per file. What the reader, the channel fit and the analysis warn of is appended
    to ``noted`` as (name, message), in the order the tool prints it."""
    analysis = settings["analysis"]
    analyse = settings["analyse"] or DEFAULT_ANALYSIS[analysis]
    options = settings["options"]
    noted.extend((name, text) for text in record.warnings)
    if analysis == "peak_list":
        listed = analyse(record, rebin=settings["rebin"], offset=settings["offset"],
                         background=background, **options)
    else:
        fitted = record._fitted(settings["rebin"], settings["offset"])
        noted.extend((name, text) for text in fitted.warnings)
        listed = analyse(thread_library(), fitted, **options)
    if isinstance(listed, PeakList):
        noted.extend((name, text) for text in listed.warnings)
        if listed.nothing_found:
            noted.append((name, listed.nothing_found))
        listed = listed.rows
    columns = _columns_of(listed)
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


#: What a batch leaves out of its rows with errors="skip": a file that cannot be read, a
#: spectrum it lacks, an analysis that refuses it (a background that cannot be matched, ...).
_SKIPPED_ERRORS = (OSError, ValueError, LookupError)


def _naming(error: Exception, name: str) -> Exception:
    """``error`` with a message that starts with the file's name, of the same type where the
    type can be made from a message (a ReadError already names its file)."""
    text = str(error)
    if text.startswith(name) or (isinstance(error, OSError) and error.filename):
        return error
    try:
        named = type(error)(f"{name}: {text}")
    except Exception:  # a type that wants other arguments: the name goes in a note
        if hasattr(error, "add_note"):  # Python 3.11 and later
            error.add_note(f"in {name}")
        return error
    named.__cause__ = error
    return named


def _message(error: Exception, name: str) -> str:
    if isinstance(error, OSError) and error.filename and error.strerror:
        return f"{name}: {error.strerror}"  # not "[Errno 2] ...: 'name'" after the name
    text = str(error)
    return text if text.startswith(name) else f"{name}: {text}"


_META: dict[str, dict[str, np.dtype[Any]]] = {}


def frame_meta(analysis: str = "peak_list") -> Any:
    """An empty pandas DataFrame with the columns and dtypes of the frames of ``analysis``
    (Dask's ``meta``)."""
    import pandas as pd

    return pd.DataFrame({n: np.empty(0, dtype=d) for n, d in _dtypes(analysis).items()})


def _dtypes(analysis: str) -> dict[str, np.dtype[Any]]:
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


def _frame_of(
    parts: list[dict[str, npt.NDArray[Any]]],
    analysis: str,
    skipped: list[tuple[str, str]] | None = None,
    noted: list[tuple[str, str]] | None = None,
    inputs: int = 0,
) -> Any:
    """One DataFrame of the parts' rows, in order, with the frames' columns and dtypes, and in
    its ``attrs`` the batch's report: the inputs left out with their errors, the warnings, and
    the number of inputs."""
    import pandas as pd

    columns = {
        name: np.concatenate([p[name] for p in parts]).astype(dtype, copy=False)
        if parts
        else np.empty(0, dtype=dtype)
        for name, dtype in _dtypes(analysis).items()
    }
    frame = pd.DataFrame(columns, copy=False)
    frame.attrs.update(skipped=list(skipped or []), warnings=list(noted or []), inputs=inputs)
    return frame


def _settings(
    analysis: str,
    spectrum: int | str | None,
    rebin: int,
    offset: int,
    analyse: Callable[..., Any] | None,
    options: dict[str, Any],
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
    chosen = {**_OPTIONS[analysis], **options}
    # A wrong value fails here, by the tool's rule for its option, not as every file skipped.
    if analysis == "peak_list":
        _search_options(chosen["first_ch"], chosen["last_ch"], chosen["fwhm_ch"], rebin, offset,
                        chosen["filter"], chosen["factor"], chosen["detection_sigma"])
    else:  # the library's scan, with the bounds of the tool's --raw options
        _real("factor", chosen["factor"])
        _whole("max_peaks", chosen["max_peaks"])
    return {
        "analysis": analysis,
        "spectrum": spectrum,
        "rebin": rebin,
        "offset": offset,
        "analyse": analyse,
        "options": chosen,
    }


def file_peaks(
    path: str | os.PathLike[str],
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
    peak list (first_ch, last_ch, fwhm_ch, filter, factor, detection_sigma) or raw table (filter_type,
    first_channel, last_channel, max_peaks, factor) takes them. The file's warnings are in
    ``attrs["warnings"]`` as (path, message). Raises what read() raises, LookupError for a
    spectrum the file lacks, TypeError for an option the analysis lacks; each names the file."""
    settings = _settings(analysis, spectrum, rebin, offset, analyse, options)
    name = os.fsdecode(os.fspath(path))
    noted: list[tuple[str, str]] = []
    try:
        parts = [_file_columns(path, settings, noted)]
    except _SKIPPED_ERRORS as error:
        raise _naming(error, name)
    return _frame_of(parts, analysis, [], noted, 1)


def _file_columns(
    path: str | os.PathLike[str], settings: dict[str, Any], noted: list[tuple[str, str]]
) -> dict[str, npt.NDArray[Any]]:
    file = read(path)
    index = _chosen_spectrum(file, settings["spectrum"])
    name = os.fsdecode(os.fspath(path))
    background = _own_background(file, index) if settings["analysis"] == "peak_list" else None
    return _columns(name, index, file.spectra[index], background, settings, noted)


def _at_once(settings: dict[str, Any]) -> bool:
    """Whether a partition's files can go to the extension in one call: the default peak list
    of each file's first spectrum, in a build with the energies layer (a spectrum chosen by name
    or number follows the tool's rule in _chosen_spectrum, file by file)."""
    return bool(settings["analysis"] == "peak_list" and settings["analyse"] is None
                and settings["spectrum"] is None and hasattr(_core, "peak_lists_of_files"))


def _files_at_once(paths: Sequence[str], errors: str, settings: dict[str, Any]) -> Any:
    """The partition's rows from one call of the extension, which reads and analyses every
    file without the GIL and gathers the rows column by column: no Python object per file or
    row but the texts. A file it could not take is tried again here, one by one, so that its
    error is the one read() or find_peaks() raises (and should it go through, its rows join
    the others in the order of the files)."""
    options = settings["options"]
    search = _search_options(options["first_ch"], options["last_ch"], options["fwhm_ch"],
                             settings["rebin"], settings["offset"], options["filter"],
                             options["factor"], options["detection_sigma"])
    raw = _core.peak_lists_of_files(
        [os.fsencode(p) for p in paths], 0, search.first_ch, search.last_ch, search.fwhm_ch,
        search.filter, search.factor, search.detection_sigma, search.rebin, search.offset)
    noted = [(paths[i], text) for i, text in raw["warnings"]]
    parts: list[dict[str, npt.NDArray[Any]]] = []
    if raw["columns"]:
        columns = dict(raw["columns"])
        columns["nuclide"] = np.array(raw["nuclide"] + [0], dtype=object)[:-1]
        columns["file"] = np.array(list(paths) + [0], dtype=object)[:-1][raw["file"]]
        columns["spectrum"] = raw["spectrum"]
        parts.append(columns)
    skipped: list[tuple[str, str]] = []
    late: list[tuple[int, dict[str, npt.NDArray[Any]]]] = []
    for i in raw["failed"]:
        attempt: list[tuple[str, str]] = []
        try:
            late.append((i, _file_columns(paths[i], settings, attempt)))
        except _SKIPPED_ERRORS as error:
            if errors == "raise":
                raise _naming(error, paths[i])
            skipped.append((paths[i], _message(error, paths[i])))
            continue
        noted.extend(attempt)
    frame = _frame_of(parts + [c for _, c in late], settings["analysis"], skipped, noted,
                      len(paths))
    if late:  # rows of every file in the order of the files
        order = np.concatenate([raw["file"], *[np.full(len(c["peak"]), i) for i, c in late]])
        frame = frame.iloc[np.argsort(order, kind="stable")].reset_index(drop=True)
        frame.attrs["warnings"] = sorted(noted, key=lambda w: paths.index(w[0]))
    return frame


def _files_partition(paths: Sequence[str], errors: str, settings: dict[str, Any]) -> Any:
    if _at_once(settings):
        return _files_at_once(paths, errors, settings)
    parts = []
    skipped: list[tuple[str, str]] = []
    noted: list[tuple[str, str]] = []
    for path in paths:
        attempt: list[tuple[str, str]] = []  # a skipped file's warnings go with it
        try:
            parts.append(_file_columns(path, settings, attempt))
        except _SKIPPED_ERRORS as error:
            if errors == "raise":
                raise _naming(error, path)
            skipped.append((path, _message(error, path)))
            continue
        noted.extend(attempt)
    return _frame_of(parts, settings["analysis"], skipped, noted, len(paths))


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


def _records_partition(items: Iterable[Any], errors: str, settings: dict[str, Any]) -> Any:
    parts = []
    skipped: list[tuple[str, str]] = []
    noted: list[tuple[str, str]] = []
    inputs = 0
    for position, item in enumerate(items):
        inputs += 1
        name = getattr(item, "path", None) or f"item {position}"
        attempt: list[tuple[str, str]] = []
        try:
            background = None
            if isinstance(item, SpectrumFile):
                index = _chosen_spectrum(item, settings["spectrum"])
                name, record = item.path, item.spectra[index]
                if settings["analysis"] == "peak_list":
                    background = _own_background(item, index)
            else:
                name, index, record = _record_of(item, position)
            parts.append(_columns(name, index, record, background, settings, attempt))
        except (ValueError, LookupError) as error:
            if errors == "raise":
                raise _naming(error, name)
            skipped.append((name, _message(error, name)))
            continue
        noted.extend(attempt)
    return _frame_of(parts, settings["analysis"], skipped, noted, inputs)


def _report(frame: Any, what: str = "peak_frame") -> None:
    """The summary of a batch's report through the warnings module, naming the first input
    skipped: nothing is left out without a word."""
    skipped, noted = frame.attrs.get("skipped", []), frame.attrs.get("warnings", [])
    if not skipped and not noted:
        return
    parts = []
    if skipped:
        parts.append(f"{len(skipped)} of {frame.attrs.get('inputs', 0)} inputs skipped "
                     f"(frame.attrs['skipped']; the first: {skipped[0][1]})")
    if noted:
        files = len({name for name, _ in noted})
        parts.append(f"{len(noted)} warnings for {files} inputs (frame.attrs['warnings'])")
    warnings.warn(f"{what}: " + "; ".join(parts), BatchWarning, stacklevel=_caller_level())


def _caller_level() -> int:
    """The stack level of the first caller outside this package and Dask: the line that
    computed the frame, where a warning is of use."""
    import sys

    frame: Any = sys._getframe(1)
    level = 1
    while frame is not None:
        module = frame.f_globals.get("__name__", "")
        if not module.startswith(("morvexcalc", "dask", "distributed")):
            return level
        frame, level = frame.f_back, level + 1
    return 1


def _joined(results: Sequence[Any]) -> Any:
    """The computed partitions as one DataFrame, in order, with their reports joined."""
    import pandas as pd

    frames = list(results)
    joined = pd.concat(frames) if len(frames) > 1 else frames[0]
    joined.attrs = {
        "skipped": [s for f in frames for s in f.attrs.get("skipped", [])],
        "warnings": [w for f in frames for w in f.attrs.get("warnings", [])],
        "inputs": sum(f.attrs.get("inputs", 0) for f in frames),
    }
    return joined


def _finalize(results: Sequence[Any]) -> Any:
    frame = _joined(results)
    _report(frame)
    return frame


def _reporting(frame: Any) -> Any:
    """``frame`` as a PeakFrame: computed, it carries its partitions' reports. A Dask without
    the classic collections (its DataFrames built on expressions) keeps the frame as it is."""
    import dask.dataframe as dd

    try:
        return _peak_frame_type(dd)(frame.dask, frame._name, frame._meta, frame.divisions)
    except (AttributeError, TypeError):
        return frame


_PEAK_FRAME_TYPE: list[type] = []


def _peak_frame_type(dd: Any) -> type:
    if not _PEAK_FRAME_TYPE:

        class PeakFrame(dd.DataFrame):  # type: ignore[misc]  # Dask ships no types here
            """A Dask DataFrame of peak rows whose computed pandas DataFrame carries, in
            ``attrs``, the inputs skipped and the warnings of every partition (frames derived
            from it carry the rows only)."""

            def __dask_postcompute__(self) -> tuple[Callable[..., Any], tuple[()]]:
                return _finalize, ()

        PeakFrame.__module__ = __name__
        PeakFrame.__qualname__ = "PeakFrame"
        _PEAK_FRAME_TYPE.append(PeakFrame)
    return _PEAK_FRAME_TYPE[0]


def _expand(files: str | os.PathLike[str] | Iterable[str | os.PathLike[str]]) -> list[str]:
    """A glob pattern (a str with * ? or [, ** crossing folders) as its sorted matches, one
    path as itself, a sequence of paths as given. An os.PathLike (a pathlib.Path) is always one
    path, and so is a str that names an existing file or folder: "run[2].Spe" is that file,
    not a pattern that matches "run2.Spe"."""
    if isinstance(files, (str, os.PathLike)):
        text = os.fspath(files)
        if isinstance(text, bytes):
            text = os.fsdecode(text)
        if isinstance(files, str) and glob.has_magic(text) and not os.path.lexists(text):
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
    files_per_partition: int = 256,
    errors: str = "raise",
    analyse: Callable[..., Any] | None = None,
    **options: Any,
) -> Any:
    """A lazy ``dask.dataframe.DataFrame`` of the peak lists of ``files``, one row per row of
    each peak list (FRAME_COLUMNS), in the order of the files and of the rows in each: what
    ``morvex peaks --format csv`` prints for the same files.

    ``files``: a glob pattern ("archive/**/*.n42"), one path (a pathlib.Path, or a str that
    names an existing file, is never taken as a pattern), a sequence of paths, or a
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
    the line width), factor (4), detection_sigma (3). The raw table: filter_type (2),
    first_channel (20), last_channel (8170), max_peaks (200), factor (4), as Library.peak().
    Another name raises TypeError at once; a value outside the rule of the tool's option of
    that name raises ValueError at once, in the tool's words.
    ``files_per_partition``: files per task (256): a task costs the scheduler and the transfer
    of its rows some milliseconds, a file about a tenth of one, so a few hundred files keep the
    overhead near a tenth of the work; fewer give more tasks to share among many workers when
    the archive is small.
    ``errors``: "raise" stops the computation at the first file that cannot be read or
    analysed, with an exception whose message starts with the file's name; "skip" leaves
    such files out (as the tool's batches go on past them) and says so: the computed
    DataFrame's ``attrs["skipped"]`` lists them as (path, message), ``attrs["warnings"]``
    holds every warning of the reader, the channel fit and the analysis as (path, message)
    (the lines the tool prints as warnings), ``attrs["inputs"]`` the number of inputs, and a
    BatchWarning sums them up through the ``warnings`` module.
    ``analyse``: the analysis of one spectrum, with analyse_peak_list's arguments (or
    analyse_spectrum's with "raw").

    Nothing is read until the frame is computed; compute with any scheduler. The report in
    ``attrs`` comes with ``frame.compute()`` (and ``dask.compute(frame)``) of the frame this
    function returns; frames derived from it (a selection of columns, a filter) carry rows only.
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
        return _reporting(dd.from_delayed(parts, meta=meta, verify_meta=False))
    paths = _expand(files)
    chunks = [paths[i : i + files_per_partition] for i in range(0, len(paths), files_per_partition)]
    if not chunks:
        return _reporting(dd.from_pandas(meta, npartitions=1))
    task = dask.delayed(_files_partition, pure=True)
    parts = [task(chunk, errors, settings) for chunk in chunks]
    return _reporting(dd.from_delayed(parts, meta=meta, verify_meta=False))
