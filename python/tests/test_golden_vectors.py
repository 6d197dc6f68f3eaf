"""The golden vectors (tests/golden/vectors.txt) replayed through the module's instances.

Each session runs on a fresh instance of the extension; every result the module returns must be
exactly the one written in the file (doubles by their bits, any NaN for "nan"). Calls that only
C can make (a null parameter block, a null coefficient pointer) change no state, so the replay
passes over them. Results the module does not return (the status of comp() and smooth(), of
comp_fwhm() and fitans()) are not compared; their effects show in the later calls.
The form of the file is described in tests/golden/golden_calls.hpp.
"""

import pathlib
import struct

import numpy as np
import pytest

from morvexcalc import _core

VECTORS = pathlib.Path(__file__).resolve().parents[2] / "tests" / "golden" / "vectors.txt"
TABLE_LIMIT = 8704  # entries a replay allocates at most for one peak table, as in C++
MASK = (1 << 64) - 1
DOUBLE_COLUMNS = ("centroid", "net_area", "background", "net_sigma", "fwhm")
EDGE_COLUMNS = ("left_edge", "right_edge")


def word_of_double(value):
    if value != value:
        return 0x7FF8000000000000
    return struct.unpack("<Q", struct.pack("<d", value))[0]


def fnv(count, words):
    """FNV-1a over 64-bit words, the count first."""
    h = 0xCBF29CE484222325
    for w in [count, *words]:
        h ^= w
        h = (h * 0x100000001B3) & MASK
    return f"{h:016x}"


def checksum(words):
    return fnv(len(words), words)


def int_words(values):
    return [int(v) & 0xFFFFFFFF for v in np.asarray(values, dtype=np.int32).tolist()]


def double_words(values):
    return [word_of_double(v) for v in np.asarray(values, dtype=np.float64).tolist()]


def table_checksum(rows):
    """The stored entries, column by column, the entry count first."""
    words = []
    for name in DOUBLE_COLUMNS:
        words += double_words(rows[name])
    for name in EDGE_COLUMNS:
        words += int_words(rows[name])
    return fnv(len(rows), words)


def same_double(expected, got):
    if expected == "nan":
        return got != got
    return word_of_double(float.fromhex(expected)) == word_of_double(got)


def read_vectors():
    if not VECTORS.is_file():
        pytest.fail(f"the golden vectors {VECTORS} are missing")
    spectra, values, sessions = {}, {}, []
    for number, line in enumerate(VECTORS.read_text().splitlines(), start=1):
        if not line or line.startswith("#"):
            continue
        tokens = line.split(" ")
        if tokens[0] == "spectrum":
            spectra[tokens[1]] = np.array([int(t) for t in tokens[2:]], dtype=np.int32)
        elif tokens[0] == "values":
            values[tokens[1]] = np.array([float.fromhex(t) for t in tokens[2:]], dtype=np.float64)
        elif tokens[0] == "session":
            sessions.append((tokens[1], []))
        else:
            call, results = line.split(" = ")
            sessions[-1][1].append((number, call.split(), results.split()))
    return spectra, values, sessions


SPECTRA, VALUES, SESSIONS = read_vectors()


class Replay:
    """Runs one call on an instance and checks what the module returns against the file."""

    def __init__(self):
        self.lib = _core.Library()

    def values(self, name):
        return np.zeros(0, np.float64) if name == "-" else VALUES[name]

    def run(self, a, r):  # noqa: C901 - one branch per export, as the file's grammar has
        op = a[0]
        lib = self.lib
        if op == "load":
            lib.load(SPECTRA[a[1]], 0, False)
            assert checksum(int_words(lib.spectrum())) == r[0]
        elif op in ("spc", "calc"):
            channels = lib.spectrum() if op == "spc" else lib.calculated()
            assert checksum(int_words(channels)) == r[0]
        elif op in ("sendspc", "gch", "getspc", "getCalcspc"):
            assert getattr(lib, op)(*[int(x) for x in a[1:]]) == int(r[0])
        elif op == "smooth":
            # The module returns the calculated spectrum; the status is C's alone.
            smoothed = lib.smooth(int(a[1]), int(a[2]), int(a[3]))
            assert "calc=" + checksum(int_words(smoothed)) == r[1]
        elif op == "peakfch":
            assert same_double(r[0], _core.Library.peakfch(*[int(x) for x in a[1:]]))
        elif op == "comp":
            lib.comp(int(a[1]), float.fromhex(a[2]))
        elif op == "peak":
            if a[1] == "-":
                return  # no parameter block: nothing happens
            capacity = int(r[1].removeprefix("cap="))
            params = [float.fromhex(x) for x in a[1:6]]
            count, rows = lib.peak(*params, min(capacity, TABLE_LIMIT))
            assert count == int(r[0])
            # A refused scan writes nothing and answers the last count; the module's table then
            # holds no results, so only a scan that wrote its entries is compared.
            if r[2] != "written=0":
                assert r[2] == f"written={count}"
                assert table_checksum(rows) == r[3]
        elif op == "peak_find":
            rows = lib.peak_find(int(a[1]))
            if len(r) == 1:
                assert rows is None
            else:
                assert rows is not None and r[1] == f"entry={a[2]}"
                entry = rows[0]
                for name, token in zip(DOUBLE_COLUMNS, r[2:7]):
                    assert same_double(token, float(entry[name])), name
                for name, token in zip(EDGE_COLUMNS, r[7:9]):
                    assert int(entry[name]) == int(token), name
        elif op == "comp_fwhm":
            got = _core.Library.comp_fwhm(float.fromhex(a[1]), int(a[2]),
                                          *[float.fromhex(x) for x in a[3:7]])
            assert all(same_double(t, g) for t, g in zip(r[1:], got))
        elif op == "aroi":
            got = lib.aroi(int(a[1]), int(a[2]), int(a[3]))
            assert list(got[:4]) == [int(x) for x in r[:4]]
            assert all(same_double(t, g) for t, g in zip(r[4:], got[4:]))
        elif op == "naipeak":
            peaks, derivative = lib.naipeak(*[int(x) for x in a[1:5]])
            assert len(peaks) == int(r[0])
            assert checksum(int_words(peaks)) == r[1]
            assert "calc=" + checksum(int_words(derivative)) == r[2]
        elif op == "fitdim":
            number = int(a[1])
            x = self.values(a[3])[: max(number, 0)]
            y = self.values(a[4])[: max(number, 0)]
            assert lib.fitdim(x, y, int(a[2])) == int(r[0])
        elif op == "fitans":
            if len(a) == 3:
                return  # a null value pointer: only the status, which C alone returns
            index = int(a[1])
            assert same_double(r[1], lib.fitans(index))
        elif op == "fitLOG":
            number = int(a[2])
            run = self.values(a[3])[: max(number, 0)]
            assert lib.fitLOG(run, int(a[1])) == int(r[0])
        else:
            pytest.fail(f"unknown call {op}")


def test_the_file_has_every_export():
    names = {call[1][0] for _, calls in SESSIONS for call in calls}
    for export in ("gch", "sendspc", "getspc", "getCalcspc", "peakfch", "smooth", "peak",
                   "peak_find", "comp", "comp_fwhm", "aroi", "naipeak", "fitdim", "fitans",
                   "fitLOG"):
        assert export in names


@pytest.mark.parametrize("name,calls", SESSIONS, ids=[name for name, _ in SESSIONS])
def test_session_gives_every_result(name, calls):
    replay = Replay()
    for line, a, r in calls:
        try:
            replay.run(a, r)
        except AssertionError as error:
            raise AssertionError(f"line {line}: {' '.join(a)} = {' '.join(r)}") from error
