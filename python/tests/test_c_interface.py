"""The module's results equal those of the C interface on the same inputs, bit for bit.

Every case runs the same calls through a morvexcalc.Library and through the exports of a
freshly loaded copy of libmorvexcalc.so (ctypes), and compares every output exactly: integers by
value, doubles by their IEEE-754 bits.
"""

import numpy as np
import pytest

import morvexcalc
from conftest import bits

COLUMNS = morvexcalc.PEAK_TABLE_DTYPE.names


def assert_table_equal(table, c_columns):
    assert len(table) == len(c_columns[0])
    for name, column in zip(COLUMNS, c_columns):
        if table.dtype[name].kind == "f":
            np.testing.assert_array_equal(bits(table[name]), bits(column), err_msg=name)
        else:
            np.testing.assert_array_equal(table[name], column, err_msg=name)


# Call sequences: the window a type-0/1 call selects persists into later calls of type 2 (terms
# only) and of other types (terms and row), so sequences catch a wrongly kept or reset window.
SMOOTH_SEQUENCES = [
    [(0, 5, 8191)],
    [(0, 7, 8191)],
    [(0, 9, 8191)],
    [(1, 5, 8191)],
    [(1, 7, 4000)],
    [(1, 9, 8191)],
    [(2, 5, 8191)],
    [(2, 40, 8191)],
    [(1, 9, 8191), (2, 5, 8191), (7, 3, 6000)],
    [(0, 7, 8191), (4, 11, 8191)],
    [(2, 2, 8191), (5, 2, 2)],
]


@pytest.mark.parametrize("calls", SMOOTH_SEQUENCES, ids=str)
def test_smooth(loaded, calls):
    lib, c = loaded
    for type_, width, last in calls:
        ours = lib.smooth(type_, width, last)
        assert c.smooth(type_, width, last) == 0
        np.testing.assert_array_equal(ours, c.calculated())


def test_load_offset_and_channel_access(spectrum, c_interface):
    lib = morvexcalc.Library()
    lib.load(spectrum[:100], first=8092)
    c_interface.load(spectrum[:100], first=8092)
    lib.sendspc(5, -(2**31))
    c_interface.sendspc(5, -(2**31))
    expected = [c_interface.gch(ch) for ch in range(morvexcalc.SPC_CHANNELS)]
    np.testing.assert_array_equal(lib.spectrum(), expected)
    assert [lib.gch(ch) for ch in (5, 8091, 8092, 8191)] == [-(2**31), 0, spectrum[0], spectrum[99]]
    assert lib.getspc(8100) == c_interface.getspc(8100)


@pytest.mark.parametrize("filter_type", range(morvexcalc.FILTER_TYPES))
@pytest.mark.parametrize(
    "first, last, max_peaks, factor",
    [(0, 8191, 200, 3.0), (0, 8191, 200, -0.5), (100, 1500, 3, 2.0), (5000, 5000, 0, 1.0)],
)
def test_peak_scan(loaded, filter_type, first, last, max_peaks, factor):
    lib, c = loaded
    table = lib.peak(filter_type, first, last, max_peaks, factor)
    count, columns = c.peak(filter_type, first, last, max_peaks, factor)
    assert len(table) == count
    assert_table_equal(table, columns)
    # The last analysis leaves its background line in the fit matrix.
    np.testing.assert_array_equal(bits(lib.coefficients()), bits(c.coefficients()))


def test_peak_table_can_hold_one_more_than_max_peaks(loaded):
    # The final analysis after the stop test can store max_peaks + 1 entries (intended); with
    # this spectrum it does for max_peaks 1 and 5, and not for 2.
    lib, c = loaded
    for max_peaks, stored in [(1, 2), (2, 2), (5, 6)]:
        table = lib.peak(0, 0, 8191, max_peaks, 3.0)
        count, columns = c.peak(0, 0, 8191, max_peaks, 3.0)
        assert len(table) == count == stored
        assert_table_equal(table, columns)


@pytest.mark.parametrize("filter_type, factor", [(0, 3.0), (2, 4.0), (4, 2.5)])
def test_scan_driven_by_the_caller(loaded, filter_type, factor):
    """comp() and peak_find() drive a scan: the module tells which channels are significant,
    the C interface gets the same calls, and both tables and the final state agree."""
    lib, c = loaded
    lib.peak(filter_type, 0, 0, 0, factor)  # selects the filter for comp()
    c.peak(filter_type, 0, 0, 0, factor)
    entries = []
    c_table = c.table(4096)
    pointers = c.table_pointers(c_table)
    steps = 0
    for ch in range(0, 3000):
        response = lib.comp(ch, factor)
        c.comp(ch, factor)
        if response.significant:
            steps += 1
            entry = lib.peak_find(ch)
            c.peak_find(ch, *pointers)
            if entry is not None:
                entries.append(entry)
    state = lib.peak_search_state
    assert steps > len(entries) > 3
    assert state.peak_count == len(entries)
    assert_table_equal(np.array(entries, dtype=morvexcalc.PEAK_TABLE_DTYPE),
                       [column[: len(entries)] for column in c_table])
    np.testing.assert_array_equal(bits(lib.coefficients()), bits(c.coefficients()))


def test_scan_steps_at_channels_far_outside_the_spectrum(loaded):
    # comp() and peak_find() take any 32-bit channel: neighbours outside 0..8191 read 0 and the
    # analysis reads p - 34 .. p + 34 without wrapping.
    lib, c = loaded
    lib.peak(3, 0, 8191, 5, 3.0)
    c.peak(3, 0, 8191, 5, 3.0)
    c_table = c.table(64)
    pointers = c.table_pointers(c_table)
    entries = []
    for ch in [2**31 - 1, -(2**31), 8191, 8192, -1, 2**31 - 2, 661, -(2**31) + 20]:
        response = lib.comp(ch, 2.0)
        c.comp(ch, 2.0)
        k = lib.peak_search_state.peak_count
        entry = lib.peak_find(ch)
        c.peak_find(ch, *pointers)
        if entry is not None:
            entries.append(entry)
            assert lib.peak_search_state.peak_count == k + 1
        assert response.variance >= 0
    start = lib.peak_search_state.peak_count - len(entries)
    assert len(entries) >= 4
    assert_table_equal(np.array(entries, dtype=morvexcalc.PEAK_TABLE_DTYPE),
                       [column[start : start + len(entries)] for column in c_table])


@pytest.mark.parametrize(
    "window, min_run, start, stop",
    [(5, 3, 0, 8192), (2, 0, 100, 400), (9, 1, 4000, 8192), (7, 5, 0, 10), (40, 2, 600, 700)],
)
def test_naipeak(loaded, window, min_run, start, stop):
    lib, c = loaded
    lib.smooth(0, 5)  # the calculated spectrum is replaced as a whole, not just the range
    c.smooth(0, 5, 8191)
    peaks, derivative = lib.naipeak(window, min_run, start, stop)
    c_peaks, c_derivative = c.naipeak(window, min_run, start, stop)
    np.testing.assert_array_equal(peaks, c_peaks)
    np.testing.assert_array_equal(derivative, c_derivative)


@pytest.mark.parametrize("window", [0, 2, 4, 8, 16, 40])
@pytest.mark.parametrize("channel", [300, 661, 1336, 2614, 5000, 7300])
def test_aroi(loaded, window, channel):
    lib, c = loaded
    if not 2 * window + 5 <= channel <= 8186 - 2 * window:
        pytest.skip("outside aroi's bounds")
    for last in (8191, channel + window // 2):
        ours = lib.aroi(window, channel, last)
        theirs = c.aroi(window, channel, last)
        assert ours[:4] == theirs[:4]
        np.testing.assert_array_equal(bits(ours[4:]), bits(theirs[4:]))


COMP_FWHM_CASES = [
    (661.3, 661, 5000.0, 12000.0, 9000.0, 2000.0),  # a peak
    (10.0, 10, 0.0, 0.0, 0.0, 0.0),  # zeros count as 1: degenerate
    (100.0, 100, 7.0, 7.0, 7.0, 7.0),  # flat: degenerate
    (50.5, 50, 100.0, 101.0, 101.0, 100.0),  # very wide: fwhm clipped to 0
    (3.0, 2, 10.0, 20.0, 30.0, 40.0),  # rising: does not bend downward
    (-4.2, -5, 1e9, 3e9, 2e9, 1e8),
]


@pytest.mark.parametrize("args", COMP_FWHM_CASES, ids=str)
def test_comp_fwhm(c_interface, args):
    ours = morvexcalc.Library.comp_fwhm(*args)
    np.testing.assert_array_equal(bits(ours), bits(c_interface.comp_fwhm(*args)))


PEAKFCH_CASES = [
    (ch_type, 1000, *ys)
    for ch_type in range(4)
    for ys in [
        (10, 40, 100, 80, 30, 8),
        (0, 0, 0, 0, 0, 0),
        (5, 5, 5, 5, 5, 5),
        (1, -3, 7, 2**31 - 1, -(2**31), 9),
        (3, 10, 0, 10, 3, 1),
    ]
]


@pytest.mark.parametrize("args", PEAKFCH_CASES, ids=str)
def test_peakfch(c_interface, args):
    assert bits(morvexcalc.Library.peakfch(*args)) == bits(c_interface.peakfch(*args))


def test_centroid_reads_the_loaded_channels(loaded):
    lib, c = loaded
    counts = [lib.gch(ch) for ch in range(659, 665)]
    for type_ in range(4):
        assert bits(lib.centroid(type_, 661)) == bits(c.peakfch(type_, 661, *counts))


FIT_CASES = [
    (np.arange(10.0), np.arange(10.0) ** 2 - 3.0, 2),
    (np.linspace(-1.0, 1.0, 40), np.cos(np.linspace(-1.0, 1.0, 40)), 8),
    (np.array([1.0, 2.0, 3.0, 4.0]), np.array([2.0, 2.0, 2.0, 2.0]), 3),
    (np.array([5.0, 5.0, 5.0]), np.array([1.0, 2.0, 3.0]), 1),  # one distinct x: zero pivot
    (np.arange(16.0), np.sin(np.arange(16.0)), 15),
]


@pytest.mark.parametrize("x, y, degree", FIT_CASES)
def test_fitdim(c_interface, x, y, degree):
    lib = morvexcalc.Library()
    coefficients = lib.fitdim(x, y, degree)
    assert c_interface.fitdim(x, y, degree) == 0
    all_c = c_interface.coefficients()
    np.testing.assert_array_equal(bits(coefficients), bits(all_c[: degree + 1]))
    np.testing.assert_array_equal(bits(lib.coefficients()), bits(all_c))
    assert bits(lib.fitans(degree)) == bits(all_c[degree])


@pytest.mark.parametrize("first, number", [(0, 2), (661, 12), (100, 4000), (7000, 1192)])
def test_fitLOG(spectrum, c_interface, first, number):  # noqa: N802
    values = spectrum.astype(np.float64) - 2.0  # some values below 1.0, which count as 1.0
    lib = morvexcalc.Library()
    fit = lib.fitLOG(values, first, number)
    assert c_interface.fitLOG(values, first, number) == 0
    c_coefficients = c_interface.coefficients()
    np.testing.assert_array_equal(bits(fit), bits(c_coefficients[:2]))
    np.testing.assert_array_equal(bits(lib.coefficients()), bits(c_coefficients))


def test_fitdim_recovers_an_exact_polynomial():
    # Independent sanity check against textbook mathematics (tolerance, not bit-exactness):
    # least squares through points of a quadratic gives back its coefficients.
    x = np.linspace(0.0, 5.0, 25)
    coefficients = morvexcalc.Library().fitdim(x, 1.5 - 2.0 * x + 0.25 * x**2, 2)
    np.testing.assert_allclose(coefficients, [1.5, -2.0, 0.25], rtol=1e-9, atol=1e-9)
