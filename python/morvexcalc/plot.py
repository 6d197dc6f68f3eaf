"""Plotting with matplotlib: a spectrum on a logarithmic count axis with its peaks and regions.

matplotlib is imported when a plot is drawn, so ``import morvexcalc`` works without it.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt


def _table_of(peaks: Any) -> Any:
    """The rows of a PeakList, a DataFrame's columns as a structured array, else as given."""
    rows = getattr(peaks, "rows", None)
    if isinstance(rows, np.ndarray) and rows.dtype.names is not None:
        return rows  # a PeakList: its rows, in the input file's channels
    if hasattr(peaks, "to_records") and hasattr(peaks, "columns"):  # a pandas DataFrame
        return peaks.to_records(index=False)
    return peaks


def _peak_channels(peaks: Any) -> npt.NDArray[np.float64]:
    """Peak positions from a peak list (PeakList, its rows, peak_list(), a frame's rows: the
    centroid_ch column), a library peak table (its centroids) or a sequence of channels."""
    array = np.asarray(_table_of(peaks))
    if array.dtype.names is not None:
        for column in ("centroid_ch", "centroid"):
            if column in array.dtype.names:
                return np.asarray(array[column], dtype=np.float64).ravel()
        raise ValueError("a peak table needs a 'centroid_ch' or 'centroid' column")
    if array.dtype.kind not in "iuf":
        raise TypeError(f"peaks must be a peak table or channel numbers, got dtype {array.dtype}")
    return array.astype(np.float64).ravel()


def _fit_of(peaks: Any, channels: int) -> tuple[Any, Any] | None:
    """A PeakList's fitted model and its background, where it has them for these channels."""
    model = getattr(peaks, "fit_model", None)
    continuum = getattr(peaks, "fit_continuum", None)
    if model is None or continuum is None:
        return None
    model = np.asarray(model, dtype=np.float64)
    if model.size != channels or not np.any(np.isfinite(model)):
        return None
    return model, np.asarray(continuum, dtype=np.float64)


def fit_residuals(counts: Any, model: Any) -> npt.NDArray[np.float64]:
    """(counts - model) / sqrt(model) per channel, a model under one count taken as one (the
    residuals the tool's plot and the HTML report draw); NaN where the model is (outside the
    fitted regions)."""
    c = np.asarray(counts, dtype=np.float64)
    m = np.asarray(model, dtype=np.float64)
    with np.errstate(invalid="ignore"):
        residual: npt.NDArray[np.float64] = (c - m) / np.sqrt(np.fmax(m, 1.0))
    return residual


def _draw_fit(ax: Any, x: Any, counts: Any, fit: tuple[Any, Any]) -> Any:
    """The fitted model and its background over the spectrum, and the residuals in a pane
    under it that shares its x axis; returns the pane."""
    from mpl_toolkits.axes_grid1 import make_axes_locatable  # type: ignore[import]

    model, continuum = fit
    ax.plot(x, model, color="tab:green", linewidth=1.0, label="fit")
    ax.plot(x, continuum, color="tab:purple", linewidth=0.8, label="fit background")
    pane = make_axes_locatable(ax).append_axes("bottom", size="30%", pad=0.1, sharex=ax)
    residual = fit_residuals(counts, model)
    pane.plot(x, residual, drawstyle="steps-mid", color="tab:red", linewidth=0.7)
    for level, style in ((0.0, "-"), (-2.0, ":"), (2.0, ":")):
        pane.axhline(level, color="grey", linewidth=0.6, linestyle=style)
    shown = residual[np.isfinite(residual)]
    span = float(np.clip(np.ceil(np.max(np.abs(shown))) if shown.size else 3.0, 3.0, 10.0))
    pane.set_ylim(-span, span)
    pane.set_ylabel("residual (\u03c3)")
    # The x axis's title and numbers go under the pane; the spectrum's Axes keeps its title.
    pane.set_xlabel(ax.get_xlabel())
    ax.xaxis.label.set_visible(False)
    ax.tick_params(labelbottom=False)
    return pane


def _region_edges(regions: Any) -> list[tuple[int, int]]:
    """(left, right) channel pairs from a peak list (left_ch, right_ch), a library peak table
    (left_edge, right_edge), RegionOfInterest tuples or pairs."""
    table = _table_of(regions)
    array = np.asarray(table) if not isinstance(table, (list, tuple)) else None
    if array is not None and array.dtype.names is not None:
        for left, right in (("left_ch", "right_ch"), ("left_edge", "right_edge")):
            if left in array.dtype.names and right in array.dtype.names:
                return list(zip(array[left].tolist(), array[right].tolist()))
        raise ValueError("a table of regions needs left_ch and right_ch (or left_edge and "
                         "right_edge) columns")
    edges = []
    for region in table:
        if hasattr(region, "left") and hasattr(region, "right"):
            edges.append((int(region.left), int(region.right)))
        else:
            left, right = region
            edges.append((int(left), int(right)))
    return edges


def _counts_and_calibration(counts: Any, calibration: Any) -> tuple[npt.NDArray[Any], list[float]]:
    """The values to draw and the energy coefficients of their channels: a record's or fitted
    spectrum's own calibration unless one is given (a Calibration, coefficients, ...)."""
    own: Any = ()
    if hasattr(counts, "counts") and hasattr(counts, "energy_calibration"):
        own = counts.energy_calibration
        counts = counts.counts
    if calibration is None:
        calibration = own
    if hasattr(calibration, "coefficients"):  # a Calibration
        calibration = calibration.coefficients
    elif isinstance(calibration, dict):  # a calibrate() result
        calibration = calibration["coefficients"]
    return np.asarray(counts, dtype=np.float64), [float(c) for c in calibration]


def _limits(values: npt.NDArray[np.float64], yscale: str) -> tuple[float, float]:
    """y limits that fit ``values``: on a log axis from half the smallest positive value to four
    times the largest, on a linear axis from 0 (or the lowest value, when negative) to a tenth
    above the highest."""
    finite = values[np.isfinite(values)]
    if yscale == "log":
        positive = finite[finite > 0]
        if not positive.size:
            return 0.5, 10.0
        return positive.min() * 0.5, positive.max() * 4.0
    if not finite.size:
        return 0.0, 1.0
    low, high = min(finite.min(), 0.0), max(finite.max(), 0.0)
    if high == low:
        high = low + 1.0
    return low, high + 0.1 * (high - low)


def plot_spectrum(
    counts: Any,
    *,
    peaks: Any = None,
    regions: Any = None,
    channels: tuple[int, int] | None = None,
    calibration: Any = None,
    ax: Any = None,
    title: str | None = None,
    label: str = "counts",
    ylabel: str | None = None,
    yscale: str = "log",
    fit: bool = True,
    **style: Any,
) -> Any:
    """Draws ``counts`` (one value per channel: counts, or rates such as counts / live time)
    as steps, and returns the matplotlib Axes.

    ``counts``: the values, or a SpectrumRecord (read()) or LibrarySpectrum
    (fit_to_library()), whose counts are drawn on its own calibration.
    ``peaks``: what find_peaks() returns (a PeakList, or its rows), a frame's rows
    (morvexcalc.dask), marked at their ``centroid_ch``; a library peak table from Library.peak()
    (marked at its centroids) or channel numbers (such as Library.naipeak().peaks). Each is
    marked with a triangle above the spectrum and a dotted line. A PeakList is in the input
    file's channels (draw it on the record), the library's tables in library channels (draw them
    on the LibrarySpectrum: after summing, the two differ). ``regions``: a peak list (its
    left_ch and right_ch), RegionOfInterest tuples from Library.aroi(), a library peak table
    (its left and right edges) or (left, right) channel pairs, shaded from the left edge's
    channel to the right edge's, both included. ``channels``: (first, last) to show only that
    range. ``calibration``: a Calibration, a calibrate() result or energy coefficients (keV =
    c[0] + c[1] ch + ..., as a record's energy_calibration), by default the record's own: the
    x axis then shows keV, and peaks, regions and ``channels`` are still given in channels.
    ``yscale``: "log" (values of 0 or less have no logarithm and are
    left out of the line) or "linear". The y axis fits the values shown. ``ylabel``: the y
    axis's title ("counts" by default). ``ax``: draw into these Axes instead of a new figure.
    ``fit``: where ``peaks`` is a PeakList found with the peak-shape fit and ``counts`` its
    channels, draw the fitted model and its background over the fitted regions, and under the
    spectrum a pane of the residuals, fit_residuals(): (counts - model) / sqrt(model), sharing
    its x axis (the figure's last Axes); ``fit=False`` leaves them out.
    Other keywords (color, linewidth, drawstyle, ...) go to matplotlib's plot() of the spectrum.

    ``ax.figure.savefig(path)`` writes the picture.
    """
    import matplotlib.pyplot as plt

    from ._tables import channel_energy

    counts, coefficients = _counts_and_calibration(counts, calibration)
    if counts.ndim != 1:
        raise ValueError(f"counts must be one-dimensional, got shape {counts.shape}")
    if yscale not in ("log", "linear"):
        raise ValueError(f"yscale = {yscale!r}: give 'log' or 'linear'")
    if ax is None:
        _, ax = plt.subplots(figsize=(10, 4.5))
    if coefficients:

        def x_of(ch: Any) -> npt.NDArray[np.float64]:
            return channel_energy(coefficients, ch)

        ax.set_xlabel("energy (keV)")
    else:

        def x_of(ch: Any) -> npt.NDArray[np.float64]:
            return np.asarray(ch, dtype=np.float64)

        ax.set_xlabel("channel")
    positions_x = x_of(np.arange(counts.size))
    masked: Any = np.ma.masked_less_equal  # numpy leaves it unannotated
    shown = masked(counts, 0.0) if yscale == "log" else counts
    line_style = {"drawstyle": "steps-mid", "linewidth": 0.7, "color": "tab:blue"}
    line_style.update(style)
    ax.plot(positions_x, shown, label=label, **line_style)
    ax.set_yscale(yscale)
    ax.set_ylabel(ylabel or "counts")
    first, last = (0, max(counts.size - 1, 1)) if channels is None else channels
    ax.set_xlim(*sorted((float(x_of(first - 0.5)), float(x_of(last + 0.5)))))
    ax.set_ylim(*_limits(counts[max(int(first), 0) : max(int(last) + 1, 0)], yscale))

    if regions is not None:
        for i, (left, right) in enumerate(_region_edges(regions)):
            ax.axvspan(float(x_of(left - 0.5)), float(x_of(right + 0.5)), color="tab:orange",
                       alpha=0.25, linewidth=0, label="region" if i == 0 else None)
    if peaks is not None:
        positions = _peak_channels(peaks)
        if positions.size:
            nearest = np.clip(np.rint(positions).astype(np.int64), 0, max(counts.size - 1, 0))
            floor = ax.get_ylim()[0] if yscale == "log" else 0.0
            heights = counts[nearest]
            heights = np.where(heights > floor, heights, ax.get_ylim()[0]) * (
                1.6 if yscale == "log" else 1.0
            ) + (0.0 if yscale == "log" else 0.03 * (ax.get_ylim()[1] - ax.get_ylim()[0]))
            marked = x_of(positions)
            for position in marked:
                ax.axvline(position, color="tab:red", linestyle=":", linewidth=0.6)
            ax.plot(marked, heights, linestyle="none", marker="v", color="tab:red",
                    markersize=5, label="peak")
    if fit and peaks is not None and (model := _fit_of(peaks, counts.size)) is not None:
        _draw_fit(ax, positions_x, counts, model)
    if title:
        ax.set_title(title)
    ax.legend(loc="upper right")
    return ax
