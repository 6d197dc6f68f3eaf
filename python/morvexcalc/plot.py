"""Plotting with matplotlib: a spectrum on a logarithmic count axis with its peaks and regions.

matplotlib is imported when a plot is drawn, so ``import morvexcalc`` works without it.
"""

import numpy as np


def _peak_channels(peaks):
    """Peak positions from a peak table (its centroids) or a sequence of channels."""
    array = np.asarray(peaks)
    if array.dtype.names is not None:
        if "centroid" not in array.dtype.names:
            raise ValueError("a peak table needs a 'centroid' column")
        return np.asarray(array["centroid"], dtype=np.float64).ravel()
    if array.dtype.kind not in "iuf":
        raise TypeError(f"peaks must be a peak table or channel numbers, got dtype {array.dtype}")
    return array.astype(np.float64).ravel()


def _region_edges(regions):
    """(left, right) channel pairs from RegionOfInterest tuples, a peak table or pairs."""
    array = np.asarray(regions) if not isinstance(regions, (list, tuple)) else None
    if array is not None and array.dtype.names is not None:
        return list(zip(array["left_edge"].tolist(), array["right_edge"].tolist()))
    edges = []
    for region in regions:
        if hasattr(region, "left") and hasattr(region, "right"):
            edges.append((int(region.left), int(region.right)))
        else:
            left, right = region
            edges.append((int(left), int(right)))
    return edges


def plot_spectrum(
    counts, *, peaks=None, regions=None, channels=None, ax=None, title=None, label="counts"
):
    """Draws ``counts`` (one count per channel) as steps on a logarithmic count axis.

    ``peaks``: a peak table from Library.peak() (marked at its centroids) or channel numbers
    (such as Library.naipeak().peaks); each is marked with a triangle above the spectrum and a
    dotted line. ``regions``: RegionOfInterest tuples from Library.aroi(), a peak table (its
    left and right edges) or (left, right) channel pairs, shaded from the left edge's channel to
    the right edge's, both included. Channels with counts of 0 or less have no logarithm and
    are left out of the line. ``channels``: (first, last) to show only that range.

    Returns the matplotlib Axes; ``ax.figure.savefig(path)`` writes the picture.
    """
    import matplotlib.pyplot as plt

    counts = np.asarray(counts, dtype=np.float64)
    if counts.ndim != 1:
        raise ValueError(f"counts must be one-dimensional, got shape {counts.shape}")
    if ax is None:
        _, ax = plt.subplots(figsize=(10, 4.5))
    positions_x = np.arange(counts.size)
    shown = np.ma.masked_less_equal(counts, 0.0)
    ax.plot(positions_x, shown, drawstyle="steps-mid", linewidth=0.7, color="tab:blue", label=label)
    ax.set_yscale("log")
    ax.set_xlabel("channel")
    ax.set_ylabel("counts")
    first, last = (0, max(counts.size - 1, 1)) if channels is None else channels
    ax.set_xlim(first - 0.5, last + 0.5)
    shown_range = counts[max(int(first), 0) : max(int(last) + 1, 0)]
    positive = shown_range[shown_range > 0]
    top = positive.max() if positive.size else 10.0
    ax.set_ylim(0.5, top * 4.0)

    if regions is not None:
        for i, (left, right) in enumerate(_region_edges(regions)):
            ax.axvspan(left - 0.5, right + 0.5, color="tab:orange", alpha=0.25, linewidth=0,
                       label="region" if i == 0 else None)
    if peaks is not None:
        positions = _peak_channels(peaks)
        if positions.size:
            nearest = np.clip(np.rint(positions).astype(np.int64), 0, max(counts.size - 1, 0))
            heights = np.where(counts[nearest] > 0, counts[nearest], 1.0) * 1.6
            for position in positions:
                ax.axvline(position, color="tab:red", linestyle=":", linewidth=0.6)
            ax.plot(positions, heights, linestyle="none", marker="v", color="tab:red",
                    markersize=5, label="peak")
    if title:
        ax.set_title(title)
    ax.legend(loc="upper right")
    return ax
