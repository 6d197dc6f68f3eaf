"""Instances share nothing: with each other, with the shared object's process-wide instance,
or across threads; and a thread pool with one instance per thread gives the sequential results.
"""

import threading
from concurrent.futures import ThreadPoolExecutor

import os

import numpy as np
import pytest

import morvexcalc
from conftest import bits, synthetic_spectrum


def analyse(lib, counts):
    """A whole analysis whose result does not depend on what the instance did before."""
    lib.load(counts)
    smoothed = lib.smooth(1, 7)
    table = lib.peak(2, 0, 8191, 50, 3.0)
    found = lib.naipeak(5, 3)
    regions = [lib.aroi(8, int(ch)) for ch in found.peaks if 21 <= ch <= 8170][:10]
    line = lib.fitLOG(counts.astype(np.float64), 3000, 2000)
    return smoothed, table, found, regions, line


def assert_same(a, b):
    (sa, ta, fa, ra, la), (sb, tb, fb, rb, lb) = a, b
    np.testing.assert_array_equal(sa, sb)
    assert ta.tobytes() == tb.tobytes()
    np.testing.assert_array_equal(fa.peaks, fb.peaks)
    np.testing.assert_array_equal(fa.derivative, fb.derivative)
    assert bits(ra).tobytes() == bits(rb).tobytes()
    assert bits(la).tobytes() == bits(lb).tobytes()


def test_instances_are_independent(spectrum):
    first, second = morvexcalc.Library(spectrum), morvexcalc.Library()
    first.smooth(0, 5)
    first.peak(3, 0, 8191, 10, 3.0)
    first.fitdim([0.0, 1.0, 2.0], [1.0, 2.0, 4.0], 2)
    assert not second.spectrum().any()
    assert not second.calculated().any()
    assert second.smooth_window == (0, 0)
    assert not any(second.peak_search_state)
    assert not second.coefficients().any()
    second.load(spectrum[::-1])
    assert first.gch(0) == spectrum[0]


def test_an_instance_made_without_init_refuses_every_call():
    # __new__ alone gives an object whose library and lock were never constructed: every call
    # raises instead of locking or reading storage no constructor ran in, and __init__ still
    # makes it a fresh instance.
    core = morvexcalc._core.Library
    blank = core.__new__(core)
    calls = [
        lambda: blank.gch(100),
        lambda: blank.sendspc(5, 7),
        lambda: blank.spectrum(),
        lambda: blank.load(np.ones(8192, dtype=np.int32), 0, False),
        lambda: blank.smooth(2, 2, 2),
        lambda: blank.peak(2.0, 100.0, 100.0, 200.0, 4.0, 201),
        lambda: blank.naipeak(10, 0, 8191, 50),
        lambda: blank.fitdim(np.arange(3.0), np.arange(3.0), 1),
        lambda: blank.smooth_window(),
    ]
    for call in calls:
        with pytest.raises(TypeError):
            call()
    blank.__init__()
    assert blank.gch(100) == 0 and not blank.spectrum().any()
    for call in calls:  # the same calls are sound on a made instance
        call()
    if morvexcalc._core.HAS_ENERGIES:
        calibration = morvexcalc._core.Calibration
        unmade = calibration.__new__(calibration)
        for call in (lambda: unmade.coefficients, lambda: unmade.energy(10.0)):
            with pytest.raises(TypeError):
                call()
        unmade.__init__([0.5, 0.2])
        assert unmade.energy(10.0) == 2.5


def test_instances_are_independent_of_the_process_wide_instance(spectrum, c_interface):
    c_interface.load(spectrum[:50])
    c_interface.smooth(2, 5, 8191)
    lib = morvexcalc.Library()
    assert not lib.spectrum().any() and not lib.calculated().any()
    lib.load(np.full(8192, 9))
    lib.smooth(0, 5)
    assert [c_interface.gch(ch) for ch in range(60)] == spectrum[:50].tolist() + [0] * 10
    assert c_interface.getCalcspc(100) == 0  # only channels 0 .. 50 hold counts there


def test_thread_pool_with_one_instance_per_thread_matches_sequential():
    spectra = [synthetic_spectrum(seed) for seed in range(12)]
    sequential = [analyse(morvexcalc.Library(), s) for s in spectra]
    local = threading.local()

    def task(counts):
        if not hasattr(local, "lib"):
            local.lib = morvexcalc.Library()
        return analyse(local.lib, counts)

    with ThreadPoolExecutor(max_workers=4) as pool:
        parallel = list(pool.map(task, spectra))
    for a, b in zip(sequential, parallel):
        assert_same(a, b)


# Calls that write the calculated spectrum or the scan state and return from them, long ones
# (which release the GIL) and short ones (which keep it, and wait for the instance without it
# when another thread is inside), with the part of the answer each call alone determines.
SHARED_CALLS = [
    *((("naipeak", w, r), lambda d: (d.peaks, d.derivative)) for w in (2, 9) for r in (0, 3)),
    (("smooth", 0, 5, 8191), lambda s: s),
    (("smooth", 2, 5, 40), lambda s: s[:41]),  # channels above `last` keep earlier values
    (("peak", 2, 20, 8170, 200, 4.0), lambda t: t.tobytes()),
    (("peak", 2, 100, 130, 20, 3.0), lambda t: t.tobytes()),
]


def test_one_instance_shared_by_threads_answers_each_call_whole(spectrum):
    # Calls from several threads on one instance must not see each other's half-written
    # calculated spectrum or scan.
    lib = morvexcalc.Library(spectrum)

    def run(instance, call):
        name, *args = call
        return getattr(instance, name)(*args)

    calls = [call for call, _ in SHARED_CALLS] * 8
    part = dict(SHARED_CALLS)
    expected = {call: part[call](run(morvexcalc.Library(spectrum), call)) for call in part}
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda call: run(lib, call), calls))
    for call, result in zip(calls, results):
        got, want = part[call](result), expected[call]
        for a, b in zip(*((got, want) if isinstance(got, tuple) else ((got,), (want,)))):
            np.testing.assert_array_equal(a, b)


# (spectra, threads, first, last): batches the calling thread scans alone (one short scan with
# the GIL kept; a short batch; runs of spectra without the GIL), and batches long enough for the
# pool's workers.
BATCHES = [(1, 8, 1000, 1200), (10, 8, 10, 8000), (45, 1, 10, 8000), (80, 3, 10, 8000),
           (80, 8, 10, 8000)]


@pytest.mark.parametrize(("count", "threads", "first", "last"), BATCHES)
def test_peak_many_gives_each_spectrum_its_own_scan(count, threads, first, last):
    # Rows of different lengths and contents; a worker that kept one spectrum's channels or
    # scan state into the next would change that spectrum's table.
    kinds = [synthetic_spectrum(seed) for seed in range(10)]
    kinds[3] = kinds[3][:1500]
    kinds[6] = np.zeros(8192, np.int32)
    spectra = [kinds[i % 10] for i in range(count)]
    tables = morvexcalc.peak_many(spectra, 4, first, last, 40, 3.0, threads=threads)
    assert len(tables) == len(spectra)
    for counts, table in zip(spectra, tables):
        alone = morvexcalc.Library(counts).peak(4, first, last, 40, 3.0)
        assert table.tobytes() == alone.tobytes()
    assert len(tables[0]) > 0
    assert count < 7 or len(tables[6]) == 0


def test_peak_many_checks_its_arguments():
    two = np.zeros((2, 100), np.int32)
    with pytest.raises(ValueError, match="two-dimensional"):
        morvexcalc.peak_many(np.zeros(100, np.int32), 0, 0, 99, 5, 3.0)
    with pytest.raises(ValueError, match="more than 8192"):
        morvexcalc.peak_many([np.zeros(8193, np.int32)], 0, 0, 99, 5, 3.0)
    with pytest.raises(ValueError, match="whole counts"):
        morvexcalc.peak_many([np.array([0.5])], 0, 0, 99, 5, 3.0)
    with pytest.raises(ValueError, match="filter_type"):
        morvexcalc.peak_many(two, 6, 0, 99, 5, 3.0)
    for threads in (-1, morvexcalc.MAX_THREADS + 1, 10**6):
        with pytest.raises(ValueError, match="threads"):
            morvexcalc.peak_many(two, 0, 0, 99, 5, 3.0, threads=threads)
    with pytest.raises(ValueError, match="errors"):
        morvexcalc.peak_many(two, errors="ignore")
    assert morvexcalc.peak_many([], 0, 0, 99, 5, 3.0) == []


def os_threads():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
def test_peak_many_keeps_no_more_threads_than_processors_after_a_wide_batch():
    # The tool's bound on -j, and the threads above one per processor end with the call: a call
    # asking for thousands must not leave thousands of idle threads behind.
    spectra = [synthetic_spectrum(seed=s % 5) for s in range(600)]
    expected = [t.tobytes() for t in morvexcalc.peak_many(spectra, threads=1)]
    others = os_threads() - morvexcalc._core.kept_worker_threads()
    wide = morvexcalc.peak_many(spectra, threads=morvexcalc.MAX_THREADS)
    assert [t.tobytes() for t in wide] == expected
    kept = morvexcalc._core.kept_worker_threads()
    assert kept <= (os.cpu_count() or 1)
    assert os_threads() <= others + kept


# Spectra a batch refuses, each with the words of its message: a fraction, too many channels,
# not one-dimensional, not numbers.
REFUSED = [(np.full(10, 2.5), "whole counts"), (np.ones(9000), "more than 8192"),
           (np.ones((2, 3)), "one-dimensional"), (np.array(["a", "b"]), "")]


@pytest.mark.parametrize("threads", [1, 8])
def test_peak_many_skips_refused_spectra_in_place_and_says_so(threads):
    good = [synthetic_spectrum(seed=s) for s in range(70)]  # long enough for the pool
    batch = list(good)
    places = [3, 30, 50, 69]
    for place, (bad, _) in zip(places, REFUSED):
        batch.insert(place, bad)
    with pytest.warns(morvexcalc.BatchWarning, match="4 of 74 spectra skipped") as caught:
        tables = morvexcalc.peak_many(batch, threads=threads, errors="skip")
    text = str(caught[0].message)
    for place, (_, words) in zip(places, REFUSED):
        assert tables[place] is None
        assert f"spectra[{place}]" in text and words in text
    kept = [t for t in tables if t is not None]
    assert [t.tobytes() for t in kept] == [morvexcalc.Library(c).peak().tobytes() for c in good]


def test_peak_many_works_in_a_forked_child():
    # The worker threads are kept between batches; a child made by fork() has none of them and
    # must start its own instead of waiting for threads that do not exist.
    import os

    spectra = [synthetic_spectrum(seed=s % 6) for s in range(60)]  # a batch for the pool
    expected = [t.tobytes() for t in morvexcalc.peak_many(spectra, threads=4)]
    pid = os.fork()
    if pid == 0:  # the child: exit status 0 only when the batch gives the parent's tables
        try:
            got = [t.tobytes() for t in morvexcalc.peak_many(spectra, threads=4)]
            os._exit(0 if got == expected else 1)
        except BaseException:
            os._exit(2)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
