"""morvexcalc.read() on hostile files: each raises ReadError (or reads), in bounded memory and
without crashing or blocking the interpreter."""

import os

import pytest

import morvexcalc
from morvexcalc import _core

pytestmark = pytest.mark.skipif(not _core.HAS_READERS, reason="built without the file readers")

ZERO_RUN = '<Spectrum><ChannelData Compression="CountedZeroes">0 16777216</ChannelData></Spectrum>'


def n42(body):
    return "<N42InstrumentData>" + body + "</N42InstrumentData>"


HOSTILE = [
    # 2 KB that would expand to 22 spectra of 2^24 channels (2.8 GB of counts).
    ("zero_runs.n42", n42(ZERO_RUN * 22), "CountedZeroes run of 16777216 zeros: more channels"),
    # A million nested elements: a recursive walk would overflow the stack and kill the host.
    ("deep.n42", n42("<a>" * 1_000_000 + "</a>" * 1_000_000), "more than the reader's limit"),
    ("markup.n42", n42("<a/>" * 1_100_000), "markup characters"),
    ("terms.txt", "# energy_calibration_keV: " + "1 " * 20000 + "\n1\n", "more than 8"),
    ("sections.Spe", "$DATA:\n0 0\n1\n" + "$A:\n" * 5000, "4096 header fields"),
    ("gap.csv", "0,1\n16777216,1\n", "channel 16777216 is out of range"),
]


@pytest.mark.parametrize("name,text,message", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_files_raise_read_error(tmp_path, name, text, message):
    path = tmp_path / name
    path.write_text(text)
    with pytest.raises(morvexcalc.ReadError, match=message) as caught:
        morvexcalc.read(path)
    assert caught.value.path == str(path)


def test_deep_nesting_within_the_markup_limit_reads(tmp_path):
    path = tmp_path / "deep.n42"
    spectrum = "<Spectrum><ChannelData>4 5</ChannelData></Spectrum>"
    path.write_text(n42("<a>" * 200_000 + spectrum + "</a>" * 200_000))
    assert list(morvexcalc.read(path).spectra[0].counts) == [4, 5]


def test_pipes_and_devices_are_refused_without_blocking(tmp_path):
    fifo = tmp_path / "fifo.Spe"
    os.mkfifo(fifo)  # no writer: opening it for reading would wait forever
    refused = [(fifo, "is a pipe"), ("/dev/zero", "is a device"), (tmp_path, "(?i)is a directory")]
    for path, message in refused:
        with pytest.raises(morvexcalc.ReadError, match=message):
            morvexcalc.read(path)


def test_the_byte_limit_and_raising_it(tmp_path):
    path = tmp_path / "counts.txt"
    path.write_text("1\n" * 1000)
    with pytest.raises(morvexcalc.ReadError, match="larger than the reader's limit of 100 bytes"):
        morvexcalc.read(path, max_file_size=100)
    assert morvexcalc.read(path, max_file_size=2000).spectra[0].counts.size == 1000
    with pytest.raises(ValueError):
        morvexcalc.read(path, max_file_size=0)
    with pytest.raises(TypeError):
        morvexcalc.read(path, max_file_size=-1)


def test_text_that_is_not_utf8_is_replaced_not_fatal(tmp_path):
    name = os.fsdecode(b"sp\xffectrum.Spe")  # a file name that is not UTF-8 either
    path = tmp_path / name
    path.write_bytes(b"$SPEC_ID:\n\xff\xfe name\n$DATA:\n0 1\n3\n4\n$X:\n\xc0\xaf\n")
    file = morvexcalc.read(path)
    record = file.spectra[0]
    assert record.name == "\ufffd\ufffd name"
    assert ("X", "\ufffd\ufffd") in record.metadata
    assert file.path == str(path)
    path.write_bytes(b"$DATA:\n0 1\n\xff\n")
    with pytest.raises(morvexcalc.ReadError, match="is not a number"):
        morvexcalc.read(path)
