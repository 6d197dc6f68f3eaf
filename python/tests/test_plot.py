"""The plotting helper: a log count axis, one marker per peak, one shaded span per region."""

import pathlib

import matplotlib

matplotlib.use("Agg")

import numpy as np  # noqa: E402
import pytest  # noqa: E402

import morvexcalc  # noqa: E402
from morvexcalc.plot import plot_spectrum  # noqa: E402


def peak_markers(ax):
    return [line for line in ax.lines if line.get_marker() == "v"]


def test_spectrum_with_peaks_and_regions_renders(spectrum, plot_dir):
    lib = morvexcalc.Library(spectrum)
    table = lib.peak(0, 0, 8191, 30, 4.0)
    regions = [lib.aroi(8, int(round(c))) for c in table["centroid"] if 21 <= c <= 8170]
    ax = plot_spectrum(spectrum, peaks=table, regions=regions, title="synthetic spectrum")
    path = plot_dir / "synthetic_spectrum.png"
    ax.figure.savefig(path, dpi=100)

    assert ax.get_yscale() == "log"
    (markers,) = peak_markers(ax)
    np.testing.assert_array_equal(markers.get_xdata(), table["centroid"])
    spans = list(ax.patches)
    assert len(spans) == len(regions)
    first = spans[0].get_xy()
    assert (min(x for x, _ in first), max(x for x, _ in first)) == (
        regions[0].left - 0.5, regions[0].right + 0.5)
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_a_channel_range_is_shown_alone(spectrum, plot_dir):
    lib = morvexcalc.Library(spectrum)
    table = lib.peak(1, 1100, 1400, 10, 3.0)
    regions = [lib.aroi(8, int(round(c))) for c in table["centroid"]]
    ax = plot_spectrum(spectrum, peaks=table, regions=regions, channels=(1100, 1400))
    ax.figure.savefig(plot_dir / "synthetic_spectrum_1100_1400.png", dpi=100)
    assert ax.get_xlim() == (1099.5, 1400.5)
    assert ax.get_ylim()[1] == spectrum[1100:1401].max() * 4.0


@pytest.mark.parametrize(
    "peaks, regions, marked, shaded",
    [
        ([100, 661.5], [(90, 110)], [100.0, 661.5], 1),  # plain channels and pairs
        (np.array([], np.int32), None, [], 0),  # naipeak found nothing
        (None, np.zeros(2, dtype=morvexcalc.PEAK_TABLE_DTYPE), None, 2),  # a table's edges
    ],
)
def test_peaks_and_regions_in_every_accepted_form(peaks, regions, marked, shaded):
    counts = np.zeros(2000)
    counts[50:900] = 10.0  # zeros have no logarithm and stay out of the line
    ax = plot_spectrum(counts, peaks=peaks, regions=regions)
    markers = peak_markers(ax)
    assert [list(m.get_xdata()) for m in markers] == ([marked] if marked else [])
    assert len(ax.patches) == shaded
    (line,) = [line for line in ax.lines if line.get_label() == "counts"]
    assert np.ma.count_masked(line.get_ydata()) == 2000 - 850


def test_bad_input_raises():
    with pytest.raises(ValueError, match="one-dimensional"):
        plot_spectrum(np.zeros((2, 2)))
    with pytest.raises(TypeError, match="peak table or channel numbers"):
        plot_spectrum(np.ones(10), peaks=["a"])


@pytest.mark.parametrize("yscale", ["log", "linear"])
def test_the_y_axis_fits_rates_and_the_x_axis_shows_energies(spectrum, plot_dir, yscale):
    import matplotlib.pyplot as plt

    live_time = 3600.0
    rates = spectrum / live_time  # counts per second: mostly far below 1
    lib = morvexcalc.Library(spectrum)
    table = lib.peak()
    _, given = plt.subplots()
    ax = plot_spectrum(rates, peaks=table, calibration=[0.5, 0.2], ax=given, yscale=yscale,
                       ylabel="counts / s", color="black", linewidth=1.5, label="rate")
    ax.figure.savefig(plot_dir / f"rates_{yscale}.png", dpi=100)
    assert ax is given and ax.get_yscale() == yscale and ax.get_ylabel() == "counts / s"
    low, high = ax.get_ylim()
    positive = rates[rates > 0]
    if yscale == "log":
        assert (low, high) == (positive.min() * 0.5, rates.max() * 4.0)
    else:
        assert low == 0.0 and rates.max() < high < rates.max() * 1.2
    (line,) = [line for line in ax.lines if line.get_label() == "rate"]
    assert line.get_color() == "black" and line.get_linewidth() == 1.5
    np.testing.assert_array_equal(line.get_xdata(), 0.5 + 0.2 * np.arange(8192))
    assert ax.get_xlabel() == "energy (keV)"
    assert ax.get_xlim() == (0.5 + 0.2 * -0.5, 0.5 + 0.2 * 8191.5)
    (markers,) = peak_markers(ax)
    np.testing.assert_array_equal(markers.get_xdata(), 0.5 + 0.2 * table["centroid"])
    assert np.all((markers.get_ydata() > low) & (markers.get_ydata() < high))


def test_the_packages_own_peak_lists_and_calibrations_are_drawn_in_input_channels():
    # 16384 channels are summed for the library: a peak list's rows are in the
    # record's channels and must be marked there, not at a fraction of their channel.
    rng = np.random.default_rng(7)
    x = np.arange(16384.0)
    mean = 40.0 * np.exp(-x / 6000.0) + 3.0
    for centre in (3000.0, 9000.0, 14000.0):
        mean += 3000.0 * np.exp(-0.5 * ((x - centre) / 6.0) ** 2)
    record = morvexcalc.SpectrumRecord("long", rng.poisson(mean).astype(np.float64), 600.0,
                                       601.0, np.array([0.0, 0.1]))
    found = morvexcalc.find_peaks(record)
    assert found.settings["rebin"] >= 2 and len(found.rows) >= 3
    centroids = found.rows["centroid_ch"]
    for peaks in (found, found.rows, found.to_dataframe()):
        ax = plot_spectrum(record.counts, peaks=peaks, regions=peaks)
        (markers,) = peak_markers(ax)
        np.testing.assert_array_equal(markers.get_xdata(), centroids)
        first = ax.patches[0].get_xy()
        assert min(x for x, _ in first) == found.rows["left_ch"][0] - 0.5
    # The record's own calibration, a Calibration and a calibrate() result give the same axis.
    axes = [plot_spectrum(record, peaks=found),
            plot_spectrum(record.counts, peaks=found, calibration=morvexcalc.Calibration([0, 0.1])),
            plot_spectrum(record.counts, peaks=found, calibration={"coefficients": [0.0, 0.1]})]
    for ax in axes:
        assert ax.get_xlabel() == "energy (keV)"
        np.testing.assert_allclose(peak_markers(ax)[0].get_xdata(), centroids * 0.1)


def test_residuals_are_pearson_residuals_of_the_model():
    from morvexcalc.plot import fit_residuals

    np.testing.assert_allclose(fit_residuals([4.0, 10.0, 2.0, 3.0], [1.0, 4.0, 0.25, np.nan]),
                               [3.0, 3.0, 1.75, np.nan])


def test_a_fitted_peak_list_draws_its_model_and_a_residual_pane(plot_dir):
    from morvexcalc.plot import fit_residuals

    root = pathlib.Path(__file__).resolve().parents[2]
    example = morvexcalc.read(str(root / "examples" / "example_spectrum.Spe")).spectra[0]
    found = morvexcalc.find_peaks(example)
    assert found.fit_model is not None and found.fit_model.size == example.counts.size
    ax = plot_spectrum(example, peaks=found)
    ax.figure.savefig(plot_dir / "fitted.png", dpi=80)
    assert len(ax.figure.axes) == 2
    pane = ax.figure.axes[-1]
    assert pane.get_shared_x_axes().joined(ax, pane)
    assert pane.get_xlabel() == ax.get_xlabel() == "energy (keV)"
    labels = [line.get_label() for line in ax.lines]
    assert "fit" in labels and "fit background" in labels
    (residual,) = [line for line in pane.lines if line.get_drawstyle() == "steps-mid"]
    values = np.asarray(residual.get_ydata(), dtype=np.float64)
    np.testing.assert_array_equal(values, fit_residuals(example.counts, found.fit_model))
    # Over the fitted regions alone, and a good fit's: most within two standard deviations.
    fitted = np.isfinite(values)
    assert 0 < fitted.sum() < values.size
    assert np.all(np.isnan(found.fit_model[~fitted]))
    assert np.mean(np.abs(values[fitted]) < 2) > 0.9
    # No fit, no pane: the summed list, or the fit asked away.
    for ax in (plot_spectrum(example, peaks=morvexcalc.find_peaks(example, fit=False)),
               plot_spectrum(example, peaks=found, fit=False)):
        assert len(ax.figure.axes) == 1 and "fit" not in [line.get_label() for line in ax.lines]
