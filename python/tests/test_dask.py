"""morvexcalc.dask: the peak lists of a few hundred generated files through a distributed
LocalCluster of worker processes on the loopback address, and through the local schedulers,
equal `morvex peaks --raw --format csv` (the library's table) on the same files row for row."""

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


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    """Generated spectra: several lengths (some to be summed in pairs), with and without a
    calibration and a live time, a few peaks each on a falling continuum; and one empty file."""
    folder = tmp_path_factory.mktemp("archive")
    rng = np.random.default_rng(16)
    paths = []
    for i in range(FILES):
        channels = (1024, 4096, 8192, 16384)[i % 4]
        x = np.arange(channels, dtype=np.float64)
        mean = rng.uniform(5, 200) * np.exp(-x / rng.uniform(300, 3000)) + 1.0
        for centre in rng.uniform(30, channels - 30, rng.integers(1, 8)):
            mean += rng.uniform(50, 5000) * np.exp(-0.5 * ((x - centre) / rng.uniform(1.5, 5)) ** 2)
        live = None if i % 7 == 0 else round(float(rng.uniform(1, 3600)), 3)
        calibration = None if i % 5 == 0 else (rng.uniform(-2, 2), rng.uniform(0.1, 1.0), 1e-7)
        path = folder / f"spectrum_{i:04d}.Spe"
        write_spe(path, rng.poisson(mean), live, None if live is None else live + 1, calibration)
        paths.append(str(path))
    return paths


@pytest.fixture(scope="module")
def tool_rows(archive):
    tool = os.environ.get("MORVEXCALC_TOOL")
    if not tool or not pathlib.Path(tool).exists():
        pytest.skip("the morvex tool is not part of this build (MORVEXCALC_TOOL unset)")
    done = subprocess.run([tool, "peaks", "--raw", "--format", "csv", "-q", *archive], check=True,
                          capture_output=True, text=True, timeout=300)
    from io import StringIO

    return pd.read_csv(StringIO(done.stdout), float_precision="round_trip",
                       keep_default_na=False, na_values=[""])


def assert_same_rows(frame, tool_rows, at_least=FILES):
    """Every column the tool prints, compared row for row: numbers to the bit (NaN where the
    tool leaves the cell empty), text as printed; more than `at_least` rows."""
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
            assert ours.tolist() == theirs.tolist(), column


def test_a_local_cluster_of_worker_processes_gives_the_tools_rows(archive, tool_rows):
    distributed = pytest.importorskip("distributed", reason="python3-distributed is absent")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                  host="127.0.0.1", dashboard_address=None,
                                  silence_logs=40) as cluster, distributed.Client(cluster) as client:
        frame = mdask.peak_frame(archive, files_per_partition=16).compute()
        workers = client.run(lambda: os.getpid())
    assert len(workers) == 2 and os.getpid() not in workers.values()
    assert_same_rows(frame, tool_rows)
    assert list(frame.columns) == list(mdask.FRAME_COLUMNS)
    assert frame["spectrum"].eq(0).all() and frame["nuclide"].isna().all()
    live = frame["live_time_s"]
    np.testing.assert_array_equal(frame["net_rate_cps"], frame["net_area_counts"] / live)
    assert live.isna().any() and live.notna().any()


@pytest.mark.parametrize("scheduler", ["sync", "threads"])
def test_local_schedulers_a_glob_and_a_bag_of_records_give_the_same_rows(archive, tool_rows,
                                                                          scheduler):
    import dask.bag

    folder = pathlib.Path(archive[0]).parent
    frame = mdask.peak_frame(str(folder / "spectrum_*.Spe")).compute(scheduler=scheduler)
    assert_same_rows(frame, tool_rows)
    files = dask.bag.from_sequence(archive, npartitions=5).map(morvexcalc.read)
    from_bag = mdask.peak_frame(files).compute(scheduler=scheduler)
    assert_same_rows(from_bag, tool_rows)


def test_unreadable_files_stop_the_frame_or_are_skipped(archive, tmp_path):
    broken = tmp_path / "broken.Spe"
    broken.write_text("$DATA:\n0 3\n1\nnot-a-count\n")
    paths = [archive[1], str(broken), str(tmp_path / "absent.Spe"), archive[2]]
    with pytest.raises(morvexcalc.ReadError):
        mdask.peak_frame(paths).compute(scheduler="sync")
    kept = mdask.peak_frame(paths, errors="skip").compute(scheduler="sync")
    assert set(kept["file"]) == {archive[1], archive[2]}
    alone = pd.concat([mdask.file_peaks(archive[1]), mdask.file_peaks(archive[2])])
    assert kept.reset_index(drop=True).equals(alone.reset_index(drop=True))
    for bad, kind in [(2.5, TypeError), (0, ValueError), (True, TypeError)]:
        with pytest.raises(kind, match="files_per_partition"):
            mdask.peak_frame(paths, files_per_partition=bad)
    with pytest.raises(ValueError, match="errors"):
        mdask.peak_frame(paths, errors="ignore")
    assert mdask.peak_frame(paths[:1], files_per_partition=np.int64(2)).npartitions == 1
    empty = mdask.peak_frame(str(tmp_path / "nothing-*.Spe")).compute(scheduler="sync")
    assert list(empty.columns) == list(mdask.FRAME_COLUMNS) and empty.empty


def test_the_real_spectra_give_the_tools_rows(spectra_dir):
    tool = os.environ.get("MORVEXCALC_TOOL")
    if not tool or not pathlib.Path(tool).exists():
        pytest.skip("the morvex tool is not part of this build (MORVEXCALC_TOOL unset)")
    paths = sorted(str(p) for p in spectra_dir.iterdir()
                   if p.is_file() and p.suffix.lower() != ".md")
    assert paths
    done = subprocess.run([tool, "peaks", "--raw", "--format", "csv", "-q", *paths], capture_output=True,
                          text=True, timeout=300)
    from io import StringIO

    rows = pd.read_csv(StringIO(done.stdout), float_precision="round_trip",
                       keep_default_na=False, na_values=[""])
    frame = mdask.peak_frame(paths, errors="skip").compute(scheduler="threads")
    assert set(frame["file"]) == set(rows["file"])
    assert_same_rows(frame, rows, at_least=0)

