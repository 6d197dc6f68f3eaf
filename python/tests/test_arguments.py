"""Arguments the C interface answers with an out-of-range rule raise a clear exception, and a
refused call changes nothing in the instance."""

import math

import numpy as np
import pytest

import morvexcalc

S = morvexcalc.Library.comp_fwhm
P = morvexcalc.Library.peakfch

# (call on a loaded instance, exception, words the message must contain)
BAD_CALLS = [
    (lambda lib: lib.load(np.zeros(8193, np.int32)), ValueError, "0 .. 8191"),
    (lambda lib: lib.load([1, 2, 3], first=8190), ValueError, "0 .. 8191"),
    (lambda lib: lib.load([1, 2, 3], first=-1), ValueError, "0 .. 8191"),
    (lambda lib: lib.load(np.zeros((2, 10))), ValueError, "one-dimensional"),
    (lambda lib: lib.load([1.0, 2.5]), ValueError, "whole counts"),
    (lambda lib: lib.load([1.0, math.nan]), ValueError, "NaN"),
    (lambda lib: lib.load(np.array([2**31])), ValueError, "32-bit"),
    (lambda lib: lib.load(["1", "2"]), TypeError, "dtype"),
    (lambda lib: lib.load(np.array([True, False])), TypeError, "dtype"),
    (lambda lib: lib.load([1, 2], first=1.0), TypeError, "integer"),
    (lambda lib: lib.gch(8192), IndexError, "channel"),
    (lambda lib: lib.getspc(-1), IndexError, "channel"),
    (lambda lib: lib.getCalcspc(2**40), ValueError, "32-bit"),
    (lambda lib: lib.gch(3.0), TypeError, "integer"),
    (lambda lib: lib.sendspc(8192, 1), IndexError, "channel"),
    (lambda lib: lib.sendspc(0, 2**31), ValueError, "32-bit"),
    (lambda lib: lib.smooth(0, 1), ValueError, "width"),
    (lambda lib: lib.smooth(0, 6), ValueError, "5, 7 or 9"),
    (lambda lib: lib.smooth(1, 11), ValueError, "5, 7 or 9"),
    (lambda lib: lib.smooth(2, 5, 8192), ValueError, "last"),
    (lambda lib: lib.smooth(2, 10, 9), ValueError, "last"),
    (lambda lib: lib.peak(6, 0, 8191, 10, 3.0), ValueError, "filter_type"),
    (lambda lib: lib.peak(-1, 0, 8191, 10, 3.0), ValueError, "filter_type"),
    (lambda lib: lib.peak(0, 100, 99, 10, 3.0), ValueError, "last_channel"),
    (lambda lib: lib.peak(0, -5, 99, 10, 3.0), ValueError, "first_channel"),
    (lambda lib: lib.peak(0, 0, 8192, 10, 3.0), ValueError, "last_channel"),
    (lambda lib: lib.peak(0, 0, 8191, -1, 3.0), ValueError, "max_peaks"),
    (lambda lib: lib.peak(0, 0, 8191, 10, math.nan), ValueError, "factor"),
    (lambda lib: lib.peak(0.0, 0, 8191, 10, 3.0), TypeError, "integer"),
    (lambda lib: lib.comp(100, math.nan), ValueError, "factor"),
    (lambda lib: lib.naipeak(1, 3), ValueError, "window"),
    (lambda lib: lib.naipeak(5, -1), ValueError, "min_run"),
    (lambda lib: lib.naipeak(5, 3, 0, 8193), ValueError, "stop"),
    (lambda lib: lib.naipeak(5, 3, 200, 100), ValueError, "stop"),
    (lambda lib: lib.aroi(-1, 100), ValueError, "window"),
    (lambda lib: lib.aroi(8, 20), ValueError, "channel"),
    (lambda lib: lib.aroi(8, 8171), ValueError, "channel"),
    (lambda lib: lib.aroi(8, 100, 10), ValueError, "last"),
    (lambda lib: lib.aroi(8, 100, 8192), ValueError, "last"),
    (lambda lib: S(10.0, 10, 1.0, -2.0, 1.0, 1.0), ValueError, "count2"),
    (lambda lib: S(math.nan, 10, 1.0, 2.0, 1.0, 1.0), ValueError, "centroid"),
    (lambda lib: S(10.0, 10, 1.0, 2.0, math.inf, 1.0), ValueError, "count3"),
    (lambda lib: P(4, 100, 1, 2, 3, 2, 1, 0), ValueError, "type"),
    (lambda lib: P(0, 100, 1, 2, 3, 2, 1, 2**31), ValueError, "y_p3"),
    (lambda lib: lib.centroid(0, 1), IndexError, "ch - 2"),
    (lambda lib: lib.centroid(0, 8189), IndexError, "ch - 2"),
    (lambda lib: lib.fitdim([1, 2, 3], [1, 2, 3], 16), ValueError, "degree"),
    (lambda lib: lib.fitdim([1, 2, 3], [1, 2, 3], -1), ValueError, "degree"),
    (lambda lib: lib.fitdim([1, 2, 3], [1, 2], 1), ValueError, "3 points but y has 2"),
    (lambda lib: lib.fitdim([1, 2], [1, 2], 2), ValueError, "at least 3 points"),
    (lambda lib: lib.fitdim(["a", "b"], [1, 2], 1), TypeError, "dtype"),
    (lambda lib: lib.fitans(17), IndexError, "index"),
    (lambda lib: lib.fitans(-1), IndexError, "index"),
    (lambda lib: lib.fitLOG(np.ones(5000)), ValueError, "number"),
    (lambda lib: lib.fitLOG(np.ones(10), 9), ValueError, "number"),
    (lambda lib: lib.fitLOG(np.ones(10), 5, 6), ValueError, "past the 10 values"),
    (lambda lib: lib.fitLOG(np.ones(10), -1, 3), ValueError, "first"),
]


@pytest.mark.parametrize("call, error, words", BAD_CALLS, ids=[c[2] for c in BAD_CALLS])
def test_bad_arguments_raise_and_change_nothing(spectrum, call, error, words):
    lib = morvexcalc.Library(spectrum)
    lib.smooth(0, 5)
    lib.peak(1, 0, 8191, 5, 3.0)
    before = (lib.spectrum(), lib.calculated(), lib.smooth_window, lib.peak_search_state,
              lib.coefficients())
    with pytest.raises(error, match=words.replace("(", r"\(")) as raised:
        call(lib)
    assert str(raised.value)
    after = (lib.spectrum(), lib.calculated(), lib.smooth_window, lib.peak_search_state,
             lib.coefficients())
    np.testing.assert_array_equal(before[0], after[0])
    np.testing.assert_array_equal(before[1], after[1])
    assert before[2:4] == after[2:4]
    assert before[4].tobytes() == after[4].tobytes()


def test_smoothing_with_the_held_window_needs_a_selected_window(spectrum):
    lib = morvexcalc.Library(spectrum)
    with pytest.raises(ValueError, match="no window has been selected"):
        lib.smooth(3, 5)
    assert not lib.calculated().any()
    lib.smooth(2, 5)  # sets three terms and keeps row 0: the held window is row 0's five points
    held = lib.smooth(3, 5)
    np.testing.assert_array_equal(held, morvexcalc.Library(spectrum).smooth(0, 5))


GOOD_EDGE_CALLS = [
    lambda lib: lib.load(np.arange(8192)),  # exactly the whole range
    lambda lib: lib.load(np.array([1.0, 2.0, -3.0]), first=8189),  # whole floats at the top
    lambda lib: lib.load(np.array([-(2**31), 2**31 - 1], np.int64)),
    lambda lib: lib.load([]),
    lambda lib: lib.smooth(2, 8191, 8191),  # width == last: all copied
    lambda lib: lib.smooth(2, 2),
    lambda lib: lib.peak(5, 8191, 8191, 0, -math.inf),
    lambda lib: lib.naipeak(2, 0, 8192, 8192),  # empty range
    lambda lib: lib.aroi(0, 5, 11),
    lambda lib: lib.aroi(2045, 4095),  # the widest window with a channel in bounds
    lambda lib: lib.fitLOG(np.ones(4000)),
    lambda lib: lib.comp(-100, math.inf),  # neighbours outside read 0: allowed
    lambda lib: lib.peak_find(9000),
]


@pytest.mark.parametrize("call", GOOD_EDGE_CALLS)
def test_arguments_at_the_bounds_are_accepted(spectrum, call):
    lib = morvexcalc.Library(spectrum)
    call(lib)
