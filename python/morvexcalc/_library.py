"""morvexcalc.Library: the numerical routines for one pair of 8192-channel spectra."""

from __future__ import annotations

import os
import warnings
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _checks as check
from . import _core
from ._results import (
    DerivativePeaks,
    FilterResponse,
    LogFit,
    PeakSearchState,
    RegionOfInterest,
    SmoothWindow,
    WidthFit,
)

#: Channels in each spectrum, numbered 0 to 8191.
SPC_CHANNELS = _core.SPC_CHANNELS
LAST_CHANNEL = SPC_CHANNELS - 1
#: Highest polynomial degree fitdim() accepts, and highest index fitans() answers.
FIT_MAX_DEGREE = _core.FIT_MAX_DEGREE
FIT_MAX_INDEX = _core.FIT_MAX_INDEX
#: Most values fitLOG() uses.
LOGFIT_MAX_POINTS = _core.LOGFIT_MAX_POINTS
#: Filter types of peak(): 7-, 9-, 13-point filters and their second-derivative versions.
FILTER_TYPES = 6


def _scan_arguments(
    filter_type: Any, first_channel: Any, last_channel: Any, max_peaks: Any, factor: Any
) -> tuple[int, int, int, int, float, int]:
    """The checked arguments of a scan, and the peak-table entries it can need."""
    if (
        type(filter_type) is int
        and type(first_channel) is int
        and type(last_channel) is int
        and type(max_peaks) is int
        and type(factor) is float
        and 0 <= filter_type < FILTER_TYPES
        and 0 <= first_channel <= last_channel <= LAST_CHANNEL
        and 0 <= max_peaks <= check.INT32_MAX
        and factor == factor  # not NaN
    ):  # the common case, without a call per argument
        entries = min(max_peaks + 1, last_channel - first_channel + 3)
        return filter_type, first_channel, last_channel, max_peaks, factor, entries
    filter_type = check.in_range(filter_type, "filter_type", 0, FILTER_TYPES - 1)
    first = check.in_range(first_channel, "first_channel", 0, LAST_CHANNEL)
    last = check.in_range(last_channel, "last_channel", first, LAST_CHANNEL)
    max_peaks = check.in_range(max_peaks, "max_peaks", 0, None)
    factor = check.real(factor, "factor", finite=False)
    # At most one entry per scan step: last - first + 2 channels tested, plus the final step.
    entries = min(max_peaks + 1, last - first + 3)
    return filter_type, first, last, max_peaks, factor, entries


#: Most worker threads peak_many() takes: the command-line tool's bound on ``-j``.
MAX_THREADS = _core.MAX_THREADS


def peak_many(
    spectra: npt.ArrayLike | Sequence[npt.ArrayLike],
    filter_type: int = 2,
    first_channel: int = 20,
    last_channel: int = 8170,
    max_peaks: int = 200,
    factor: float = 4.0,
    threads: int | None = None,
    *,
    errors: str = "raise",
) -> list[npt.NDArray[Any] | None]:
    """Library(s).peak(filter_type, first_channel, last_channel, max_peaks, factor) for every
    spectrum s of ``spectra``, in parallel: returns the list of peak tables, in order, each the
    same to the bit as that call's.

    ``spectra``: a two-dimensional array with one spectrum per row, or a sequence of
    one-dimensional arrays, each of at most 8192 whole counts of any integer or floating-point
    dtype (see Library.load()). The workers read the counts where they lie and convert them
    while loading: no copy of the batch is made.
    ``threads``: workers, each scanning with its own instance; None or 0 (as the tool's ``-j
    0``): one per processor; at most MAX_THREADS (4096, the tool's bound on ``-j``), and never
    more than there are spectra. One thread per processor is kept for later calls; any above
    that end with the call. A system that cannot start as many threads runs the batch on fewer.
    The workers scan without the GIL: one scan takes tens of microseconds, too short for Python
    threads calling Library.peak() to gain from running side by side, while a batch keeps every
    worker busy. Meanwhile the calling thread makes the tables of the spectra finished so far,
    taking the GIL only for that, so other Python threads run during the batch. With one
    thread, or a batch too short to repay waking the workers (a few spectra), the calling thread
    scans by itself, releasing the GIL for each run of scans and making their tables after it.
    ``errors``: "raise" (the default) raises at the first spectrum that cannot be loaded, with
    a message that starts with its place, ``spectra[i]``; "skip" puts None in its place, scans
    the others, and sums the skipped ones up in one BatchWarning naming each.

    Raises as Library.peak() and Library.load() do, and ValueError for threads outside
    0..MAX_THREADS or an unknown ``errors``.
    """
    arguments = _scan_arguments(filter_type, first_channel, last_channel, max_peaks, factor)
    if errors not in ("raise", "skip"):
        raise ValueError(f"errors = {errors!r}: give 'raise' or 'skip'")
    threads = check.in_range(0 if threads is None else threads, "threads", 0, MAX_THREADS)
    if threads == 0:
        threads = os.cpu_count() or 1
    tables = _core.Library.peak_many(spectra, *arguments, threads, errors == "skip")
    refused = [(i, t) for i, t in enumerate(tables) if isinstance(t, str)]
    if not refused:
        return tables  # type: ignore[return-value]
    from ._reading import BatchWarning

    shown = "; ".join(text for _, text in refused[:5])
    more = f"; and {len(refused) - 5} more" if len(refused) > 5 else ""
    warnings.warn(f"peak_many: {len(refused)} of {len(tables)} spectra skipped: {shown}{more}",
                  BatchWarning, stacklevel=2)
    return [None if isinstance(t, str) else t for t in tables]


class Library:
    """One instance of the library: an input spectrum (``spc``) and a calculated spectrum
    (``calcspc``) of 8192 signed 32-bit counts each, the smoothing window, the peak-search state
    and the fit matrix. Everything starts at zero.

    Instances share nothing with each other nor with the process-wide instance behind the C
    interface of libmorvexcalc.so. Each method does what the C function of the same name does,
    to the bit, with two differences:

    * arguments the C interface answers with an out-of-range rule (reading 0, dropping a write,
      refusing with -1) raise ``TypeError``, ``ValueError`` or ``IndexError`` instead, as each
      method says;
    * results come back as numpy arrays and named tuples instead of through pointers.

    The heavier routines (naipeak, fitdim, fitLOG, load, smooth up to a last channel of 2499 or
    more, peak over 500 channels or more) release the GIL while they run, so instances in other
    threads can work meanwhile; calls of about a microsecond or less keep it. Each routine is short, though, so
    for many spectra morvexcalc.peak_many() (one GIL release per batch) is the parallel route.

    Sharing one instance between threads: each method call is atomic (the instance holds a
    lock for the call's whole work, so no call sees another half done), but a sequence of calls
    is not: between ``load()`` and ``peak()`` in one thread, another thread may load its own
    spectrum. Threads that each run load-then-analyse sequences need one instance each (or a
    lock of their own around each sequence). Calls that only read (spectrum(), calculated(),
    gch(), the state properties, the static methods) may share an instance freely.

    ``Library(counts)`` loads ``counts`` at once (see load()).
    """

    def __init__(self, counts: npt.ArrayLike | None = None, first: int = 0) -> None:
        self._lib = _core.Library()
        if counts is not None:
            self.load(counts, first)

    # ------------------------------------------------------------------------------------------
    # Channel store
    # ------------------------------------------------------------------------------------------

    def load(self, counts: npt.ArrayLike, first: int = 0) -> None:
        """Replaces the input spectrum: channel ``first + i`` becomes ``counts[i]`` and every
        other channel 0, in one call. The calculated spectrum is not touched.

        ``counts``: one-dimensional array (or sequence) of whole counts in the signed 32-bit
        range, of any integer or floating-point dtype (floats must hold whole numbers, as read()
        returns them); converted in the extension and stored without scaling or clipping.

        Raises ValueError when a channel ``first .. first + len(counts) - 1`` lies outside
        0..8191 (the C interface drops such writes) or a count is not a whole number in the
        signed 32-bit range (nothing is stored then), TypeError for a non-numeric array.
        """
        if first.__class__ is not int or not 0 <= first < SPC_CHANNELS:
            first = check.integer(first, "first")  # the extension checks the channels' range
        self._lib.load(counts, first, True)

    def write(self, counts: npt.ArrayLike, first: int = 0) -> None:
        """Writes ``counts[i]`` into channel ``first + i`` of the input spectrum, keeping every
        other channel (the C interface's send-spectrum call). Arguments and errors as load()."""
        if first.__class__ is not int or not 0 <= first < SPC_CHANNELS:
            first = check.integer(first, "first")
        self._lib.load(counts, first, False)

    def spectrum(self) -> npt.NDArray[np.int32]:
        """A copy of the input spectrum: int32 array of 8192 counts."""
        return self._lib.spectrum()

    def calculated(self) -> npt.NDArray[np.int32]:
        """A copy of the calculated spectrum (written by smooth() and naipeak()): int32 array
        of 8192 counts; channels no routine has written are 0."""
        return self._lib.calculated()

    def gch(self, ch: int) -> int:
        """Reads channel ``ch`` (0..8191) of the input spectrum: the count exactly as stored.

        Raises IndexError outside 0..8191 (the C interface reads 0). getspc() is the same."""
        return self._lib.gch(check.channel(ch, "ch", SPC_CHANNELS))

    def getspc(self, ch: int) -> int:
        """Reads channel ``ch`` of the input spectrum; the same as gch()."""
        return self._lib.getspc(check.channel(ch, "ch", SPC_CHANNELS))

    def getCalcspc(self, ch: int) -> int:  # noqa: N802 - the library's name
        """Reads channel ``ch`` (0..8191) of the calculated spectrum; 0 where no routine wrote.

        Raises IndexError outside 0..8191 (the C interface reads 0)."""
        return self._lib.getCalcspc(check.channel(ch, "ch", SPC_CHANNELS))

    def sendspc(self, ch: int, value: int) -> None:
        """Writes ``value`` (any signed 32-bit count, stored without scaling or clipping) into
        channel ``ch`` of the input spectrum. The calculated spectrum is not touched.

        Raises IndexError for ``ch`` outside 0..8191 (the C interface drops the write) and
        ValueError for a value outside the signed 32-bit range."""
        self._lib.sendspc(check.channel(ch, "ch", SPC_CHANNELS), check.integer(value, "value"))

    # ------------------------------------------------------------------------------------------
    # Smoothing
    # ------------------------------------------------------------------------------------------

    def smooth(  # noqa: A002 - the library's name
        self, type: int = 0, width: int = 5, last: int = LAST_CHANNEL
    ) -> npt.NDArray[np.int32]:
        """Smooths the input spectrum into channels 0..``last`` of the calculated spectrum and
        returns a copy of the calculated spectrum (int32, 8192 counts).

        ``type``: 0 Savitzky-Golay least-squares weights, 1 near-Gaussian weights, 2 the fixed
        five-channel kernel; any other type smooths with the window held from earlier calls
        (SmoothingType names them). The defaults (type 0, width 5, every channel) are those of
        ``morvex smooth``.
        ``width``: window width in channels; for types 0 and 1, 5, 7 or 9 selects the window.
        Channels 0..``width`` and ``last - width``..``last`` are copied unchanged (``width`` + 1
        channels at each end); channels above ``last`` keep their values.

        Contract details kept on purpose: the fixed kernel of type 2 weighs the channels above
        the centre twice (weights 1, 1, 3, 2, 2, divided by 9, rounded by adding 0.5 and
        truncating), so smoothed peaks move a third of a channel toward lower channels; types 0
        and 1 truncate toward zero (a flat 1000 becomes 998 with type 1, width 5); the window
        persists: type 2 sets 3 terms and keeps the weight row.

        Raises ValueError outside the bounds 2 <= width <= last <= 8191, for a width other than
        5, 7, 9 with type 0 or 1, and for a type that uses the held window when none has been
        selected yet (the C interface returns -1 for width < 2, reads channels outside as 0 and
        smooths everything to 0 without a window).
        """
        if not (
            type.__class__ is int
            and width.__class__ is int
            and last.__class__ is int
            and 0 <= type <= 2
            and 2 <= width <= last <= LAST_CHANNEL
        ):  # the common case goes straight on
            type = check.integer(type, "type")  # noqa: A001
            width = check.in_range(width, "width", 2, None)
            last = check.in_range(last, "last", width, LAST_CHANNEL)
        if type in (0, 1) and width not in (5, 7, 9):
            raise ValueError(f"width = {width}: smoothing types 0 and 1 take width 5, 7 or 9")
        if type not in (0, 1, 2) and self.smooth_window.terms == 0:
            raise ValueError(
                f"type = {type} smooths with the held window, but no window has been selected "
                "(smooth with type 0, 1 or 2 first)"
            )
        return self._lib.smooth(type, width, last)

    @property
    def smooth_window(self) -> SmoothWindow:
        """The smoothing window held for the next call: SmoothWindow(terms, row)."""
        return SmoothWindow(*self._lib.smooth_window())

    # ------------------------------------------------------------------------------------------
    # Zero-area-filter peak search
    # ------------------------------------------------------------------------------------------

    def peak(
        self,
        filter_type: int = 2,
        first_channel: int = 20,
        last_channel: int = 8170,
        max_peaks: int = 200,
        factor: float = 4.0,
    ) -> npt.NDArray[Any]:
        """Scans channels ``first_channel``..``last_channel`` (inclusive) for peaks and analyses
        each into one row of the returned peak table.

        ``filter_type``: 0..5, the 7-, 9-, 13-point zero-area filters and the 7-, 9-, 13-point
        second-derivative filters (FilterType names them). ``max_peaks``: the stored peaks at which the scan stops.
        ``factor``: significance in standard deviations of the filter response.

        The defaults (filter 2, channels 20..8170, 200 peaks, factor 4) are those of
        ``morvex peaks``.

        Returns a numpy structured array (dtype PEAK_TABLE_DTYPE) with one row per stored peak
        and the seven columns ``centroid`` (channels), ``net_area``, ``background`` and
        ``net_sigma`` (counts; net_sigma is 0 when the net area is not positive), ``fwhm``
        (channels, from the net counts), ``left_edge`` and ``right_edge`` (channels).

        Intended, and kept: the table can hold ``max_peaks`` + 1 rows, since the final analysis
        after the stop test can store one more; a run of significant channels reaching three or
        more channels past its lowest channel yields a second row for the same peak, taken from
        its rising flank; edges are asymmetric (p - 1.6 w, p + 1.8 w) and centred on the peak
        channel, not on the centroid.

        Afterwards comp() uses this filter type, and the fit matrix holds the background line of
        the last analysed peak (coefficients()).

        Raises ValueError for a filter type outside 0..5 (the C interface refuses it silently
        and returns the previous count), channels outside 0 <= first <= last <= 8191, a negative
        max_peaks (C counts it as 0), and a NaN factor.
        """
        if (
            filter_type.__class__ is int
            and first_channel.__class__ is int
            and last_channel.__class__ is int
            and max_peaks.__class__ is int
            and factor.__class__ is float
            and 0 <= filter_type < FILTER_TYPES
            and 0 <= first_channel <= last_channel <= LAST_CHANNEL
            and 0 <= max_peaks <= check.INT32_MAX
            and factor == factor  # not NaN
        ):  # the common case, checked here without a call (as _scan_arguments checks it)
            entries = min(max_peaks + 1, last_channel - first_channel + 3)
            count, table = self._lib.peak(
                filter_type, first_channel, last_channel, max_peaks, factor, entries
            )
        else:
            arguments = _scan_arguments(filter_type, first_channel, last_channel, max_peaks, factor)
            entries = arguments[-1]
            count, table = self._lib.peak(*arguments)
        if count > entries:  # pragma: no cover - guards the bound computed above
            raise RuntimeError(f"peak() stored {count} entries, expected at most {entries}")
        return table

    def comp(self, channel: int, factor: float) -> FilterResponse:
        """Zero-area filter response and significance threshold at ``channel``, for callers
        that drive the scan themselves (see peak_find()).

        response = sum of count x weight over ``channel`` - (n-1) .. ``channel`` + (n-1) (32-bit
        integer sums that wrap); variance = sum of count x weight^2; threshold = 0 -
        sqrt(variance) x ``factor``. Filter type and n are those the last peak() call set (type 0
        with n = 0, the centre weight alone, before any peak()). Neighbours outside 0..8191 read
        as 0, so any channel is accepted (the scan itself reaches ``last`` + 1).

        Returns FilterResponse(response, variance, threshold); ``.significant`` is True when the
        response is strictly below the threshold. Raises ValueError for a NaN factor (the C
        interface gives a NaN threshold, which nothing falls below).
        """
        channel = check.integer(channel, "channel")
        factor = check.real(factor, "factor", finite=False)
        return FilterResponse(*self._lib.comp(channel, factor))

    def peak_find(self, channel: int) -> np.void | None:
        """One step of the peak scan: records, arms, or analyses the pending candidate.

        With no candidate pending, records ``channel`` as the candidate. With one pending and the
        analysis not yet armed, only arms it. Otherwise analyses the recorded candidate into the
        next entry of the scan and records ``channel`` as the new candidate. The analysis reads
        channels p - 34 .. p + 34 at most (outside 0..8191 they read 0) and replaces the fit
        matrix.

        Returns the analysed entry as one record of PEAK_TABLE_DTYPE (fields as in peak()), or
        None when the step only recorded or armed. The state is the one the last peak() and
        comp() left (before any peak() everything is 0, so the first call records).
        """
        row = self._lib.peak_find(check.integer(channel, "channel"))
        return None if row is None else row[0]

    @property
    def peak_search_state(self) -> PeakSearchState:
        """A read-only copy of the peak-search state: PeakSearchState."""
        return PeakSearchState(**self._lib.peak_search_state())

    # ------------------------------------------------------------------------------------------
    # Derivative peak search
    # ------------------------------------------------------------------------------------------

    def naipeak(
        self, window: int = 7, min_run: int = 2, start: int = 0, stop: int = SPC_CHANNELS
    ) -> DerivativePeaks:
        """Derivative peak search over channels ``start`` .. ``stop`` - 1.

        D(x) = sum over k = 1..window/2 of k x (spc[x+k] - spc[x-k]), summed in single
        precision; the calculated spectrum becomes D truncated at every examined channel and 0
        everywhere else. A peak is reported when D stops being positive after more than
        ``min_run`` consecutive positive channels: the channel of the largest count in
        x-10 .. x+9 (the first on a tie; channel 0 when no count there is above 0). The same
        channel can be reported twice, and it can lie outside the examined range.

        The defaults (window 7, runs of more than 2 channels, every channel) are those of
        ``morvex derivative``.

        Returns DerivativePeaks(peaks, derivative): the peak channels (int32 array) and a copy of
        the calculated spectrum (int32, 8192 counts).

        Raises ValueError for window < 2 (the C interface finds nothing), min_run < 0 (C counts
        it as 0) and a range outside 0 <= start <= stop <= 8192 (C does not examine channels
        outside 0..8191).
        """
        window = check.in_range(window, "window", 2, None)
        min_run = check.in_range(min_run, "min_run", 0, None)
        start = check.in_range(start, "start", 0, SPC_CHANNELS)
        stop = check.in_range(stop, "stop", start, SPC_CHANNELS)
        return DerivativePeaks(*self._lib.naipeak(window, min_run, start, stop))

    # ------------------------------------------------------------------------------------------
    # Peak shape and regions
    # ------------------------------------------------------------------------------------------

    @staticmethod
    def comp_fwhm(
        centroid: float, channel: int, count1: float, count2: float, count3: float, count4: float
    ) -> WidthFit:
        """Gaussian width, height and area from four values at positions ``channel`` - 1 ..
        ``channel`` + 2 (``count2`` is at ``channel``).

        A straight-line least-squares fit of ln(count) against (position - ``centroid``)^2, with
        the rounded constants -2.773 for -4 ln 2 and 1.064 for the area factor (intended).
        Counts of exactly 0.0 count as 1.0.

        Returns WidthFit(fwhm, height, area): fwhm 0..20 in position units (0 when the points do
        not bend downward or the fit is degenerate, and 0 when the width exceeds 20 while height
        and area keep the unclipped values); height at the centroid; area = 1.064 x width x
        height. A degenerate fit (all four counts equal, for instance) gives 0 for all three.

        Raises ValueError for a negative count (which has no logarithm: the C interface returns
        NaN height and area) and for NaN or infinite arguments.
        """
        centroid = check.real(centroid, "centroid")
        channel = check.integer(channel, "channel")
        given = (count1, count2, count3, count4)
        counts = [check.real(c, f"count{i}") for i, c in enumerate(given, 1)]
        for i, c in enumerate(counts, 1):
            if c < 0:
                raise ValueError(f"count{i} = {c} is negative and has no logarithm")
        return WidthFit(*_core.Library.comp_fwhm(centroid, channel, *counts))

    def aroi(
        self, window: int = 8, channel: int | None = None, last: int = LAST_CHANNEL
    ) -> RegionOfInterest:
        """Finds the peak near ``channel``, its region of interest, areas, width and uncertainty.

        The peak channel P has the largest five-channel sum in ``channel`` - ``window`` ..
        ``channel`` + ``window`` - 1 (``channel`` itself wins ties, then the lowest channel). The
        edges walk outward while the counts fall (left at most to P - 3 x window, right to
        P + 4 x window) and are narrowed to 3 FWHM around P when a width is fitted on four blocks
        of window/4 channels. Background: the 32-bit trapezoid (spc[left] + spc[right]) x
        channels / 2, truncated.

        ``window``: search half-width, walk offset and 4 x block size, in channels. ``last``:
        upper channel limit of the search, the right walk and the right edge. The defaults
        (window 8, every channel) are those of ``morvex roi``; ``channel`` is required
        (``lib.aroi(channel=661)`` takes the default window).

        Returns RegionOfInterest(status, peak_channel, left, right, gauss_area, net_area,
        background, fwhm, net_sigma): edges included in the region; areas in counts; fwhm in
        channels, 0 when none was fitted; net_sigma 0 when the variance is not positive; status
        0, or -1 when a block sum below 1 was raised to 1 (always so for window < 4).

        Raises ValueError outside the bounds 0 <= window, 2 window + 5 <= channel <= 8186 -
        2 window, 11 <= last <= 8191 (the C interface reads channels outside 0..8191 as 0).
        """
        if channel is None:
            raise TypeError("aroi() needs the channel near the peak: aroi(window, channel)")
        window = check.in_range(window, "window", 0, (8186 - 5) // 4)
        channel = check.in_range(channel, "channel", 2 * window + 5, 8186 - 2 * window)
        last = check.in_range(last, "last", 11, LAST_CHANNEL)
        return RegionOfInterest(*self._lib.aroi(window, channel, last))

    @staticmethod
    def peakfch(  # noqa: A002 - the library's name
        type: int, ch: int, y_m2: int, y_m1: int, y_0: int, y_p1: int, y_p2: int, y_p3: int
    ) -> float:
        """Centroid of a peak, in channels, from the counts of channels ``ch`` - 2 .. ``ch`` + 3.

        ``type`` (CentroidMethod names them): 0 zero crossing of the derivative stencil (-0.2, -1, 0, 1, 0.2) between ``ch``
        and ``ch`` + 1; 1 centre of gravity of ``ch`` - 1 .. ``ch`` + 2; 2 Gaussian three-point
        interpolation; 3 parabolic three-point interpolation. Degenerate cases return ``ch``
        exactly: a zero denominator (type 0: equal derivative estimates; type 1: counts summing to
        0; type 3: 2 y_0 = y_p1 + y_m1) and, for type 2, a zero or negative logarithm argument or
        a zero logarithm ratio. Reads no state.

        Raises ValueError for a type outside 0..3 (the C interface returns ``ch``) and counts
        outside the signed 32-bit range.
        """
        type = check.in_range(type, "type", 0, 3)  # noqa: A001
        ch = check.integer(ch, "ch")
        names = ("y_m2", "y_m1", "y_0", "y_p1", "y_p2", "y_p3")
        ys = [check.integer(y, n) for y, n in zip((y_m2, y_m1, y_0, y_p1, y_p2, y_p3), names)]
        return _core.Library.peakfch(type, ch, *ys)

    def centroid(self, type: int, ch: int) -> float:  # noqa: A002 - peakfch's name
        """peakfch() on the loaded spectrum: the centroid from channels ``ch`` - 2 .. ``ch`` + 3.

        Raises IndexError unless all six channels lie in 0..8191, ValueError as peakfch()."""
        ch = check.integer(ch, "ch")
        if not 2 <= ch <= LAST_CHANNEL - 3:
            raise IndexError(
                f"ch = {ch}: channels ch - 2 .. ch + 3 must lie in 0 .. {LAST_CHANNEL}"
            )
        return self.peakfch(type, ch, *(self._lib.gch(c) for c in range(ch - 2, ch + 4)))

    # ------------------------------------------------------------------------------------------
    # Least-squares fitting
    # ------------------------------------------------------------------------------------------

    def fitdim(self, x: npt.ArrayLike, y: npt.ArrayLike, degree: int) -> npt.NDArray[np.float64]:
        """Least-squares polynomial of degree ``degree`` through the points (x[i], y[i]).

        Normal equations in an 18 x 18 matrix solved by Gauss-Jordan elimination without pivot
        search; the coefficients stay until the next fit (fitdim(), fitLOG(), or any peak
        analysis) and are read with fitans() or coefficients(). With fewer distinct x than
        coefficients a pivot is zero and the coefficients are NaN or infinite (nearly zero pivots
        give finite values of no meaning).

        Returns the ``degree`` + 1 coefficients, of x^0 first (float64 array).

        Raises ValueError for a degree outside 0..15 (the C interface refuses it with -1), for x
        and y of different lengths (C uses the shorter) and for fewer than ``degree`` + 1
        points; TypeError for non-numeric arrays.
        """
        xs = check.real_array(x, "x")
        ys = check.real_array(y, "y")
        degree = check.in_range(degree, "degree", 0, FIT_MAX_DEGREE)
        if xs.size != ys.size:
            raise ValueError(f"x has {xs.size} points but y has {ys.size}")
        if xs.size < degree + 1:
            raise ValueError(
                f"a degree-{degree} fit needs at least {degree + 1} points, got {xs.size}"
            )
        self._lib.fitdim(xs, ys, degree)
        return self._lib.coefficients()[: degree + 1]

    def fitans(self, index: int) -> float:
        """Coefficient ``index`` (of x^index) of the last fit; 0.0 above the last fit's degree and
        before any fit.

        Raises IndexError for an index outside 0..16 (the C interface gives 0.0 and -1)."""
        index = check.integer(index, "index")
        if not 0 <= index <= FIT_MAX_INDEX:
            raise IndexError(f"index = {index} is outside 0 .. {FIT_MAX_INDEX}")
        return self._lib.fitans(index)

    def coefficients(self) -> npt.NDArray[np.float64]:
        """All 17 coefficients fitans(0) .. fitans(16) of the last fit (float64 array)."""
        return self._lib.coefficients()

    def fitLOG(  # noqa: N802 - the library's name
        self, values: npt.ArrayLike, first: int = 0, number: int | None = None
    ) -> LogFit:
        """Straight line through log10 of ``values[first .. first + number - 1]`` against the
        index.

        ``values``: array indexed by the abscissa (entries before ``first`` are not read).
        ``number``: values to use, by default all from ``first`` on. Values below 1.0 count as
        1.0 (logarithm 0). Afterwards fitans(0) gives the intercept at index 0 (not at
        ``first``) and fitans(1) the slope per index.

        Returns LogFit(intercept, slope), in log10 units.

        Raises ValueError when ``number`` exceeds 4000 (the C interface ignores the rest without
        notice), is below 2 (C leaves a zero pivot), or reaches past the end of ``values``, and
        for a negative ``first``.
        """
        run = check.real_array(values, "values")
        first = check.in_range(first, "first", 0, None)
        used = check.in_range(run.size - first if number is None else number, "number", 2,
                              LOGFIT_MAX_POINTS)
        if first + used > run.size:
            raise ValueError(
                f"values[{first} .. {first + used - 1}] reaches past the {run.size} values"
            )
        self._lib.fitLOG(run[first : first + used], first)
        return LogFit(self._lib.fitans(0), self._lib.fitans(1))
