"""Readable names for the integer codes the routines take. Each member is its code (an IntEnum),
so ``lib.peak(FilterType.ZERO_AREA_9)`` and ``lib.peak(1)`` are the same call."""

import enum

__all__ = ["CentroidMethod", "FilterType", "SmoothingType"]


class FilterType(enum.IntEnum):
    """Filters of the zero-area-filter peak search (Library.peak(), ``filter_type``)."""

    ZERO_AREA_7 = 0  #: 7-point zero-area filter
    ZERO_AREA_9 = 1  #: 9-point zero-area filter
    ZERO_AREA_13 = 2  #: 13-point zero-area filter (the command-line tool's default)
    SECOND_DERIVATIVE_7 = 3  #: 7-point second-derivative filter
    SECOND_DERIVATIVE_9 = 4  #: 9-point second-derivative filter
    SECOND_DERIVATIVE_13 = 5  #: 13-point second-derivative filter


class SmoothingType(enum.IntEnum):
    """Smoothing rules (Library.smooth(), ``type``)."""

    SAVITZKY_GOLAY = 0  #: least-squares (Savitzky-Golay) weights, width 5, 7 or 9
    NEAR_GAUSSIAN = 1  #: near-Gaussian weights, width 5, 7 or 9
    FIXED_KERNEL = 2  #: the fixed five-channel kernel 1, 1, 3, 2, 2 / 9
    HELD_WINDOW = 3  #: the window held from the previous call (any other code does the same)


class CentroidMethod(enum.IntEnum):
    """Centroid estimators (Library.peakfch() and Library.centroid(), ``type``)."""

    DERIVATIVE_ZERO = 0  #: zero crossing of the derivative stencil
    CENTRE_OF_GRAVITY = 1  #: centre of gravity of four channels
    GAUSSIAN = 2  #: Gaussian three-point interpolation
    PARABOLIC = 3  #: parabolic three-point interpolation
