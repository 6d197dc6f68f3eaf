"""Efficiency calibration and activities, through the same analysis layer as the command-line
tool (``morvex efficiency``, ``morvex activity``): the values and names of its JSON output, with
pandas DataFrames of the points, nuclides and lines."""

import json
import os

import numpy as np

from . import _core


def _require():
    if not getattr(_core, "HAS_ACTIVITY", False):
        raise NotImplementedError("this build of morvexcalc has no activity module")


class Efficiency:
    """A full-energy-peak efficiency curve: ln(eff) = sum_i a_i ln(E / E0)^i with its
    covariance and validity range, and the points it was fitted to.

    ``json`` is the efficiency file's content (what ``morvex efficiency -o`` writes), ``curve``
    its curve, ``points`` a DataFrame of the points with their uncertainty budgets (relative
    parts counting, emission, certificate, decay), ``notes`` what was left out and why.
    """

    def __init__(self, content, notes=()):
        self.json = {k: v for k, v in content.items() if k != "notes"}
        self.notes = list(notes)
        self._text = json.dumps(self.json)
        _core.efficiency_at(self._text, [])  # refuses what is not an efficiency curve

    @classmethod
    def load(cls, path):
        """The efficiency file at ``path`` (EfficiencyError when it is not one)."""
        _require()
        with open(os.fspath(path), encoding="utf-8") as f:
            return cls(json.load(f))

    def save(self, path):
        """Writes the efficiency file that ``morvex activity --efficiency`` reads."""
        with open(os.fspath(path), "w", encoding="utf-8") as f:
            json.dump(self.json, f, indent=2)
            f.write("\n")

    @property
    def curve(self):
        return self.json["curve"]

    @property
    def points(self):
        import pandas as pd

        rows = []
        for p in self.json.get("points", []):
            row = {k: v for k, v in p.items() if k not in ("relative_sigmas", "line_energies_keV")}
            for part, value in p.get("relative_sigmas", {}).items():
                row[f"{part}_relative_sigma"] = value
            row["line_energies_keV"] = p.get("line_energies_keV", [])
            rows.append(row)
        return pd.DataFrame.from_records(rows)

    def efficiency(self, energy_kev):
        """The curve at an energy (keV) or an array of energies."""
        return self._at(energy_kev, 0)

    def relative_sigma(self, energy_kev):
        """The relative standard uncertainty of the curve there, from its covariance."""
        return self._at(energy_kev, 1)

    def _at(self, energy_kev, which):
        energies = np.asarray(energy_kev, dtype=np.float64)
        values = _core.efficiency_at(self._text, [float(e) for e in energies.ravel()])
        out = np.array([v[which] for v in values], dtype=np.float64).reshape(energies.shape)
        return float(out) if out.ndim == 0 else out

    def __repr__(self):
        c = self.curve
        return (f"Efficiency(degree={c['degree']}, validity_keV={c['validity_keV']}, "
                f"points={len(self.json.get('points', []))})")


class Activities:
    """Activities of one spectrum: ``nuclides`` (a DataFrame, one row per nuclide: detected,
    activity_bq and activity_sigma_bq at the start of the measurement (NaN when not detected),
    decision_threshold_bq, detection_limit_bq, chi2, at the reference date when given, the
    budget), ``lines`` (one row per line group of each nuclide), ``json`` (the tool's JSON)."""

    def __init__(self, content):
        self.json = content

    @property
    def notes(self):
        return list(self.json.get("notes", []))

    @property
    def nuclides(self):
        import pandas as pd

        rows = []
        for n in self.json["nuclides"]:
            row = {k: v for k, v in n.items() if k not in ("lines", "budget_bq", "notes")}
            for part, value in n["budget_bq"].items():
                row[f"{part}_sigma_bq"] = value
            row["notes"] = n["notes"]
            rows.append(row)
        return pd.DataFrame.from_records(rows).fillna(value=np.nan)

    @property
    def lines(self):
        import pandas as pd

        rows = []
        for n in self.json["nuclides"]:
            for line in n["lines"]:
                rows.append({"nuclide": n["nuclide"], **line})
        return pd.DataFrame.from_records(rows).fillna(value=np.nan)

    def __repr__(self):
        found = [n["nuclide"] for n in self.json["nuclides"] if n["detected"]]
        return f"Activities(detected={found!r}, nuclides={len(self.json['nuclides'])})"


def efficiency(sources, max_degree=5, exclude_summing=False, keep_outliers=False, spectrum=None):
    """The efficiency curve of the calibration sources a sources CSV lists (columns
    file,nuclide,activity_bq,reference_date and optionally measured,
    activity_uncertainty_percent, background; paths relative to the CSV's folder), as ``morvex
    efficiency --sources`` fits it (``keep_outliers`` as ``--keep-outliers``). Returns an Efficiency; ``.save(path)`` writes the file the
    tool writes. Raises EfficiencyError (a ValueError) for a sources file or spectrum that
    gives no curve, ReadError for a file that cannot be read."""
    _require()
    if not 0 <= int(max_degree) <= 5:
        raise ValueError("max_degree must lie in 0..5")
    content = _core.efficiency_sources(os.fsdecode(sources), int(max_degree), bool(exclude_summing),
                                       bool(keep_outliers), "" if spectrum is None else str(spectrum))
    return Efficiency(content, content.get("notes", ()))


def activity(source, efficiency, nuclides=None, date=None, measured=None, background=None,
             alpha=0.05, beta=0.05, limits="iso11929", spectrum=None):
    """The activities of a spectrum file's nuclides as ``morvex activity`` gives them.

    ``efficiency`` is an Efficiency or the path of an efficiency file; ``nuclides`` the names to
    report (default: those identified); ``date`` a reference date (ISO 8601) to give the
    activities at besides the start of the measurement; ``measured`` the start for files that
    lack one; ``background`` a background spectrum file (default: one the file holds);
    ``alpha``/``beta`` the probabilities of the decision threshold and the detection limit;
    ``limits`` "iso11929" or "currie". Returns Activities. Raises ActivityError or DateError
    (ValueErrors) for what cannot be done."""
    _require()
    if not isinstance(efficiency, Efficiency):
        efficiency = Efficiency.load(efficiency)
    names = [str(n) for n in (nuclides or [])]
    content = _core.activity_file(
        os.fsdecode(source), "" if spectrum is None else str(spectrum), efficiency._text, names,
        None if date is None else str(date), None if measured is None else str(measured),
        None if background is None else os.fsdecode(background), float(alpha), float(beta),
        str(limits))
    return Activities(content)


EfficiencyError: type[ValueError] = getattr(_core, "EfficiencyError", ValueError)
ActivityError: type[ValueError] = getattr(_core, "ActivityError", ValueError)
DateError: type[ValueError] = getattr(_core, "DateError", ValueError)
