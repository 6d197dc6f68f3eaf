"""morvexcalc.dask: the peak lists of a few hundred generated files through a distributed
LocalCluster of worker processes on the loopback address, and through the local schedulers,
equal `morvex peaks --format csv` (the peak list, nuclide hints and the files' own backgrounds
included) on the same files row for row and column for column; the raw frames equal
`morvex peaks --raw --format csv` (the library's table)."""

import os
import pathlib
import subprocess

import numpy as np
import pytest

import morvexcalc

dask = pytest.importorskip("dask", reason="Dask is not installed (Debian: python3-dask)")
pd = pytest.importorskip("pandas", reason="pandas is not installed (Debian: python3-pandas)")
import morvexcalc.dask as mdask  # noqa: E402

FILES = 240


def write_spe(path, counts, live, real, calibration):
    lines = ["$SPEC_ID:", path.stem, "$DATE_MEA:", "06/01/2026 12:00:00"]
    if live is not None:
        lines += ["$MEAS_TIM:", f"{live} {real}"]
    lines += ["$DATA:", f"0 {counts.size - 1}", *(str(int(c)) for c in counts)]
    if calibration is not None:
        lines += ["$ENER_FIT:", " ".join(f"{c:.6f}" for c in calibration)]
    path.write_text("\n".join(lines) + "\n")


def write_n42(path, counts, live, calibration, background, background_live):
    """A foreground and, as a second measurement of class Background, its background."""
    def measurement(klass, data, seconds):
        return (f"<RadMeasurement id='{klass}'><MeasurementClassCode>{klass}</MeasurementClassCode>"
                f"<RealTimeDuration>PT{seconds + 1}S</RealTimeDuration>"
                f"<Spectrum id='{klass}-s' radDetectorInformationReference='{klass}' "
                f"energyCalibrationReference='e'><LiveTimeDuration>PT{seconds}S</LiveTimeDuration>"
                f"<ChannelData>{' '.join(str(int(c)) for c in data)}</ChannelData></Spectrum>"
                "</RadMeasurement>")

    coefficients = " ".join(f"{c:.6f}" for c in calibration)
    path.write_text("<RadInstrumentData><EnergyCalibration id='e'><CoefficientValues>"
                    f"{coefficients}</CoefficientValues></EnergyCalibration>"
                    + measurement("Foreground", counts, live)
                    + measurement("Background", background, background_live)
                    + "</RadInstrumentData>\n")


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    """Generated spectra: several lengths (some to be summed in pairs), with and without a
    calibration and a live time, a few peaks each on a falling continuum, some at the energies
    of common lines so that there are nuclide hints; every 40th an N42 file with its own
    background measurement, which the peak list takes off."""
    folder = tmp_path_factory.mktemp("archive")
    rng = np.random.default_rng(16)
    paths = []
    for i in range(FILES):
        channels = (1024, 4096, 8192, 16384)[i % 4]
        x = np.arange(channels, dtype=np.float64)
        mean = rng.uniform(5, 200) * np.exp(-x / rng.uniform(300, 3000)) + 1.0
        gain = rng.uniform(0.1, 1.0)
        centres = list(rng.uniform(30, channels - 30, rng.integers(1, 8)))
        centres += [kev / gain for kev in (661.657, 1173.228, 1332.492) if kev / gain < channels - 30]
        for centre in centres:
            mean += rng.uniform(50, 5000) * np.exp(-0.5 * ((x - centre) / rng.uniform(1.5, 5)) ** 2)
        live = None if i % 7 == 0 else round(float(rng.uniform(1, 3600)), 3)
        calibration = None if i % 5 == 0 else (rng.uniform(-2, 2), gain, 1e-7)
        if i % 40 == 39:
            path = folder / f"spectrum_{i:04d}.n42"
            background = rng.poisson(0.3 * mean)
            write_n42(path, rng.poisson(mean), 600, (0.0, gain), background, 1200)
        else:
            path = folder / f"spectrum_{i:04d}.Spe"
            write_spe(path, rng.poisson(mean), live, None if live is None else live + 1,
                      calibration)
        paths.append(str(path))
    return paths


def tool_csv(paths, *flags):
    """What `morvex peaks --format csv` prints for the files, as a DataFrame (empty cells NaN)."""
    tool = os.environ.get("MORVEXCALC_TOOL")
    if not tool or not pathlib.Path(tool).exists():
        pytest.skip("the morvex tool is not part of this build (MORVEXCALC_TOOL unset)")
    done = subprocess.run([tool, "peaks", *flags, "--format", "csv", "-q", *paths],
                          capture_output=True, text=True, timeout=300)
    assert done.stdout, done.stderr
    from io import StringIO

    return pd.read_csv(StringIO(done.stdout), float_precision="round_trip",
                       keep_default_na=False, na_values=[""])


@pytest.fixture(scope="module")
def tool_rows(archive):
    return tool_csv(archive)


@pytest.fixture(scope="module")
def tool_raw_rows(archive):
    return tool_csv(archive, "--raw")


def assert_same_rows(frame, tool_rows, at_least=FILES):
    """Every column the tool prints, compared row for row: numbers to the bit (NaN where the
    tool leaves the cell empty), text as printed (None where the cell is empty); more than
    `at_least` rows."""
    assert len(frame) == len(tool_rows) > at_least
    frame = frame.reset_index(drop=True)
    for column in tool_rows.columns:
        ours, theirs = frame[column], tool_rows[column]
        if theirs.dtype.kind in "if":
            a = ours.to_numpy(dtype=np.float64)
            b = theirs.to_numpy(dtype=np.float64)
            same = (a == b) | (np.isnan(a) & np.isnan(b))
            assert same.all(), (column, frame[~same].head(), tool_rows[~same].head())
        else:
            a = [None if pd.isna(v) else str(v) for v in ours]
            b = [None if pd.isna(v) else str(v) for v in theirs]
            assert a == b, column


def assert_the_tools_columns(frame, tool_rows):
    """The peak-list frame holds the tool's columns, in its order, and `spectrum` besides."""
    assert [c for c in frame.columns if c != "spectrum"] == list(tool_rows.columns)
    assert list(frame.columns) == list(mdask.FRAME_COLUMNS)


def test_a_local_cluster_of_worker_processes_gives_the_tools_rows(archive, tool_rows):
    distributed = pytest.importorskip("distributed", reason="python3-distributed is absent")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                  host="127.0.0.1", dashboard_address=None,
                                  silence_logs=40) as cluster, distributed.Client(cluster) as client:
        frame = mdask.peak_frame(archive, files_per_partition=16).compute()
        workers = client.run(lambda: os.getpid())
    assert len(workers) == 2 and os.getpid() not in workers.values()
    assert frame.attrs["inputs"] == FILES and frame.attrs["skipped"] == []  # gathered reports
    assert_the_tools_columns(frame, tool_rows)
    assert_same_rows(frame, tool_rows)
    assert frame["spectrum"].eq(0).all()
    # The comparison covers hints, rows without a live time and files with a background.
    assert frame["nuclide"].notna().any() and frame["nuclide"].isna().any()
    assert frame["live_time_s"].isna().any() and frame["live_time_s"].notna().any()
    with_background = frame["file"].str.endswith(".n42")
    assert with_background.any()
    alone = mdask.file_peaks(archive[39])
    record = morvexcalc.read(archive[39]).spectra[0]
    untouched = morvexcalc.find_peaks(record).rows
    assert len(alone) == len(untouched)
    assert (alone["net_area_counts"].to_numpy() < untouched["net_area_counts"]).all()


def test_the_raw_table_gives_the_tools_raw_rows(archive, tool_raw_rows):
    frame = mdask.peak_frame(archive, analysis="raw", files_per_partition=50).compute(
        scheduler="threads")
    assert list(frame.columns) == list(mdask.RAW_FRAME_COLUMNS)
    assert set(tool_raw_rows.columns) <= set(frame.columns)
    assert_same_rows(frame, tool_raw_rows)
    live = frame["live_time_s"]
    np.testing.assert_array_equal(frame["net_rate_cps"], frame["net_area_counts"] / live)
    assert frame["nuclide"].isna().all()


@pytest.mark.parametrize("scheduler", ["sync", "threads"])
def test_local_schedulers_a_glob_and_a_bag_of_records_give_the_same_rows(archive, tool_rows,
                                                                          scheduler):
    import dask.bag

    folder = pathlib.Path(archive[0]).parent
    frame = mdask.peak_frame(str(folder / "spectrum_*.*")).compute(scheduler=scheduler)
    assert_same_rows(frame, tool_rows)
    files = dask.bag.from_sequence(archive, npartitions=5).map(morvexcalc.read)
    from_bag = mdask.peak_frame(files).compute(scheduler=scheduler)
    assert_same_rows(from_bag, tool_rows)


def test_options_reach_the_analysis_as_the_tools_do(archive):
    """The search's options give the rows the tool gives for the same options."""
    paths = archive[:12]
    cases = [
        ({"first_ch": 100, "last_ch": 900, "factor": 6.0},
         ["--first", "100", "--last", "900", "--factor", "6"]),
        ({"filter": 0, "rebin": 2}, ["--filter", "0", "--rebin", "2"]),
    ]
    for options, flags in cases:
        frame = mdask.peak_frame(paths, **options).compute(scheduler="sync")
        assert_same_rows(frame, tool_csv(paths, *flags), at_least=0)
    raw = mdask.peak_frame(paths, analysis="raw", first_channel=200, max_peaks=3)
    assert_same_rows(raw.compute(scheduler="sync"),
                     tool_csv(paths, "--raw", "--first", "200", "--max-peaks", "3"), at_least=0)


@pytest.fixture(scope="module")
def hostile(archive, tmp_path_factory):
    """Good files among files the batch must leave out, each with the words of its error: a
    count that is no number, a missing file, a folder, and an N42 file whose own background has
    no live time, so it cannot be scaled (readable, but refused by the analysis)."""
    folder = tmp_path_factory.mktemp("hostile")
    broken = folder / "broken.Spe"
    broken.write_text("$DATA:\n0 3\n1\nnot-a-count\n")
    unscalable = folder / "unscalable.n42"
    text = pathlib.Path(archive[39]).read_text()
    unscalable.write_text(text.replace("<LiveTimeDuration>PT1200S</LiveTimeDuration>", ""))
    bad = {str(broken): "not a number", str(folder / "absent.Spe"): "No such file",
           str(folder): "Is a directory", str(unscalable): "cannot be scaled"}
    return [archive[1], *bad, archive[2]], bad


@pytest.mark.parametrize("per_partition", [1, 2, 16])
def test_a_batch_that_skips_files_says_which_and_why(archive, hostile, per_partition):
    paths, bad = hostile
    frame = mdask.peak_frame(paths, errors="skip", files_per_partition=per_partition)
    with pytest.warns(morvexcalc.BatchWarning, match=f"{len(bad)} of {len(paths)} inputs skipped"):
        kept = frame.compute(scheduler="sync")
    assert set(kept["file"]) == {archive[1], archive[2]}
    alone = pd.concat([mdask.file_peaks(archive[1]), mdask.file_peaks(archive[2])])
    assert kept.reset_index(drop=True).equals(alone.reset_index(drop=True))
    assert [path for path, _ in kept.attrs["skipped"]] == list(bad)
    for (path, message), words in zip(kept.attrs["skipped"], bad.values()):
        assert message.startswith(path) and words in message, message
    assert kept.attrs["inputs"] == len(paths)
    # The analysis's warnings, file by file, as the file's own frame holds them.
    for path in (archive[1], archive[2]):
        assert mdask.file_peaks(path).attrs["warnings"] == [
            (p, w) for p, w in kept.attrs["warnings"] if p == path]


def test_a_batch_that_raises_names_the_file(archive, hostile):
    paths, bad = hostile
    for path, words in bad.items():
        with pytest.raises((OSError, ValueError)) as raised:
            mdask.peak_frame([archive[1], path]).compute(scheduler="sync")
        assert path in str(raised.value) and words in str(raised.value)
        with pytest.raises(type(raised.value), match=words):
            mdask.file_peaks(path)
    background = next(p for p in bad if p.endswith(".n42"))
    with pytest.raises(morvexcalc.BackgroundError, match="unscalable.n42: the background"):
        mdask.peak_frame([background]).compute(scheduler="sync")


def test_a_bag_of_records_reports_the_records_it_skips(archive):
    import dask.bag

    good = morvexcalc.read(archive[1]).spectra[0]
    broken = morvexcalc.SpectrumRecord("broken", np.array([1.0, np.nan, 3.0]), 10.0, 10.0,
                                       np.zeros(0))
    items = [("first", good), ("second", broken), morvexcalc.read(archive[2])]
    bag = dask.bag.from_sequence(items, npartitions=2)
    with pytest.raises(ValueError, match="^second: "):
        mdask.peak_frame(bag).compute(scheduler="sync")
    with pytest.warns(morvexcalc.BatchWarning, match="1 of 3 inputs skipped"):
        frame = mdask.peak_frame(bag, errors="skip").compute(scheduler="sync")
    assert [name for name, _ in frame.attrs["skipped"]] == ["second"]
    assert set(frame["file"]) == {"first", archive[2]}


def test_warnings_of_the_analysis_reach_the_frame(archive, tmp_path):
    # 16384 channels are summed in pairs, with a warning the tool prints; a spectrum without a
    # line gives the search's "nothing found".
    long = next(p for p in archive if len(morvexcalc.read(p).spectra[0].counts) == 16384)
    flat = tmp_path / "flat.Spe"
    write_spe(flat, np.full(1024, 50), 100.0, 101.0, None)
    with pytest.warns(morvexcalc.BatchWarning, match="warnings for 2 inputs"):
        frame = mdask.peak_frame([long, str(flat)]).compute(scheduler="sync")
    noted = dict(frame.attrs["warnings"])
    assert "summed 2 channels" in noted[long]
    assert str(flat) in noted and frame.attrs["skipped"] == []
    with pytest.warns(morvexcalc.BatchWarning, match="warnings"):
        raw = mdask.peak_frame([long], analysis="raw").compute(scheduler="sync")
    assert any("rebin" in text for _, text in raw.attrs["warnings"])


def test_files_analysed_in_one_call_equal_the_analysis_file_by_file(archive, hostile):
    # The default peak list goes to the extension a partition at once; a function of one's own
    # runs file by file in Python. Rows, warnings and skipped files must not tell them apart.
    paths = hostile[0] + archive[30:50]
    at_once = mdask.peak_frame(paths, errors="skip", files_per_partition=7)
    by_file = mdask.peak_frame(paths, errors="skip", files_per_partition=7,
                               analyse=mdask.analyse_peak_list)
    with pytest.warns(morvexcalc.BatchWarning):
        a, b = at_once.compute(scheduler="sync"), by_file.compute(scheduler="sync")
    assert a.reset_index(drop=True).equals(b.reset_index(drop=True))
    assert a.attrs == b.attrs


def test_a_path_that_exists_or_a_path_object_is_never_a_pattern(archive, tmp_path):
    # "[1]" in a name is a glob class: as a pattern, "run[1].Spe" would match "run1.Spe" only.
    odd = tmp_path / "run[1].Spe"
    odd.write_bytes(pathlib.Path(archive[1]).read_bytes())
    (tmp_path / "run1.Spe").write_bytes(pathlib.Path(archive[2]).read_bytes())
    expected = mdask.file_peaks(archive[1]).drop(columns="file")
    for given in (str(odd), odd):
        frame = mdask.peak_frame(given).compute(scheduler="sync")
        assert set(frame["file"]) == {str(odd)}
        assert frame.drop(columns="file").equals(expected)
    # A Path that does not exist is still one path, not a pattern matching run1.Spe.
    with pytest.raises(FileNotFoundError):
        mdask.peak_frame(tmp_path / "run[1]*.Spe").compute(scheduler="sync")
    matched = mdask.peak_frame(str(tmp_path / "run[0-9].Spe")).compute(scheduler="sync")
    assert set(matched["file"]) == {str(tmp_path / "run1.Spe")}


def test_wrong_settings_fail_before_any_task_runs(archive, tmp_path):
    paths = archive[:3]
    for bad, kind in [(2.5, TypeError), (0, ValueError), (True, TypeError)]:
        with pytest.raises(kind, match="files_per_partition"):
            mdask.peak_frame(paths, files_per_partition=bad)
    with pytest.raises(ValueError, match="errors"):
        mdask.peak_frame(paths, errors="ignore")
    with pytest.raises(ValueError, match="analysis"):
        mdask.peak_frame(paths, analysis="fitted")
    # Each mode's options, and no other's, so that a slip fails before any task runs.
    for analysis, option in [("peak_list", "max_peaks"), ("raw", "first_ch")]:
        with pytest.raises(TypeError, match=option):
            mdask.peak_frame(paths, analysis=analysis, **{option: 3})
    # A wrong value of an option fails at once, not as every file skipped.
    for option, value in [("filter", 9), ("first_ch", 1.5), ("fwhm_ch", -2.0)]:
        with pytest.raises((TypeError, ValueError), match=option):
            mdask.peak_frame(paths, errors="skip", **{option: value})
    assert mdask.peak_frame(paths[:1], files_per_partition=np.int64(2)).npartitions == 1
    for analysis, columns in [("peak_list", mdask.FRAME_COLUMNS),
                              ("raw", mdask.RAW_FRAME_COLUMNS)]:
        empty = mdask.peak_frame(str(tmp_path / "nothing-*.Spe"), analysis=analysis)
        empty = empty.compute(scheduler="sync")
        assert list(empty.columns) == list(columns) and empty.empty


def test_the_real_spectra_give_the_tools_rows(spectra_dir):
    paths = sorted(str(p) for p in spectra_dir.iterdir()
                   if p.is_file() and p.suffix.lower() != ".md")
    assert paths
    for analysis, flags in [("peak_list", []), ("raw", ["--raw"])]:
        rows = tool_csv(paths, *flags)
        frame = mdask.peak_frame(paths, analysis=analysis, errors="skip").compute(
            scheduler="threads")
        assert set(frame["file"]) == set(rows["file"])
        if analysis == "peak_list":
            assert_the_tools_columns(frame, rows)
        assert_same_rows(frame, rows, at_least=0)
