"""Counts of any dtype and layout load as their int32 values, and a load replaces the spectrum."""

import tracemalloc

import numpy as np
import pytest

import morvexcalc
from conftest import synthetic_spectrum

# Counts that fit every dtype below (0..100), and the same counts in each layout a caller may
# hand over: every numeric dtype, strided, reversed, big-endian, a Python list.
SMALL = np.arange(0, 8192) % 101
LAYOUTS = {
    **{str(np.dtype(t)): SMALL.astype(t) for t in (
        np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64,
        np.float32, np.float64)},
    "strided": np.repeat(SMALL, 2)[::2],
    "reversed": SMALL[::-1].copy()[::-1],
    "big-endian int32": SMALL.astype(">i4"),
    "big-endian float64": SMALL.astype(">f8"),
    "big-endian uint16": SMALL.astype(">u2"),
    "big-endian float32, strided": np.repeat(SMALL, 3).astype(">f4")[::3],
    "big-endian int64, reversed": SMALL[::-1].astype(">i8")[::-1],
    "list": SMALL.tolist(),
}
ARRAY_LAYOUTS = [name for name, counts in LAYOUTS.items() if isinstance(counts, np.ndarray)]


@pytest.mark.parametrize("name", LAYOUTS)
def test_every_layout_loads_and_scans_as_int32(name):
    counts = LAYOUTS[name]
    expected = morvexcalc.Library(SMALL.astype(np.int32))
    lib = morvexcalc.Library(counts)
    np.testing.assert_array_equal(lib.spectrum(), expected.spectrum())
    reference = expected.peak(2, 20, 8170, 200, 4.0)
    if not isinstance(counts, list):
        (table,) = morvexcalc.peak_many(counts[np.newaxis, :] if counts.ndim == 1 else counts,
                                        2, 20, 8170, 200, 4.0)
        assert table.tobytes() == reference.tobytes()
    (table,) = morvexcalc.peak_many([counts], 2, 20, 8170, 200, 4.0)
    assert table.tobytes() == reference.tobytes()


def largest_allocation(counts):
    """The most memory numpy and Python held at once while the counts were loaded and scanned
    (numpy reports its allocations to tracemalloc); the tables' rows included."""
    rows = np.lib.stride_tricks.as_strided(counts, (2, counts.size), (0, counts.strides[0]))
    lib = morvexcalc.Library()
    tracemalloc.start()
    try:
        lib.load(counts)
        lib.write(counts[:100], 5)
        morvexcalc.Library(counts)
        morvexcalc.peak_many(rows, 2, 20, 8170, 200, 4.0, threads=1)
        morvexcalc.peak_many([counts], 2, 20, 8170, 200, 4.0, threads=1)
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("name", ARRAY_LAYOUTS)
def test_counts_are_read_where_they_lie(name):
    # Converted in the extension straight from the caller's array: no copy of it is made on the
    # way, whatever the dtype, byte order or strides. Contiguous int32 counts are read in place;
    # the others may take a little more for their dtype objects, never a copy of 8192 counts.
    in_place = largest_allocation(SMALL.astype(np.int32))
    assert largest_allocation(LAYOUTS[name]) < in_place + 2048


def test_load_replaces_the_whole_spectrum_and_write_keeps_the_rest():
    long = synthetic_spectrum(seed=11)
    short = synthetic_spectrum(seed=12)[:4094]
    lib = morvexcalc.Library(long)
    lib.load(short)
    fresh = morvexcalc.Library(short)
    np.testing.assert_array_equal(lib.spectrum(), fresh.spectrum())
    assert lib.peak(2, 20, 8170, 200, 4.0).tobytes() == fresh.peak(2, 20, 8170, 200, 4.0).tobytes()

    lib.load([7, 8], first=100)
    assert lib.spectrum().sum() == 15 and lib.gch(100) == 7 and lib.gch(101) == 8

    lib.load(long)
    lib.write(short)
    np.testing.assert_array_equal(lib.spectrum()[:4094], short)
    np.testing.assert_array_equal(lib.spectrum()[4094:], long[4094:])


def test_peak_many_scans_a_short_spectrum_after_a_long_one_as_on_its_own():
    long = synthetic_spectrum(seed=13)
    short = synthetic_spectrum(seed=14)[:3000]
    tables = morvexcalc.peak_many([long, short], 2, 20, 8170, 200, 4.0, threads=1)
    alone = morvexcalc.Library(short).peak(2, 20, 8170, 200, 4.0)
    assert tables[1].tobytes() == alone.tobytes()


BAD_COUNTS = [
    (np.array([1.0, np.inf]), "NaN or infinite", 1),
    (np.array([0.0, 0.0, 2.5], np.float32), "not whole counts", 2),
    (np.array([2.0**31]), "signed 32-bit", 0),
    (np.array([-(2**31) - 1, 0], np.int64), "signed 32-bit", 0),
    (np.array([0, 2**31], np.uint32), "signed 32-bit", 1),
    (np.array([0, 2**64 - 1], np.uint64), "signed 32-bit", 1),
    (np.array([0.0, 0.0, 0.0, 0.5], ">f8"), "not whole counts", 3),
    (np.array([0, 2**31], ">i8"), "signed 32-bit", 1),
]


@pytest.mark.parametrize(("counts", "message", "index"), BAD_COUNTS)
def test_counts_that_do_not_fit_are_refused_where_they_lie(spectrum, counts, message, index):
    lib = morvexcalc.Library(spectrum)
    with pytest.raises(ValueError, match=message) as raised:
        lib.load(counts)
    assert f"counts[{index}]" in str(raised.value)
    np.testing.assert_array_equal(lib.spectrum(), spectrum)  # nothing stored
    # A short batch, which the calling thread scans alone, and one long enough for the pool.
    for before in (1, 63):
        with pytest.raises(ValueError, match=message) as raised:
            morvexcalc.peak_many([spectrum] * before + [counts], 2, 20, 8170, 200, 4.0, threads=2)
        assert f"spectra[{before}][{index}]" in str(raised.value)


@pytest.mark.parametrize("threads", [1, 8])
def test_the_first_fault_in_a_long_batch_is_raised_and_the_next_batch_runs(threads):
    # The workers finish spectra out of order while the calling thread makes the tables in
    # order: the fault raised is the first in the batch, whichever a worker met first, and
    # workers stopped early are ready for the next batch. One thread scans on the calling
    # thread, in runs of spectra: the faults lie in different runs.
    rng = np.random.default_rng(4)
    batch = rng.poisson(50.0, (300, 8192)).astype(np.float64)
    batch[250, 7] = 0.5
    batch[40, 9] = np.inf
    with pytest.raises(ValueError, match="NaN or infinite") as raised:
        morvexcalc.peak_many(batch, 2, 20, 8170, 200, 4.0, threads=threads)
    assert "spectra[40][9]" in str(raised.value)
    batch[40, 9] = batch[250, 7] = 0.0
    tables = morvexcalc.peak_many(batch, 2, 20, 8170, 200, 4.0, threads=threads)
    for i in (0, 40, 250, 299):
        alone = morvexcalc.Library(batch[i]).peak(2, 20, 8170, 200, 4.0)
        assert tables[i].tobytes() == alone.tobytes()


def test_workers_converting_many_spectra_at_once_agree_with_int32():
    # Workers read the counts without the GIL; nothing they touch may be a Python object.
    rng = np.random.default_rng(9)
    batch = rng.poisson(np.linspace(400, 5, 8192), (64, 8192)).astype(np.int32)
    expected = [t.tobytes() for t in morvexcalc.peak_many(batch, threads=1)]
    for dtype in (np.float64, np.int64, np.float32):
        rows = batch.astype(dtype)
        for _ in range(10):
            got = morvexcalc.peak_many(rows, threads=8)
            assert [t.tobytes() for t in got] == expected
        assert [t.tobytes() for t in morvexcalc.peak_many(list(rows), threads=8)] == expected


FAULTS_IN_LONG_ARRAYS = [
    (np.float64, np.nan, "NaN"), (np.float64, -np.inf, "NaN"), (np.float64, 0.5, "whole"),
    (np.float64, 2.0**31, "32-bit"), (np.float64, -(2.0**31) - 1, "32-bit"),
    (np.float64, 2147483647.5, "whole"), (np.float32, np.nan, "NaN"), (np.float32, 7.25, "whole"),
    (np.float32, 2.0**31, "32-bit"), (np.int64, 2**31, "32-bit"), (np.int64, -(2**31) - 1, "32-bit"),
    (np.int64, 2**40, "32-bit"), (np.int64, -(2**63), "32-bit"),
]


@pytest.mark.parametrize(("dtype", "value", "message"), FAULTS_IN_LONG_ARRAYS)
@pytest.mark.parametrize("index", [0, 3, 2050, 4094, 4096])
def test_a_fault_anywhere_in_a_long_array_is_found(dtype, value, message, index):
    # Long arrays are converted in blocks of four with a scalar tail: faults in either are found.
    counts = np.arange(4097).astype(dtype)
    counts[index] = value
    with pytest.raises(ValueError, match=message) as raised:
        morvexcalc.Library().load(counts)
    assert f"counts[{index}]" in str(raised.value)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64])
def test_the_extremes_of_the_range_convert_exactly(dtype):
    extremes = [-(2**31), 2**31 - 1, -1, 0, 1, 2**24] if dtype != np.float32 else [
        -(2**31), 2**31 - 128, -1, 0, 1, 2**24]  # float32 holds 2^31 - 128, not 2^31 - 1
    counts = np.tile(np.array(extremes, dtype=dtype), 700)
    counts[::7] = -0.0 if dtype != np.int64 else 0
    lib = morvexcalc.Library(counts)
    np.testing.assert_array_equal(lib.spectrum()[: counts.size], counts.astype(np.int64))
