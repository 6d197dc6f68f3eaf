"""Fixtures: the C interface of a freshly loaded libmorvexcalc.so, and test spectra."""

import ctypes
import os
import pathlib
import shutil

import numpy as np
import pytest

import morvexcalc

CHANNELS = morvexcalc.SPC_CHANNELS
D = ctypes.POINTER(ctypes.c_double)
I = ctypes.POINTER(ctypes.c_int32)
i32 = ctypes.c_int32
f64 = ctypes.c_double

SIGNATURES = {
    "gch": (i32, [i32]),
    "sendspc": (i32, [i32, i32]),
    "getspc": (i32, [i32]),
    "getCalcspc": (i32, [i32]),
    "smooth": (i32, [i32, i32, i32]),
    "comp": (i32, [i32, f64]),
    "peak": (i32, [D, D, D, D, D, D, I, I]),
    "peak_find": (i32, [i32, D, D, D, D, D, I, I]),
    "naipeak": (i32, [i32, i32, i32, i32, I]),
    "comp_fwhm": (i32, [f64, i32, f64, f64, f64, f64, D, D, D]),
    "aroi": (i32, [i32, i32, i32, I, I, I, D, D, D, D, D]),
    "peakfch": (f64, [i32, i32, i32, i32, i32, i32, i32, i32]),
    "fitdim": (i32, [D, D, i32, i32]),
    "fitans": (i32, [i32, D]),
    "fitLOG": (i32, [D, i32, i32]),
}


def shared_object_path():
    """The build tree's libmorvexcalc.so: from ctest's environment, else beside the package."""
    given = os.environ.get("MORVEXCALC_SHARED_OBJECT")
    if given:
        return pathlib.Path(given)
    package = pathlib.Path(morvexcalc.__file__).resolve().parent
    return package.parent.parent / "src" / "libmorvexcalc.so"


def pointer(array, kind):
    return array.ctypes.data_as(kind)


class CInterface:
    """The fifteen C exports of one loaded copy of the shared object, with numpy conveniences
    shaped like the module's results."""

    def __init__(self, path):
        self.dll = ctypes.CDLL(str(path))
        for name, (restype, argtypes) in SIGNATURES.items():
            function = getattr(self.dll, name)
            function.restype = restype
            function.argtypes = argtypes

    def __getattr__(self, name):
        return getattr(self.dll, name)

    def load(self, counts, first=0):
        for i, value in enumerate(np.asarray(counts, dtype=np.int32).tolist()):
            self.dll.sendspc(first + i, value)

    def calculated(self):
        return np.array([self.dll.getCalcspc(ch) for ch in range(CHANNELS)], dtype=np.int32)

    @staticmethod
    def table(entries):
        return [np.zeros(entries, np.float64) for _ in range(5)] + [
            np.zeros(entries, np.int32) for _ in range(2)
        ]

    @staticmethod
    def table_pointers(table):
        return [pointer(a, D) for a in table[:5]] + [pointer(a, I) for a in table[5:]]

    def peak(self, filter_type, first, last, max_peaks, factor):
        params = np.array([filter_type, first, last, max_peaks, factor], dtype=np.float64)
        table = self.table(max(max_peaks, 0) + 1)
        count = self.dll.peak(pointer(params, D), *self.table_pointers(table))
        return count, [column[:count] for column in table]

    def naipeak(self, window, min_run, start, stop):
        found = np.zeros(max((stop - start) // 2, 1), np.int32)
        count = self.dll.naipeak(window, min_run, start, stop, pointer(found, I))
        return found[:count], self.calculated()

    def aroi(self, window, channel, last):
        ints = [i32() for _ in range(3)]
        doubles = [f64() for _ in range(5)]
        status = self.dll.aroi(window, channel, last, *[ctypes.byref(v) for v in ints + doubles])
        return (status, *[v.value for v in ints], *[v.value for v in doubles])

    def comp_fwhm(self, *args):
        out = [f64() for _ in range(3)]
        self.dll.comp_fwhm(*args, *[ctypes.byref(v) for v in out])
        return tuple(v.value for v in out)

    def fitdim(self, x, y, degree):
        x = np.ascontiguousarray(x, np.float64)
        y = np.ascontiguousarray(y, np.float64)
        return self.dll.fitdim(pointer(x, D), pointer(y, D), min(x.size, y.size), degree)

    def coefficients(self):
        out = []
        for index in range(morvexcalc.FIT_MAX_INDEX + 1):
            value = f64()
            self.dll.fitans(index, ctypes.byref(value))
            out.append(value.value)
        return np.array(out)

    def fitLOG(self, values, first, number):  # noqa: N802
        values = np.ascontiguousarray(values, np.float64)
        return self.dll.fitLOG(pointer(values, D), first, number)


@pytest.fixture
def c_interface(tmp_path):
    """A copy of the shared object loaded afresh, so its process-wide instance starts at zero."""
    source = shared_object_path()
    if not source.exists():
        pytest.fail(f"no shared object at {source}; set MORVEXCALC_SHARED_OBJECT")
    copy = tmp_path / "libmorvexcalc-copy.so"
    shutil.copyfile(source, copy)
    return CInterface(copy)


def synthetic_spectrum(seed=7):
    """Poisson counts of Gaussian peaks of several widths on a falling continuum, with a
    Compton-like edge, a near-empty tail and a few peaks near the ends of the channel range."""
    rng = np.random.default_rng(seed)
    ch = np.arange(CHANNELS, dtype=np.float64)
    mean = 400.0 * np.exp(-ch / 1500.0) + 3.0
    mean += 60.0 / (1.0 + np.exp((ch - 2600.0) / 15.0))
    for centre, height, sigma in [
        (6.0, 500.0, 2.0), (300.0, 3000.0, 2.5), (661.0, 12000.0, 3.2), (1173.0, 2500.0, 3.8),
        (1332.0, 2200.0, 4.0), (1340.0, 900.0, 3.0), (2614.0, 400.0, 6.0), (4000.0, 90.0, 5.0),
        (8185.0, 700.0, 2.2),
    ]:
        mean += height * np.exp(-0.5 * ((ch - centre) / sigma) ** 2)
    mean[7000:7600] = 0.2
    return rng.poisson(mean).astype(np.int32)


@pytest.fixture(scope="session")
def spectrum():
    return synthetic_spectrum()


@pytest.fixture
def loaded(spectrum, c_interface):
    """A module instance and the C interface with the same spectrum loaded."""
    c_interface.load(spectrum)
    return morvexcalc.Library(spectrum), c_interface


def bits(values):
    """The IEEE-754 bits of float64 values, so that comparisons are exact, NaN included."""
    return np.asarray(values, dtype=np.float64).view(np.uint64)


@pytest.fixture(scope="session")
def spectra_dir():
    # ../shared/spectra beside the repository, unless ctest says where.
    beside = pathlib.Path(__file__).resolve().parents[3] / "shared" / "spectra"
    folder = pathlib.Path(os.environ.get("MORVEXCALC_SPECTRA_DIR", beside))
    if not folder.is_dir():
        pytest.skip(f"real spectra folder {folder} is absent")
    return folder


@pytest.fixture(scope="session")
def plot_dir(tmp_path_factory):
    given = os.environ.get("MORVEXCALC_PLOT_DIR")
    folder = pathlib.Path(given) if given else tmp_path_factory.mktemp("plots")
    folder.mkdir(parents=True, exist_ok=True)
    return folder
